#pragma once
// The program's look: Qt's Fusion style with a dark palette and one
// application-wide stylesheet, both built from the brand colours; and the
// QApplication that keeps exceptions out of Qt.
#include <QApplication>
#include <QString>

class QWidget;

namespace corvantis::gui {

// Every event and every slot of the program runs under this application's
// notify(): an exception that a handler lets out is logged and stops there,
// so none ever unwinds through Qt (tearing down a window or running a late
// timer can never take the program down).
class CorvantisApplication : public QApplication {
 public:
  CorvantisApplication(int& argc, char** argv);
  bool notify(QObject* receiver, QEvent* event) override;
};

// Fusion, the dark palette and the stylesheet. Call once, before the first
// window.
void apply_theme(QApplication& app);
QString application_stylesheet();

// Buttons and labels take their look from a role ("success", "danger",
// "accent", "link", "nav", "dim", "heading", "card", ...) that the
// stylesheet knows.
void set_role(QWidget* widget, const char* role);

}  // namespace corvantis::gui
