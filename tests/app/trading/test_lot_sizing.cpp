// Automatic lot sizes on the simulated terminal: every order the engine
// sends is within the user's lot limits and the broker's volume limits, and
// the money lost at its stop never exceeds the risk per trade, whatever the
// confidence, regime and leverage multipliers ask for.
#include <cmath>

#include "trading_test_support.h"

namespace corvantis::trading::testing {
namespace {

struct SizingCase {
  double balance;
  double risk_percent;
  double stop_pips;  // in the engine's pips (0.0001; 0.01 for yen pairs)
  const char* pair;
  double min_lot, max_lot;
  double confidence;  // 0.9 asks for 1.2x, 0.3 for 0.7x
  double regime;      // the signal's size multiplier
  double min_leverage;  // above the base of 50 the leverage factor is min / 50 at least
  double expected;    // the lots sent; 0 for no order; -1: only the limits and the risk are checked
};

class LotSizing : public TradingTest {
 protected:
  // The money a position loses if it closes at its stop, in the account's
  // dollars: quote-currency loss, converted at the stop for a pair quoted in
  // yen against a dollar base, at the dollar-yen rate for a yen cross.
  double loss_at_stop(const mt5::TradePosition& p) {
    const auto info = terminal->symbol_info(p.symbol);
    const double quote_loss = p.volume * info->trade_contract_size * std::abs(p.price_open - p.sl);
    if (info->currency_profit == "USD") return quote_loss;
    if (info->currency_base == "USD") return quote_loss / p.sl;
    return quote_loss / terminal->symbol_info_tick("USDJPY")->bid;
  }
};

TEST_F(LotSizing, SizesStayWithinTheLimitsAndRiskNoMoreThanTheRiskPerTrade) {
  const SizingCase cases[] = {
      // The multipliers ask for 3.6 lots; 2 % at a 20-pip stop allows 1.
      {10000, 2.0, 20, "EURUSD", 0.01, 10, 0.9, 1.5, 100, 1.0},
      // The user's maximum.
      {10000, 2.0, 20, "EURUSD", 0.05, 0.15, 0.9, 1.5, 100, 0.15},
      // A yen pair: a pip is worth about 6.67 dollars a lot, a little more at the stop.
      {10000, 1.0, 30, "USDJPY", 0.01, 10, 0.9, 1.0, 100, -1},
      // A yen cross on a small account, with multipliers that lower the size.
      {2000, 2.0, 25, "GBPJPY", 0.01, 0.5, 0.3, 0.5, 50, -1},
      // Gold: a 5-dollar stop (50,000 engine pips) costs 500 dollars a lot.
      {10000, 1.0, 50000, "XAUUSD", 0.01, 10, 0.9, 2.0, 100, 0.2},
      // A large account: the adaptive size's own bound of 10 lots holds
      // below the risk cap (1,000 lots) and the user's maximum.
      {1000000, 5.0, 5000, "XAUUSD", 0.01, 100, 0.9, 2.0, 100, 10},
      // The user's minimum costs more than the risk allows: no order.
      {1000, 1.0, 25, "EURUSD", 0.1, 1.0, 0.9, 1.0, 50, 0},
      // A size the multipliers push below the minimum is lifted to it while
      // the risk allows: 0.25 x 0.7 x 0.01 asks for less than 0.05.
      {10000, 0.5, 20, "EURUSD", 0.05, 1.0, 0.3, 0.01, 50, 0.05},
  };
  std::int64_t login = 7300000;
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.pair) + " balance " + std::to_string(c.balance) + " risk " + std::to_string(c.risk_percent));
    testsupport::add_test_account(*broker, ++login, kPassword, c.balance);
    common::OrderedJson s = {{"mt5_login", login},         {"mt5_password", kPassword},  {"mt5_server", kServer},
                             {"enable_pic", false},        {"risk_percent", c.risk_percent},
                             {"min_lot_size", c.min_lot},  {"max_lot_size", c.max_lot},   {"min_leverage", c.min_leverage},
                             {"max_leverage", 500},        {"min_stop_pips", 1},          {"max_stop_pips", 1000000},
                             {"confidence_threshold", 0.1}};
    EngineArgs args = reports.args(common::make_settings(nlohmann::json(s)));
    args.on_trade = events.callback();
    TradingEngine engine(std::move(args));
    ASSERT_TRUE(engine.initialize());
    engine.set_mode(BotMode::TRADING, "test");
    engine.signal_source = [&](const std::string& pair) {
      EngineSignal signal = make_signal(*terminal, pair, "BUY", c.confidence, c.stop_pips, 2 * c.stop_pips);
      signal.position_size_multiplier = c.regime;
      return std::optional<EngineSignal>(signal);
    };
    events.clear();
    engine._analyze_symbol(c.pair, engine.get_account_info(), {});

    const auto positions = terminal->positions_get().value_or(std::vector<mt5::TradePosition>{});
    if (c.expected == 0) {
      EXPECT_TRUE(positions.empty());
      ASSERT_FALSE(events.of("signal_rejected").empty());
      EXPECT_EQ(events.of("signal_rejected").back()["reason"].get<std::string>().rfind("No lot size: ", 0), 0u);
      continue;
    }
    ASSERT_EQ(positions.size(), 1u) << common::py_value_repr(events.all().back());
    const auto& p = positions.front();
    const auto info = terminal->symbol_info(p.symbol);
    if (c.expected > 0) {
      EXPECT_DOUBLE_EQ(p.volume, c.expected);
    }
    EXPECT_GE(p.volume, std::max(c.min_lot, info->volume_min) - 1e-9);
    EXPECT_LE(p.volume, std::min(c.max_lot, info->volume_max) + 1e-9);
    EXPECT_NEAR(p.volume / info->volume_step, std::round(p.volume / info->volume_step), 1e-6) << "a whole number of steps";
    EXPECT_LE(loss_at_stop(p), c.balance * c.risk_percent / 100.0 + 1e-6) << p.volume << " lots";
    // Close it, so the next case starts with an empty account.
    engine.close_position(p.ticket);
  }
}

TEST(LotFit, TheCapComesAfterEveryMultiplierAndTheLimitsAfterTheCap) {
  struct F {
    double adaptive, cap, min_lot, max_lot, vmin, vmax, step;
    double lots;  // -1: no size
  };
  const F cases[] = {
      {3.6, 1.0, 0.01, 10, 0.01, 100, 0.01, 1.0},     // multipliers above the cap: the cap
      {0.8, 1.0, 0.01, 10, 0.01, 100, 0.01, 0.8},     // below it: the multiplied size
      {0.8, 1.0, 0.01, 0.5, 0.01, 100, 0.01, 0.5},    // the user's maximum
      {0.8, 1.0, 0.01, 10, 0.01, 0.3, 0.01, 0.3},     // the broker's maximum
      {0.456, 1.0, 0.01, 10, 0.1, 100, 0.1, 0.4},     // the broker's step, rounded down
      {0.999, 0.999, 0.01, 10, 0.01, 100, 0.01, 0.99}, // never rounded up past the cap
      {0.02, 1.0, 0.05, 10, 0.01, 100, 0.01, 0.05},   // lifted to the user's minimum
      {0.02, 0.04, 0.05, 10, 0.01, 100, 0.01, -1},    // the minimum would exceed the risk
      {0.3, 1.0, 0.5, 0.2, 0.01, 100, 0.01, -1},      // minimum above maximum
      {0.3, 0.0, 0.01, 10, 0.01, 100, 0.01, -1},      // no money to risk
  };
  for (const F& f : cases) {
    const LotFit fit = fit_lot_size(f.adaptive, f.cap, f.min_lot, f.max_lot, f.vmin, f.vmax, f.step);
    if (f.lots < 0) {
      EXPECT_FALSE(fit.lots) << f.adaptive << " cap " << f.cap;
      EXPECT_FALSE(fit.refusal.empty());
    } else {
      ASSERT_TRUE(fit.lots) << f.adaptive << " cap " << f.cap << ": " << fit.refusal;
      EXPECT_DOUBLE_EQ(*fit.lots, f.lots) << f.adaptive << " cap " << f.cap;
    }
  }
}

}  // namespace
}  // namespace corvantis::trading::testing
