/*
 * Sets the application's look in layers, with the Fusion style first, then a dark palette, then a
 * stylesheet whose colour placeholders are filled from the brand constants. Widgets choose among
 * the stylesheet's variants through a "role" property, which set_role() changes and has
 * re-evaluated. The application class here also wraps event delivery, so that an exception leaving
 * a handler is logged there.
 */
#include "app/gui/shell/theme.h"

#include <exception>

#include <QColor>
#include <QPalette>
#include <QStyle>
#include <QStyleFactory>
#include <QWidget>

#include "app/common/logging.h"
#include "app/gui/shell/constants.h"
#include "platform/secrets/secret_store.h"

// The images of a static library are registered by hand, outside any
// namespace.
static void init_gui_resources() { Q_INIT_RESOURCE(gui); }

namespace corvantis::gui {

// QApplication keeps referring to argc and argv, so both must stay valid as long as this object
// lives; argc is taken by reference for that reason.
CorvantisApplication::CorvantisApplication(int& argc, char** argv) : QApplication(argc, argv) {
  // The window must keep painting while a keyring asks for its password.
  secrets::mark_no_wait_thread();
}

bool CorvantisApplication::notify(QObject* receiver, QEvent* event) {
  try {
    // A directly connected slot runs inside the event that led to its signal, so this one try
    // block covers such slots as well as event handlers.
    return QApplication::notify(receiver, event);
  } catch (const std::exception& e) {
    common::get_logger("CorvantisPro")
        ->error("Error in an event handler of {}: {}: {}",
                receiver ? receiver->metaObject()->className() : "an object",
                common::exception_type_name(e), e.what());
  } catch (...) {
    common::get_logger("CorvantisPro")->error("Unknown error in an event handler");
  }
  // After an exception the event is reported as not handled, and the event loop carries on with
  // the next one.
  return false;
}

QString application_stylesheet() {
  // The @ names are placeholders replaced below, because Qt stylesheets have no variables.
  // Selectors such as [role="card"] match the dynamic property that set_role() writes; colours
  // given as plain hex values are not touched by the replacement.
  QString css = QStringLiteral(R"(
QWidget { color: @TEXT; }
QMainWindow, QDialog, QStackedWidget#content { background: @DARK; }
QToolTip { background: @CARD; color: @TEXT; border: 1px solid @PRIMARY; }
QFrame[role="card"], QFrame[role="sidebar"] { background: @CARD; }
QFrame[role="card"] { border-radius: 10px; }
QFrame[role="banner"] { background: #1E293B; border: 1px solid @PRIMARY; border-radius: 10px; }
QFrame[role="toast"] { background: @CARD; border: 1px solid @PRIMARY; border-radius: 12px; }
QFrame[role="divider"] { background: #333333; max-height: 1px; min-height: 1px; border: none; }
QLabel { background: transparent; }
QLabel[role="heading"] { color: @PRIMARY; font-weight: bold; }
QLabel[role="dim"] { color: @TEXT_DIM; }
QPushButton {
  background: @ACCENT; color: white; border: none; border-radius: 6px; padding: 4px 6px;
}
QPushButton:hover { background: @ACCENT_HOVER; }
QPushButton:disabled { background: #374151; color: @TEXT_DIM; }
QPushButton[role="success"] { background: @SUCCESS; font-weight: bold; }
QPushButton[role="success"]:hover { background: @SUCCESS_HOVER; }
QPushButton[role="danger"] { background: @ERROR; }
QPushButton[role="danger"]:hover { background: @ERROR_HOVER; }
QPushButton[role="ghost"] { background: transparent; color: @TEXT_DIM; }
QPushButton[role="ghost"]:hover { background: @ACCENT; color: white; }
QPushButton[role="nav"], QPushButton[role="link"] {
  background: transparent; text-align: left; padding-left: 14px; border-radius: 8px;
}
QPushButton[role="nav"] { color: white; }
QPushButton[role="nav"]:hover, QPushButton[role="link"]:hover { background: @ACCENT; }
QPushButton[role="nav"][selected="true"] { background: @ACCENT; }
QComboBox {
  background: @ACCENT; color: white; border: none; border-radius: 6px; padding: 4px 10px;
}
QComboBox:hover { background: @ACCENT_HOVER; }
QComboBox::drop-down { border: none; width: 24px; }
QComboBox::down-arrow { image: url(:/corvantis/images/arrow_down.png); width: 10px; height: 6px; }
QComboBox QAbstractItemView {
  background: @CARD; color: white; selection-background-color: @ACCENT; border: 1px solid #333333;
}
QRadioButton { background: transparent; }
QRadioButton::indicator {
  width: 12px; height: 12px; border: 2px solid @TEXT_DIM; border-radius: 8px; background: transparent;
}
QRadioButton::indicator:checked { background: @PRIMARY; border-color: @PRIMARY; }
QRadioButton::indicator:disabled { border-color: #374151; }
QRadioButton::indicator:checked:disabled { background: #374151; }
QProgressBar { background: @CARD; border: none; border-radius: 7px; }
QProgressBar::chunk { background: @PRIMARY; border-radius: 7px; }
QScrollArea { background: transparent; border: none; }
QScrollBar:vertical { background: @DARK; width: 10px; }
QScrollBar::handle:vertical { background: #374151; border-radius: 5px; min-height: 24px; }
QScrollBar::add-line, QScrollBar::sub-line { height: 0; width: 0; }
)");
  // Order matters: a name that begins with another must come before it. Were "@TEXT" replaced
  // first, "@TEXT_DIM" would become the text colour followed by "_DIM", which is no colour. The
  // same holds for the three _HOVER names, and for any placeholder added later.
  const std::pair<const char*, const char*> colours[] = {
      {"@TEXT_DIM", BRAND_TEXT_DIM},       {"@TEXT", BRAND_TEXT},
      {"@DARK", BRAND_DARK},               {"@CARD", BRAND_CARD},
      {"@PRIMARY", BRAND_PRIMARY},         {"@ACCENT_HOVER", BRAND_ACCENT_HOVER},
      {"@ACCENT", BRAND_ACCENT},           {"@SUCCESS_HOVER", BRAND_SUCCESS_HOVER},
      {"@SUCCESS", BRAND_SUCCESS},         {"@ERROR_HOVER", BRAND_ERROR_HOVER},
      {"@ERROR", BRAND_ERROR},
  };
  for (const auto& [name, value] : colours) css.replace(QLatin1String(name), QLatin1String(value));
  return css;
}

void apply_theme(QApplication& app) {
  // Registers the embedded images before the stylesheet is set, since its combo box arrow is
  // loaded from a resource path.
  init_gui_resources();
  // The style comes before the palette because switching styles can reset the application's
  // palette. The application takes ownership of the style object.
  app.setStyle(QStyleFactory::create(QStringLiteral("Fusion")));
  const QColor dark(BRAND_DARK), card(BRAND_CARD), text(BRAND_TEXT), dim(BRAND_TEXT_DIM),
      accent(BRAND_ACCENT), primary(BRAND_PRIMARY);
  QPalette p;
  // Active and inactive windows get the same colours, so a window does not change its look when it
  // loses the focus.
  for (auto group : {QPalette::Active, QPalette::Inactive}) {
    p.setColor(group, QPalette::Window, dark);
    p.setColor(group, QPalette::WindowText, text);
    p.setColor(group, QPalette::Base, card);
    p.setColor(group, QPalette::AlternateBase, dark);
    p.setColor(group, QPalette::Text, text);
    p.setColor(group, QPalette::Button, card);
    p.setColor(group, QPalette::ButtonText, text);
    p.setColor(group, QPalette::BrightText, Qt::white);
    p.setColor(group, QPalette::Highlight, accent);
    p.setColor(group, QPalette::HighlightedText, Qt::white);
    p.setColor(group, QPalette::ToolTipBase, card);
    p.setColor(group, QPalette::ToolTipText, text);
    p.setColor(group, QPalette::PlaceholderText, dim);
    p.setColor(group, QPalette::Link, primary);
  }
  // Disabled widgets differ from enabled ones by their dimmed text; the backgrounds set below are
  // the same as in the other two groups.
  for (auto role : {QPalette::WindowText, QPalette::Text, QPalette::ButtonText})
    p.setColor(QPalette::Disabled, role, dim);
  p.setColor(QPalette::Disabled, QPalette::Window, dark);
  p.setColor(QPalette::Disabled, QPalette::Base, card);
  p.setColor(QPalette::Disabled, QPalette::Button, card);
  // The palette still matters beside the stylesheet: link and placeholder text colours, for
  // example, have no rule there.
  app.setPalette(p);
  app.setStyleSheet(application_stylesheet());
}

void set_role(QWidget* widget, const char* role) {
  widget->setProperty("role", QString::fromLatin1(role));
  // Qt does not re-evaluate property selectors when a dynamic property changes. Without this
  // unpolish and polish, a widget already styled would keep the look of its former role.
  widget->style()->unpolish(widget);
  widget->style()->polish(widget);
}

}  // namespace corvantis::gui
