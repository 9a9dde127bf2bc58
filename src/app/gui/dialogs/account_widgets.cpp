/*
 * Builds the styled widgets that the account views put together: labels, buttons, cards, scroll
 * columns, tabs and message boxes. Labels, buttons and cards carry their look in a style sheet and
 * repeat the colour as a dynamic property, because a colour inside a style sheet is awkward to
 * read back. A builder hands out a raw pointer that belongs to the given parent, or to the
 * layout's widget once the caller adds it. The message boxes return at once and delete themselves
 * when closed.
 */
#include "app/gui/dialogs/account_widgets.h"

#include <utility>

#include <QScrollArea>
#include <QTabBar>
#include <QTabWidget>
#include <QVBoxLayout>

#include "app/gui/shell/account_forms.h"
#include "app/gui/shell/constants.h"

namespace corvantis::gui {

QString qtext(const std::string& text) { return QString::fromStdString(text); }
std::string stext(const QString& text) { return text.toStdString(); }

// Plain text format keeps account or broker names that contain markup characters from being
// rendered as rich text.
QLabel* make_label(const QString& text, int size, bool bold, const char* colour, QWidget* parent) {
  auto* label = new QLabel(text, parent);
  label->setTextFormat(Qt::PlainText);
  label->setFont(get_font(size, bold ? QStringLiteral("bold") : QStringLiteral("normal")));
  set_label_colour(label, QLatin1String(colour));
  return label;
}

// Replaces the label's whole style sheet, so other rules set on the label before this call are
// lost. The property and the sheet must change together, since widget_colour reads only the
// property.
void set_label_colour(QLabel* label, const QString& colour) {
  label->setProperty("colour", colour);
  label->setStyleSheet(QStringLiteral("color: %1; background: transparent;").arg(colour));
}

QString widget_colour(const QWidget* widget) { return widget ? widget->property("colour").toString() : QString(); }

QPushButton* make_button(const QString& text, int width, int height, const char* colour, const char* hover,
                         int font_size, bool bold, const char* text_colour, QWidget* parent) {
  auto* button = new QPushButton(text, parent);
  button->setFixedSize(width, height);
  button->setFont(get_font(font_size, bold ? QStringLiteral("bold") : QStringLiteral("normal")));
  button->setCursor(Qt::PointingHandCursor);
  button->setProperty("colour", QLatin1String(colour));
  // The four arguments fill the markers by number, not by position: %3 is the text colour and %4
  // the dimmed text of a disabled button.
  button->setStyleSheet(QStringLiteral("QPushButton { background: %1; color: %3; border: none; border-radius: 6px; "
                                       "padding: 0 4px; }"
                                       "QPushButton:hover { background: %2; }"
                                       "QPushButton:disabled { background: #374151; color: %4; }")
                            .arg(QLatin1String(colour), QLatin1String(hover), QLatin1String(text_colour),
                                 QLatin1String(BRAND_TEXT_DIM)));
  return button;
}

QFrame* make_card(const char* background, int radius, const char* border, int border_width, QWidget* parent) {
  auto* card = new QFrame(parent);
  // A rule of its own, so that it reaches neither the card's children nor
  // other cards, whatever the card's object name becomes.
  static int serial = 0;
  // QLabel derives from QFrame, so a plain QFrame rule would also draw the card's background and
  // border around the labels inside it. The tag must be set before the style sheet that selects on
  // it.
  const QString tag = QString::number(++serial);
  card->setProperty("card_tag", tag);
  QString css = QStringLiteral("QFrame[card_tag=\"%1\"] { background: %2; border-radius: %3px;")
                    .arg(tag, QLatin1String(background))
                    .arg(radius);
  // Without a border colour the border_width argument has no effect.
  if (border) css += QStringLiteral(" border: %1px solid %2;").arg(border_width).arg(QLatin1String(border));
  css += QStringLiteral(" }");
  card->setStyleSheet(css);
  card->setProperty("colour", QLatin1String(background));
  card->setProperty("border_colour", border ? QLatin1String(border) : QString());
  return card;
}

// The column ends in a stretch that pushes items to the top. Callers insert at count() - 1; an
// item appended after the stretch would sink to the bottom.
QScrollArea* make_scroll_column(QVBoxLayout** column, QWidget* parent) {
  auto* area = new QScrollArea(parent);
  area->setWidgetResizable(true);
  area->setFrameShape(QFrame::NoFrame);
  area->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  auto* content = new QWidget(area);
  content->setObjectName(QStringLiteral("scroll_content"));
  content->setStyleSheet(QStringLiteral("QWidget#scroll_content { background: transparent; }"));
  auto* layout = new QVBoxLayout(content);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->setSpacing(0);
  layout->addStretch(1);
  area->setWidget(content);
  // These two calls must follow setWidget, which turns the content's background filling on again.
  area->viewport()->setAutoFillBackground(false);
  content->setAutoFillBackground(false);
  if (column) *column = layout;
  return area;
}

void style_tabs(QTabWidget* tabs) {
  tabs->setDocumentMode(true);
  // Document mode draws a light base line under the tabs that cuts across
  // the dark window; the selected tab's colour marks the page instead.
  tabs->tabBar()->setDrawBase(false);
  tabs->setStyleSheet(QStringLiteral("QTabWidget::pane { border: none; background: transparent; }"
                                     "QTabBar::tab { background: %1; color: %2; padding: 8px 18px; margin-right: 4px;"
                                     " border-top-left-radius: 8px; border-top-right-radius: 8px; }"
                                     "QTabBar::tab:selected { background: %3; color: white; }"
                                     "QTabBar::tab:hover:!selected { background: %4; }")
                          .arg(QLatin1String(BRAND_CARD), QLatin1String(BRAND_TEXT), QLatin1String(BRAND_ACCENT),
                               QLatin1String(BRAND_ACCENT_HOVER)));
}

// Centres by the size passed in, not by the window's current one, which may not be laid out yet.
// Without an owner the window stays where it is.
void centre_over(QWidget* window, const QWidget* owner, int w, int h, bool clamp) {
  if (!owner) return;
  const QWidget* top = owner->window();
  window->move(centred_position(top->x(), top->width(), w, clamp), centred_position(top->y(), top->height(), h, clamp));
}

// The returned pointer dangles once the user closes the box, so a caller that keeps it needs a
// QPointer.
QMessageBox* show_message(QWidget* parent, QMessageBox::Icon icon, const QString& title, const QString& text) {
  auto* box = new QMessageBox(icon, title, text, QMessageBox::Ok, parent);
  box->setTextFormat(Qt::PlainText);
  box->setAttribute(Qt::WA_DeleteOnClose);
  box->open();
  return box;
}

QMessageBox* ask_yes_no(QWidget* parent, const QString& title, const QString& text, std::function<void()> on_yes,
                        std::function<void()> on_no) {
  auto* box = new QMessageBox(QMessageBox::Question, title, text, QMessageBox::Yes | QMessageBox::No, parent);
  box->setTextFormat(Qt::PlainText);
  box->setDefaultButton(QMessageBox::No);
  box->setAttribute(Qt::WA_DeleteOnClose);
  // The finished signal covers the buttons, Escape and the window's close button alike. If the
  // parent is destroyed while the question is open, the box goes with it and neither callback
  // runs.
  QObject::connect(box, &QMessageBox::finished, box,
                   [box, on_yes = std::move(on_yes), on_no = std::move(on_no)](int) {
                     // Compares the clicked button rather than the result code, so anything but a
                     // click on Yes, including no button at all, takes the No path.
                     const bool yes = box->clickedButton() == box->button(QMessageBox::Yes);
                     if (yes) {
                       if (on_yes) on_yes();
                     } else if (on_no) {
                       on_no();
                     }
                   });
  box->open();
  return box;
}

}  // namespace corvantis::gui
