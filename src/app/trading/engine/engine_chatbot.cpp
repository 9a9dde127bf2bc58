// The engine's side of the chat-bot client: what the client may ask of the
// engine, starting and restarting the client, and the notifications the
// engine sends through it.
#include "account_server_client/account_server_client.h"
#include "app/common/pytext.h"
#include "app/common/setting_keys.h"
#include "app/trading/chatbot/helvo_bot_client.h"
#include "app/trading/config/config_manager.h"
#include "app/trading/engine/engine.h"
#include "app/trading/engine/engine_internal.h"
#include "app/trading/market/news_filter.h"

namespace corvantis::trading {

using common::OrderedJson;

namespace engine_detail {
// Defined in engine_init.cpp and declared here for the chat user id, which start_helvobot_client
// parses by the same rules as an account login. It throws on a value that is not a whole number.
std::int64_t login_number(const OrderedJson& login);
}

// What the chat and server commands reach. The client keeps only a weak
// reference; the engine stops its client before it goes away.
class TradingEngine::ChatAdapter final : public ChatEngine {
 public:
  // The adapter holds a plain reference, so it must not be called once the engine is gone. As a
  // nested class it can also read the engine's private members directly, as orders_in_flight and
  // accounts do.
  explicit ChatAdapter(TradingEngine& engine) : engine_(engine) {}

  bool is_running() const override { return engine_.is_running(); }
  bool is_connected() const override { return engine_.is_connected(); }
  std::optional<BotMode> current_mode() const override { return engine_.current_mode(); }
  // The figures of the last report: of one account, or the cycle's sum.
  std::optional<long long> daily_trades() const override { return engine_.reported_day().trades; }
  std::optional<double> daily_pnl() const override { return engine_.daily_pnl(); }
  // Takes the reported day once, so the logins, the trade count and the P/L all come from the same
  // report. Separate calls could straddle a new report and pair one account's trades with
  // another's money.
  Day day() const override {
    const auto reported = engine_.reported_day();
    return {reported.of.logins, reported.trades, reported.pnl};
  }
  std::optional<std::string> daily_limit() const override { return engine_.daily_limit_status(); }
  std::vector<std::string> orders_in_flight() const override { return engine_.road_->waiting_everywhere(); }
  common::EngineSettings settings() const override { return engine_.settings(); }
  bool has_news_filter() const override { return engine_.news_filter() != nullptr; }
  bool predicts_with_ml() const override { return engine_.predicts_with_ml(); }
  std::optional<TradingMode> trading_mode() const override { return engine_.trading_mode(); }
  std::optional<TrackerStats> performance_stats() const override { return engine_.tracker_stats(); }
  std::optional<AccountSnapshot> get_account_info() override { return engine_.get_account_info(); }
  std::vector<OpenPosition> get_positions() override { return engine_.get_positions(); }
  // In a multi-account cycle each account as its turn read it: the
  // terminal's connection moves between them and is no one account's.
  std::vector<AccountFigures> accounts() override {
    // The flag is read afresh at each call, so the answer changes with the engine's way of
    // working. Outside a cycle the base class's version answers.
    if (engine_.cycle_primary_.load()) return engine_.cycle_accounts();
    return ChatEngine::accounts();
  }
  void pause(const std::string& reason) override { engine_.pause(reason); }
  void resume() override { engine_.resume(); }
  void set_mode(BotMode mode, const std::string& reason) override { engine_.set_mode(mode, reason); }
  CloseResult close_position(std::int64_t ticket, std::optional<double> volume) override {
    return engine_.close_position(ticket, volume);
  }
  CloseAllResult close_all_positions() override { return engine_.close_all_positions(); }
  ModifyResult modify_position(std::int64_t ticket, std::optional<double> sl, std::optional<double> tp) override {
    return engine_.modify_position(ticket, sl, tp);
  }

 private:
  TradingEngine& engine_;
};

std::shared_ptr<ChatEngine> TradingEngine::make_chat_adapter() { return std::make_shared<ChatAdapter>(*this); }

// Hands out a copy of the pointer and lets go of the lock. The callers then talk to the client
// without holding components_mutex_, and the client stays alive for them even if a restart
// replaces it meanwhile.
std::shared_ptr<HelvoBotClient> TradingEngine::telegram_relay() const {
  std::lock_guard lock(components_mutex_);
  return telegram_relay_;
}

void TradingEngine::set_telegram_relay(std::shared_ptr<HelvoBotClient> client) {
  std::lock_guard lock(components_mutex_);
  telegram_relay_ = std::move(client);
}

// Without a client this does nothing, as do the other relay_ methods below, so callers need not
// check whether a chat client is configured.
void TradingEngine::relay_send_error_alert(const std::string& error) {
  if (auto client = telegram_relay()) client->send_error_alert(error);
}

void TradingEngine::relay_send_mode_change(const std::string& old_mode, const std::string& new_mode) {
  if (auto client = telegram_relay()) client->send_mode_change(old_mode, new_mode);
}

void TradingEngine::relay_stop() {
  if (auto client = telegram_relay()) client->stop();
}

void TradingEngine::merge_relay_config(const OrderedJson& new_settings) {
  // Into the client's map only: its permissions were read when it was built
  // and change only with a new client, so a reload never grants a remote
  // control right by itself.
  if (auto client = telegram_relay(); client && client->config()) client->config()->merge(nlohmann::json(new_settings));
}

// ---------------------------------------------------------------------------
// Starting the client

bool TradingEngine::start_helvobot_client() {
  // Held for the whole start, so that two callers cannot both find no running client and build one
  // each.
  std::lock_guard starts(relay_start_mutex_);
  try {
    auto current = telegram_relay();
    // A running client is left as it is and counts as success. New settings for a token, mode or
    // permission therefore need restart_helvobot_client.
    if (current && current->running()) {
      logger_->debug("Helvo Bot client already running");
      return true;
    }
    const auto view = settings_->view();
    const auto* key = view.find("account_key");
    const std::string account_key = key ? reveal_secret(OrderedJson(*key)) : "";
    // The user's own bot needs no account key: its token and chat id are
    // enough for the direct channel.
    std::string bot_token;
    if (const auto* token = view.find("telegram_token")) bot_token = reveal_secret(OrderedJson(*token));
    std::string chat_id;
    // A chat id may be held as a number: 12345 becomes the text "12345". Null counts as no chat
    // id.
    if (const auto* chat = view.find("telegram_chat_id"); chat && !chat->is_null())
      chat_id = chat->is_string() ? chat->get<std::string>() : common::py_str(OrderedJson(*chat));
    // Either the account key alone or the token together with the chat id is enough. A token
    // without a chat id and without a key ends here with false, before the stored client is
    // touched.
    if (account_key.empty() && (bot_token.empty() || chat_id.empty())) {
      logger_->warn("Cannot start Helvo Bot: no account key and no own bot (token and chat id) configured "
                    "(set them in the Telegram settings)");
      return false;
    }

    const OrderedJson hardware = view.held(common::keys::HARDWARE_ID);
    // Switches as the settings hold them: true/false, or 1/0 as the
    // "telegram" section of the configuration file writes them.
    auto flag = [&](std::string_view k) {
      // A switch that the settings do not hold counts as off, so remote control and closing
      // positions must be turned on explicitly.
      const auto* v = view.find(k);
      return v && common::truthy(*v);
    };
    auto config =
        common::make_settings({{"allow_status", true},
                               {"allow_balance", true},
                               {"allow_positions", true},
                               {"allow_start_stop", flag("telegram_allow_control")},
                               {"allow_close_positions", flag("telegram_allow_close")},
                               {"notify_trades", common::truthy(view.held(common::keys::TELEGRAM_NOTIFY_TRADES))},
                               {"notify_signals", common::truthy(view.held(common::keys::TELEGRAM_NOTIFY_SIGNALS))},
                               {"notify_errors", common::truthy(view.held(common::keys::TELEGRAM_NOTIFY_ERRORS))},
                               {"hardware_id", nlohmann::json(hardware)}});
    // The order decides when both switches are on: server-only wins over direct-only. With neither
    // on, the mode is HYBRID.
    const ConnectionMode mode = flag("telegram_server_only")   ? ConnectionMode::SERVER
                                : flag("telegram_direct_only") ? ConnectionMode::DIRECT
                                                               : ConnectionMode::HYBRID;
    // Only a client that was not running gets this far. It is still told to stop before another
    // takes its place.
    if (current) current->stop();

    HelvoBotClientOptions options;
    if (!account_key.empty()) options.account_key = account_key;
    const auto* url = view.find("api_server_url");
    // An address that is missing or is not text gives way to the default server.
    options.server_url =
        url && url->is_string() ? url->get<std::string>() : std::string(account_server_client::DEFAULT_SERVER_URL);
    // A null, zero or empty user id is passed over silently. One such as "abc" makes login_number
    // throw, and the client then starts without the id instead of not at all.
    if (const auto* id = view.find("telegram_user_id"); id && common::truthy(*id)) {
      try {
        options.telegram_id = engine_detail::login_number(OrderedJson(*id));
      } catch (const std::exception&) {
        logger_->warn("Helvo Bot: the chat user id is not a number and is left out");
      }
    }
    if (!bot_token.empty()) options.bot_token = bot_token;
    if (!chat_id.empty()) options.chat_id = chat_id;
    options.engine = chat_adapter_;
    options.config = config;
    options.mode = mode;
    if (const auto* api = view.find("telegram_api_url"); api && api->is_string()) options.bot_api_url = api->get<std::string>();

    auto client = std::make_shared<HelvoBotClient>(std::move(options));
    // Stored before the check below, so a client that turns out not to be enabled stays in place
    // although this method returns false.
    set_telegram_relay(client);
    if (client->enabled()) {
      client->start();
      logger_->info("[OK] Helvo Bot Client started independently (mode: {})", to_string(mode));
      return true;
    }
    logger_->warn("[WARN] Helvo Bot not enabled - check the account key and the bot configuration");
    return false;
  } catch (const std::exception& e) {
    logger_->error("Failed to start Helvo Bot client: {}", e.what());
    logger_->debug("{}: {}", common::exception_type_name(e), e.what());
    return false;
  }
}

void TradingEngine::stop_helvobot_client() {
  // Taking the start lock keeps a stop from falling between the building of a client and its
  // start. The stopped client stays stored until a later start or restart replaces it.
  std::lock_guard starts(relay_start_mutex_);
  relay_stop();
}

bool TradingEngine::restart_helvobot_client() {
  // The lock is still held when start_helvobot_client takes it again, so relay_start_mutex_ must
  // be a mutex that one thread may lock more than once.
  std::lock_guard starts(relay_start_mutex_);
  logger_->info("Restarting Helvo Bot client...");
  if (auto client = telegram_relay()) {
    try {
      // An error while stopping is only logged, so that it cannot keep the new client from being
      // started.
      client->stop();
    } catch (const std::exception& e) {
      logger_->debug("Error stopping Helvo Bot: {}", e.what());
    }
  }
  // With no client stored, the start below cannot take its "already running" exit and reads the
  // settings afresh. If that start is refused, no client remains and the relay_ methods do
  // nothing.
  set_telegram_relay(nullptr);
  return start_helvobot_client();
}

void TradingEngine::start_relay_for_initialize() {
  // A client started before the engine was initialized is kept, and only its engine is set. A new
  // one receives the same adapter through its options.
  auto client = telegram_relay();
  if (!client || !client->running()) {
    start_helvobot_client();
    return;
  }
  logger_->info("[OK] Helvo Bot Client already running - updating engine reference");
  client->set_engine(chat_adapter_);
}

void TradingEngine::register_relay_session() {
  auto client = telegram_relay();
  if (!client) return;
  // Called by initialize once the terminal is logged in. A failure is only logged, since trading
  // does not depend on the chat session.
  try {
    if (client->register_session()) logger_->info("[OK] Helvo Bot session updated with MT5 info");
  } catch (const std::exception& e) {
    logger_->warn("Could not update Helvo Bot session: {}", e.what());
  }
}

}  // namespace corvantis::trading
