#pragma once
// A terminal that answers with a given deal history and account record, and
// a simulated year of trades to fill it: what the reports page reads.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <functional>
#include <mutex>
#include <optional>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "platform/mt5/terminal.h"

namespace corvantis::testsupport {

class DealsTerminal final : public mt5::Terminal {
 public:
  // Set before the terminal is shared with a worker, or under `mutex`.
  std::mutex mutex;
  std::vector<mt5::TradeDeal> deals;
  std::optional<mt5::AccountInfo> account;
  bool connects = true;
  std::string fail_with;                  // non-empty: history_deals_get throws this
  std::function<void()> before_connect;   // e.g. to hold a load back before it holds the connection
  std::optional<mt5::DealFilter> last_filter;

  bool initialize(const mt5::InitializeParams&) override {
    std::function<void()> hook;
    {
      std::lock_guard lock(mutex);
      hook = before_connect;
    }
    if (hook) hook();
    std::lock_guard lock(mutex);
    return connects;
  }
  bool login(std::int64_t, const std::string&, const std::string&, std::optional<int>) override { return false; }
  void shutdown() override {}
  std::optional<mt5::TerminalInfo> terminal_info() override { return std::nullopt; }
  mt5::LastError last_error() override { return {}; }
  std::optional<mt5::AccountInfo> account_info() override {
    std::lock_guard lock(mutex);
    return account;
  }
  std::optional<std::vector<mt5::TradePosition>> positions_get(const mt5::PositionFilter&) override { return std::vector<mt5::TradePosition>{}; }
  using mt5::Terminal::history_deals_get;
  std::optional<std::vector<mt5::TradeDeal>> history_deals_get(const mt5::DealFilter& f) override {
    std::lock_guard lock(mutex);
    last_filter = f;
    if (!fail_with.empty()) throw std::runtime_error(fail_with);
    return deals;
  }
  std::optional<std::vector<mt5::SymbolInfo>> symbols_get(const std::string&) override { return std::nullopt; }
  std::optional<mt5::SymbolInfo> symbol_info(const std::string&) override { return std::nullopt; }
  bool symbol_select(const std::string&, bool) override { return false; }
  std::optional<mt5::Tick> symbol_info_tick(const std::string&) override { return std::nullopt; }
  std::optional<std::vector<mt5::Rate>> copy_rates_from_pos(const std::string&, int, int, int) override {
    return std::nullopt;
  }
  std::optional<mt5::OrderSendResult> order_send(const mt5::TradeRequest&) override { return std::nullopt; }
};

inline mt5::AccountInfo account_with(double balance, double equity) {
  mt5::AccountInfo a;
  a.balance = balance;
  a.equity = equity;
  return a;
}

// `trades` round trips spread over the 365 days before `now`, oldest first:
// an opening deal (entry 0) and a closing deal (entry 1) each, on six pairs,
// with seeded profits (about 55 % winners), whole seconds. Each pair trades
// near its own price, and the closing price is the one that makes the
// deal's profit (a standard lot of 100,000 units, the account in dollars).
inline std::vector<mt5::TradeDeal> simulated_year(int trades, std::chrono::system_clock::time_point now,
                                                  unsigned seed = 7) {
  struct Pair {
    const char* symbol;
    double price;      // where it trades
    int digits;
    bool dollar_base;  // USD first: a price move is worth 1/price dollars
    double quote_usd;  // otherwise the dollar value of one unit of the quote currency
  };
  static const Pair pairs[] = {{"EURUSD", 1.08452, 5, false, 1.0}, {"GBPUSD", 1.27104, 5, false, 1.0},
                               {"USDJPY", 150.123, 3, true, 0.0},  {"AUDUSD", 0.65531, 5, false, 1.0},
                               {"USDCAD", 1.35817, 5, true, 0.0},  {"EURGBP", 0.85326, 5, false, 1.27104}};
  std::mt19937 rng(seed);
  std::uniform_int_distribution<long long> when(60, 365LL * 86400 - 3600);
  std::uniform_int_distribution<int> pick(0, 5);
  std::normal_distribution<double> pnl(4.0, 25.0);
  std::vector<long long> ago(trades);
  for (auto& a : ago) a = when(rng);
  std::sort(ago.begin(), ago.end(), std::greater<>());
  const long long now_s = std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count();
  std::vector<mt5::TradeDeal> out;
  out.reserve(2 * static_cast<std::size_t>(trades));
  std::uint64_t ticket = 500000;
  for (int i = 0; i < trades; ++i) {
    mt5::TradeDeal open;
    open.ticket = ++ticket;
    open.order = ticket + 1000000;
    open.position_id = ticket;
    const Pair& pair = pairs[pick(rng)];
    open.symbol = pair.symbol;
    open.type = (i % 3 == 0) ? mt5::DEAL_TYPE_SELL : mt5::DEAL_TYPE_BUY;
    open.entry = mt5::DEAL_ENTRY_IN;
    open.volume = 0.01 * (1 + i % 10);
    const double scale = std::pow(10.0, pair.digits);
    // Spread over a few percent, without a draw (the seeded profits stay).
    open.price = std::round(pair.price * (1.0 + ((i * 37) % 200 - 100) / 4000.0) * scale) / scale;
    open.time = now_s - ago[i] - 1800;
    open.comment = "Corvantis ML";
    mt5::TradeDeal close = open;
    close.ticket = ++ticket;
    close.order = ticket + 1000000;
    close.type = open.type == mt5::DEAL_TYPE_BUY ? mt5::DEAL_TYPE_SELL : mt5::DEAL_TYPE_BUY;
    close.entry = mt5::DEAL_ENTRY_OUT;
    close.time = now_s - ago[i];
    close.profit = std::round(pnl(rng) * 100) / 100;
    const double units = open.volume * 100000.0;
    const double usd_per_move = pair.dollar_base ? units / open.price : units * pair.quote_usd;
    const double direction = open.type == mt5::DEAL_TYPE_BUY ? 1.0 : -1.0;
    close.price = std::round((open.price + direction * close.profit / usd_per_move) * scale) / scale;
    close.swap = (i % 7 == 0) ? -0.35 : 0.0;
    close.commission = -0.7;
    close.comment = (i % 4 == 0) ? "Corvantis trailing stop hit" : "Corvantis TP";
    out.push_back(open);
    out.push_back(close);
  }
  return out;
}

}  // namespace corvantis::testsupport
