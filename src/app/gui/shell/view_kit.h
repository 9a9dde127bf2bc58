#pragma once
// Small builders shared by the views: rounded cards painted by themselves
// (a style sheet on a frame would spill onto every widget inside it),
// labels and buttons in the brand colours, and the slider look.
#include <QColor>
#include <QFrame>
#include <QString>

class QBoxLayout;
class QCheckBox;
class QLabel;
class QLayout;
class QLineEdit;
class QPushButton;
class QSlider;
class QWidget;

namespace corvantis::gui {

// A frame with a rounded, filled background and an optional border.
class Card : public QFrame {
 public:
  Card(QWidget* parent, const QString& fill, int radius, const QString& border = QString(), int border_width = 0);
  void set_fill(const QString& fill);
  void set_border(const QString& border, int width);
  QString fill() const { return fill_.name(); }
  QString border() const { return border_.isValid() ? border_.name() : QString(); }

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  QColor fill_;
  QColor border_;
  int radius_;
  int border_width_;
};

// A label in the brand's text colour unless `color` is given ("gray" is the
// dimmed text colour).
QLabel* make_label(QWidget* parent, const QString& text, int size, bool bold = false,
                   const QString& color = QString());
void set_label_color(QLabel* label, const QString& color);
// The colour a label was last given through make_label / set_label_color.
QString label_color(const QLabel* label);

// A flat button filled with `fill`, `hover` under the mouse.
QPushButton* make_button(QWidget* parent, const QString& text, const QString& fill, const QString& hover,
                         int width = 0, int height = 0, const QString& text_color = QStringLiteral("white"),
                         int font_size = 0, bool bold = false);
void style_button(QPushButton* button, const QString& fill, const QString& hover,
                  const QString& text_color = QStringLiteral("white"), int border_width = 0,
                  const QString& border = QString(), int radius = 6);

// A slider whose track, handle and filled part take the brand colours, and
// which the mouse wheel moves only while it has the focus (scrolling the
// page past it leaves it alone).
void style_slider(QSlider* slider);
// A check box with the box in `color` when ticked.
void style_check_box(QCheckBox* box, const QString& color);
// A text entry on the card colour with an accent border.
void style_entry(QLineEdit* entry);

// Margins shorthand for layouts.
void set_margins(QLayout* layout, int left, int top, int right, int bottom);

}  // namespace corvantis::gui
