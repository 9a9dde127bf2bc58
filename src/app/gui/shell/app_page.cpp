#include "app/gui/shell/app_page.h"

#include <map>
#include <mutex>

#include <QDialog>
#include <QLabel>
#include <QVBoxLayout>

#include "app/gui/shell/account_selector.h"
#include "app/gui/shell/constants.h"
#include "app/gui/shell/corvantis_app.h"
#include "app/gui/pages/dashboard.h"
#include "app/gui/pages/dashboard_page.h"
#include "app/gui/dialogs/mt5_account_dialog.h"
#include "app/common/logging.h"
#include "app/gui/pages/reports_frame.h"
#include "app/gui/dialogs/settings_analyzer_ui.h"
#include "app/gui/pages/settings_frame.h"
#include "app/gui/pages/signals_dashboard.h"
#include "app/gui/shell/theme.h"
#include "app/trading/engine/engine.h"

namespace corvantis::gui {

AppPage::AppPage(QWidget* parent, CorvantisApp* app) : QWidget(parent), app_(app) {}

// The static vector is built on the first call and lives until the program ends, so callers may
// keep the reference. These strings must match the names given to register_page() and page_icon()
// exactly, including case.
const std::vector<std::string>& page_names() {
  static const std::vector<std::string> names{"Dashboard", "Signals", "Settings", "Reports"};
  return names;
}

namespace {

struct Registry {
  std::mutex mutex;
  std::map<std::string, PageFactory> pages;
  std::map<std::string, DialogFactory> dialogs;
};

// A function-local static is constructed on first use and in a thread-safe way, so registering
// works even from another file's static initialiser.
Registry& registry() {
  static Registry r;
  return r;
}

const char* page_icon(const std::string& name) {
  if (name == "Dashboard") return "📊";
  if (name == "Signals") return "📡";
  if (name == "Settings") return "⚙️";
  if (name == "Reports") return "📈";
  if (name == "Accounts") return "🌐";
  return "🧩";
}

// "This view is not built yet", centred in `host`.
void add_not_built_notice(QWidget* host, QVBoxLayout* layout, const std::string& name) {
  auto* box = new QWidget(host);
  auto* column = new QVBoxLayout(box);
  column->setSpacing(8);
  auto* icon = new QLabel(QString::fromUtf8(page_icon(name)), box);
  icon->setFont(get_font(48));
  icon->setAlignment(Qt::AlignCenter);
  auto* title = new QLabel(QString::fromStdString(name), box);
  title->setFont(get_font(24, "bold"));
  title->setStyleSheet(QStringLiteral("color: %1;").arg(QLatin1String(BRAND_PRIMARY)));
  title->setAlignment(Qt::AlignCenter);
  auto* note = new QLabel(QStringLiteral("This view is not built yet in this version of %1.")
                              .arg(QLatin1String(APP_NAME)),
                          box);
  note->setObjectName(QStringLiteral("not_built"));
  note->setFont(get_font(14));
  note->setStyleSheet(QStringLiteral("color: %1;").arg(QLatin1String(BRAND_TEXT_DIM)));
  note->setAlignment(Qt::AlignCenter);
  column->addWidget(icon);
  column->addWidget(title);
  column->addWidget(note);
  // The equal stretches above and below keep the box vertically centred at any host height.
  layout->addStretch(1);
  layout->addWidget(box, 0, Qt::AlignCenter);
  layout->addStretch(1);
}

class PlaceholderPage final : public AppPage {
 public:
  PlaceholderPage(const std::string& name, QWidget* parent, CorvantisApp* app) : AppPage(parent, app) {
    setObjectName(QString::fromStdString("page_" + name));
    auto* layout = new QVBoxLayout(this);
    add_not_built_notice(this, layout, name);
  }
};

}  // namespace

// Registering a name again replaces its factory, while an empty std::function erases the entry;
// erasing an unknown name does nothing.
void register_page(const std::string& name, PageFactory factory) {
  auto& r = registry();
  std::lock_guard lock(r.mutex);
  if (factory)
    r.pages[name] = std::move(factory);
  else
    r.pages.erase(name);
}

// Returns a copy so that the caller runs the factory after the lock is released. The mutex is not
// recursive, so a factory run under it that registered or looked up a page would deadlock.
std::optional<PageFactory> page_factory(const std::string& name) {
  auto& r = registry();
  std::lock_guard lock(r.mutex);
  auto it = r.pages.find(name);
  if (it == r.pages.end()) return std::nullopt;
  return it->second;
}

void register_dialog(const std::string& name, DialogFactory factory) {
  auto& r = registry();
  std::lock_guard lock(r.mutex);
  if (factory)
    r.dialogs[name] = std::move(factory);
  else
    r.dialogs.erase(name);
}

std::optional<DialogFactory> dialog_factory(const std::string& name) {
  auto& r = registry();
  std::lock_guard lock(r.mutex);
  auto it = r.dialogs.find(name);
  if (it == r.dialogs.end()) return std::nullopt;
  return it->second;
}

void register_default_pages() {
  // The views of the pages register here as they are built, e.g.
  //   register_page("Signals", [](QWidget* p, CorvantisApp* a) { return new SignalsDashboardFrame(p, a); });
  register_dialog("Accounts", [](CorvantisApp* app) -> QWidget* {
    // The manager is read from the window each time the dialog is opened, not when the factory is
    // registered.
    return new MT5AccountDialog(app, app->multi_account_manager);
  });
  register_page("Dashboard", [](QWidget* parent, CorvantisApp* app) { return new DashboardFrame(parent, app); });
  register_page("Signals", [](QWidget* parent, CorvantisApp* app) { return new SignalsDashboardFrame(parent, app); });
  register_page("Settings", [](QWidget* parent, CorvantisApp* app) { return new SettingsFrame(parent, app); });
  register_page("Reports", [](QWidget* parent, CorvantisApp* app) { return new ReportsFrame(parent, app); });
  // The Settings page opens the analyzer through this hook.
  set_settings_analyzer_opener([](QWidget* parent, const common::OrderedJson& settings, double balance,
                                  AnalyzerApply on_apply) {
    new SettingsAnalyzerDialog(parent, settings, balance, std::move(on_apply));
  });
}

// "Dashboard" yields the real DashboardFrame even here, so an empty registry still gives a working
// dashboard; any other name gets the notice.
AppPage* make_placeholder_page(const std::string& name, QWidget* parent, CorvantisApp* app) {
  if (name == "Dashboard") return new DashboardFrame(parent, app);
  return new PlaceholderPage(name, parent, app);
}

QWidget* make_placeholder_dialog(const std::string& name, CorvantisApp* app) {
  auto* dialog = new QDialog(app);
  dialog->setObjectName(QString::fromStdString("dialog_" + name));
  // The dialog deletes itself when closed, so a caller must not use the returned pointer after
  // that. If it is never closed, its parent window destroys it.
  dialog->setAttribute(Qt::WA_DeleteOnClose);
  dialog->setModal(false);
  dialog->setWindowTitle(QStringLiteral("%1 - %2").arg(QLatin1String(APP_NAME), QString::fromStdString(name)));
  dialog->resize(520, 360);
  auto* layout = new QVBoxLayout(dialog);
  add_not_built_notice(dialog, layout, name);
  return dialog;
}

}  // namespace corvantis::gui
