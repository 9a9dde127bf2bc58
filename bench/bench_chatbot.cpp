// Chat-bot client: how long the dispatch of a chat command and the text of
// a trade alert take (no network: the client talks to nobody).
#include <benchmark/benchmark.h>

#include "app/common/settings.h"
#include "app/trading/chatbot/helvo_bot_client.h"

using namespace corvantis;
using namespace corvantis::trading;

namespace {

// Times the chat client inside the process, against an engine that answers from fixed values.
// QuietEngine supplies eight open positions, an account and statistics, and client() builds one
// client around it that the command benchmarks share. Chat commands go through process_command and
// the server's JSON form through execute_server_command, while the alert benchmark needs no client
// and uses only the static formatter.
class QuietEngine final : public ChatEngine {
 public:
  QuietEngine() : settings_(common::make_settings({{"trailing_start", 8}, {"trailing_distance", 4}})) {
    for (int i = 0; i < 8; ++i) {
      OpenPosition p;
      p.ticket = 100000 + i;
      p.symbol = "EURUSD";
      // Even indexes buy and odd ones sell, under tickets 100000 to 100007.
      p.type = i % 2 ? "SELL" : "BUY";
      p.volume = 0.1;
      p.entry = 1.085;
      p.current = 1.0862;
      // Runs from 12.5 down to -8.5: the first five positions show a profit and the last three a
      // loss, so both signs get formatted.
      p.pnl = 12.5 - i * 3;
      positions_.push_back(p);
    }
  }
  bool is_running() const override { return true; }
  bool is_connected() const override { return true; }
  std::optional<BotMode> current_mode() const override { return BotMode::TRADING; }
  std::optional<long long> daily_trades() const override { return 3; }
  std::optional<double> daily_pnl() const override { return 41.5; }
  common::EngineSettings settings() const override { return settings_; }
  bool has_news_filter() const override { return true; }
  bool predicts_with_ml() const override { return true; }
  std::optional<TradingMode> trading_mode() const override { return TradingMode::HYBRID; }
  std::optional<TrackerStats> performance_stats() const override { return TrackerStats{40, 55.0, 1234.5, 60.2, -35.1}; }
  std::optional<AccountSnapshot> get_account_info() override {
    // The figures agree with each other: 10250.5 + 49.5 = 10300.0, 10300.0 - 120.0 = 10180.0, and
    // 10300.0 / 120.0 is about 8583.3 percent. The values are given by position, so their order
    // must follow the struct's fields.
    return AccountSnapshot{1, 10250.5, 10300.0, 49.5, 120.0, 10180.0, 8583.3, 500, "USD", "Demo", "T"};
  }
  std::vector<OpenPosition> get_positions() override { return positions_; }
  // The actions change nothing here, so every iteration of a command meets the same engine state.
  void pause(const std::string&) override {}
  void resume() override {}
  void set_mode(BotMode, const std::string&) override {}
  // Reports success for whatever ticket it gets and echoes it back; the position list stays at
  // eight.
  CloseResult close_position(std::int64_t t, std::optional<double>) override { return {true, t, 0.1, 1.1, 1.0, ""}; }
  CloseAllResult close_all_positions() override { return {}; }
  ModifyResult modify_position(std::int64_t, std::optional<double>, std::optional<double>) override { return {true, ""}; }

 private:
  common::EngineSettings settings_;
  std::vector<OpenPosition> positions_;
};

HelvoBotClient& client() {
  // Being static, the engine can be used by the lambda below without a capture. Both statics are
  // built on the first call and live until the program ends.
  static auto engine = std::make_shared<QuietEngine>();
  static HelvoBotClient c([] {
    HelvoBotClientOptions o;
    o.engine = engine;
    o.server_url = "https://unused.example";
    o.config = common::make_settings({{"allow_status", true}, {"allow_balance", true}, {"allow_positions", true},
                                      {"allow_start_stop", true}, {"allow_close_positions", true}});
    return o;
  }());
  return c;
}

void BM_Dispatch(benchmark::State& state, const char* command) {
  // Fetched before the loop, so building the client on first use is not timed.
  auto& c = client();
  for (auto _ : state) benchmark::DoNotOptimize(c.process_command(command));
}
BENCHMARK_CAPTURE(BM_Dispatch, status, "/status");
BENCHMARK_CAPTURE(BM_Dispatch, balance, "/balance");
BENCHMARK_CAPTURE(BM_Dispatch, positions_8, "/positions");
BENCHMARK_CAPTURE(BM_Dispatch, help, "/help");
// The ticket belongs to the position with i = 3, a SELL; keep the two in step if the tickets above
// are renumbered.
BENCHMARK_CAPTURE(BM_Dispatch, sl, "/sl 100003 1.08210");
BENCHMARK_CAPTURE(BM_Dispatch, unknown, "/foo bar baz");

void BM_ServerCommand(benchmark::State& state) {
  auto& c = client();
  const nlohmann::json cmd = {{"id", "c1"}, {"command", "get_status"}};
  for (auto _ : state) benchmark::DoNotOptimize(c.execute_server_command(cmd));
}
BENCHMARK(BM_ServerCommand);

void BM_TradeAlertText(benchmark::State& state) {
  const nlohmann::json record = {{"symbol", "EURUSD"},      {"action", "BUY"},         {"volume", 0.1},
                                 {"entry", 1.085},          {"stop_loss", 1.083},      {"take_profit", 1.089},
                                 {"stop_loss_pips", 20},    {"take_profit_pips", 40},  {"ticket", 123456},
                                 {"confidence", 0.725},     {"ml_confidence", 0.7},    {"regime", "trending"},
                                 {"strategy", "trading"},   {"bias", "BUY"},
                                 {"indicators", {{"rsi", 55.2}, {"adx", 30.1}, {"macd", 0.00012}}}};
  // One fixed time for all iterations keeps the clock reading out of the measurement.
  const auto at = common::now();
  for (auto _ : state) {
    // Parsing the record is timed together with the formatting.
    auto alert = TradeAlert::from_json(record);
    benchmark::DoNotOptimize(HelvoBotClient::format_trade_alert(alert, at));
  }
}
BENCHMARK(BM_TradeAlertText);

}  // namespace
