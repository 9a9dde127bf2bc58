// The rules behind the account forms: typed numbers, figure texts, limit
// ranges, the registration checks, the editor, overrides and settings
// applied from the analyzer.
#include <functional>
#include <limits>
#include <map>

#include <gtest/gtest.h>

#include "app/common/trading_settings.h"
#include "app/gui/shell/account_forms.h"

using namespace corvantis;
using namespace corvantis::gui;
using common::OrderedJson;
using trading::AccountConfig;

// Both parsers read the same text, and an empty {} means refused. Comparing the optionals catches
// a text wrongly taken as well as one read to the wrong value.
TEST(AccountForms, TypedNumbers) {
  struct Case {
    const char* text;
    std::optional<std::int64_t> whole;
    std::optional<double> real;
  };
  // The two columns differ on purpose. "4.0" is a real number but never a whole one, even though
  // its fraction is zero. The twenty nines do not fit a 64-bit integer, whose largest value is
  // about 9.2e18, so the whole number is refused while the real one rounds to 1e20. "1e400" is
  // beyond the range of a double and is refused instead of becoming infinity. A comma is refused
  // both as a decimal mark and as a thousands mark.
  const Case cases[] = {
      {" 42 ", 42, 42.0},   {"+5", 5, 5.0},          {"-7", -7, -7.0},       {"00123", 123, 123.0},
      {"4.0", {}, 4.0},     {"1.", {}, 1.0},         {".5", {}, 0.5},        {"1.5e3", {}, 1500.0},
      {"1e-3", {}, 0.001},  {"12a", {}, {}},         {"10,000", {}, {}},     {"2,5", {}, {}},
      {"1..2", {}, {}},     {"1_000", {}, {}},       {"inf", {}, {}},        {"nan", {}, {}},
      {"", {}, {}},         {"   ", {}, {}},         {"-", {}, {}},          {"1e400", {}, {}},
      {"99999999999999999999", {}, 1e20},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(parse_whole_number(c.text), c.whole) << c.text;
    EXPECT_EQ(parse_real_number(c.text), c.real) << c.text;
  }
  // The list is split at commas, and each part is trimmed and put in upper case. Blank parts are
  // dropped, but order and duplicates stay, so EURUSD comes back twice; removing repeats is left
  // to the code that uses the list.
  EXPECT_EQ(parse_pair_list(" eurusd, ,GbpUsd ,eurusd"), (std::vector<std::string>{"EURUSD", "GBPUSD", "EURUSD"}));
  EXPECT_TRUE(parse_pair_list(" , ,").empty());
}

// A pair is taken only when the engine scans it and the broker quotes it
// under some name: part of a name or the broker's own name is refused with
// the reason.
TEST(AccountForms, TypedPairsMustBeConfiguredPairsTheBrokerQuotes) {
  const std::vector<std::string> configured{"EURUSD", "GBPUSD", "USDJPY"};
  const std::vector<std::string> suffixed{"EURUSD.r", "GBPUSD.r", "XAUUSD.r"};
  const std::vector<std::string> plain{"EURUSD", "GBPUSD", "USDJPY"};
  // These names carry their extra letters straight after or before the pair, without a dot. They
  // still count as quoting the pair, unlike the lookalikes below, whose extra letter is a capital.
  const std::vector<std::string> marked{"EURUSDm", "mGBPUSD", "USDJPYMicro"};
  // Longer tickers that hold a pair's letters, and a spelling the engine
  // does not look up.
  const std::vector<std::string> lookalikes{"EURUSDT", "XGBPUSD", "UsdJpy"};
  struct Case {
    const char* typed;
    const std::vector<std::string>* broker;  // null: the terminal could not be asked
    // Empty when the typed pairs are accepted; otherwise the whole message, compared word for
    // word.
    std::optional<std::string> refusal;
  };
  // Typed text arrives in upper case, so "eurusd.r" is looked up as EURUSD.R, still found as the
  // broker's EURUSD.r and shown in the broker's spelling. Without a broker list the same text can
  // only be called not configured. "EUR, U, EUR" names EUR once and turns the message into the
  // plural. XAUUSD is refused although the broker quotes it, because the engine does not scan it,
  // and when both kinds of refusal apply they are joined by a semicolon.
  const Case cases[] = {
      {"EURUSD, gbpusd", &suffixed, std::nullopt},
      {"EURUSD, USDJPY", &plain, std::nullopt},
      {"USD", &suffixed, "Not a configured pair: USD (the bot scans EURUSD, GBPUSD, USDJPY)"},
      {"EUR, U, EUR", &plain, "Not configured pairs: EUR, U (the bot scans EURUSD, GBPUSD, USDJPY)"},
      {"eurusd.r", &suffixed, "EURUSD.r is the terminal's name of EURUSD: type EURUSD"},
      {"EURUSD, GBPUSD, USDJPY", &marked, std::nullopt},
      {"EURUSDM", &marked, "EURUSDm is the terminal's name of EURUSD: type EURUSD"},
      {"EURUSD, GBPUSD, USDJPY", &lookalikes, "Unknown pairs on this terminal: EURUSD, GBPUSD, USDJPY"},
      {"EURUSDT", &lookalikes, "Not a configured pair: EURUSDT (the bot scans EURUSD, GBPUSD, USDJPY)"},
      {"EURUSD.r", nullptr, "Not a configured pair: EURUSD.R (the bot scans EURUSD, GBPUSD, USDJPY)"},
      {"EURUSD.X", &suffixed, "Not a configured pair: EURUSD.X (the bot scans EURUSD, GBPUSD, USDJPY)"},
      {"USDJPY", &suffixed, "Unknown pair on this terminal: USDJPY"},
      {"USDJPY", nullptr, std::nullopt},
      {"XAUUSD, USDJPY", &suffixed,
       "Not a configured pair: XAUUSD (the bot scans EURUSD, GBPUSD, USDJPY); Unknown pair on this terminal: USDJPY"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.typed);
    EXPECT_EQ(pairs_refusal(parse_pair_list(c.typed), configured, c.broker), c.refusal);
  }
  // With no configured pairs there is no list to show in the brackets, so the message points to
  // the Settings page instead.
  EXPECT_EQ(pairs_refusal({"EURUSD"}, {}, &plain), "Not a configured pair: EURUSD (no pair is ticked on the Settings page)");
}

TEST(AccountForms, FigureTextsAndPlacement) {
  // The sign comes from the value before rounding, so -0.4 at no decimals reads "-0" and a small
  // loss is not shown as a gain. An exact zero takes the plus sign.
  EXPECT_EQ(signed_thousands(-0.4, 0), "-0");
  EXPECT_EQ(signed_fixed(-1.63, 1), "-1.6");
  EXPECT_EQ(signed_fixed(0, 1), "+0.0");
  // Floor division: a window wider than its owner stands left of it, and
  // an account window never at a negative coordinate.
  EXPECT_EQ(centred_position(100, 500, 700), 0);
  // The offset is (501 - 700) / 2 = -99.5, which floors to -100; plain integer division in C++
  // would give -99. The last argument switches off the clamp that turns the same sum into 0 on the
  // next line.
  EXPECT_EQ(centred_position(0, 501, 700, false), -100);
  EXPECT_EQ(centred_position(0, 501, 700), 0);
  // A window narrower than its owner moves right by half the difference: 300 + (1200 - 600) / 2 =
  // 600.
  EXPECT_EQ(centred_position(300, 1200, 600), 600);
}

TEST(AccountForms, EditorReadsEveryFieldBeforeAnythingIsAssigned) {
  AccountConfig r;
  r.max_daily_loss_pct = 2.0;
  r.max_daily_loss_usd = 5;
  r.min_lot_size = 0.01;
  r.max_lot_size = 0.5;
  r.account_leverage = 500.0;
  r.initial_equity = 1000;
  r.current_equity = 1200.5;
  r.enabled_pairs = {"EURUSD", "GBPUSD"};
  r.max_positions_per_pair = 3;
  // Each field has its own way of writing a number: the percentage keeps one decimal, money has
  // two, and a leverage of 500.0 loses its empty fraction. These texts are also the valid starting
  // point for the edits below.
  auto texts = account_editor_texts(r);
  EXPECT_EQ(texts["max_daily_loss_pct"], "2.0");
  EXPECT_EQ(texts["max_daily_loss_usd"], "5.00");
  EXPECT_EQ(texts["account_leverage"], "500");
  EXPECT_EQ(texts["enabled_pairs"], "EURUSD, GBPUSD");
  EXPECT_EQ(texts["current_equity"], "1200.50");

  auto good = texts;
  good["max_daily_loss_pct"] = " 3 ";
  good["account_leverage"] = "50.5";
  // The pairs travel as a separate argument, so the "enabled_pairs" text left in the map does not
  // decide the result. The reader returns either a complete AccountEdit or one error text, and no
  // record changes until apply_to is called.
  auto read = read_account_edit(good, "eurusd, , usdjpy ");
  ASSERT_TRUE(std::holds_alternative<AccountEdit>(read));
  AccountConfig changed = r;
  std::get<AccountEdit>(read).apply_to(changed);
  EXPECT_EQ(changed.max_daily_loss_pct, 3.0);
  EXPECT_EQ(changed.max_daily_loss_usd, 5.0);  // the dollar limit is its own field
  EXPECT_EQ(changed.account_leverage, 50.5);
  EXPECT_EQ(changed.enabled_pairs, (std::vector<std::string>{"EURUSD", "USDJPY"}));
  EXPECT_EQ(changed.max_positions_per_pair, 3) << "no field of the editor: the record keeps its own";

  struct Bad {
    const char* key;
    const char* text;
    const char* error;
  };
  // There are two wordings. Text that cannot be read as the field's kind is quoted and "is not" a
  // number, while a number outside the range stands without quotes and "must be" inside it. In the
  // last row 0.6 is within its own range and fails only against the 0.5 that the record holds as
  // its largest lot.
  const Bad bad[] = {
      {"max_positions", "4.0", "Max Positions: '4.0' is not a whole number from 1 to 100"},
      {"max_positions", "four", "Max Positions: 'four' is not a whole number from 1 to 100"},
      {"max_positions", "0", "Max Positions: 0 must be from 1 to 100"},
      {"min_lot_size", "0", "Min Lot Size: 0 must be from 0.01 to 100"},
      {"max_daily_loss_pct", "2,5", "Max Daily Loss (%): '2,5' is not a number from 0.1 to 100"},
      {"current_equity", "-1", "Current Equity ($): -1 must be from 0 to 1,000,000,000,000"},
      {"min_lot_size", "0.6", "Min Lot Size (0.6) is above Max Lot Size (0.5)"},
  };
  for (const auto& b : bad) {
    // Every case starts again from the valid texts, so the one replaced field is the only possible
    // cause of the error.
    auto typed = texts;
    typed[b.key] = b.text;
    auto result = read_account_edit(typed, "");
    ASSERT_TRUE(std::holds_alternative<std::string>(result)) << b.key << "=" << b.text;
    EXPECT_EQ(std::get<std::string>(result), b.error);
  }
}

TEST(AccountForms, EveryNumberFieldOfEveryFormRefusesWhatItCannotHoldAndNamesItsRange) {
  // A field's range is the same in every form that takes it: the Add form,
  // the editor, the overrides of the unified dialog and the settings the
  // analyzer applies or imports.
  const std::map<std::string, std::string> range = {
      {"max_daily_loss_pct", "from 0.1 to 100"},             {"max_daily_loss", "from 0.1 to 100"},
      {"max_daily_loss_usd", "from 0 to 1,000,000,000,000"}, {"max_positions", "from 1 to 100"},
      {"max_positions_per_pair", "from 1 to 100"},          {"min_lot_size", "from 0.01 to 100"},
      {"max_lot_size", "from 0.01 to 100"},                 {"account_leverage", "from 1 to 10,000"},
      {"initial_equity", "from 0 to 1,000,000,000,000"},     {"current_equity", "from 0 to 1,000,000,000,000"},
      {"risk_per_trade", "from 0.01 to 10"},
  };
  using Reader = std::function<std::optional<std::string>(const std::string& key, const std::string& input)>;
  AccountConfig record;
  // Equity and leverage get values inside their ranges, so the editor's error comes from the field
  // under test and not from one of these.
  record.initial_equity = record.current_equity = 10000;
  record.account_leverage = 100;
  const Reader editor = [&](const std::string& key, const std::string& input) -> std::optional<std::string> {
    auto texts = account_editor_texts(record);
    texts[key] = input;
    auto read = read_account_edit(texts, "");
    if (auto* error = std::get_if<std::string>(&read)) return *error;
    return std::nullopt;
  };
  const Reader add = [](const std::string& key, const std::string& input) -> std::optional<std::string> {
    // The three required fields are filled in, since a missing one would be reported in place of
    // the number being tested. Below, a key other than "initial_equity" and "max_positions" lands
    // in the daily loss field, so this reader suits just the three keys listed for its form.
    RegistrationSnapshot form;
    form.account_number = "777";
    form.server = "Demo-Srv";
    form.password = "pw";
    (key == "initial_equity" ? form.equity : key == "max_positions" ? form.max_positions : form.daily_loss) = input;
    auto plan = plan_registration(form, {}, [] { return std::vector<std::string>{}; });
    if (auto* error = std::get_if<std::string>(&plan)) return *error;
    return std::nullopt;
  };
  const Reader overrides = [](const std::string& key, const std::string& input) -> std::optional<std::string> {
    auto read = read_overrides({{key, input}});
    if (auto* error = std::get_if<std::string>(&read)) return *error;
    return std::nullopt;
  };
  // What a settings file or the analyzer hands over is a JSON value.
  const Reader applied = [](const std::string& key, const std::string& input) -> std::optional<std::string> {
    // The input stays a JSON string unless it names one of the three special values, which are
    // replaced by real doubles. Those therefore reach the range check, while "abc" and the empty
    // text are refused for their type.
    OrderedJson value = input;
    if (input == "inf") value = std::numeric_limits<double>::infinity();
    if (input == "nan") value = std::numeric_limits<double>::quiet_NaN();
    if (input == "1e308") value = 1e308;
    try {
      AccountConfig r;
      // Reading and applying sit in the same try block because either may refuse. Only
      // std::invalid_argument is turned into a message, so an exception of another type fails the
      // test.
      read_recommendation(OrderedJson{{key, value}}).apply_to(r);
      return std::nullopt;
    } catch (const std::invalid_argument& e) {
      return std::string(e.what());
    }
  };
  struct Form {
    const char* name;
    Reader read;
    std::vector<std::string> keys;
    bool empty_means_default;  // an empty field keeps the default (or the global setting)
  };
  // The editor's keys come from account_editor_keys(), so a field added to the editor is tested
  // without a change here. It does need a row in the range map above, because range.at throws for
  // a key it does not know.
  const Form forms[] = {
      {"Add Account", add, {"initial_equity", "max_daily_loss_pct", "max_positions"}, true},
      {"Edit", editor, account_editor_keys(), false},
      {"Overrides", overrides, {"risk_per_trade", "max_daily_loss_usd", "max_positions", "min_lot_size", "max_lot_size"},
       true},
      {"Analyzer apply/import", applied, {"max_daily_loss", "max_positions", "min_lot_size", "max_lot_size"}, false},
  };
  for (const Form& form : forms) {
    for (const std::string& key : form.keys) {
      // 1e308 is a finite double above each maximum in the map, so it has to be stopped by the
      // range and not by the parser. Whole-number fields must name their range for it too.
      for (const std::string input : {"abc", "", "inf", "nan", "1e308"}) {
        const auto error = form.read(key, input);
        if (input.empty() && form.empty_means_default) {
          // The streamed *error is evaluated only when the assertion fails, which is when the
          // optional holds a text.
          EXPECT_FALSE(error) << form.name << " " << key << ": " << *error;
          continue;
        }
        ASSERT_TRUE(error) << form.name << " " << key << " took '" << input << "'";
        EXPECT_NE(error->find(range.at(key)), std::string::npos) << form.name << " " << key << ": " << *error;
      }
    }
  }
  // These pin the exact wording: a huge number is shown in short form, a blank text has its own
  // message, a JSON string keeps its double quotes, and NaN counts as a number out of range.
  EXPECT_EQ(add("initial_equity", "1e308"), "Initial Equity ($): 1e+308 must be from 0 to 1,000,000,000,000");
  EXPECT_EQ(editor("max_positions", " "), "Max Positions: nothing entered; enter a whole number from 1 to 100");
  EXPECT_EQ(applied("max_daily_loss", "abc"), "max_daily_loss: \"abc\" is not a number from 0.1 to 100");
  EXPECT_EQ(applied("max_positions", "nan"), "max_positions: nan must be from 1 to 100");
}

// A field that holds a trading setting allows what a settings file may hold
// for it and what the engine is given, no more and no less: at each bound of
// the setting and just beyond it, the form and the settings import agree.
TEST(AccountForms, FieldsOfTradingSettingsTakeTheirRangesFromTheSettingsTable) {
  const std::pair<const char*, const char*> fields[] = {
      {"risk_per_trade", "risk_per_trade"},         {"max_daily_loss_pct", "max_daily_loss"},
      {"max_daily_loss", "max_daily_loss"},         {"max_daily_loss_usd", "max_daily_loss_usd"},
      {"max_positions", "max_positions"},           {"max_positions_per_pair", "max_positions_per_pair"},
      {"min_lot_size", "min_lot_size"},             {"max_lot_size", "max_lot_size"},
  };
  for (const auto& [field, setting] : fields) {
    // Both lookups are dereferenced at once, so each row must name an existing setting and an
    // existing rule. The two names may differ: "max_daily_loss_pct" in a form is "max_daily_loss"
    // in the table.
    const common::TradingSetting& row = *common::find_trading_setting(setting);
    const LimitRule& rule = *find_limit_rule(field);
    // The step must be large enough to leave the range and still change the value. A lot size with
    // a minimum of 0.01 is tried at 0.009, and a whole number is moved by 1. At 1,000,000,000,000
    // neighbouring doubles are about 0.0001 apart, so adding 0.001 still gives a different number.
    const double step = row.kind == common::SettingKind::Integer ? 1.0 : std::max(row.min, 1.0) * 1e-3;
    for (const double value : {row.min, row.max, row.min - step, row.max + step}) {
      const bool table_takes = common::check_setting_value(row, value).empty();
      EXPECT_EQ(!check_limit(rule, value).has_value(), table_takes) << field << " = " << value;
    }
  }
}

TEST(AccountForms, RecommendationsAreCheckedWholeAndMoveTheDollarLimit) {
  AccountConfig r;
  r.current_equity = 10000;
  r.max_daily_loss_usd = 200;
  // The dollar limit follows the percentage: 3% of the current equity of 10000 is 300, which
  // replaces the 200. That is unlike the editor, where the two limits are separate fields.
  read_recommendation(OrderedJson{{"max_daily_loss", 3.0}, {"max_positions", 5}, {"risk_per_trade", 9}}).apply_to(r);
  EXPECT_EQ(r.max_daily_loss_pct, 3.0);
  EXPECT_EQ(r.max_daily_loss_usd, 300.0);
  EXPECT_EQ(r.max_positions, 5);

  // Without an equity there is nothing to take 3% of, so the old dollar limit stays instead of
  // dropping to zero.
  AccountConfig no_equity;
  no_equity.max_daily_loss_usd = 77;
  read_recommendation(OrderedJson{{"max_daily_loss", 3.0}}).apply_to(no_equity);
  EXPECT_EQ(no_equity.max_daily_loss_usd, 77.0);

  // Unlike typed text, a JSON value must have the right type, so the string "5" is refused. The
  // last document is an array where an object is needed. All of these throw while reading, before
  // any record is involved.
  for (const char* doc : {R"({"max_positions": 4.5})", R"({"max_positions": "5"})", R"({"max_daily_loss": -1})",
                          R"({"min_lot_size": 0})", R"({"max_lot_size": 1e9})", R"([1, 2])"})
    EXPECT_THROW(read_recommendation(OrderedJson::parse(doc)), std::invalid_argument) << doc;

  AccountConfig lots;
  lots.min_lot_size = 0.1;
  lots.max_lot_size = 0.5;
  lots.max_positions = 4;
  // The 0.05 is valid alone and crosses only the record's smallest lot of 0.1, so reading succeeds
  // and applying throws. max_positions stands first in the document, yet stays at 4: the check has
  // to come before the first assignment.
  const auto crossing = read_recommendation(OrderedJson{{"max_positions", 6}, {"max_lot_size", 0.05}});
  EXPECT_THROW(crossing.apply_to(lots), std::invalid_argument);
  EXPECT_EQ(lots.max_positions, 4);  // nothing assigned
}

TEST(AccountForms, AnalyzerSettingsKeepTheAccountsOwnKeys) {
  AccountConfig r;
  r.max_daily_loss_pct = 2.0;
  r.max_positions = 4;
  r.current_equity = 0;
  r.initial_equity = 5000;
  // The account's own limit of 4 wins over the 6 passed in, while a key the account does not have,
  // such as trading_mode, passes through. The account's keys come first in the result, starting
  // with risk_per_trade.
  const auto s = account_analyzer_settings(r, OrderedJson{{"max_positions", 6}, {"trading_mode", "hybrid"}});
  EXPECT_EQ(s["risk_per_trade"], 1.0);
  EXPECT_EQ(s["max_daily_loss"], 2.0);
  EXPECT_EQ(s["max_positions"], 4);
  EXPECT_EQ(s["trading_mode"], "hybrid");
  EXPECT_EQ(s.begin().key(), "risk_per_trade");
  // A current equity of 0 counts as unknown, so the balance falls back to the initial equity.
  EXPECT_EQ(account_analyzer_balance(r), 5000.0);
}

TEST(AccountForms, RegistrationChecks) {
  RegistrationSnapshot base;
  base.account_number = "777";
  base.broker = "Pepperstone";
  base.server = "Demo-Srv";
  base.password = " secret ";
  base.daily_loss = "2.0";
  base.max_positions = "4";
  const RegisteredAccounts registered = {{123, "Demo-Srv"}};
  auto no_symbols = [] { return std::vector<std::string>{}; };

  struct Case {
    std::function<void(RegistrationSnapshot&)> edit;
    std::string error;
  };
  // The typed "00123" equals the registered 123 because numbers are compared, not texts, and the
  // server is matched without regard to case. The message still repeats both as typed.
  const Case cases[] = {
      {[](auto& f) { f.account_number = f.server = f.password = ""; },
       "Missing required fields: Account Number, Server, Password"},
      {[](auto& f) { f.server = ""; }, "Missing required fields: Server"},
      {[](auto& f) { f.account_number = "12a"; }, "Account number must be numeric"},
      {[](auto& f) {
         f.account_number = "00123";
         f.server = "demo-srv";
       },
       "Account #00123 on server 'demo-srv' is already registered."},
      {[](auto& f) { f.equity = "10,000"; }, "Initial Equity ($): '10,000' is not a number from 0 to 1,000,000,000,000"},
      {[](auto& f) { f.equity = "-50"; }, "Initial Equity ($): -50 must be from 0 to 1,000,000,000,000"},
      {[](auto& f) { f.max_positions = "4.5"; }, "Max Positions: '4.5' is not a whole number from 1 to 100"},
      {[](auto& f) { f.daily_loss = "0"; }, "Daily Loss Limit (%): 0 must be from 0.1 to 100"},
  };
  for (const auto& c : cases) {
    RegistrationSnapshot form = base;
    c.edit(form);
    auto plan = plan_registration(form, registered, no_symbols);
    ASSERT_TRUE(std::holds_alternative<std::string>(plan)) << c.error;
    EXPECT_EQ(std::get<std::string>(plan), c.error);
  }

  // The callback supplies the configured symbols. They become the account's pairs, and
  // pairs_from_config records where they came from.
  auto ok = std::get<RegistrationPlan>(plan_registration(base, registered, [] {
    return std::vector<std::string>{"EURUSD", "USDJPY"};
  }));
  EXPECT_EQ(ok.password, " secret ");  // as typed
  EXPECT_EQ(ok.username, "777");       // the number when no login was typed
  EXPECT_EQ(ok.enabled_pairs, (std::vector<std::string>{"EURUSD", "USDJPY"}));
  EXPECT_TRUE(ok.pairs_from_config);
  EXPECT_EQ(ok.max_daily_loss_pct, 2.0);
  EXPECT_EQ(ok.max_positions, 4);

  // The initial equity: typed, else the balance of a test of this login and
  // server, else 0, for the registration to take the broker's (never a
  // figure of our own); a test of another account or a balance of 0 counts
  // for nothing.
  TestedAccountInfo tested{"Jane", 2500.5, 2400, 500, "USD", "demo-srv", 777};
  struct Equity {
    const char* typed;
    std::optional<TestedAccountInfo> tested;
    double expected;
  };
  // Each variant differs from the usable test in one respect, so each shows one reason to ignore
  // it. In the usable one the server differs from the form's only in case, and the balance of
  // 2500.5 is taken, not the equity of 2400.
  auto other_login = tested;
  other_login.login = 778;
  auto other_server = tested;
  other_server.server = "Live-Srv";
  auto zero = tested;
  zero.balance = 0;
  const Equity equities[] = {
      {"5000", tested, 5000}, {"", tested, 2500.5},  {"0", tested, 2500.5}, {"0", std::nullopt, 0},
      {"", other_login, 0},   {"", other_server, 0}, {"", zero, 0},
  };
  for (const auto& e : equities) {
    RegistrationSnapshot form = base;
    form.equity = e.typed;
    form.tested = e.tested;
    auto plan = std::get<RegistrationPlan>(plan_registration(form, registered, no_symbols));
    EXPECT_EQ(plan.initial_equity, e.expected) << e.typed;
  }
}

TEST(AccountForms, OverridesAreParsedAndCheckedOrRefused) {
  // The blank dollar limit is left out of the result, so five fields give four keys.
  auto read = read_overrides({{"risk_per_trade", "0.5"},
                              {"max_daily_loss_usd", " "},
                              {"max_positions", "3"},
                              {"min_lot_size", "0.01"},
                              {"max_lot_size", "3.0"}});
  ASSERT_TRUE(std::holds_alternative<OrderedJson>(read));
  const OrderedJson& o = std::get<OrderedJson>(read);
  // Comparing the dumped text also fixes the order of the keys and the kind of each number, which
  // comparing values would miss: 3 and 3.0 are equal as numbers.
  EXPECT_EQ(o.dump(), R"({"risk_per_trade":0.5,"max_positions":3,"min_lot_size":0.01,"max_lot_size":3.0})");
  EXPECT_TRUE(o["max_positions"].is_number_integer());

  struct Bad {
    const char* key;
    const char* text;
    const char* error;
  };
  // Overrides are stricter than parse_real_number, which reads "1e-3" as 0.001: here the exponent
  // form is refused as text. A readable 2.5 for a whole-number field is shown without quotes.
  const Bad bad[] = {
      {"risk_per_trade", "1e-3", "Risk Per Trade (%): '1e-3' is not a number from 0.01 to 10"},
      {"risk_per_trade", "2,5", "Risk Per Trade (%): '2,5' is not a number from 0.01 to 10"},
      {"max_lot_size", "1..2", "Max Lot Size: '1..2' is not a number from 0.01 to 100"},
      {"max_positions", "abc", "Max Positions: 'abc' is not a whole number from 1 to 100"},
      {"max_positions", "2.5", "Max Positions: 2.5 is not a whole number from 1 to 100"},
      {"max_daily_loss_usd", "-2", "Max Daily Loss (USD): -2 must be from 0 to 1,000,000,000,000"},
  };
  for (const auto& b : bad) {
    auto result = read_overrides({{b.key, b.text}});
    ASSERT_TRUE(std::holds_alternative<std::string>(result)) << b.text;
    EXPECT_EQ(std::get<std::string>(result), b.error);
  }
  EXPECT_TRUE(std::holds_alternative<std::string>(read_overrides({{"min_lot_size", "1.0"}, {"max_lot_size", "0.5"}})));

  // The text keeps the kind of the stored number, so 3 and 3.0 look different in the field and
  // come back as what they were when read again.
  EXPECT_EQ(override_text(OrderedJson(1.5)), "1.5");
  EXPECT_EQ(override_text(OrderedJson(3)), "3");
  EXPECT_EQ(override_text(OrderedJson(3.0)), "3.0");
}
