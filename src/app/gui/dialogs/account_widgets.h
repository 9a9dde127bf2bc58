#pragma once
// Small builders that the account views share: labels and buttons in the
// brand colours, card frames, scrollable columns, placement over an owner
// window, and message boxes that never run an event loop of their own.
//
// A label's or button's colour is also kept in its "colour" property, so
// that what a view shows can be read back (tests, snapshots).
#include <functional>

#include <QFrame>
#include <QLabel>
#include <QMessageBox>
#include <QPushButton>
#include <QString>

class QScrollArea;
class QTabWidget;
class QVBoxLayout;

namespace corvantis::gui {

QString qtext(const std::string& text);
std::string stext(const QString& text);

// A label of `size` pixels in `colour` (a "#RRGGBB" text or a colour name).
QLabel* make_label(const QString& text, int size, bool bold, const char* colour, QWidget* parent = nullptr);
void set_label_colour(QLabel* label, const QString& colour);
// The colour a label or button was given.
QString widget_colour(const QWidget* widget);

// A flat button with its own colour and hover colour.
QPushButton* make_button(const QString& text, int width, int height, const char* colour, const char* hover,
                         int font_size, bool bold = false, const char* text_colour = "white",
                         QWidget* parent = nullptr);

// A frame with a background, rounded corners and an optional border.
QFrame* make_card(const char* background, int radius, const char* border = nullptr, int border_width = 1,
                  QWidget* parent = nullptr);

// A scroll area without a frame whose content is a transparent column;
// `column` receives the content's layout (items stack from the top).
QScrollArea* make_scroll_column(QVBoxLayout** column, QWidget* parent = nullptr);

// Tabs drawn in the brand colours: the selected one in the accent colour.
void style_tabs(QTabWidget* tabs);

// Moves `window` (of size w x h) to stand centred over `owner`'s window,
// with floor division; negative coordinates become 0 when `clamp`.
void centre_over(QWidget* window, const QWidget* owner, int w, int h, bool clamp = true);

// A message box in front of `parent`, shown without waiting for it.
QMessageBox* show_message(QWidget* parent, QMessageBox::Icon icon, const QString& title, const QString& text);
// A Yes/No question (No is the default answer); exactly one of the two
// callbacks runs, on the GUI thread, when the user answers. Closing the
// box counts as No.
QMessageBox* ask_yes_no(QWidget* parent, const QString& title, const QString& text, std::function<void()> on_yes,
                        std::function<void()> on_no = {});

}  // namespace corvantis::gui
