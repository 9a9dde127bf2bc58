/*
 * Sorts an account balance into one of six tiers, looks up that tier's recommended settings, and
 * grades a settings dictionary against them. The recommendation path checks the balance first,
 * then picks the tier, builds an explanatory text for its values and gives the set a risk score.
 * Validation takes that recommendation as its yardstick, collects issues in the member list
 * `issues`, and the health score is computed from the issues it returns. Comparing current with
 * imported settings is a separate path that uses neither tiers nor defaults. Wrongly typed values
 * and unusable balances are reported by throwing `std::invalid_argument`.
 */
#include "app/gui/model/settings_analyzer.h"

#include <cmath>
#include <limits>
#include <stdexcept>

#include <fmt/format.h>

#include "app/common/logging.h"
#include "app/common/pytext.h"
#include "app/common/trading_settings.h"
#include "app/gui/model/trading_section.h"

namespace corvantis::gui::model {

using common::format_fixed;
using common::py_str;
using common::truthy;

namespace {

const char* const kLogger = "app.gui.settings_analyzer";

// The stored value (a stored null stays null) or the row's default.
OrderedJson get_or(const OrderedJson& settings, const char* key) {
  // A key that is present wins whatever it holds, so a stored null does not fall back to the
  // default. Numeric rules then reject that null in `as_number` instead of quietly grading a
  // default the user never set.
  auto it = settings.find(key);
  return it == settings.end() ? common::trading_setting_default(key) : *it;
}

// A value that a rule compares with a number. Flags count as 1 or 0.
double as_number(const OrderedJson& v, const char* key) {
  // Flags have to be tested before numbers: the JSON library does not class a boolean as a number,
  // so without this line a stored true would end in the exception below.
  if (v.is_boolean()) return v.get<bool>() ? 1.0 : 0.0;
  if (v.is_number()) return v.get<double>();
  // Null, strings, lists and nested objects all end here. The key goes into the message because
  // one validation run reads many settings and the caller needs to know which one stopped it.
  throw std::invalid_argument(fmt::format("setting '{}' cannot be compared with a number: {}", key,
                                          common::py_value_repr(v)));
}

// Run before any lookup by key, so a list or plain value passed as settings gives this message and
// not an error from inside the JSON library. `what` names the offending argument when a method
// takes two dictionaries.
const OrderedJson& require_object(const OrderedJson& v, const char* what) {
  if (!v.is_object()) throw std::invalid_argument(fmt::format("{} is not a dictionary", what));
  return v;
}

// A sum of two values as Python adds them: integers (and flags) stay
// integers, anything with a real is real.
OrderedJson py_add(const OrderedJson& a, const OrderedJson& b, const char* key) {
  // Both operands must be integers or flags for an integer sum: 30 + 30 gives 60, while 30 + 30.5
  // goes through `as_number` and gives the real 60.5. The distinction matters because the sum is
  // later shown to the user as text.
  const bool ints = (a.is_boolean() || a.is_number_integer()) && (b.is_boolean() || b.is_number_integer());
  if (ints) {
    auto as_int = [](const OrderedJson& v) { return v.is_boolean() ? (v.get<bool>() ? 1LL : 0LL) : v.get<long long>(); };
    return as_int(a) + as_int(b);
  }
  return as_number(a, key) + as_number(b, key);
}

// {x:02d}
std::string two_digits(const OrderedJson& v) { return fmt::format("{:02d}", v.get<long long>()); }

// One setting across all tiers. The position in `values` is the tier's enumerator value, so
// columns must stay in the order in which `AccountTier` counts from MICRO to BIG.
struct TierRow {
  const char* key;
  std::array<OrderedJson, 6> values;  // null: the tier does not hold the key
};

// Only rows that act are recommended: a value nothing reads would claim a
// stop or an exit the program never makes, and a row the dialogs hide
// changes nothing the engine does (the settings table says which).
OrderedJson build_recommendations() {
  const OrderedJson _ = nullptr;
  // Integer and real literals keep their type in the JSON values, so writing 2.0 where a row now
  // has 2 changes the stored type and can change the text made from it. A new row also needs an
  // entry in `build_rationale` if it is to be explained.
  const std::vector<TierRow> rows = {
      //                          MICRO   MINI   SMALL  MEDIUM  LARGE  BIG
      {"risk_per_trade",           {0.5,   1.0,   1.5,   1.5,    2.0,   2.0}},
      {"max_daily_loss",           {2.0,   2.5,   3.0,   3.0,    3.0,   3.0}},
      {"max_daily_loss_usd",       {10.0,  20.0,  75.0,  187.5,  500.0, 300.0}},
      {"max_trades_per_day",       {8,     12,    15,    18,     20,    20}},
      {"min_lot_size",             {0.01,  0.03,  0.05,  0.05,   0.1,   0.1}},
      {"max_lot_size",             {0.03,  0.1,   0.2,   0.3,    0.4,   0.5}},
      {"max_positions",            {2,     3,     4,     5,      6,     8}},
      {"sl_atr_multiplier",        {1.5,   1.75,  2.0,   2.0,    2.0,   2.0}},
      {"tp_atr_multiplier",        {2.0,   2.5,   2.75,  3.0,    3.0,   3.0}},
      {"min_stop_pips",            {10,    10,    8,     8,      7,     8}},
      {"max_stop_pips",            {30,    30,    25,    25,     25,    25}},
      {"enable_dynamic_pip_stops", {true,  true,  true,  true,   true,  true}},
      {"default_pip_stop",         {12,    10,    8,     7,      6,     7}},
      {"enable_trailing",          {true,  true,  true,  true,   true,  true}},
      {"trailing_start",           {10,    8,     8,     6,      6,     6}},
      {"trailing_distance",        {4,     4,     3,     3,      3,     3}},
      {"enable_breakeven",         {true,  true,  true,  true,   true,  true}},
      {"breakeven_trigger",        {5,     4,     4,     4,      4,     4}},
      {"breakeven_lock",           {1,     1,     1,     1,      1,     1}},
      {"enable_partial_close",     {true,  true,  true,  true,   true,  true}},
      {"enable_profit_lock",       {true,  true,  true,  true,   true,  true}},
      {"enable_smart_reversal",    {true,  true,  true,  true,   true,  true}},
      {"reversal_min_confidence",  {60,    60,    60,    60,     60,    60}},
      {"reversal_cooldown_secs",   {30,    30,    30,    30,     30,    30}},
      {"reversal_lot_factor",      {0.75,  0.75,  0.75,  0.75,   0.75,  0.75}},
      {"start_hour",               {8,     8,     8,     8,      8,     8}},
      {"end_hour",                 {21,    21,    21,    21,     21,    21}},
      {"close_friday",             {false, false, false, false,  false, false}},
      {"friday_close_hour",        {21,    21,    21,    21,     21,    21}},
      {"ml_confidence_threshold",  {60,    58,    56,    55,     55,    55}},
      {"adaptive_sizing_enabled",  {true,  true,  true,  true,   true,  true}},
      {"drawdown_protection",      {true,  true,  true,  true,   true,  true}},
      {"confidence_scaling",       {true,  true,  true,  true,   true,  true}},
      {"news_filter_enabled",      {true,  true,  true,  true,   true,  true}},
      {"news_blackout_before",     {30,    30,    30,    30,     30,    30}},
      {"news_blackout_after",      {30,    30,    30,    30,     30,    30}},
      {"circuit_breaker_enabled",  {true,  true,  true,  true,   true,  true}},
      {"failure_threshold",        {5,     5,     5,     5,      5,     5}},
      {"auto_mode_switch",         {true,  true,  true,  true,   true,  true}},
  };
  OrderedJson table = OrderedJson::object();
  // Turns the rows, which are ordered by setting, into one object per tier. The cast relies on the
  // enumerators running from 0 to 5, and the name from `to_string` becomes the key that
  // `get_recommended_settings` looks up later.
  for (int t = 0; t < 6; ++t) {
    // A null cell leaves the key out of that tier. `build_rationale` and the validation rules read
    // their keys with `at`, which throws for an absent key, so a null is only possible for a
    // setting that neither of them reads.
    OrderedJson tier = OrderedJson::object();
    for (const auto& row : rows)
      if (!row.values[t].is_null()) tier[row.key] = row.values[t];
    table[to_string(static_cast<AccountTier>(t))] = std::move(tier);
  }
  return table;
}

// Writes one sentence per recommended setting under the same key as the setting. The two dollar
// amounts come from the caller, already derived from the balance: for a balance of 1000 in the
// MINI tier, 1.0% risk is $10.00 and a 2.5% daily loss is $25.00.
OrderedJson build_rationale(const OrderedJson& s, AccountTier tier, double risk_amount, double daily_loss) {
  const std::string t = to_string(tier);
  // Values that may be whole or fractional are printed as stored, whereas `f` below forces a fixed
  // number of decimals. Both throw if the tier lacks the key.
  auto v = [&](const char* key) { return py_str(s.at(key)); };
  auto f = [&](int decimals, const char* key) { return format_fixed(s.at(key).get<double>(), decimals); };
  OrderedJson r = OrderedJson::object();
  r["risk_per_trade"] = "Risk " + v("risk_per_trade") + "% per trade = $" + format_fixed(risk_amount, 2) + " per trade";
  r["max_daily_loss"] = "Daily loss limit: " + v("max_daily_loss") + "% = $" + format_fixed(daily_loss, 2) + " max";
  r["max_daily_loss_usd"] = "Daily loss limit in USD: $" + f(2, "max_daily_loss_usd");
  r["max_trades_per_day"] = "Max " + v("max_trades_per_day") + " trades/day to manage cumulative risk";
  r["min_lot_size"] = "Minimum lot size for smooth execution on " + t + " account";
  r["max_lot_size"] = "Maximum lot size limits per-trade risk on " + t + " account";
  r["max_positions"] = "Maximum concurrent positions for " + t + " account";
  r["sl_atr_multiplier"] = "Stop loss " + f(1, "sl_atr_multiplier") + "x ATR for volatility adaptation";
  r["tp_atr_multiplier"] = "Take profit " + f(1, "tp_atr_multiplier") + "x ATR for favorable reward/risk";
  r["min_stop_pips"] = "Minimum " + v("min_stop_pips") + " pip stop to avoid whipsaws";
  r["max_stop_pips"] = "Maximum " + v("max_stop_pips") + " pip stop for wider volatility";
  r["enable_dynamic_pip_stops"] = "Dynamically adjust stops based on lot size for consistent risk";
  r["default_pip_stop"] = "Default " + v("default_pip_stop") + " pip stop when no size match";
  r["enable_trailing"] = "Automatically trail stops to lock in profits as price moves";
  r["trailing_start"] = "Start trailing after " + v("trailing_start") + " pips profit";
  r["trailing_distance"] = "Trail " + v("trailing_distance") + " pips behind price";
  r["enable_breakeven"] = "Move stop to breakeven after reaching profit trigger";
  r["breakeven_trigger"] = "Activate breakeven at " + v("breakeven_trigger") + " pips profit";
  r["breakeven_lock"] = "Lock " + v("breakeven_lock") + " pip profit after breakeven";
  r["enable_partial_close"] = "Close portion of position at profit trigger for risk reduction";
  r["enable_profit_lock"] = "Progressively lock profits at increasing price levels";
  r["enable_smart_reversal"] = "Re-enter on opposite signal after position closes";
  r["reversal_min_confidence"] = "Require " + v("reversal_min_confidence") + "% confidence for reversal";
  r["reversal_cooldown_secs"] = "Wait " + v("reversal_cooldown_secs") + " seconds before reversal";
  // The stored factor is a fraction, so it is scaled to a percentage first: 0.75 becomes 75.
  r["reversal_lot_factor"] =
      "Reversal position " + format_fixed(s.at("reversal_lot_factor").get<double>() * 100, 0) + "% of original size";
  // Hours are stored as whole numbers and padded for the clock text, so 8 reads as 08:00.
  r["start_hour"] = "Start trading at " + two_digits(s.at("start_hour")) + ":00 UTC";
  r["end_hour"] = "Stop trading at " + two_digits(s.at("end_hour")) + ":00 UTC";
  r["close_friday"] = "Stop new trades on Friday before the weekend (open positions stay managed)";
  r["friday_close_hour"] = "No new trades from " + two_digits(s.at("friday_close_hour")) + ":00 UTC on Friday";
  r["ml_confidence_threshold"] = "Minimum " + v("ml_confidence_threshold") + "% ML confidence to trade";
  r["adaptive_sizing_enabled"] = "Dynamically adjust position size based on signal confidence";
  r["drawdown_protection"] = "Reduce position size during drawdowns";
  r["confidence_scaling"] = CONFIDENCE_SCALING_TEXT;
  r["news_filter_enabled"] = "Pause trading around high-impact economic news";
  r["news_blackout_before"] = "Pause " + v("news_blackout_before") + " mins before news";
  r["news_blackout_after"] = "Resume " + v("news_blackout_after") + " mins after news";
  r["circuit_breaker_enabled"] = "Pause trading on consecutive failures";
  r["failure_threshold"] = "Trigger after " + v("failure_threshold") + " consecutive failures";
  r["auto_mode_switch"] = "Auto-switch between trading/monitoring/overnight modes";
  return r;
}

// `severity` has to be exactly "error", "warning" or "info", because `get_health_score` counts by
// comparing these strings and any other word would cost no points. The arguments fill the struct
// by position, so their order must follow its fields.
SettingsIssue issue(const char* severity, const char* category, std::string title, std::string message,
                    OrderedJson current, OrderedJson recommended) {
  return SettingsIssue{severity, category, std::move(title), std::move(message), std::move(current),
                       std::move(recommended)};
}

}  // namespace

// These names are also the keys of the recommendation table. Table building and lookup both go
// through this function, so a renamed tier stays consistent between them.
const char* to_string(AccountTier tier) {
  switch (tier) {
    case AccountTier::MICRO: return "micro";
    case AccountTier::MINI: return "mini";
    case AccountTier::SMALL: return "small";
    case AccountTier::MEDIUM: return "medium";
    case AccountTier::LARGE: return "large";
    case AccountTier::BIG: return "big";
  }
  // Reached only for a value outside the enumerators. It names the same tier that
  // `get_account_tier` falls back to.
  return "big";
}

// Exports the counts as well as the score, so a reader of the JSON can see how many issues of each
// severity led to the result.
OrderedJson HealthScore::to_json() const {
  OrderedJson j = OrderedJson::object();
  j["score"] = score;
  j["errors"] = errors;
  j["warnings"] = warnings;
  j["infos"] = infos;
  j["is_healthy"] = is_healthy;
  j["status"] = status;
  return j;
}

// Guards the methods that divide by the balance or take percentages of it; they call it before
// doing any arithmetic.
void require_positive_balance(double balance) {
  // Written as a negated comparison so that NaN, for which every comparison is false, is rejected
  // together with zero and negatives. Infinity passes that test and needs the second one.
  if (!(balance > 0.0) || !std::isfinite(balance))
    throw std::invalid_argument("Account balance must be above 0, got " + common::float_repr(balance));
}

// Ranges include their lower end and exclude their upper end, so exactly 500 is MINI and 499.99 is
// still MICRO. Each row starts where the one before it stops; a gap would send the balances inside
// it to the BIG fallback.
const std::array<TierBoundary, 6>& SettingsAnalyzer::TIER_BOUNDARIES() {
  static const std::array<TierBoundary, 6> boundaries = {{
      {AccountTier::MICRO, 0, 500},
      {AccountTier::MINI, 500, 2000},
      {AccountTier::SMALL, 2000, 5000},
      {AccountTier::MEDIUM, 5000, 25000},
      {AccountTier::LARGE, 25000, 100000},
      {AccountTier::BIG, 100000, std::numeric_limits<double>::infinity()},
  }};
  return boundaries;
}

const OrderedJson& SettingsAnalyzer::TIER_RECOMMENDATIONS() {
  // Built on the first call and then shared by all callers for the life of the program. It is
  // handed out as a const reference, so whoever wants to alter a tier's settings must copy them
  // first.
  static const OrderedJson table = build_recommendations();
  return table;
}

// Does not check its argument: a negative balance or NaN matches no range and comes back as BIG.
// Callers for whom that matters run `require_positive_balance` first, as
// `get_recommended_settings` does.
AccountTier SettingsAnalyzer::get_account_tier(double balance) {
  for (const auto& b : TIER_BOUNDARIES())
    if (b.from <= balance && balance < b.below) return b.tier;
  return AccountTier::BIG;
}

RecommendedSettings SettingsAnalyzer::get_recommended_settings(double balance) const {
  // Must come before the tier lookup, which would otherwise answer BIG for an invalid balance and
  // produce plausible but meaningless advice.
  require_positive_balance(balance);
  const AccountTier tier = get_account_tier(balance);
  const OrderedJson& tier_settings = TIER_RECOMMENDATIONS().at(to_string(tier));
  // Percentages are stored as whole percent, hence the division by 100. With a balance of 3000 in
  // the SMALL tier, 1.5% gives 45 dollars at risk per trade.
  const double risk_amount = balance * (tier_settings.at("risk_per_trade").get<double>() / 100);
  const double daily_loss = balance * (tier_settings.at("max_daily_loss").get<double>() / 100);
  RecommendedSettings rec;
  rec.tier = tier;
  rec.balance = balance;
  // A copy, since the table behind `tier_settings` is shared and the next line edits the result.
  rec.settings = tier_settings;
  // Keeps the recommendation free of the one field whose mere presence `validate_settings` reports
  // as an error. Erasing an absent key does nothing.
  rec.settings.erase("hard_stop_usd");
  rec.rationale = build_rationale(tier_settings, tier, risk_amount, daily_loss);
  rec.risk_score = _calculate_risk_score(rec.settings, balance);
  // Maps the risk score from 0 to 100 onto 50 to 100, so a risk score of 80 gives 90 and a
  // recommendation never scores below 50.
  rec.score = rec.risk_score / 100 * 50 + 50;
  return rec;
}

// Starts at 50 and adds or subtracts points per rule; a higher result means more cautious
// settings. Keys that are absent count with their default, so a partial dictionary can be scored,
// but a stored value of the wrong type throws once a rule reads it.
double SettingsAnalyzer::_calculate_risk_score(const OrderedJson& settings, double balance) {
  require_object(settings, "settings");
  require_positive_balance(balance);
  auto num = [&](const char* key) { return as_number(get_or(settings, key), key); };
  auto on = [&](const char* key) { return truthy(get_or(settings, key)); };
  long long score = 50;

  // The steps leave a neutral band: 1.0 earns 15 points and 3.0 loses 15, while 2.5 matches no
  // branch and changes nothing. The order matters, because each branch assumes the lower limits
  // have already failed.
  const double risk = num("risk_per_trade");
  if (risk <= 1.0) score += 15;
  else if (risk <= 1.5) score += 10;
  else if (risk <= 2.0) score += 5;
  else if (risk >= 3.0) score -= 15;

  // The dollar limit is judged relative to the account. 75 dollars on a balance of 2000 is 3.75%,
  // which lies between the steps and moves no points; on 5000 it is 1.5% and earns 15.
  const double daily_pct = num("max_daily_loss_usd") / balance * 100;
  if (daily_pct <= 2.0) score += 15;
  else if (daily_pct <= 3.0) score += 10;
  else if (daily_pct >= 5.0) score -= 15;

  // Lots are judged in absolute terms here, without regard to the balance. Sizes between 0.1 and
  // 0.5 are neutral.
  const double max_lot = num("max_lot_size");
  if (max_lot <= 0.1) score += 10;
  else if (max_lot >= 0.5) score -= 10;

  // The hard stop's file settings, the time exit and pyramiding move no
  // point: nothing in the program acts on them (the position manager sizes
  // its dollar stop from the account).

  if (num("sl_atr_multiplier") >= 1.5 && num("tp_atr_multiplier") >= 2.5) score += 8;
  if (on("enable_trailing")) score += 8;
  if (on("enable_breakeven")) score += 5;
  if (on("enable_partial_close")) score += 8;
  if (on("enable_profit_lock")) score += 5;
  if (on("drawdown_protection")) score += 10;
  if (on("adaptive_sizing_enabled")) score += 10;
  if (on("circuit_breaker_enabled")) score += 8;
  if (num("ml_confidence_threshold") >= 60) score += 5;
  if (on("news_filter_enabled")) score += 5;
  if (num("max_positions") > 8) score -= 8;
  if (num("max_trades_per_day") > 25) score -= 5;
  if (on("enable_smart_reversal")) score += 3;

  // The clamp is needed at both ends: with every favourable rule met the sum reaches 165, and with
  // every penalty and no bonus it falls to -3.
  return static_cast<double>(std::min<long long>(100, std::max<long long>(0, score)));
}

// Runs the rules in a fixed order and reports each breach with the current and the suggested
// value. The rules are independent, so one setting can yield several issues. A value of the wrong
// type throws and ends the run, leaving in `issues` only what was found up to that point.
std::vector<SettingsIssue> SettingsAnalyzer::validate_settings(const OrderedJson& settings, double balance) {
  // Cleared before anything can throw, so a failed run does not leave the findings of an earlier
  // one behind.
  issues = {};
  require_object(settings, "settings");
  // Also rejects a zero or otherwise invalid balance, which the daily loss rule below relies on
  // when it divides by it.
  const RecommendedSettings recommended = get_recommended_settings(balance);
  const OrderedJson& rec = recommended.settings;
  auto read = [&](const char* key) { return get_or(settings, key); };
  auto num = [&](const OrderedJson& v, const char* key) { return as_number(v, key); };
  auto add = [&](SettingsIssue i) { issues.push_back(std::move(i)); };

  // 1. A fixed dollar hard stop from older versions.
  if (auto it = settings.find("hard_stop_usd"); it != settings.end()) {
    // Logged as well as reported. The check looks into `settings` directly, not through `read`,
    // because presence alone is the error: even a stored null triggers it, and a default must not.
    common::get_logger(kLogger)->error("\U0001F534 CRITICAL: Found legacy 'hard_stop_usd' field in settings. This must be removed.");
    add(issue("error", "safety", "\U0001F534 CRITICAL: Legacy hard_stop_usd field found - Remove immediately",
              "The legacy \"hard_stop_usd\" field (value: $" + py_str(*it) +
                  ") must be removed from config. Hardstops are now ALWAYS calculated from account size. Delete config.json to reset.",
              *it, "REMOVE THIS FIELD"));
  }

  // The hard stop's file settings (hardstop_settings) are not graded:
  // nothing reads them, the position manager sizes its dollar stop from the
  // account whatever they hold.

  // 4-6. Lot sizes.
  const OrderedJson min_lot_v = read("min_lot_size");
  // The JSON values are kept beside their numeric forms: the numbers drive the comparisons, and
  // the originals go into the issue so its current value has the type the user stored.
  const OrderedJson max_lot_v = read("max_lot_size");
  const double min_lot = num(min_lot_v, "min_lot_size");
  const double max_lot = num(max_lot_v, "max_lot_size");
  if (min_lot < 0.01)
    add(issue("warning", "lot_size", "Min Lot Too Small", format_fixed(min_lot, 2) + " lots may cause issues with some brokers",
              min_lot_v, 0.01));
  // Allows half as much again as the tier's own limit. A MINI account is advised 0.1, so 0.2 is
  // flagged while 0.12 passes.
  if (max_lot > rec.at("max_lot_size").get<double>() * 1.5)
    add(issue("warning", "lot_size", "Max Lot Size High Risk for Account",
              format_fixed(max_lot, 2) + " lots exceeds safe limit for " + common::money_text(balance) + " account", max_lot_v,
              rec.at("max_lot_size")));
  // Equal sizes count as an error too, since the maximum must be strictly greater. This can come
  // on top of the warning above, for example with both sizes at 0.3 on a MINI account.
  if (max_lot <= min_lot)
    add(issue("error", "lot_size", "Lot Size Misconfigured",
              "Max lot (" + format_fixed(max_lot, 2) + ") must be greater than min lot (" + format_fixed(min_lot, 2) + ")",
              max_lot_v, rec.at("max_lot_size")));

  // 7. Risk per trade.
  const OrderedJson risk_v = read("risk_per_trade");
  // The trigger is one fixed limit for all tiers; only the recommended figure in the message
  // depends on the account.
  if (num(risk_v, "risk_per_trade") > 2.5)
    add(issue("warning", "risk", "Risk Per Trade Too High",
              format_fixed(num(risk_v, "risk_per_trade"), 1) + "% exceeds safe limit (recommended: " +
                  format_fixed(rec.at("risk_per_trade").get<double>(), 1) + "%)",
              risk_v, rec.at("risk_per_trade")));

  // 8. Daily loss in dollars as a share of the balance.
  const OrderedJson daily_v = read("max_daily_loss_usd");
  const double daily = num(daily_v, "max_daily_loss_usd");
  // A limit of 60 dollars on a balance of 1000 is 6% and raises the error. Exactly 5% does not,
  // although `_calculate_risk_score` already deducts points there.
  const double daily_pct = daily / balance * 100;
  if (daily_pct > 5)
    add(issue("error", "risk", "Daily Loss Limit Too High",
              "$" + format_fixed(daily, 2) + " (" + format_fixed(daily_pct, 1) + "%) exceeds safe 3% limit", daily_v,
              rec.at("max_daily_loss_usd")));

  // 9. Trades per day.
  const OrderedJson trades_v = read("max_trades_per_day");
  if (num(trades_v, "max_trades_per_day") > 30)
    add(issue("warning", "performance", "High Daily Trade Limit", py_str(trades_v) + " trades/day may increase slippage and costs",
              trades_v, rec.at("max_trades_per_day")));

  // 10-11. Concurrent positions.
  const OrderedJson positions_v = read("max_positions");
  const double positions = num(positions_v, "max_positions");
  // From 2 to 10 positions nothing is reported. Below that is only an info, as it limits
  // opportunity and adds no risk.
  if (positions < 2)
    add(issue("info", "performance", "Low Max Positions",
              "Only " + py_str(positions_v) + " position(s) may limit trading opportunities", positions_v,
              rec.at("max_positions")));
  else if (positions > 10)
    add(issue("warning", "risk", "Too Many Max Positions",
              py_str(positions_v) + " positions is high risk - recommended max is " + py_str(rec.at("max_positions")),
              positions_v, rec.at("max_positions")));

  // 12-13. Stop and target multipliers.
  const OrderedJson sl_v = read("sl_atr_multiplier");
  const OrderedJson tp_v = read("tp_atr_multiplier");
  const double sl = num(sl_v, "sl_atr_multiplier");
  if (sl < 1.0)
    add(issue("warning", "risk", "SL ATR Multiplier Too Low",
              format_fixed(sl, 1) + "x may cause tight stops with frequent whipsaws", sl_v, rec.at("sl_atr_multiplier")));
  const double tp = num(tp_v, "tp_atr_multiplier");
  // Equal multipliers pass; only a target nearer than the stop is reported, such as 1.5 against
  // 2.0.
  if (tp < sl)
    add(issue("warning", "performance", "TP ATR Less Than SL ATR",
              "TP ratio (" + format_fixed(tp, 1) + "x) should be higher than SL ratio (" + format_fixed(sl, 1) + "x)", tp_v,
              rec.at("tp_atr_multiplier")));

  // 14. Stop range.
  const OrderedJson min_stop_v = read("min_stop_pips");
  const OrderedJson max_stop_v = read("max_stop_pips");
  // A range of zero width is an error as well, so equal minimum and maximum stops are reported.
  if (num(max_stop_v, "max_stop_pips") <= num(min_stop_v, "min_stop_pips"))
    add(issue("error", "risk", "Stop Pips Misconfigured",
              "Max stop (" + py_str(max_stop_v) + " pips) must be greater than min stop (" + py_str(min_stop_v) + " pips)",
              max_stop_v, rec.at("max_stop_pips")));

  // 15. Trailing distance below its start.
  if (truthy(read("enable_trailing"))) {
    // Read only while trailing is on. With it off, odd or wrongly typed distances are neither
    // graded nor able to stop the run; the breakeven and news rules follow the same pattern.
    const OrderedJson start_v = read("trailing_start");
    const OrderedJson distance_v = read("trailing_distance");
    if (num(distance_v, "trailing_distance") >= num(start_v, "trailing_start"))
      add(issue("warning", "risk", "Trailing Stop Config Risky",
                "Trail distance (" + py_str(distance_v) + " pips) should be less than start (" + py_str(start_v) + " pips)",
                distance_v, rec.at("trailing_distance")));
  }

  // 16. Breakeven trigger.
  if (truthy(read("enable_breakeven"))) {
    const OrderedJson trigger_v = read("breakeven_trigger");
    if (num(trigger_v, "breakeven_trigger") < 2)
      add(issue("info", "performance", "Breakeven Trigger Very Tight",
                py_str(trigger_v) + " pips trigger may activate too frequently", trigger_v, rec.at("breakeven_trigger")));
  }

  // The partial close's share and trigger, the machine-learning thresholds
  // beside the confidence gate, the range of adaptive risk and the time
  // exit are not graded: nothing in the program acts on them (the settings
  // table says so).

  // 18. Machine-learning confidence gate.
  const OrderedJson ml_v = read("ml_confidence_threshold");
  if (num(ml_v, "ml_confidence_threshold") > 75)
    add(issue("info", "performance", "Very High ML Threshold",
              py_str(ml_v) + "% threshold may result in fewer trading opportunities", ml_v, 55));

  // 22. News blackout window.
  if (truthy(read("news_filter_enabled"))) {
    const OrderedJson before_v = read("news_blackout_before");
    const OrderedJson after_v = read("news_blackout_after");
    // The results are dropped on purpose: these two calls exist to throw for a value that is not a
    // number, naming the right key. `py_add` is given a single key for both operands and would
    // blame `news_blackout_after` for a bad `news_blackout_before`.
    num(before_v, "news_blackout_before");
    num(after_v, "news_blackout_after");
    // The issue carries this sum as its current value, not a single stored setting. Its suggested
    // 60 matches the 30 + 30 minutes that the tier table recommends.
    const OrderedJson total = py_add(before_v, after_v, "news_blackout_after");
    if (num(total, "news_blackout") > 180)
      add(issue("info", "performance", "Long News Blackout Window",
                "Total blackout (" + py_str(before_v) + "+" + py_str(after_v) + "=" + py_str(total) +
                    " mins) may reduce opportunities",
                total, 60));
  }

  // 24. Market regime detection.
  if (truthy(read("enable_market_regime")))
    add(issue("info", "performance", "Market Regime Enabled",
              "Market regime detection may reduce trade frequency. Disable for faster execution.", true, false));

  // 25. Circuit breaker.
  if (!truthy(read("circuit_breaker_enabled")))
    add(issue("warning", "safety", "Circuit Breaker Disabled", "Circuit breaker is critical protection. Enable it.", false,
              true));

  // Returns a copy, so the caller's list stays as it is when the next run refills the member.
  return issues;
}

// Runs a full validation, which replaces the contents of `issues` and passes on its exceptions.
HealthScore SettingsAnalyzer::get_health_score(const OrderedJson& settings, double balance) {
  const auto found = validate_settings(settings, balance);
  HealthScore h;
  for (const auto& i : found) {
    if (i.severity == "error") ++h.errors;
    else if (i.severity == "warning") ++h.warnings;
    else if (i.severity == "info") ++h.infos;
  }
  // Each error costs 20 points, each warning 5 and each info 1. One error, two warnings and three
  // infos give 100 - 20 - 10 - 3 = 67, which is Fair. Six errors would give -20, so the result is
  // held at 0.
  h.score = std::max(0, 100 - 20 * h.errors - 5 * h.warnings - h.infos);
  // The same limit at which the status becomes Good, so the two change together. A single error
  // with nothing else gives exactly 80 and still counts as healthy.
  h.is_healthy = h.score >= 80;
  h.status = h.score >= 90 ? "Excellent" : h.score >= 80 ? "Good" : h.score >= 60 ? "Fair" : h.score >= 40 ? "Poor" : "Critical";
  return h;
}

// Reports large relative changes that an import would make to a few risk-related settings. It
// grades neither side as good or bad, ignores the balance and leaves `issues` untouched.
std::vector<SettingsIssue> SettingsAnalyzer::compare_settings(const OrderedJson& current, const OrderedJson& imported,
                                                              double /*balance*/) const {
  require_object(current, "current settings");
  require_object(imported, "imported settings");
  struct Compared {
    const char* key;
    const char* name;
    // Relative change, as a fraction of the current value, above which an info is reported; one
    // and a half times this makes it a warning.
    double threshold;
  };
  static const Compared compared[] = {
      {"hard_stop_usd", "Hard Stop", 0.3},     {"max_lot_size", "Max Lot", 0.3},
      {"risk_per_trade", "Risk %", 0.3},       {"max_positions", "Max Positions", 0.5},
      {"max_daily_loss_usd", "Daily Loss", 0.3},
  };
  std::vector<SettingsIssue> out;
  for (const auto& c : compared) {
    // Only a value both hold is compared.
    const OrderedJson cur = current.value(c.key, OrderedJson());
    // Defaults are deliberately not filled in here, unlike in validation. An absent key becomes
    // null and the pair is skipped on the next line, so an import that omits a setting is not
    // shown as changing it.
    const OrderedJson imp = imported.value(c.key, OrderedJson());
    if (cur.is_null() || imp.is_null()) continue;
    const double cv = as_number(cur, c.key);
    const double iv = as_number(imp, c.key);
    // Measured against the current value, so risk going from 1.0 to 1.4 is 40% and gives an info,
    // while 1.0 to 1.5 is 50%, above 0.3 * 1.5, and gives a warning. A current value of zero has
    // no relative change and counts as unchanged, which also avoids dividing by zero.
    const double change = cv != 0 ? std::fabs(iv - cv) / cv : 0.0;
    if (change > c.threshold)
      out.push_back(issue(change > c.threshold * 1.5 ? "warning" : "info", "import",
                          std::string(c.name) + " Changed Significantly",
                          std::string(c.name) + " changing from " + py_str(cur) + " to " + py_str(imp) + " (" +
                              format_fixed(change * 100, 0) + "% change)",
                          cur, imp));
  }
  // In these issues the recommended field holds the imported value, not advice from the tier
  // table. Entries follow the order of `compared`, and an empty list means no shared setting moved
  // beyond its threshold.
  return out;
}

}  // namespace corvantis::gui::model
