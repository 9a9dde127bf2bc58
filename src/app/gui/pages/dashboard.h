#pragma once
// The Dashboard page: the screen a trader watches all day. It holds the
// trading engine, starts, pauses, skips and stops trading, closes all
// positions after a typed confirmation, and shows the state of everything:
// connection chips (terminal, chat bot, Telegram), the market-hours banner,
// five statistics cards, the live market scanner, the signal log and the open
// positions.
//
// Threads. Every engine, terminal and network call runs on a worker of the
// WorkerPool; results come back to the GUI thread through a polled queue or
// a queued call on this page, dropped once the page is gone. The engine's
// four callbacks only re-post to the GUI thread. One 2 s heartbeat drives the
// periodic work while the page is visible; each of its tasks fails on its own.
//
// Honesty. The scanner shows engine values, "--" while an engine has none,
// or (only without an engine) simulated values marked as such; toasts and
// log lines say what an action really did.
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include <QPointer>
#include <QString>

#include "app/common/json_file.h"
#include "app/common/time.h"
#include "app/gui/pages/dashboard_page.h"
#include "app/gui/shell/engine_access.h"
#include "app/gui/shell/utils.h"
#include "app/trading/config/bot_mode.h"

class QFrame;
class QLabel;
class QPlainTextEdit;
class QPushButton;
class QScrollArea;
class QTimer;
class QVBoxLayout;
class QWidget;

namespace corvantis::trading {
class TradingEngine;
struct AccountConfig;
struct OpenPosition;
struct StatusUpdate;
struct TradeEvent;
struct ModeChange;
struct EngineError;
struct RunningStatus;
struct ScannerSymbolData;
struct FiguresOf;
}

namespace corvantis::gui {

using common::OrderedJson;
class ManualTradeDialog;

class DashboardFrame : public DashboardPage {
  Q_OBJECT
 public:
  // How the engine is obtained; tests replace it (a factory that throws or
  // returns null leaves the page in demonstration mode).
  using EngineFactory = std::function<std::shared_ptr<trading::TradingEngine>(DashboardFrame&)>;
  static void set_engine_factory(EngineFactory factory);
  // The modal typed confirmation: the typed text, or nothing on Cancel.
  using TextPrompt = std::function<std::optional<QString>(QWidget* parent, const QString& title, const QString& prompt)>;
  static void set_text_prompt(TextPrompt prompt);

  DashboardFrame(QWidget* parent, CorvantisApp* app);
  ~DashboardFrame() override;

  // ---- DashboardPage
  std::shared_ptr<trading::TradingEngine> trading_engine() const override { return trading_engine_; }
  AccountSelectorFrame* account_selector() const override { return account_selector_; }
  bool is_trading() const override { return is_trading_; }
  void stop_trading(const std::string& reason) override { _stop_trading(reason); }
  void add_signal_log(const std::string& message, const std::string& log_type = "info") override;
  void handle_account_change(const std::string& event_type, const OrderedJson& account_data) override;
  void set_connected(bool connected, const std::optional<OrderedJson>& account_info) override;
  void check_mt5_connection_status() override { _check_mt5_connection_once(); }
  void set_connection_indicator(const QString& dot_colour, const QString& text) override;
  void set_current_mt5_login(const std::optional<std::string>& login) override { current_mt5_login = login; }
  void on_shown() override;
  void on_hidden() override;
  void shutdown() override;

  // ---- state
  bool is_paused = false;
  bool skip_today_active = false;
  std::optional<common::TimePoint> skip_until;
  // The active skip paused the bot; undoing it resumes.
  bool skip_paused_ = false;
  std::optional<std::string> current_mt5_login;
  std::optional<long long> daily_trades_count = 0;  // nothing: not known
  int max_trades_per_day = 20;
  // The day's P/L the card shows: kept when an update brings none.
  std::optional<double> shown_daily_pl_;  // nothing: the day is not known
  bool telegram_connected = false;
  // The status the engine reported last.
  std::string _last_engine_status;
  int heartbeat_counter() const { return heartbeat_counter_; }
  bool heartbeat_pending() const;

  // ---- heartbeat
  void _heartbeat();

  // ---- engine and accounts
  std::string _get_hardware_id() const;
  std::optional<OrderedJson> _get_selected_mam_credentials() const;
  void _on_account_changed(const OrderedJson& account_info);

  // ---- trading controls
  void toggle_trading();
  void _stop_trading(const std::string& reason = "");
  void pause_trading();
  void skip_today();
  // Close all after the typed "CLOSE ALL"; false when cancelled.
  bool close_all_positions();
  void _close_all_complete(int closed_count, const std::vector<std::string>& errors);
  void emergency_stop();
  void refresh_bot_state();

  // ---- banner, chips, cards
  void check_market_status();
  // The hours the engine trades by: its own while it runs, else those the
  // next start gives it.
  trading::TradingHours trading_hours() const;
  void set_market_status(const std::string& status_type, const std::string& message, const std::string& colour);
  void _check_helvobot_status_once();
  void _check_telegram_status_once();
  void update_telegram_indicator(const std::optional<OrderedJson>& config);
  void _check_mt5_connection_once();
  // A day P/L of nothing is shown as not known ("—"); Trades Today keeps
  // its count when none is given.
  void update_stats(double balance, double equity, int positions, std::optional<double> daily_pl,
                    std::optional<int> daily_trades = std::nullopt, std::optional<int> max_trades = std::nullopt);
  // Trades Today as a report counts them: "—" while they are not known.
  void show_trades_today(std::optional<long long> trades, int max_trades);

  // ---- signal log
  void clear_signal_log();
  void start_live_updates();
  // The log's lines, oldest first (tests and snapshots).
  QStringList signal_log_lines() const;

  // ---- engine callbacks (any thread)
  void _on_engine_status(const trading::StatusUpdate& update);
  void _on_engine_trade(const trading::TradeEvent& event);
  void _on_engine_error(const trading::EngineError& error);
  void _on_mode_change(const trading::ModeChange& change);
  // The same, for a page that may be gone by the time the event arrives
  // (what the engine's callbacks call).
  static void post_status(const QPointer<QObject>& page, const trading::StatusUpdate& update);
  static void post_trade(const QPointer<QObject>& page, const trading::TradeEvent& event);
  static void post_error(const QPointer<QObject>& page, const trading::EngineError& error);
  static void post_mode(const QPointer<QObject>& page, const trading::ModeChange& change);
  // ... and their GUI-thread halves
  void _update_from_engine(const trading::StatusUpdate& update);
  void _update_mode_display(const std::string& mode, const std::string& reason = "");

  // ---- whose figures the cards and the positions list show
  // One account's figures or the sum of the engine's accounts, never both:
  // while the engine reports, the cards follow its reports, and a terminal
  // read reaches them only when it is of the one account the engine
  // reports; before that only when it is of the account the selector
  // holds, whose figures as the bot last read them stand otherwise.
  bool cards_take_terminal(std::int64_t login) const;
  // The selector's registered account (the only one when there is one).
  std::shared_ptr<trading::AccountConfig> selected_record() const;
  // The cards from the bot's last read of the selector's account; false
  // when the selector holds no registered account.
  bool show_selected_record_figures();
  // The accounts the engine's "running" reports are of, until it stops.
  std::optional<std::vector<std::int64_t>> engine_figures_of_;

  // ---- scanner
  struct SymbolTableRow {
    QLabel* price = nullptr;
    QLabel* rsi = nullptr;
    QLabel* atr = nullptr;
    QLabel* trend = nullptr;
    QLabel* signal = nullptr;
    // The values the price and ATR cells show (0: none), drawn again when
    // the terminal tells the pair's digits.
    double bid = 0, ask = 0, atr_value = 0;
    bool traded = true;  // false: the engine's report leaves the pair out of its scan
  };
  std::vector<std::pair<std::string, SymbolTableRow>> symbol_rows;
  void reinit_symbol_table();
  void _update_symbol_table_tick();
  // Asks the engine for an immediate scan (on a worker); its answer goes to
  // the signal log.
  void trigger_market_scan();
  void _update_symbol_analysis(const std::vector<std::pair<std::string, trading::ScannerSymbolData>>& symbols_data);
  // The rows of pairs that `scanned` (the pairs the engine's report says it
  // scans) leaves out say so, with no values of their own, until a report
  // names them again.
  void _mark_untraded_rows(const std::vector<std::string>& scanned);
  // The row's price and ATR cells from its values, with the pair's digits.
  void draw_scanner_prices(const std::string& pair, SymbolTableRow& row);
  // Asks the terminal for the digits of the rows' pairs (on a worker) and
  // draws the rows again once it has told.
  void learn_scanner_digits();
  void _update_symbol_signal(const std::string& symbol, const std::string& action, double confidence);
  // Fills the rows from terminal candles on a worker (ticks and 50 H1 bars).
  void _update_symbol_table_from_engine();
  // Seeds the simulated values shown without an engine.
  void seed_demo_random(unsigned seed) { rng_.seed(seed); }

  // ---- positions panel
  struct PositionPanelRow {
    QFrame* frame = nullptr;
    QLabel *symbol = nullptr, *type = nullptr, *volume = nullptr, *entry = nullptr, *current = nullptr,
           *pnl = nullptr;
  };
  std::vector<std::pair<std::int64_t, PositionPanelRow>> position_row_widgets;
  void _update_positions_display(const std::vector<trading::OpenPosition>& positions);
  // What the list shows, drawn again when the terminal tells a symbol's digits.
  std::vector<trading::OpenPosition> shown_positions;
  void refresh_positions();
  void open_position_manager();

  // ---- signal badge and manual trade
  void _update_signal_badge(int count);
  // Opens the order window for one signal (keys "symbol", "action",
  // "entry", "stop_loss", "take_profit", "confidence", "regime") and returns
  // at once. The order goes to this page's engine on a worker; a fill is
  // written to the signal log.
  ManualTradeDialog* _show_manual_trade_dialog(const OrderedJson& signal);

  // ---- widgets
  QLabel *connection_dot = nullptr, *connection_text = nullptr;
  QLabel *helvobot_status_text = nullptr, *telegram_status_text = nullptr;
  QFrame* status_banner = nullptr;
  QLabel *status_banner_icon = nullptr, *status_banner_text = nullptr;
  std::map<std::string, QLabel*> stats;
  QLabel* figures_source = nullptr;  // says whose figures the cards show
  QLabel *bot_status_dot = nullptr, *bot_status_text = nullptr, *bot_mode_label = nullptr, *activity_label = nullptr;
  QPushButton *start_btn = nullptr, *pause_btn = nullptr, *close_all_btn = nullptr, *skip_today_btn = nullptr,
              *refresh_btn = nullptr, *clear_log_btn = nullptr, *manage_positions_btn = nullptr,
              *refresh_positions_btn = nullptr;
  QLabel* scanner_status = nullptr;
  QWidget* symbol_table_frame = nullptr;
  QPlainTextEdit* signal_textbox = nullptr;
  QScrollArea* positions_frame = nullptr;
  QLabel* positions_empty = nullptr;
  QWidget* pos_header_frame = nullptr;

 private:
  void create_widgets();
  void _init_trading_engine();
  void _init_symbol_table();
  void _start_heartbeat();
  void _start_failed(const std::string& reason);
  void set_controls_stopped();
  void set_bot_status(const char* dot_colour, const QString& text);
  std::vector<std::shared_ptr<trading::AccountConfig>> registered_accounts() const;
  void log_signal_line(const QString& time, const QString& message, const std::string& log_type);

  AccountSelectorFrame* account_selector_ = nullptr;
  std::shared_ptr<trading::TradingEngine> trading_engine_;
  // The other views reach the engine through this registration while the
  // dashboard lives.
  EngineProviderHold engine_provider_;
  bool is_trading_ = false;
  bool visible_ = true;
  int heartbeat_counter_ = 0;
  QTimer* heartbeat_timer_ = nullptr;
  QTimer* market_timer_ = nullptr;
  QTimer* update_timer_ = nullptr;  // the demonstration loop's next pass
  int demo_cycle_ = 0;
  bool signal_log_has_content_ = false;
  double last_analysis_update_ = 0.0;
  // Start, stop, pause and resume reach the engine in the order given.
  OrderedWorker engine_calls_;
  int start_generation_ = 0;
  bool start_in_flight_ = false;
  bool scanner_fed_ = false;  // engine values reached the rows since the start
  bool on_paper_ = false;     // the last terminal check found the simulated broker
  // Counts the connection states the engine reported; a terminal check that
  // started before the latest one may have seen the account before the
  // engine's login, and shows nothing.
  int connection_reports_ = 0;
  // Why the engine's last login to its account failed, until it logs in or
  // the next start: the chip and the status say so, never "connected".
  std::optional<std::string> login_failure_;
  QPointer<QObject> guard_;
  QVBoxLayout* positions_layout_ = nullptr;
  QVBoxLayout* symbol_layout_ = nullptr;
  std::mt19937 rng_{std::random_device{}()};
};

}  // namespace corvantis::gui
