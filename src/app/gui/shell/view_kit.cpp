/*
 * Builds and styles widgets from colour names. A name goes through to_color when a Card paints
 * with it, or through css_color when it is placed in a style sheet; both map "gray" to the brand's
 * dimmed text colour, so the two routes agree. make_label and make_button create a child of the
 * given parent and pass it to set_label_color or style_button. The styling functions replace the
 * widget's whole style sheet, so settings from an earlier call do not add up.
 */
#include "app/gui/shell/view_kit.h"

#include <QCheckBox>
#include <QEvent>
#include <QLabel>
#include <QLayout>
#include <QLineEdit>
#include <QPainter>
#include <QPainterPath>
#include <QPushButton>
#include <QSlider>

#include "app/gui/shell/constants.h"

namespace corvantis::gui {

namespace {

// An empty name means transparent, which is how a Card without a border colour ends up drawing
// none. "gray" has to be caught before QColor sees it, since Qt knows a gray of its own.
QColor to_color(const QString& name) {
  if (name.isEmpty() || name == QLatin1String("transparent")) return QColor(Qt::transparent);
  if (name == QLatin1String("gray")) return QColor(BRAND_TEXT_DIM);
  return QColor(name);
}

// Names other than "gray" go into the sheet unchanged, "transparent" included, which style sheets
// understand.
QString css_color(const QString& name) {
  if (name == QLatin1String("gray")) return QString::fromLatin1(BRAND_TEXT_DIM);
  return name;
}

// Scrolling a page with the wheel must not move a slider that happens to
// pass under the pointer: a slider takes the wheel only once it has the
// focus (clicked or tabbed to); otherwise the wheel goes on to the page.
class WheelNeedsFocus : public QObject {
 public:
  using QObject::QObject;
  bool eventFilter(QObject* watched, QEvent* event) override {
    if (event->type() != QEvent::Wheel) return false;
    auto* widget = qobject_cast<QWidget*>(watched);
    if (!widget || widget->hasFocus()) return false;
    // Both steps are needed: returning true keeps the event from the slider, and marking it
    // ignored makes Qt offer it to the parent widget.
    event->ignore();  // ignored: the scroll area around it takes the wheel
    return true;
  }
};

}  // namespace

Card::Card(QWidget* parent, const QString& fill, int radius, const QString& border, int border_width)
    : QFrame(parent), fill_(to_color(fill)), border_(to_color(border)), radius_(radius), border_width_(border_width) {
  setAttribute(Qt::WA_StyledBackground, false);
  setFrameShape(QFrame::NoFrame);
}

void Card::set_fill(const QString& fill) {
  fill_ = to_color(fill);
  update();
}

void Card::set_border(const QString& border, int width) {
  border_ = to_color(border);
  border_width_ = width;
  update();
}

// Fills the rounded shape, then strokes the same path. A pen is centred on its path, so the path
// is pulled in by half the border width: for a width of 2 the inset is 1 and the stroke covers
// pixels 0 to 2 from the edge. Without the inset the outer half would be clipped. A transparent
// border is not drawn but still shrinks the fill.
void Card::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing);
  const qreal inset = border_width_ > 0 ? border_width_ / 2.0 : 0.0;
  QPainterPath path;
  path.addRoundedRect(QRectF(rect()).adjusted(inset, inset, -inset, -inset), radius_, radius_);
  p.fillPath(path, fill_);
  if (border_width_ > 0 && border_.alpha() > 0) {
    p.setPen(QPen(border_, border_width_));
    p.drawPath(path);
  }
}

QLabel* make_label(QWidget* parent, const QString& text, int size, bool bold, const QString& color) {
  auto* label = new QLabel(text, parent);
  label->setFont(get_font(size, bold ? QStringLiteral("bold") : QStringLiteral("normal")));
  // Qt would otherwise guess the format and could render text that looks like markup.
  label->setTextFormat(Qt::PlainText);
  set_label_color(label, color.isEmpty() ? QString::fromLatin1(BRAND_TEXT) : color);
  return label;
}

void set_label_color(QLabel* label, const QString& color) {
  // Keeps the name as given, not the resolved colour: after "gray", label_color returns "gray"
  // while the sheet holds the brand's value.
  label->setProperty("text_color", color);
  label->setStyleSheet(QStringLiteral("color: %1;").arg(css_color(color)));
}

QString label_color(const QLabel* label) { return label->property("text_color").toString(); }

QPushButton* make_button(QWidget* parent, const QString& text, const QString& fill, const QString& hover, int width,
                         int height, const QString& text_color, int font_size, bool bold) {
  auto* button = new QPushButton(text, parent);
  // Zero leaves that dimension to the layout.
  if (width > 0) button->setFixedWidth(width);
  if (height > 0) button->setFixedHeight(height);
  // With neither a size nor bold given, the button keeps its inherited font; bold alone uses size
  // 13.
  if (font_size > 0 || bold)
    button->setFont(get_font(font_size > 0 ? font_size : 13, bold ? QStringLiteral("bold") : QStringLiteral("normal")));
  style_button(button, fill, hover, text_color);
  button->setCursor(Qt::PointingHandCursor);
  return button;
}

// Restyling starts from scratch: a caller that leaves out the border or radius gets the defaults,
// not the button's earlier values. A border width of 2 yields "border: 2px solid" plus the colour.
void style_button(QPushButton* button, const QString& fill, const QString& hover, const QString& text_color,
                  int border_width, const QString& border, int radius) {
  const QString border_css = border_width > 0
                                 ? QStringLiteral("border: %1px solid %2;").arg(border_width).arg(css_color(border))
                                 : QStringLiteral("border: none;");
  button->setProperty("fill", fill);
  // arg fills the lowest numbered markers left, so the calls must follow the numbers: the first
  // takes %1 to %3, the radius %4, the last %5 and %6. The disabled rule stands after the hover
  // rule so that it wins when a disabled button is under the mouse.
  button->setStyleSheet(QStringLiteral("QPushButton { background: %1; color: %2; %3 border-radius: %4px; padding: 4px 8px; }"
                                       "QPushButton:hover { background: %5; }"
                                       "QPushButton:disabled { background: #374151; color: %6; }")
                            .arg(fill == QLatin1String("transparent") ? QStringLiteral("transparent") : css_color(fill),
                                 css_color(text_color), border_css)
                            .arg(radius)
                            .arg(css_color(hover), QString::fromLatin1(BRAND_TEXT_DIM)));
}

void style_slider(QSlider* slider) {
  // StrongFocus accepts a click or Tab but not the wheel; if the wheel could give focus, the
  // filter below would let it through.
  slider->setFocusPolicy(Qt::StrongFocus);
  // The slider owns the filter, so both are deleted together.
  slider->installEventFilter(new WheelNeedsFocus(slider));
  // The handle's negative margins let it overhang the groove: 6 + 5 + 5 = 16 pixels high, matching
  // its width, and a radius of 8 makes it round. The rules cover horizontal sliders.
  slider->setStyleSheet(QStringLiteral(
                            "QSlider::groove:horizontal { height: 6px; background: %1; border-radius: 3px; }"
                            "QSlider::sub-page:horizontal { background: %2; border-radius: 3px; }"
                            "QSlider::handle:horizontal { background: %2; width: 16px; margin: -5px 0; border-radius: 8px; }")
                            .arg(QLatin1String(BRAND_ACCENT), QLatin1String(BRAND_PRIMARY)));
}

// The colour serves as the outline in both states and as the fill once ticked, with the tick image
// on top. The disabled rule comes last so that its outline replaces the coloured one.
void style_check_box(QCheckBox* box, const QString& color) {
  box->setStyleSheet(QStringLiteral("QCheckBox { spacing: 8px; }"
                                    "QCheckBox::indicator { width: 18px; height: 18px; border: 2px solid %1; border-radius: 4px; background: transparent; }"
                                    "QCheckBox::indicator:checked { background: %1; image: url(:/corvantis/images/check.png); }"
                                    "QCheckBox:disabled { color: %2; }"
                                    "QCheckBox::indicator:disabled { border-color: #374151; }")
                         .arg(css_color(color), QLatin1String(BRAND_TEXT_DIM)));
}

void style_entry(QLineEdit* entry) {
  entry->setStyleSheet(QStringLiteral("QLineEdit { background: %1; border: 1px solid %2; border-radius: 6px; padding: 4px 8px; }")
                           .arg(QLatin1String(BRAND_CARD), QLatin1String("#374151")));
}

void set_margins(QLayout* layout, int left, int top, int right, int bottom) {
  layout->setContentsMargins(left, top, right, bottom);
}

}  // namespace corvantis::gui
