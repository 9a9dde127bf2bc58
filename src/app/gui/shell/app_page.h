#pragma once
// A page of the main window and the registry that builds pages and dialogs
// by name.
//
// A page is constructed as Page(parent, app) with the window's content area
// as parent; it builds its widgets (and may start its own timers) but never
// places itself: the window shows and hides it. The window tells it when it
// is shown and hidden. Pages live as long as the window.
//
// Adding a page or a dialog: derive from AppPage (the "Dashboard" page from
// DashboardPage), then add one line to register_default_pages() in
// app_page.cpp, e.g.
//     register_page("Reports", [](QWidget* p, CorvantisApp* a) { return new ReportsFrame(p, a); });
// Names without a registered factory show a page that says it is not built.
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <QWidget>

#include "app/common/json_file.h"

namespace corvantis::gui {

class CorvantisApp;
class AccountSelectorFrame;

class AppPage : public QWidget {
  Q_OBJECT
 public:
  AppPage(QWidget* parent, CorvantisApp* app);
  CorvantisApp* app() const { return app_; }

  // The window displayed / took away the page.
  virtual void on_shown() {}
  virtual void on_hidden() {}
  // The page's data load once the window stands (the start-up hook calls it
  // on the Signals page when that page already exists).
  virtual void initial_load() {}
  // The window is closing: stop timers, cancel work (before the workers are
  // joined).
  virtual void shutdown() {}

  // Account changes that the window passes on (no-ops unless a page needs
  // them): {"id", "name", "config"} to the dashboard, the id to the signals
  // page, the id and configuration to the settings page.
  virtual void on_account_selected(const common::OrderedJson& account) { (void)account; }
  virtual void on_account_changed(const common::OrderedJson& account_id) { (void)account_id; }
  virtual void refresh_for_account(const common::OrderedJson& account_id, const common::OrderedJson& config) {
    (void)account_id;
    (void)config;
  }

 protected:
  CorvantisApp* app_;
};

// The page names of the sidebar, in their order (the "Accounts" button opens
// a dialog instead).
const std::vector<std::string>& page_names();

using PageFactory = std::function<AppPage*(QWidget* parent, CorvantisApp* app)>;
// A dialog opened from the window, owned by it (e.g. "Accounts").
using DialogFactory = std::function<QWidget*(CorvantisApp* app)>;

// A null factory removes the registration.
void register_page(const std::string& name, PageFactory factory);
std::optional<PageFactory> page_factory(const std::string& name);
void register_dialog(const std::string& name, DialogFactory factory);
std::optional<DialogFactory> dialog_factory(const std::string& name);

// The program's pages and dialogs. Called once at start-up (and by tests and
// the snapshot tool); registering again replaces.
void register_default_pages();

// What stands in for a page or dialog whose view is not built yet.
AppPage* make_placeholder_page(const std::string& name, QWidget* parent, CorvantisApp* app);
QWidget* make_placeholder_dialog(const std::string& name, CorvantisApp* app);

}  // namespace corvantis::gui
