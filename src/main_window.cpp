// The program: sets up logging, writes the start banner and a summary of the
// trading settings, opens the main window and runs the GUI until the window
// is closed. Closing the window stops the engine, the chat-bot client and
// every worker before the process ends; it waits only a few seconds for a
// worker stuck in a call that cannot be cut short. One copy runs per home
// folder: a second start says so and ends (exit status 3).
#include <csignal>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <string>

#include <QApplication>
#include <QLoggingCategory>
#include <QMessageBox>
#include <QSocketNotifier>
#include <QtGlobal>

#include "app/common/trading_settings.h"
#include "app/common/instance_lock.h"
#include "app/common/logging.h"
#include "app/common/paths.h"
#include "app/common/pytext.h"
#include "app/gui/shell/app_page.h"
#include "app/gui/shell/constants.h"
#include "app/gui/shell/corvantis_app.h"
#include "app/gui/shell/theme.h"
#include "app/gui/shell/utils.h"
#include "app/trading/signals/signal_records.h"

namespace {

using namespace corvantis;

bool debug_requested() {
  const char* value = std::getenv("CORVANTIS_DEBUG");
  std::string text = value ? value : "";
  std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
  return text == "1" || text == "true" || text == "yes";
}

bool has_display() {
  for (const char* name : {"QT_QPA_PLATFORM", "DISPLAY", "WAYLAND_DISPLAY"}) {
    const char* v = std::getenv(name);
    if (v && *v) return true;
  }
  return false;
}

std::string build_description() {
  return std::string("Built with GCC ") + __VERSION__ + ", Qt " + QT_VERSION_STR + ", C++20 (" +
         common::run_mode_name() + " build)";
}

// The engine's trading modes, as the program knows them.
void log_trading_modes(spdlog::logger& log) {
  std::vector<std::string> modes;
  for (auto mode : {trading::TradingMode::BASIC, trading::TradingMode::ML_VALIDATED, trading::TradingMode::HYBRID})
    modes.emplace_back(trading::to_string(mode));
  log.info("[OK] TradingMode enum loaded: {}", common::py_list(modes));
  log.info("[OK] TRADING_MODE_INFO: {}", common::py_list(modes));
}

// The trading settings the program starts with, as the configuration file
// holds them (values as stored, never scaled).
void log_settings_summary(spdlog::logger& log) {
  try {
    const gui::AppConfig config = gui::load_config();
    const common::OrderedJson trading =
        config.contains("trading") ? config["trading"] : common::OrderedJson::object();
    if (!trading.is_object()) throw std::runtime_error("the 'trading' section is not a mapping");
    auto value = [&](const char* key) {
      auto it = trading.find(key);
      return common::py_str(it == trading.end() ? common::trading_setting_default(key) : *it);
    };
    log.info("[OK] Config loaded - trading_mode: {}", value("trading_mode"));
    log.info("  ml_confidence_threshold: {}%", value("ml_confidence_threshold"));
    log.info("  max_positions: {}", value("max_positions"));
  } catch (const std::exception& e) {
    log.warn("[WARN] Could not load config: {}", e.what());
  }
}

// SIGINT and SIGTERM close the window like its close button does, so that
// the engine and every worker are stopped and joined rather than cut off.
int g_signal_pipe[2] = {-1, -1};

void on_signal(int) {
  const char byte = 1;
  [[maybe_unused]] const auto n = ::write(g_signal_pipe[1], &byte, 1);
}

void close_on_signals(gui::CorvantisApp& window) {
  if (::pipe(g_signal_pipe) != 0) return;
  auto* notifier = new QSocketNotifier(g_signal_pipe[0], QSocketNotifier::Read, &window);
  QObject::connect(notifier, &QSocketNotifier::activated, &window, [&window, notifier] {
    char byte = 0;
    [[maybe_unused]] const auto n = ::read(g_signal_pipe[0], &byte, 1);
    notifier->setEnabled(false);
    common::get_logger("CorvantisPro")->info("Stop requested by a signal; closing the window");
    // Nobody may be there to answer a question: the bot is stopped (off
    // the GUI thread) and the window closes.
    window.close_without_asking();
  });
  struct sigaction action {};
  action.sa_handler = on_signal;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  sigaction(SIGINT, &action, nullptr);
  sigaction(SIGTERM, &action, nullptr);
}

// A second start on the same home folder says so and ends. Started from the
// desktop it has no terminal for the line, so the user gets a box too,
// unless nobody can see one (the offscreen platform).
void refuse_second_start(int argc, char** argv, const std::string& text) {
  std::cerr << text << std::endl;
  try {
    QApplication app(argc, argv);
    if (QGuiApplication::platformName() == QLatin1String("offscreen")) return;
    QMessageBox::warning(nullptr, QStringLiteral("Corvantis"), QString::fromStdString(text));
  } catch (const std::exception&) {
  }
}

// Every log line written so far reaches its output.
void flush_logs() {
  spdlog::apply_all([](const std::shared_ptr<spdlog::logger>& l) { l->flush(); });
  std::cout.flush();
  std::cerr.flush();
}

}  // namespace

int main(int argc, char** argv) {
  if (!has_display()) {
    std::cerr << "Corvantis is a desktop program and no display was found (DISPLAY and WAYLAND_DISPLAY are unset).\n"
                 "On a machine without a screen, run it under a virtual display, for example:\n"
                 "    xvfb-run -a "
              << argv[0] << "\n";
    return 2;
  }

  // Before anything reads or writes the home folder: a running copy's files
  // are left alone.
  const common::InstanceLock instance = common::InstanceLock::acquire(gui::CONFIG_DIR());
  if (instance.outcome() == common::InstanceLock::Outcome::Taken) {
    refuse_second_start(argc, argv, instance.refusal_text());
    return 3;
  }

  const bool is_compiled = common::is_installed();
  const bool debug_mode = debug_requested();
  const char* mode_str = !is_compiled ? "development mode" : debug_mode ? "debug mode" : "production mode";
  common::set_log_level(debug_mode || !is_compiled ? spdlog::level::debug : spdlog::level::info);
  if (is_compiled && !debug_mode) {
    // Outside libraries speak only of problems in production.
    QLoggingCategory::setFilterRules(QStringLiteral("qt.*.debug=false\nqt.*.info=false"));
    common::get_logger("platform.http")->set_level(spdlog::level::warn);
  }
  auto log = common::get_logger("CorvantisPro");

  const std::string rule(60, '=');
  std::error_code ec;
  log->info("{}", rule);
  log->info("Corvantis Dad - Starting in {}", mode_str);
  log->info("{}", rule);
  log->info("{}", build_description());
  log->info("Executable: {}", std::filesystem::read_symlink("/proc/self/exe", ec).string());
  log->info("Working Dir: {}", std::filesystem::current_path(ec).string());
  if (instance.outcome() == common::InstanceLock::Outcome::Unchecked)
    log->warn("[WARN] Could not make sure that no other copy runs on {}: {}", gui::CONFIG_DIR().string(),
              instance.error());
  log_trading_modes(*log);
  log_settings_summary(*log);
  log->info("{}", rule);
  log->info("Starting GUI...");
  log->info("{}", rule);

  try {
    gui::CorvantisApplication app(argc, argv);
    gui::apply_theme(app);
    gui::register_default_pages();
    gui::CorvantisApp window;
    close_on_signals(window);
    window.show();
    const int rc = app.exec();
    window.shutdown();
    if (const std::size_t left = gui::WorkerPool::instance().abandoned()) {
      // A worker still inside a call that cannot be cut short uses objects
      // that static destructors would pull from under it: end right here.
      common::get_logger("CorvantisPro")->info("Closed; {} background task(s) left unfinished", left);
      flush_logs();
      std::_Exit(rc);
    }
    return rc;
  } catch (const std::exception& e) {
    std::cerr << "Corvantis could not start: " << common::exception_type_name(e) << ": " << e.what() << std::endl;
    return 1;
  }
}
