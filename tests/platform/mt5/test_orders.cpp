// Orders, positions, stops, money and the deal history of the simulated broker.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>

#include "sim_fixture.h"

namespace corvantis::mt5::testing {
namespace {

// Charged on the opening and on the closing deal alike, so a round trip of one lot costs 7.00.
// Expected balances below count it per deal: 0.1 lot opened books -0.35.
constexpr double kCommission = 3.5;  // per lot and deal, the default

// Fixture for the order tests. A test calls start(), which gives it a simulated broker and a
// terminal without the positions and settings of an earlier run, may script ticks on the broker,
// sends requests through the terminal and moves the clock. The results are then read back as
// positions, account figures and deals. Orders that follow script_ticks() trade at the scripted
// prices, which is why expected money can be written as literal numbers.
class Orders : public SimTest {
 protected:
  // Known prices for EURUSD, USDJPY and EURJPY: at noon and ten minutes later.
  void script_prices() {
    // The second quote sits exactly 600 seconds after the first, so a test that opens at noon and
    // calls advance(600) values its positions at the second set of prices.
    const double t0 = kTuesdayNoon, t1 = kTuesdayNoon + 600;
    ASSERT_TRUE(broker->script_ticks("EURUSD", {tick_at(t0, 1.10000, 1.10010), tick_at(t1, 1.10250, 1.10262)}));
    ASSERT_TRUE(broker->script_ticks("USDJPY", {tick_at(t0, 150.000, 150.012), tick_at(t1, 151.000, 151.014)}));
    // EURJPY is deliberately not the product of the other two: 1.10250 x 151.000 would be about
    // 166.48, not 165.500. A euro account that converted yen by way of the dollar would therefore
    // get a different figure from one that uses EURJPY directly.
    ASSERT_TRUE(broker->script_ticks("EURJPY", {tick_at(t0, 165.000, 165.020), tick_at(t1, 165.500, 165.520)}));
  }

  struct Snapshot {
    double balance;
    std::vector<TradePosition> positions;
    std::size_t deals;
  };
  // Reads the state through the terminal's own calls, not from the broker's internals. The results
  // are dereferenced unchecked, so this must run while a started terminal is logged in.
  Snapshot snapshot() {
    Snapshot s;
    s.balance = term->account_info()->balance;
    s.positions = *term->positions_get();
    // The upper bound of 4e9 seconds lies in the year 2096, well past the simulated dates, so the
    // count covers the whole history including the initial deposit.
    s.deals = term->history_deals_get(common::from_seconds(0), common::from_seconds(4e9))->size();
    return s;
  }
  // Compares exactly, without a tolerance: a refused request must not even recompute these values.
  // Floating profit is left out of the comparison. The name is printed with a failure because the
  // caller runs many cases through this one helper.
  void expect_unchanged(const Snapshot& before, const char* name) {
    const Snapshot after = snapshot();
    EXPECT_EQ(after.balance, before.balance) << name;
    EXPECT_EQ(after.deals, before.deals) << name;
    // The sizes are asserted, not just expected, because the loop below indexes both vectors. A
    // failed ASSERT leaves this helper only, so the calling test goes on with its next case.
    ASSERT_EQ(after.positions.size(), before.positions.size()) << name;
    for (std::size_t i = 0; i < after.positions.size(); ++i) {
      EXPECT_EQ(after.positions[i].ticket, before.positions[i].ticket) << name;
      EXPECT_EQ(after.positions[i].volume, before.positions[i].volume) << name;
      EXPECT_EQ(after.positions[i].sl, before.positions[i].sl) << name;
      EXPECT_EQ(after.positions[i].tp, before.positions[i].tp) << name;
    }
  }
};

// Table test for refusals. A case builds one request that breaks a rule, and the loop at the end
// checks the return code, its text, the missing deal and the unchanged account. Where a request
// could break several rules, the expected code also fixes which check comes first.
TEST_F(Orders, RefusalsCarryTheirReturnCodeAndChangeNothing) {
  struct Case {
    const char* name;
    int retcode;
    // Called after the opening order and after prepare, so it can aim at the ticket of the open
    // position and at prices around the current quote.
    std::function<TradeRequest(const TradePosition& open, const Tick& tick)> request;
    // Changes the broker or the clock before the request is sent. The default does nothing, so a
    // case needs this member only when the refusal comes from the surroundings and not from the
    // request.
    std::function<void()> prepare = [] {};
  };
  // Comparisons with NaN are false, so a range check written as "too small or too large" would let
  // it through. Its case makes sure such a volume is refused as well.
  const double nan = std::numeric_limits<double>::quiet_NaN();
  auto buy = [](double volume) { return market("EURUSD", ORDER_TYPE_BUY, volume); };
  // Builds a stop change for an open position. A stop of 0 stands for no stop, so passing 0 for
  // both on a position opened without stops asks for no change at all. The symbol may be left out
  // because the ticket already identifies the position.
  auto sltp = [](std::uint64_t ticket, double sl, double tp, std::string symbol = "") {
    TradeRequest r;
    r.action = TRADE_ACTION_SLTP;
    r.position = ticket;
    r.symbol = std::move(symbol);
    r.sl = sl;
    r.tp = tp;
    return r;
  };
  // The volumes are chosen to hit one check at a time. 150 lots fail on size, while the 100 lots
  // further down pass that check and fail on money: they need about 100 x 1000 EUR of margin
  // against a deposit of 10,000 USD.
  const std::vector<Case> cases = {
      {"zero volume", TRADE_RETCODE_INVALID_VOLUME, [&](auto&, auto&) { return buy(0.0); }},
      {"volume off the step", TRADE_RETCODE_INVALID_VOLUME, [&](auto&, auto&) { return buy(0.015); }},
      {"volume above the maximum", TRADE_RETCODE_INVALID_VOLUME, [&](auto&, auto&) { return buy(150.0); }},
      {"negative volume", TRADE_RETCODE_INVALID_VOLUME, [&](auto&, auto&) { return buy(-1.0); }},
      {"volume not a number", TRADE_RETCODE_INVALID_VOLUME, [&](auto&, auto&) { return buy(nan); }},
      {"IOC where only FOK is allowed", TRADE_RETCODE_INVALID_FILL,
       [](auto&, auto&) { return market("GBPUSD", ORDER_TYPE_BUY, 0.1, ORDER_FILLING_IOC); }},
      {"FOK where only IOC is allowed", TRADE_RETCODE_INVALID_FILL,
       [](auto&, auto&) { return market("USDJPY", ORDER_TYPE_BUY, 0.1, ORDER_FILLING_FOK); }},
      {"RETURN where FOK and IOC are offered", TRADE_RETCODE_INVALID_FILL,
       [](auto&, auto&) { return market("EURUSD", ORDER_TYPE_BUY, 0.1, ORDER_FILLING_RETURN); }},
      {"unknown filling mode", TRADE_RETCODE_INVALID_FILL,
       [](auto&, auto&) { return market("EURUSD", ORDER_TYPE_BUY, 0.1, 7); }},
      {"unknown symbol", TRADE_RETCODE_INVALID, [](auto&, auto&) { return market("FOOBAR", ORDER_TYPE_BUY, 0.1); }},
      {"stop loss above the bid of a buy", TRADE_RETCODE_INVALID_STOPS,
       [&](auto&, const Tick& t) {
         auto r = buy(0.1);
         // A buy is closed at the bid, so its stop loss has to lie below the bid. Ten pips above
         // it would be crossed at once.
         r.sl = t.bid + 0.0010;
         return r;
       }},
      {"take profit above the ask of a sell", TRADE_RETCODE_INVALID_STOPS,
       [&](auto&, const Tick& t) {
         auto r = market("EURUSD", ORDER_TYPE_SELL, 0.1);
         // A sell is closed at the ask, so its take profit has to lie below the ask. This one lies
         // ten pips above.
         r.tp = t.ask + 0.0010;
         return r;
       }},
      {"stop loss inside the stops level", TRADE_RETCODE_INVALID_STOPS,
       [&](auto&, const Tick& t) {
         auto r = buy(0.1);
         // The side is right here, but the distance is only 5 points of 0.00001, which is nearer
         // than the symbol permits.
         r.sl = t.bid - 0.00005;
         return r;
       }},
      {"negative take profit", TRADE_RETCODE_INVALID_STOPS,
       [&](auto&, auto&) {
         auto r = buy(0.1);
         // Zero means no take profit, so a negative value must not be treated like an absent one.
         r.tp = -1.0;
         return r;
       }},
      // Stops that cannot be held at the symbol's digits: overflowing, or a
      // positive request that rounds to no stop at all.
      {"stop loss of a sell beyond any price", TRADE_RETCODE_INVALID_STOPS,
       [&](auto&, auto&) {
         auto r = market("EURUSD", ORDER_TYPE_SELL, 0.1);
         // The stop loss of a sell belongs above the price, so the side is right and only the size
         // can be the reason for refusal. Rounding to five digits by scaling with 1e5 would give
         // 1e310, beyond the largest double of about 1.8e308, and so infinity.
         r.sl = 1e305;
         return r;
       }},
      {"take profit of a buy beyond any price", TRADE_RETCODE_INVALID_STOPS,
       [&](auto&, auto&) {
         auto r = buy(0.1);
         // The mirror image for a buy: a take profit above the price is on the right side, and
         // again the size alone has to cause the refusal.
         r.tp = 1e305;
         return r;
       }},
      {"take profit of a buy at the largest double", TRADE_RETCODE_INVALID_STOPS,
       [&](auto&, auto&) {
         auto r = buy(0.1);
         // Finite in itself, so a plain test for infinity on the incoming value accepts it.
         // Scaling it by any factor well above one overflows.
         r.tp = std::numeric_limits<double>::max();
         return r;
       }},
      {"stop loss under half a point", TRADE_RETCODE_INVALID_STOPS,
       [&](auto&, auto&) {
         auto r = buy(0.1);
         // This is 0.4 of a point, which rounds to 0.00000 at five digits, and 0 means no stop.
         // Accepting it would leave the client with an unprotected position although a stop loss
         // was requested.
         r.sl = 0.000004;
         return r;
       }},
      {"stop change to a take profit beyond any price", TRADE_RETCODE_INVALID_STOPS,
       [&](const TradePosition& p, auto&) { return sltp(p.ticket, 0.0, 1e305); }},
      {"stop change to a stop loss under half a point", TRADE_RETCODE_INVALID_STOPS,
       [&](const TradePosition& p, auto&) { return sltp(p.ticket, 0.000004, 0.0); }},
      {"negative price", TRADE_RETCODE_INVALID_PRICE,
       [&](auto&, auto&) {
         auto r = buy(0.1);
         r.price = -1.0;
         return r;
       }},
      {"not enough margin", TRADE_RETCODE_NO_MONEY, [&](auto&, auto&) { return buy(100.0); }},
      {"market closed", TRADE_RETCODE_MARKET_CLOSED, [&](auto&, auto&) { return buy(0.1); },
       [&] { set_time(kTuesdayNoon + 4 * kDay); }},
      {"unknown action", TRADE_RETCODE_INVALID,
       [&](auto&, auto&) {
         auto r = buy(0.1);
         r.action = 99;
         return r;
       }},
      {"pending order", TRADE_RETCODE_INVALID_ORDER,
       [&](auto&, auto&) {
         auto r = buy(0.1);
         // The action is a known one, unlike the 99 above, which is why the refusal speaks of the
         // order and not of an invalid request.
         r.action = TRADE_ACTION_PENDING;
         return r;
       }},
      {"limit order type in a market deal", TRADE_RETCODE_INVALID_ORDER,
       [&](auto&, auto&) {
         auto r = buy(0.1);
         // The action stays that of a market order and only the type is changed, so the refusal
         // has to come from the combination of the two.
         r.type = ORDER_TYPE_BUY_LIMIT;
         return r;
       }},
      {"close of an unknown position", TRADE_RETCODE_POSITION_CLOSED,
       [](const TradePosition& p, auto&) {
         auto r = close_of(p);
         r.position = 42;
         return r;
       }},
      {"close of an unknown position naming no symbol", TRADE_RETCODE_POSITION_CLOSED,
       [](const TradePosition& p, auto&) {
         auto r = close_of(p);
         r.position = 42;
         // An unknown symbol on its own gives TRADE_RETCODE_INVALID, as in the FOOBAR case.
         // Expecting POSITION_CLOSED here means the missing position has to be reported before the
         // missing symbol.
         r.symbol.clear();
         return r;
       }},
      {"close in the position's own direction", TRADE_RETCODE_INVALID,
       [](const TradePosition& p, auto&) {
         auto r = close_of(p);
         // The open position is a buy and is closed by a sell. A buy that names its ticket must
         // neither close it nor add to it.
         r.type = ORDER_TYPE_BUY;
         return r;
       }},
      {"close of more than the position", TRADE_RETCODE_INVALID_CLOSE_VOLUME,
       [](const TradePosition& p, auto&) { return close_of(p, 0.2); }},
      {"close on another symbol", TRADE_RETCODE_INVALID,
       [](const TradePosition& p, auto&) {
         auto r = close_of(p);
         // GBPUSD is a tradable symbol, so the request fails for the mismatch with the EURUSD
         // position and not for an unknown name.
         r.symbol = "GBPUSD";
         return r;
       }},
      {"trading disabled", TRADE_RETCODE_TRADE_DISABLED, [&](auto&, auto&) { return buy(0.1); },
       [&] { broker->update_symbol("EURUSD", [](sim::SymbolSpec& s) { s.trade_mode = SYMBOL_TRADE_MODE_DISABLED; }); }},
      {"opening where only closing is allowed", TRADE_RETCODE_CLOSE_ONLY, [&](auto&, auto&) { return buy(0.1); },
       [&] { broker->update_symbol("EURUSD", [](sim::SymbolSpec& s) { s.trade_mode = SYMBOL_TRADE_MODE_CLOSEONLY; }); }},
      {"selling where only buying is allowed", TRADE_RETCODE_LONG_ONLY,
       [](auto&, auto&) { return market("EURUSD", ORDER_TYPE_SELL, 0.1); },
       [&] { broker->update_symbol("EURUSD", [](sim::SymbolSpec& s) { s.trade_mode = SYMBOL_TRADE_MODE_LONGONLY; }); }},
      {"stop change of an unknown position", TRADE_RETCODE_POSITION_CLOSED,
       [&](auto&, const Tick& t) { return sltp(77, t.bid - 0.01, 0.0); }},
      {"stop change without a change", TRADE_RETCODE_NO_CHANGES,
       [&](const TradePosition& p, auto&) { return sltp(p.ticket, 0.0, 0.0); }},
      {"stop change on the wrong side", TRADE_RETCODE_INVALID_STOPS,
       [&](const TradePosition& p, const Tick& t) { return sltp(p.ticket, t.bid + 0.001, 0.0); }},
      {"stop change naming another symbol", TRADE_RETCODE_INVALID,
       [&](const TradePosition& p, const Tick& t) { return sltp(p.ticket, t.bid - 0.01, 0.0, "GBPUSD"); }},
      {"trade server lost", TRADE_RETCODE_CONNECTION, [&](auto&, auto&) { return buy(0.1); },
       [&] { broker->set_trade_server_connected(false); }},
      {"refused by the broker", TRADE_RETCODE_REJECT, [&](auto&, auto&) { return buy(0.1); },
       [&] { broker->refuse_next_orders(1, TRADE_RETCODE_REJECT); }},
  };
  // Each case starts from a new broker at the same moment. Without that, a disabled symbol, a lost
  // connection or a clock moved to Saturday would carry over and make the opening order of the
  // next case fail.
  for (const Case& c : cases) {
    set_time(kTuesdayNoon);
    start();
    // The number of the opening order is also the ticket of the resulting position, which
    // position() takes.
    const OrderSendResult opened = send_ok(market("EURUSD", ORDER_TYPE_BUY, 0.1));
    const TradePosition open = position(opened.order);
    // Has to follow the opening order: with the market closed, trading disabled or the trade
    // server lost, there would be no position to work on.
    c.prepare();
    const Tick tick = *term->symbol_info_tick("EURUSD");
    // Taken after prepare, so that the comparison shows the effect of the request alone and not
    // that of the preparation.
    const Snapshot before = snapshot();
    const TradeRequest request = c.request(open, tick);
    auto res = term->order_send(request);
    // A refusal is still an answer. order_send() must yield a result, and the reason for the
    // refusal stands in its retcode; an empty result would mean that the call itself had failed.
    ASSERT_TRUE(res) << c.name;
    EXPECT_EQ(res->retcode, c.retcode) << c.name << ": " << res->comment;
    EXPECT_EQ(res->comment, retcode_description(c.retcode)) << c.name;
    EXPECT_EQ(res->deal, 0u) << c.name;
    EXPECT_EQ(res->request.symbol, request.symbol) << c.name << ": the request comes back";
    // Undoes the one preparation that cuts the connection, so the final state is read with the
    // trade server back. An order that had slipped through during the outage would show up here.
    broker->set_trade_server_connected(true);
    expect_unchanged(before, c.name);
  }
}

// The table covers a symbol that takes both modes, one with FOK alone, one with IOC alone, and
// EURGBP, which carries no flags and accepts RETURN. The volume of 0.01 keeps margin from becoming
// a second reason for refusal while accepted positions pile up.
TEST_F(Orders, FillingModesFollowEachSymbolsBitmask) {
  start();
  struct Case {
    const char* symbol;
    int filling;
    bool accepted;
  };
  for (const Case& c : {Case{"EURUSD", ORDER_FILLING_FOK, true}, Case{"EURUSD", ORDER_FILLING_IOC, true},
                        Case{"GBPUSD", ORDER_FILLING_FOK, true}, Case{"GBPUSD", ORDER_FILLING_IOC, false},
                        Case{"USDJPY", ORDER_FILLING_IOC, true}, Case{"USDJPY", ORDER_FILLING_RETURN, false},
                        Case{"EURGBP", ORDER_FILLING_RETURN, true}, Case{"EURGBP", ORDER_FILLING_FOK, false}}) {
    auto res = term->order_send(market(c.symbol, ORDER_TYPE_BUY, 0.01, c.filling));
    ASSERT_TRUE(res);
    EXPECT_EQ(res->retcode, c.accepted ? TRADE_RETCODE_DONE : TRADE_RETCODE_INVALID_FILL) << c.symbol << " " << c.filling;
  }
}

// Follows one position through its life: opened with 0.1 lot, reduced by 0.04 after five minutes
// and closed with the remaining 0.06 after ten. Its deals, the balance and the date filter of the
// history are then checked against each other.
TEST_F(Orders, OpenPartCloseAndCloseBookTheirDeals) {
  start();
  const double t_open = now();
  // Read before the order and at the same simulated time, so the buy has to fill at exactly this
  // ask.
  const Tick at_open = *term->symbol_info_tick("EURUSD");
  TradeRequest r = market("EURUSD", ORDER_TYPE_BUY, 0.1);
  // Rounded to five digits beforehand, because the broker keeps stops at the symbol's digits and
  // the position is compared for exact equality below. The stops are 50 and 80 pips away, and the
  // test relies on neither being reached within ten minutes.
  r.sl = std::round((at_open.bid - 0.0050) * 1e5) / 1e5;
  r.tp = std::round((at_open.bid + 0.0080) * 1e5) / 1e5;
  r.comment = "Corvantis Dad";
  const OrderSendResult opened = send_ok(r);
  EXPECT_EQ(opened.price, at_open.ask);
  EXPECT_EQ(opened.volume, 0.1);
  EXPECT_EQ(opened.bid, at_open.bid);

  TradePosition p = position(opened.order);
  EXPECT_EQ(p.ticket, opened.order);
  EXPECT_EQ(p.identifier, opened.order);
  EXPECT_EQ(p.symbol, "EURUSD");
  EXPECT_EQ(p.type, POSITION_TYPE_BUY);
  EXPECT_EQ(p.price_open, at_open.ask);
  EXPECT_EQ(p.sl, r.sl);
  EXPECT_EQ(p.tp, r.tp);
  EXPECT_EQ(p.magic, 123456);
  EXPECT_EQ(p.reason, POSITION_REASON_EXPERT);
  EXPECT_EQ(p.comment, "Corvantis Dad");
  // Position times are whole seconds, so the fraction of the clock is cut off.
  EXPECT_EQ(p.time, static_cast<std::int64_t>(t_open));

  advance(300);
  const OrderSendResult part = send_ok(close_of(p, 0.04));
  // The position is read again so that the final close starts from the remaining volume. The
  // comparison allows for rounding, since 0.1 - 0.04 need not equal 0.06 bit for bit.
  p = position(opened.order);
  EXPECT_DOUBLE_EQ(p.volume, 0.06);
  advance(300);
  const OrderSendResult rest = send_ok(close_of(p));
  EXPECT_TRUE(term->positions_get()->empty());

  DealFilter by_position;
  by_position.position = opened.order;
  auto deals = term->history_deals_get(by_position);
  ASSERT_TRUE(deals);
  // One deal in and two deals out, in the order in which they happened. The indexing below depends
  // on both the count and the order.
  ASSERT_EQ(deals->size(), 3u);
  const TradeDeal& in = (*deals)[0];
  EXPECT_EQ(in.entry, DEAL_ENTRY_IN);
  EXPECT_EQ(in.type, DEAL_TYPE_BUY);
  EXPECT_EQ(in.price, at_open.ask);
  EXPECT_EQ(in.volume, 0.1);
  EXPECT_EQ(in.profit, 0.0);
  EXPECT_DOUBLE_EQ(in.commission, -0.35);
  EXPECT_EQ(in.comment, "Corvantis Dad");
  // Both closes go through the same checks, paired with the result that order_send() returned for
  // them and with the volume requested.
  for (const auto& [deal, result, volume] :
       {std::tuple{(*deals)[1], part, 0.04}, std::tuple{(*deals)[2], rest, 0.06}}) {
    EXPECT_EQ(deal.entry, DEAL_ENTRY_OUT);
    EXPECT_EQ(deal.type, DEAL_TYPE_SELL);
    EXPECT_EQ(deal.position_id, opened.order);
    EXPECT_EQ(deal.ticket, result.deal);
    EXPECT_EQ(deal.price, result.price);
    EXPECT_DOUBLE_EQ(deal.volume, volume);
    // Profit is measured from the opening ask to the closing price and rounded to the cent. A rise
    // of 0.00100 on 0.04 lot would give 0.001 x 0.04 x 100000 = 4.00 USD.
    EXPECT_DOUBLE_EQ(deal.profit, std::round((deal.price - at_open.ask) * volume * 100000.0 * 100.0) / 100.0);
    // Rounded to the cent as well: 3.5 x 0.04 = 0.14 for the first close and 3.5 x 0.06 = 0.21 for
    // the second.
    EXPECT_DOUBLE_EQ(deal.commission, -std::round(kCommission * volume * 100.0) / 100.0);
    EXPECT_EQ(deal.magic, 123456);
    EXPECT_EQ(deal.comment, "close");
    EXPECT_EQ(deal.reason, DEAL_REASON_EXPERT);
  }
  // The balance is the deposit plus every deal's money.
  double money = 0.0;
  auto all = term->history_deals_get(common::from_seconds(0), common::from_seconds(now()));
  // The three deals of the position plus the deposit, which is itself booked as a balance deal and
  // comes first.
  ASSERT_EQ(all->size(), 4u);
  EXPECT_EQ(all->front().type, DEAL_TYPE_BALANCE);
  for (const TradeDeal& d : *all) money += d.profit + d.commission + d.swap;
  EXPECT_NEAR(term->account_info()->balance, money, 1e-9);
  // The date range is inclusive and in whole seconds.
  EXPECT_EQ(term->history_deals_get(common::from_seconds(t_open + 300), common::from_seconds(t_open + 300))->size(), 1u);
  // Starts one second after the opening deal and ends one second before the first close, so both
  // neighbours have to stay outside.
  EXPECT_EQ(term->history_deals_get(common::from_seconds(t_open + 1), common::from_seconds(t_open + 299))->size(), 0u);
  DealFilter bad;
  // A range with a start but no end is a wrong call, not an open-ended query. It yields no result
  // and sets the error code.
  bad.date_from = common::from_seconds(t_open);
  EXPECT_FALSE(term->history_deals_get(bad));
  EXPECT_EQ(term->last_error().code, RES_E_INVALID_PARAMS);
}

// Yen results are divided by the USDJPY bid of 151.000 for gains and losses alike. Dividing the
// loss of 101400 JPY by the ask of 151.014 would give -671.46 and not -671.52, so the table pins
// down the side of the quote.
TEST_F(Orders, ProfitOfJpyAndOtherPositionsMatchesHandComputedValues) {
  start();
  script_prices();
  struct Case {
    const char* symbol;
    int type;
    double volume;
    double profit;  // worked out by hand from the scripted prices
  };
  const std::vector<Case> cases = {
      // (1.10250 - 1.10010) * 1.0 * 100000 = 240.00 USD
      {"EURUSD", ORDER_TYPE_BUY, 1.0, 240.00},
      // -(1.10262 - 1.10000) * 0.5 * 100000 = -131.00 USD
      {"EURUSD", ORDER_TYPE_SELL, 0.5, -131.00},
      // (151.000 - 150.012) * 0.5 * 100000 = 49400 JPY; / 151.000 = 327.15 USD
      {"USDJPY", ORDER_TYPE_BUY, 0.5, 327.15},
      // -(151.014 - 150.000) * 1.0 * 100000 = -101400 JPY; / 151.000 = -671.52 USD
      {"USDJPY", ORDER_TYPE_SELL, 1.0, -671.52},
      // (165.500 - 165.020) * 0.1 * 100000 = 4800 JPY; / 151.000 = 31.79 USD
      {"EURJPY", ORDER_TYPE_BUY, 0.1, 31.79},
  };
  std::vector<std::uint64_t> tickets;
  double lots = 0.0;
  for (const Case& c : cases) {
    // All orders use IOC because USDJPY refuses FOK, while EURUSD takes either mode.
    tickets.push_back(send_ok(market(c.symbol, c.type, c.volume, ORDER_FILLING_IOC)).order);
    lots += c.volume;
  }
  advance(600);
  double total = 0.0;
  // The clock stands still while the positions are closed one by one, so the floating profit just
  // read and the profit booked by the closing deal must be the same number.
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const TradePosition p = position(tickets[i]);
    EXPECT_DOUBLE_EQ(p.profit, cases[i].profit) << cases[i].symbol << " floating";
    const OrderSendResult closed = send_ok(close_of(p, 0.0, ORDER_FILLING_IOC));
    DealFilter f;
    f.ticket = closed.deal;
    EXPECT_DOUBLE_EQ(term->history_deals_get(f)->at(0).profit, cases[i].profit) << cases[i].symbol << " realised";
    total += cases[i].profit;
  }
  // The volumes add up to 3.1 lots, so commission on both sides is 2 x 3.5 x 3.1 = 21.70. With a
  // total profit of -203.58 the balance ends at 9,774.72.
  EXPECT_NEAR(term->account_info()->balance, 10000.0 + total - 2 * kCommission * lots, 1e-9);
}

TEST_F(Orders, AccountFiguresFollowTheOpenPositions) {
  start();
  script_prices();
  auto before = term->account_info();
  ASSERT_TRUE(before);
  EXPECT_EQ(before->server, "Corvantis-Demo");
  EXPECT_EQ(before->currency, "USD");
  EXPECT_EQ(before->leverage, 100);
  EXPECT_EQ(before->trade_mode, ACCOUNT_TRADE_MODE_DEMO);
  EXPECT_EQ(before->balance, 10000.0);
  EXPECT_EQ(before->equity, 10000.0);
  EXPECT_EQ(before->margin, 0.0);
  EXPECT_EQ(before->margin_free, 10000.0);
  // Without margin in use the level would be a division by zero; it is reported as 0.
  EXPECT_EQ(before->margin_level, 0.0);

  send_ok(market("EURUSD", ORDER_TYPE_BUY, 1.0));
  send_ok(market("USDJPY", ORDER_TYPE_SELL, 1.0, ORDER_FILLING_IOC));
  advance(600);
  auto a = term->account_info();
  // Margin: 1 lot EURUSD = 1000 EUR at 1.10250 + 1 lot USDJPY = 1000 USD.
  EXPECT_DOUBLE_EQ(a->margin, 1102.50 + 1000.0);
  // Two opening deals of one lot have cost 3.50 each. The floating result does not touch the
  // balance until a position is closed.
  EXPECT_DOUBLE_EQ(a->balance, 10000.0 - 7.0);
  EXPECT_NEAR(a->profit, 240.00 - 671.52, 1e-9);
  EXPECT_NEAR(a->equity, a->balance + a->profit, 1e-9);
  EXPECT_NEAR(a->margin_free, a->equity - a->margin, 1e-9);
  // Equity is 9,993.00 - 431.52 = 9,561.48, so the level is 9,561.48 / 2,102.50 = 454.77%. The
  // tolerance of 0.005 allows for a level rounded to two decimals.
  EXPECT_NEAR(a->margin_level, a->equity / a->margin * 100.0, 0.005);
}

// A stop change replaces both stops at once, whatever the request leaves at 0. A client that wants
// to move only the stop loss therefore has to send the current take profit along.
TEST_F(Orders, StopChangesAndTheirRemoval) {
  start();
  const Tick t = *term->symbol_info_tick("EURUSD");
  const std::uint64_t ticket = send_ok(market("EURUSD", ORDER_TYPE_BUY, 0.1)).order;
  TradeRequest both;
  both.action = TRADE_ACTION_SLTP;
  both.position = ticket;
  both.symbol = "EURUSD";
  both.sl = std::round((t.bid - 0.002) * 1e5) / 1e5;
  both.tp = std::round((t.bid + 0.003) * 1e5) / 1e5;
  const OrderSendResult res = send_ok(both);
  // Changing stops trades nothing, so a successful answer still carries no deal number.
  EXPECT_EQ(res.deal, 0u);
  EXPECT_EQ(position(ticket).sl, both.sl);
  EXPECT_EQ(position(ticket).tp, both.tp);
  // A stop-loss-only request without symbol: the take profit of 0 removes it.
  TradeRequest sl_only;
  sl_only.action = TRADE_ACTION_SLTP;
  sl_only.position = ticket;
  sl_only.sl = std::round((t.bid - 0.001) * 1e5) / 1e5;
  send_ok(sl_only);
  EXPECT_EQ(position(ticket).sl, sl_only.sl);
  EXPECT_EQ(position(ticket).tp, 0.0);
  // Prices are kept at the symbol's digits.
  sl_only.sl = t.bid - 0.0012345678;
  send_ok(sl_only);
  EXPECT_EQ(position(ticket).sl, std::round((t.bid - 0.0012345678) * 1e5) / 1e5);
}

// Stops are judged at the side on which the position would be closed: the bid for a buy, the ask
// for a sell. They fill at the tick that crosses them and not at the requested level, so the
// gapped stop loss at 1.09800 fills at 1.09750 and the take profit at 1.10500 fills at the better
// 1.10520.
TEST_F(Orders, StopsCloseWhenTicksCrossThem) {
  struct Case {
    const char* name;
    int type;
    double sl, tp;
    double later_bid, later_ask;
    int reason;
    double fill;
    const char* comment;
  };
  // Opened at bid 1.10000 / ask 1.10010; the next tick comes a minute later.
  const std::vector<Case> cases = {
      {"buy stop loss, gapped through", ORDER_TYPE_BUY, 1.09800, 1.10500, 1.09750, 1.09760, DEAL_REASON_SL, 1.09750,
       "[sl 1.09800]"},
      {"buy take profit", ORDER_TYPE_BUY, 1.09800, 1.10500, 1.10520, 1.10530, DEAL_REASON_TP, 1.10520, "[tp 1.10500]"},
      {"sell stop loss on the ask", ORDER_TYPE_SELL, 1.10200, 1.09500, 1.10195, 1.10205, DEAL_REASON_SL, 1.10205,
       "[sl 1.10200]"},
      {"sell take profit on the ask", ORDER_TYPE_SELL, 1.10200, 1.09500, 1.09480, 1.09490, DEAL_REASON_TP, 1.09490,
       "[tp 1.09500]"},
  };
  for (const Case& c : cases) {
    set_time(kTuesdayNoon);
    start();
    ASSERT_TRUE(broker->script_ticks(
        "EURUSD", {tick_at(kTuesdayNoon, 1.10000, 1.10010), tick_at(kTuesdayNoon + 30, 1.10050, 1.10060),
                   tick_at(kTuesdayNoon + 60, c.later_bid, c.later_ask)}));
    TradeRequest r = market("EURUSD", c.type, 0.2);
    r.sl = c.sl;
    r.tp = c.tp;
    const std::uint64_t ticket = send_ok(r).order;
    // Passes the tick at 30 seconds, which touches neither stop, and ends before the one at 60.
    advance(45);
    EXPECT_EQ(term->positions_get()->size(), 1u) << c.name;
    // Jumps far beyond the crossing tick. The closing deal must still carry the time and price of
    // that tick, not those of the moment at which the terminal is asked again.
    advance(3600);
    EXPECT_TRUE(term->positions_get()->empty()) << c.name;
    DealFilter f;
    f.position = ticket;
    auto deals = term->history_deals_get(f);
    ASSERT_EQ(deals->size(), 2u) << c.name;
    const TradeDeal& out = deals->back();
    EXPECT_EQ(out.reason, c.reason) << c.name;
    EXPECT_DOUBLE_EQ(out.price, c.fill) << c.name;
    EXPECT_EQ(out.time, static_cast<std::int64_t>(kTuesdayNoon) + 60) << c.name;
    EXPECT_EQ(out.comment, c.comment) << c.name;
    const double open = c.type == ORDER_TYPE_BUY ? 1.10010 : 1.10000;
    const double diff = c.type == ORDER_TYPE_BUY ? c.fill - open : open - c.fill;
    // For the gapped buy this is (1.09750 - 1.10010) x 0.2 x 100000 = -52.00; for the stopped sell
    // it is (1.10000 - 1.10205) x 20000 = -41.00.
    EXPECT_DOUBLE_EQ(out.profit, std::round(diff * 0.2 * 100000.0 * 100.0) / 100.0) << c.name;
  }
}

// No ticks are scripted for GBPUSD here, so prices come from the broker's model. The fill is
// checked against the minute bars of the same symbol: deals and bars have to tell one story about
// when the stop was reached.
TEST_F(Orders, StopLossOnTheModelFillsAtItsLevelWhereTheBarsCrossIt) {
  start();
  const Tick t = *term->symbol_info_tick("GBPUSD");
  TradeRequest r = market("GBPUSD", ORDER_TYPE_BUY, 0.1);
  r.sl = std::round((t.bid - 0.0010) * 1e5) / 1e5;
  const std::uint64_t ticket = send_ok(r).order;
  advance(7 * kDay);
  ASSERT_TRUE(term->positions_get()->empty()) << "ten pips do not survive a week";
  DealFilter f;
  f.position = ticket;
  const TradeDeal out = term->history_deals_get(f)->back();
  EXPECT_EQ(out.reason, DEAL_REASON_SL);
  EXPECT_DOUBLE_EQ(out.price, r.sl);
  // The minute of the fill is the first since the open whose low reaches the stop.
  auto m1 = term->copy_rates_from_pos("GBPUSD", TIMEFRAME_M1, 0, 7200);
  bool seen = false;
  for (const Rate& bar : *m1) {
    // Bars before the opening could lie below the stop without meaning anything, and bars after
    // the fill no longer concern the position.
    if (bar.time < static_cast<std::int64_t>(kTuesdayNoon) || bar.time > out.time) continue;
    // A bar that has ended by the time of the fill must have stayed above the stop. The remaining
    // one contains the fill, so its low must have reached the level.
    if (bar.time + 60 <= out.time) {
      EXPECT_GT(bar.low, r.sl) << "crossed earlier at " << bar.time;
    } else {
      EXPECT_LE(bar.low, r.sl);
      seen = true;
    }
  }
  // Guards against a loop that checked nothing: if the bar of the fill were missing from the
  // series, the expectations above would pass unnoticed.
  EXPECT_TRUE(seen);
}

// A night is charged at the midnight that ends it. From Tuesday noon, 13 hours lead to Wednesday
// 01:00 with one night, and another day to Thursday 01:00 with Wednesday's threefold charge.
TEST_F(Orders, SwapsAreChargedEachNightAndThreefoldOnWednesday) {
  start();
  ASSERT_TRUE(broker->script_ticks("EURUSD", {tick_at(kTuesdayNoon, 1.10000, 1.10010)}));
  const std::uint64_t ticket = send_ok(market("EURUSD", ORDER_TYPE_BUY, 1.0)).order;
  advance(13 * kHour);  // past Wednesday 00:00: Tuesday night
  EXPECT_DOUBLE_EQ(position(ticket).swap, -7.20);
  advance(kDay);  // past Thursday 00:00: Wednesday night, three times
  EXPECT_DOUBLE_EQ(position(ticket).swap, -7.20 - 21.60);
  // The quote is read back instead of assumed. Equity holds the opening commission, the price
  // difference and the swap of 28.80 that has built up so far.
  const Tick t = *term->symbol_info_tick("EURUSD");
  EXPECT_DOUBLE_EQ(term->account_info()->equity, std::round((10000.0 - 3.5 + (t.bid - 1.10010) * 1e5 - 28.80) * 100) / 100);
  // Closing half books half of the swap.
  send_ok(close_of(position(ticket), 0.5));
  DealFilter f;
  f.position = ticket;
  EXPECT_DOUBLE_EQ(term->history_deals_get(f)->back().swap, -14.40);
  EXPECT_DOUBLE_EQ(position(ticket).swap, -14.40);
}

// Nine lots lose (1.09100 - 1.10010) x 900000 = 8,190.00. That leaves equity of 1,778.50 against a
// margin of 9 x 1,091.00 = 9,819.00, a level of about 18%, at which the broker closes the position
// by itself.
TEST_F(Orders, StopOutClosesTheWorstPositionBelowTheLevel) {
  start();
  ASSERT_TRUE(broker->script_ticks("EURUSD", {tick_at(kTuesdayNoon, 1.10000, 1.10010),
                                              tick_at(kTuesdayNoon + 60, 1.09100, 1.09110)}));
  const std::uint64_t ticket = send_ok(market("EURUSD", ORDER_TYPE_BUY, 9.0)).order;
  advance(120);
  EXPECT_TRUE(term->positions_get()->empty());
  DealFilter f;
  f.position = ticket;
  const TradeDeal out = term->history_deals_get(f)->back();
  EXPECT_EQ(out.reason, DEAL_REASON_SO);
  // Searching backwards from position 0 matches at the start only, so this tests the prefix and
  // leaves the level behind it open.
  EXPECT_EQ(out.comment.rfind("[so ", 0), 0u);
  EXPECT_DOUBLE_EQ(out.profit, -8190.00);
}

TEST_F(Orders, FillingAnswersFollowTheExecutionMode) {
  struct Case {
    int exemode;
    int flags;
    bool fok, ioc, ret;
  };
  constexpr int BOTH = SYMBOL_FILLING_FOK | SYMBOL_FILLING_IOC;
  // Request and instant execution fill or kill; market execution takes the
  // symbol's flags; exchange execution also takes RETURN for market orders.
  const Case cases[] = {
      {SYMBOL_TRADE_EXECUTION_REQUEST, BOTH, true, false, false},
      {SYMBOL_TRADE_EXECUTION_INSTANT, 0, true, false, false},
      {SYMBOL_TRADE_EXECUTION_MARKET, BOTH, true, true, false},
      {SYMBOL_TRADE_EXECUTION_MARKET, SYMBOL_FILLING_IOC, false, true, false},
      {SYMBOL_TRADE_EXECUTION_MARKET, 0, false, false, false},
      {SYMBOL_TRADE_EXECUTION_EXCHANGE, 0, false, false, true},
      {SYMBOL_TRADE_EXECUTION_EXCHANGE, SYMBOL_FILLING_FOK, true, false, true},
  };
  start();
  for (const Case& c : cases) {
    // Execution mode and flags are overwritten together on the same running broker, so the answers
    // must follow the current settings and not those in force at start().
    broker->update_symbol("EURUSD", [&](sim::SymbolSpec& s) {
      s.trade_exemode = c.exemode;
      s.filling_mode = c.flags;
    });
    // BOC is expected to fail in all of the modes, since an order that must rest in the book
    // cannot be a market order.
    for (const auto& [filling, accepted] : {std::pair{ORDER_FILLING_FOK, c.fok}, std::pair{ORDER_FILLING_IOC, c.ioc},
                                            std::pair{ORDER_FILLING_RETURN, c.ret}, std::pair{ORDER_FILLING_BOC, false}}) {
      auto res = term->order_send(market("EURUSD", ORDER_TYPE_BUY, 0.01, filling));
      ASSERT_TRUE(res);
      EXPECT_EQ(res->retcode, accepted ? TRADE_RETCODE_DONE : TRADE_RETCODE_INVALID_FILL)
          << "execution " << c.exemode << ", flags " << c.flags << ", filling " << filling;
    }
  }
  // The cross without filling flags reports the execution under which its
  // answers are the real ones.
  const SymbolInfo eurgbp = *term->symbol_info("EURGBP");
  EXPECT_EQ(eurgbp.trade_exemode, SYMBOL_TRADE_EXECUTION_EXCHANGE);
  EXPECT_EQ(eurgbp.filling_mode, 0);
  EXPECT_EQ(term->symbol_info("EURUSD")->trade_exemode, SYMBOL_TRADE_EXECUTION_EXCHANGE);  // as changed above
  EXPECT_EQ(term->symbol_info("GBPUSD")->trade_exemode, SYMBOL_TRADE_EXECUTION_MARKET);
}

TEST_F(Orders, AWeekHoldsSevenNightsOfSwap) {
  const double monday = kTuesdayNoon - 36 * kHour;  // 2024-06-17 00:00 UTC
  // Half a minute after midnight, so that Monday's own rollover is already past and the first
  // night counted is the one that ends on Tuesday.
  set_time(monday + 30);
  start();
  ASSERT_TRUE(broker->script_ticks("EURUSD", {tick_at(monday, 1.10000, 1.10010)}));
  // A single tick holds USDJPY at 150.000, which the yen amounts in the table need for their
  // conversion on each night.
  ASSERT_TRUE(broker->script_ticks("USDJPY", {tick_at(monday, 150.000, 150.012)}));
  struct Case {
    const char* symbol;
    int type;
    double friday_before_rollover;  // six nights
    double week;                    // seven nights
  };
  // Per night and lot: EURUSD long -7.2 points x 1e-5 x 100000 = -7.20 USD,
  // short 2.1 points = 2.10 USD; USDJPY long 14.5 points x 0.001 x 100000 =
  // 1450 JPY = 9.6667 USD at 150.000, rounded to the cent night by night:
  // 9.67, 19.34, 48.34 (Wednesday, three nights), 58.01, 67.68 (Friday).
  const Case cases[] = {
      {"EURUSD", ORDER_TYPE_BUY, -43.20, -50.40},
      {"EURUSD", ORDER_TYPE_SELL, 12.60, 14.70},
      {"USDJPY", ORDER_TYPE_BUY, 58.01, 67.68},
  };
  std::vector<std::uint64_t> tickets;
  for (const Case& c : cases) tickets.push_back(send_ok(market(c.symbol, c.type, 1.0, ORDER_FILLING_IOC)).order);
  // The week closes on Friday at 22:00 UTC; Friday's rollover follows at
  // the server's midnight, 00:00 UTC, and is charged like every other.
  set_time(monday + 4 * kDay + 23 * kHour + 59 * 60);
  for (std::size_t k = 0; k < tickets.size(); ++k)
    EXPECT_DOUBLE_EQ(position(tickets[k]).swap, cases[k].friday_before_rollover) << cases[k].symbol << " Friday 23:59";
  // Between the two readings lie three more midnights, but just one further night is added: those
  // of the weekend are already contained in Wednesday's threefold charge.
  set_time(monday + 7 * kDay + 30);
  for (std::size_t k = 0; k < tickets.size(); ++k)
    EXPECT_DOUBLE_EQ(position(tickets[k]).swap, cases[k].week) << cases[k].symbol << " a week later";
}

TEST_F(Orders, StopOutIsFoundAlongThePathBetweenTwoCalls) {
  // 10,000 USD at 1:100; buy 4 lots EURUSD at 1.10010 and 2 lots GBPUSD at
  // 1.27014 (commission 21.00: balance 9,979.00). A minute later EURUSD bids
  // 1.09200 (-3,240.00) and GBPUSD 1.25014 (-4,000.00): equity 2,739.00,
  // margin 4 x 1000 x 1.092 + 2 x 1000 x 1.25014 = 6,868.28, level 39.88%.
  // The larger loss, GBPUSD, is closed there (balance 9979 - 4000 - 7 =
  // 5,972.00); with margin 4,368.00 and equity 2,732.00 the level is 62.55%,
  // and EURUSD stays open. Nobody calls until two minutes later.
  struct Case {
    const char* name;
    double eur_later, gbp_later;  // bids two minutes after the opening
    int closed_eur_reason;        // 0: still open at the next call
    double eur_profit;            // closing or floating profit of EURUSD
    double balance;
  };
  const Case cases[] = {
      // Prices recover: EURUSD floats at (1.10000 - 1.10010) x 400000.
      {"the breach recovers before the next call", 1.10000, 1.27000, 0, -40.00, 5972.00},
      // A further fall: EURUSD alone, (1.08000 - 1.10010) x 400000 = -8,040.00
      // against equity 5972 - 8040 < 0: closed at that later price.
      {"a further fall follows", 1.08000, 1.23000, DEAL_REASON_SO, -8040.00, 5972.00 - 8040.00 - 14.00},
  };
  for (const Case& c : cases) {
    set_time(kTuesdayNoon);
    start();
    const double t0 = kTuesdayNoon;
    ASSERT_TRUE(broker->script_ticks("EURUSD", {tick_at(t0, 1.10000, 1.10010), tick_at(t0 + 60, 1.09200, 1.09210),
                                                tick_at(t0 + 120, c.eur_later, c.eur_later + 0.0001)}));
    ASSERT_TRUE(broker->script_ticks("GBPUSD", {tick_at(t0, 1.27000, 1.27014), tick_at(t0 + 60, 1.25014, 1.25028),
                                                tick_at(t0 + 120, c.gbp_later, c.gbp_later + 0.00014)}));
    // Both positions open at noon prices. The margin of about 4,400 + 2,540 USD fits into the
    // deposit, so the later trouble comes from the fall alone.
    const std::uint64_t eur = send_ok(market("EURUSD", ORDER_TYPE_BUY, 4.0)).order;
    const std::uint64_t gbp = send_ok(market("GBPUSD", ORDER_TYPE_BUY, 2.0)).order;
    // One jump over both later ticks. The broker has to walk through them in time order; looking
    // only at the latest prices would miss the breach in the case where they recover.
    set_time(t0 + 180);
    const AccountInfo info = *term->account_info();

    DealFilter f;
    f.position = gbp;
    const TradeDeal gbp_out = term->history_deals_get(f)->back();
    EXPECT_EQ(gbp_out.reason, DEAL_REASON_SO) << c.name;
    EXPECT_EQ(gbp_out.time, static_cast<std::int64_t>(t0) + 60) << c.name;
    EXPECT_DOUBLE_EQ(gbp_out.price, 1.25014) << c.name;
    EXPECT_DOUBLE_EQ(gbp_out.profit, -4000.00) << c.name;
    EXPECT_EQ(gbp_out.comment, "[so 39.88%]") << c.name;
    f.position = eur;
    const auto eur_deals = *term->history_deals_get(f);
    if (c.closed_eur_reason == 0) {
      // Only the opening deal exists, so closing the larger loss was enough and the check stopped
      // there.
      EXPECT_EQ(eur_deals.size(), 1u) << c.name;
      EXPECT_DOUBLE_EQ(position(eur).profit, c.eur_profit) << c.name;
    } else {
      ASSERT_EQ(eur_deals.size(), 2u) << c.name;
      EXPECT_EQ(eur_deals.back().reason, c.closed_eur_reason) << c.name;
      // The second stop-out belongs to the tick at 120 seconds, although it is discovered together
      // with the first one in the same call.
      EXPECT_EQ(eur_deals.back().time, static_cast<std::int64_t>(t0) + 120) << c.name;
      EXPECT_DOUBLE_EQ(eur_deals.back().profit, c.eur_profit) << c.name;
    }
    EXPECT_DOUBLE_EQ(info.balance, c.balance) << c.name;
  }
}

TEST_F(Orders, OppositePositionsOfOneSymbolPayTheMarginOfTheLargerLeg) {
  start();
  ASSERT_TRUE(broker->script_ticks("EURUSD", {tick_at(kTuesdayNoon, 1.10000, 1.10010)}));
  const SymbolInfo info = *term->symbol_info("EURUSD");
  EXPECT_EQ(info.margin_hedged, 50000.0) << "half the contract per hedged lot and leg";
  EXPECT_EQ(term->account_info()->margin_mode, ACCOUNT_MARGIN_MODE_RETAIL_HEDGING);
  struct Case {
    double buy, sell;
    double margin;
  };
  // One lot is 100000 / 100 x 1.10000 = 1,100.00 USD; the hedged volume
  // pays 50000 / 100 x 1.1 = 550.00 per lot on each leg.
  const Case cases[] = {
      {1.0, 1.0, 1100.00},   // 2 x 1 x 550
      {1.0, 0.4, 1100.00},   // 0.6 x 1100 + 2 x 0.4 x 550
      {0.5, 1.5, 1650.00},   // 1.0 x 1100 + 2 x 0.5 x 550
      {2.0, 0.0, 2200.00},
  };
  for (const Case& c : cases) {
    set_time(kTuesdayNoon);
    start();
    ASSERT_TRUE(broker->script_ticks("EURUSD", {tick_at(kTuesdayNoon, 1.10000, 1.10010)}));
    // A leg of 0 lots is skipped, because an order without volume would be refused.
    if (c.buy > 0) send_ok(market("EURUSD", ORDER_TYPE_BUY, c.buy));
    if (c.sell > 0) send_ok(market("EURUSD", ORDER_TYPE_SELL, c.sell));
    EXPECT_DOUBLE_EQ(term->account_info()->margin, c.margin) << c.buy << " / " << c.sell;
  }
  // A hedge needs no free margin: 9 lots use 9,900 of 9,878.50 equity (the
  // spread and commission paid), more is refused, the opposite 9 lots open.
  set_time(kTuesdayNoon);
  start();
  ASSERT_TRUE(broker->script_ticks("EURUSD", {tick_at(kTuesdayNoon, 1.10000, 1.10010)}));
  // Accepted because the 10,000 are still free when the order arrives. Spread (90.00) and
  // commission (31.50) come off afterwards and leave free margin at 9,878.50 - 9,900.00 = -21.50.
  send_ok(market("EURUSD", ORDER_TYPE_BUY, 9.0));
  EXPECT_EQ(term->order_send(market("EURUSD", ORDER_TYPE_BUY, 1.0))->retcode, TRADE_RETCODE_NO_MONEY);
  // Succeeds in spite of the negative free margin, because the margin stays the same: 18 lots on
  // two legs at 550 each are again 9,900.
  send_ok(market("EURUSD", ORDER_TYPE_SELL, 9.0));
  EXPECT_DOUBLE_EQ(term->account_info()->margin, 9900.00);
}

TEST_F(Orders, GoldIsChargedAsALeveragedCfd) {
  start();
  ASSERT_TRUE(broker->script_ticks("XAUUSD", {tick_at(kTuesdayNoon, 2300.00, 2300.25)}));
  ASSERT_TRUE(broker->script_ticks("EURUSD", {tick_at(kTuesdayNoon, 1.10000, 1.10010)}));
  const SymbolInfo gold = *term->symbol_info("XAUUSD");
  EXPECT_EQ(gold.trade_calc_mode, SYMBOL_CALC_MODE_CFDLEVERAGE);
  EXPECT_EQ(gold.currency_margin, "USD");
  EXPECT_EQ(term->symbol_info("EURUSD")->trade_calc_mode, SYMBOL_CALC_MODE_FOREX);
  // lots x contract x price / leverage = 1 x 100 x 2300.00 / 100.
  send_ok(market("XAUUSD", ORDER_TYPE_BUY, 1.0));
  EXPECT_DOUBLE_EQ(term->account_info()->margin, 2300.00);

  // On a euro account the same margin is 2300 / 1.10000 = 2,090.91 EUR.
  AccountSpec eur;
  eur.password = "euro-pass-1";
  eur.currency = "EUR";
  const std::int64_t login = broker->add_account(eur);
  ASSERT_NE(login, 0);
  // Switches the same terminal to the new account. The gold position of the dollar account stays
  // behind, so the margin below belongs to the one order that follows.
  ASSERT_TRUE(term->login(login, "euro-pass-1", "Corvantis-Demo"));
  send_ok(market("XAUUSD", ORDER_TYPE_BUY, 1.0));
  EXPECT_DOUBLE_EQ(term->account_info()->margin, 2090.91);
}

TEST_F(Orders, AccountsInOtherCurrenciesConvertOrAreRefused) {
  start();
  script_prices();
  // Euro: every figure converts through the symbols quoting the euro and
  // the dollar.
  AccountSpec eur;
  eur.password = "euro-pass-1";
  eur.currency = "EUR";
  eur.balance = 10000.0;
  // add_account() answers with the login of the new account, or with 0 when it refuses, as for the
  // currencies further down.
  const std::int64_t login = broker->add_account(eur);
  ASSERT_NE(login, 0);
  ASSERT_TRUE(term->login(login, "euro-pass-1", "Corvantis-Demo"));
  const std::uint64_t eurusd = send_ok(market("EURUSD", ORDER_TYPE_BUY, 1.0)).order;
  const std::uint64_t usdjpy = send_ok(market("USDJPY", ORDER_TYPE_BUY, 0.5, ORDER_FILLING_IOC)).order;
  // Moves to the second set of scripted prices, from which all the conversions below are worked
  // out.
  advance(600);
  // EURUSD: 1000 EUR of margin as it stands; (1.10250 - 1.10010) x 100000 =
  // 240 USD / 1.10250 = 217.69 EUR.
  EXPECT_DOUBLE_EQ(position(eurusd).profit, 217.69);
  // USDJPY: 49400 JPY (as in the dollar table) / EURJPY 165.500 = 298.49 EUR;
  // margin 500 USD / 1.10250 = 453.51 EUR.
  EXPECT_DOUBLE_EQ(position(usdjpy).profit, 298.49);
  EXPECT_DOUBLE_EQ(term->account_info()->margin, 1000.00 + 453.51);

  // Currencies that no symbol of this broker quotes cannot be priced.
  for (const char* ccy : {"SGD", "PLN", "SEK"}) {
    AccountSpec other;
    other.password = "other-pass-1";
    other.currency = ccy;
    EXPECT_EQ(broker->add_account(other), 0) << ccy;
  }
  SimulatorOptions sgd;
  sgd.demo_currency = "SGD";
  sgd.use_secret_store = false;
  // The built-in demo account is bound by the same rule, but a constructor cannot return 0, so the
  // broker refuses to exist at all.
  EXPECT_THROW(SimulatedBroker{sgd}, std::invalid_argument);
}
}  // namespace
}  // namespace corvantis::mt5::testing
