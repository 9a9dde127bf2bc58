/*
 * Turns the configuration JSON into the texts and values of the settings page, and writes page
 * input and imported settings back into it. The trading section is the state these functions
 * share: `apply_page_values` and `apply_imported_settings` change it, and `settings_page_update`
 * and `applied_settings_update` read the changed configuration to build what the running engine
 * receives, so they have to be called afterwards. For an import, `settings_changes` produces the
 * list that `import_confirmation_text` puts into the question to the user. `sync_maturation_level`
 * stands apart: it sends the chosen level to a server and reports how that went.
 */
#include "app/gui/model/settings_page.h"

#include <algorithm>
#include <cctype>
#include <cmath>

#include <fmt/format.h>

#include "app/common/logging.h"
#include "app/common/pytext.h"
#include "app/common/trading_settings.h"
#include "app/gui/model/trading_section.h"
#include "platform/http/http_client.h"

namespace corvantis::gui::model {

// Account lines take precedence; the configuration's "mt5_account" is consulted only when the list
// is empty. The flag in the result tells whether any account was found.
StatusText mt5_status_text(const std::vector<AccountLine>& accounts, const OrderedJson& config) {
  if (accounts.size() == 1) {
    const auto& a = accounts.front();
    return {"Account: " + a.account_number + " @ " + a.server_name + " (" + a.broker_name + ")", true};
  }
  if (accounts.size() > 1) {
    std::string text = std::to_string(accounts.size()) + " accounts configured:";
    // With 7 accounts this lists the first five and the line after the loop adds "… and 2 more";
    // with exactly five there is no such line.
    for (std::size_t i = 0; i < accounts.size() && i < 5; ++i)
      text += "\n  • " + accounts[i].account_number + " @ " + accounts[i].server_name;
    if (accounts.size() > 5) text += "\n  … and " + std::to_string(accounts.size() - 5) + " more";
    return {text, true};
  }
  OrderedJson account = OrderedJson::object();
  if (config.is_object()) {
    auto it = config.find("mt5_account");
    if (it != config.end() && it->is_object()) account = *it;
  }
  auto login = account.find("login");
  // A login that is present but not truthy counts as no account, so a blank entry ends in "No
  // accounts configured".
  if (login != account.end() && common::truthy(*login)) {
    // The fallback covers a missing key only. A value that is not a string, such as a login stored
    // as a number, goes through `py_str`, because reading it as a string would throw.
    auto text_of = [&](const char* key, const char* fallback) {
      auto it = account.find(key);
      if (it == account.end()) return std::string(fallback);
      return it->is_string() ? it->get<std::string>() : common::py_str(*it);
    };
    return {"Account: " + text_of("login", "") + " @ " + text_of("server", "Unknown") + " (" + text_of("type", "demo") + ")",
            true};
  }
  return {"No accounts configured", false};
}

std::string trading_summary_text(const OrderedJson& config) {
  const OrderedJson positions = trading_value(config, "max_positions");
  // Kept as text because the value may be stored as a number or a string; the singular is then
  // chosen by comparing with "1", which works for both.
  const std::string count = positions.is_string() ? positions.get<std::string>() : common::py_str(positions);
  return "Risk: " + common::format_fixed(trading_number(config, "risk_per_trade"), 1) +
         "% | SL: " + common::format_fixed(trading_number(config, "sl_atr_multiplier"), 1) +
         "x ATR | TP: " + common::format_fixed(trading_number(config, "tp_atr_multiplier"), 1) + "x ATR | Max " + count +
         (count == "1" ? " position" : " positions");
}

std::string pair_count_text(int selected) {
  return "Selected: " + std::to_string(selected) + "/" + std::to_string(APPROVED_PAIRS().size()) + " validated pairs";
}

// ---------------------------------------------------------------------------

const std::vector<MaturationPreset>& MATURATION_PRESETS() {
  // Built once, on the first call, and constant from then on, so the pointers
  // `find_maturation_preset` hands out stay valid until the program ends. The first field is the
  // name stored as "maturation_level"; the number is what the server is sent.
  static const std::vector<MaturationPreset> presets{
      {"AGGRESSIVE", "Aggressive", "15 min", 1,
       "⚡ AGGRESSIVE (15 min): For scalpers, quick confirmation\n   Allows early closes on new positions"},
      {"MODERATE", "Moderate", "30 min", 2,
       "🔒 MODERATE (30 min): Balanced approach - DEFAULT\n   Position must mature 30 min before Phase 3 can close it"},
      {"PATIENT", "Patient", "60 min", 3,
       "🧘 PATIENT (60 min): For swing traders\n   Full development time for ML-validated entries"},
      {"DORMANT", "Dormant", "90 min", 4,
       "🌙 DORMANT (90+ min): Extreme patience\n   Positions protected from early exits throughout session"},
  };
  return presets;
}

const MaturationPreset* find_maturation_preset(const std::string& level) {
  // The match is exact, case included: "moderate" finds nothing and gives a null pointer.
  for (const auto& p : MATURATION_PRESETS())
    if (p.level == level) return &p;
  return nullptr;
}

int maturation_number(const std::string& level) {
  const MaturationPreset* p = find_maturation_preset(level);
  // An unknown or empty level gives 2, the number of MODERATE, which the preset list marks as the
  // default. Change both together.
  return p ? p->number : 2;
}

// ---------------------------------------------------------------------------

std::vector<std::string> pairs_to_store(const std::vector<std::string>& ticked) {
  // Walking the approved list and not the ticked one gives the result the approved order, whatever
  // order the boxes were ticked in, and drops names that are not approved.
  std::vector<std::string> out;
  for (const auto& pair : APPROVED_PAIRS())
    if (std::find(ticked.begin(), ticked.end(), pair) != ticked.end()) out.push_back(pair);
  // The stored list is thus never empty: with nothing approved ticked, EURUSD is stored.
  if (out.empty()) out.push_back("EURUSD");
  return out;
}

void apply_page_values(OrderedJson& config, const PageValues& values) {
  if (!config.is_object()) config = OrderedJson::object();
  // The trading section is the one copy of these values: a second section of
  // them ("risk", from older versions) went stale at the next change made
  // elsewhere, and nothing reads it.
  config.erase("risk");
  if (!config.contains("trading") || !config["trading"].is_object()) config["trading"] = OrderedJson::object();
  // Taken only after the erase and the possible insertion above, since either can move the members
  // of an ordered JSON object and leave an earlier reference dangling.
  OrderedJson& trading = config["trading"];
  trading["risk_per_trade"] = values.risk_per_trade;
  trading["max_positions"] = values.max_positions;
  trading["max_daily_loss"] = values.max_daily_loss;
  trading["maturation_level"] = values.maturation_level;
  // Written last for the same reason: adding "symbols" may move the section, so `trading` must not
  // be used after this line.
  config["symbols"] = pairs_to_store(values.ticked_pairs);
}

OrderedJson settings_page_update(const OrderedJson& config) {
  // Under the names the file holds; the engine maps the ones it reads under
  // names of its own.
  // A stored value the engine cannot use is left out: the running engine
  // keeps its own rather than a default (a limit is never loosened that
  // way), and the rest of the update still reaches it, which a reload that
  // held such a value would refuse whole.
  OrderedJson update = OrderedJson::object();
  update["symbols"] = configured_symbols(config);
  for (const char* key :
       {"risk_per_trade", "max_positions", "max_daily_loss", "min_lot_size", "max_lot_size", "maturation_level"}) {
    // Each key ends in one of three ways: null sends the default, a value without faults is sent
    // as stored, and a faulty one is omitted. The value is checked in an object of its own, so a
    // fault in one key cannot hold back another.
    const OrderedJson value = trading_value(config, key);
    if (value.is_null()) update[key] = trading_default(key);
    else if (common::setting_faults(OrderedJson{{key, value}}).empty()) update[key] = value;
  }
  return update;
}

// `applied` supplies only the names; the values come from `config`, which must therefore already
// hold the change. If "max_positions" was applied, the update carries what the section now stores
// for it. A name the section lacks is skipped.
OrderedJson applied_settings_update(const OrderedJson& config, const OrderedJson& applied) {
  OrderedJson update = OrderedJson::object();
  if (!applied.is_object()) return update;
  const OrderedJson section = trading_section(config);
  for (const auto& [key, value] : applied.items()) {
    // The pairs are stored at the top level and not in the trading section, so the lookup below
    // would miss them.
    if (key == "symbols") {
      update["symbols"] = configured_symbols(config);
      continue;
    }
    auto it = section.find(key);
    if (it != section.end()) update[key] = *it;
  }
  return update;
}

OrderedJson settings_with_pairs(const OrderedJson& config) {
  const OrderedJson section = trading_section(config);
  OrderedJson settings = OrderedJson::object();
  for (const auto& row : common::TRADING_SETTINGS()) {
    // Skipped rows get no default here, but a value the section does store for one of them is
    // still picked up by the second loop.
    if (row.top_level || row.never_imported || row.applies == common::SettingApplies::NotRead) continue;
    const auto stored = section.find(row.key);
    // The default fills in for a missing key only; a stored null is passed on as null.
    settings[row.key] = stored != section.end() ? *stored : row.default_value;
  }
  for (const auto& [key, value] : section.items())
    if (!settings.contains(key)) settings[key] = value;
  // Set last so that it replaces a "symbols" entry the section might hold itself.
  settings["symbols"] = configured_symbols(config);
  return settings;
}

// Splits the settings by where the configuration keeps them: rows marked top-level go to its root,
// everything else, unknown keys included, is collected and merged into the trading section in one
// step. The values are not checked here; that is the work of `SettingsExporter::import_settings`,
// which has to come first.
void apply_imported_settings(OrderedJson& config, const OrderedJson& settings) {
  OrderedJson section_part = OrderedJson::object();
  if (settings.is_object())
    for (const auto& [key, value] : settings.items()) {
      const common::TradingSetting* row = common::find_trading_setting(key);
      if (row && row->top_level) {
        // Assigning by name would throw on a configuration that is an array or a plain value.
        if (!config.is_object()) config = OrderedJson::object();
        config[key] = value;
      } else {
        section_part[key] = value;
      }
    }
  merge_trading_section(config, section_part);
}

// ---------------------------------------------------------------------------

double account_balance(double current_equity, double initial_equity) {
  // Zero, a negative value and NaN all fail the comparison: a current equity of 0 with an initial
  // 10000 gives 10000. The initial value is returned unchecked, and the analyzer throws if it is
  // not above 0 either.
  return current_equity > 0 ? current_equity : initial_equity;
}

OrderedJson account_analyzer_settings(double max_daily_loss_pct, int max_positions, double min_lot_size,
                                      double max_lot_size, const OrderedJson& trading) {
  OrderedJson s = OrderedJson::object();
  // The per-trade risk is derived as half the daily limit: 5 % a day gives 2.5 % a trade.
  s["risk_per_trade"] = max_daily_loss_pct / 2;
  s["max_daily_loss"] = max_daily_loss_pct;
  s["max_positions"] = max_positions;
  s["min_lot_size"] = min_lot_size;
  s["max_lot_size"] = max_lot_size;
  if (trading.is_object())
    for (const auto& [k, v] : trading.items())
      if (!s.contains(k)) s[k] = v;
  return s;
}

// Only keys of the imported settings are compared, so a stored setting the import does not mention
// is not reported as changed.
std::vector<SettingChange> settings_changes(const OrderedJson& section, const OrderedJson& imported) {
  std::vector<SettingChange> out;
  if (!imported.is_object()) return out;
  for (const auto& [key, value] : imported.items()) {
    // A missing key is treated as null, so an imported null for a setting that was not stored is
    // no change.
    OrderedJson from = nullptr;
    if (section.is_object()) {
      auto it = section.find(key);
      if (it != section.end()) from = *it;
    }
    // Numbers are compared by value, so a stored 1 and an imported 1.0 are the same. Flags are
    // kept out of the numeric comparison and, like text and lists, go through plain JSON equality.
    const bool same = (from.is_number() && value.is_number() && !from.is_boolean() && !value.is_boolean())
                          ? from.get<double>() == value.get<double>()
                          : from == value;
    if (!same) out.push_back({key, from, value});
  }
  return out;
}

std::string import_confirmation_text(const std::string& source_tier, double source_balance, double current_balance,
                                     const std::vector<ImportIssue>& issues,
                                     const std::vector<SettingChange>& changes) {
  // Whatever the file holds, the question fits a screen: long lists show
  // their first lines, long values their start.
  auto shown = [](const OrderedJson& v) { return shorten(common::py_str(v), 60); };
  std::string text = "Import Settings\n\nSource Configuration:\n  Account Tier: " + shorten(title_case(source_tier), 40);
  text += "\n  Account Balance: " + file_money_text(source_balance);
  text += "\n\nYour Account:\n  Current Balance: " + file_money_text(current_balance);
  text += "\n\nImport Issues/Warnings:\n";
  if (issues.empty()) text += "  ✓ No issues detected\n";
  std::vector<std::string> lines;
  for (const auto& issue : issues) {
    // Any severity other than "error" and "warning" gets the information mark, an unknown one
    // included.
    const char* mark = issue.severity == "error" ? "❌" : issue.severity == "warning" ? "⚠️" : "ℹ️";
    lines.push_back(std::string("  ") + mark + " " + issue.title);
  }
  append_bounded(text, lines, IMPORT_LIST_LINES);

  // Every value that moves by more than a factor of two is named, however
  // many changes there are.
  OrderedJson before = OrderedJson::object(), after = OrderedJson::object();
  for (const auto& c : changes) {
    // A setting that had no value is left out of `before` but still entered in `after`, so the
    // comparison is given no made-up starting value for it.
    if (!c.from.is_null()) before[c.key] = c.from;
    after[c.key] = c.to;
  }
  const auto large = large_change_lines(before, after);
  if (!large.empty()) {
    text += "\nLarge Changes:\n";
    append_bounded(text, large, 3 * IMPORT_LIST_LINES);
  }

  text += "\nChanges:\n";
  if (changes.empty()) text += "  No setting changes\n";
  // The list is reused; without clearing it the issue lines would appear again under "Changes".
  lines.clear();
  for (const auto& c : changes) {
    // A row nothing reads changes only the file: the line says so.
    const common::TradingSetting* row = common::find_trading_setting(c.key);
    const bool stored_only = row && row->applies == common::SettingApplies::NotRead;
    // A null `from` covers both a missing key and a stored null, and both read "(not set)".
    lines.push_back("  " + c.key + ": " + (c.from.is_null() ? std::string("(not set)") : shown(c.from)) + " → " +
                    shown(c.to) + (stored_only ? " (stored only: the bot does not read it)" : ""));
  }
  append_bounded(text, lines, IMPORT_LIST_LINES);
  text += "\nSettings will be applied. Continue?";
  return text;
}

// ---------------------------------------------------------------------------

SyncOutcome sync_maturation_level(http::Client& client, const std::string& base_url, const std::string& token,
                                  const std::string& level, std::chrono::milliseconds timeout,
                                  std::stop_token stop) {
  SyncOutcome outcome;
  // Without a token nothing is attempted and the outcome keeps its initial values.
  if (token.empty()) return outcome;
  auto log = common::get_logger("app.gui.settings_frame");
  const int number = maturation_number(level);
  try {
    http::Request request;
    request.method = "PUT";
    request.url = base_url + "/api/settings/maturation";
    request.headers = {{"Authorization", "Bearer " + token}, {"Content-Type", "application/json"}};
    // The server is sent the number, not the name: PATIENT gives {"level":3}, and an unrecognised
    // level goes out as 2.
    request.body = OrderedJson{{"level", number}}.dump();
    request.timeout = timeout;
    request.stop = stop;
    request.secrets = {token};
    const http::Response reply = client.send(request);
    outcome.sent = true;
    outcome.status = reply.status;
    // A status of 400 or more is not an exception: `error` stays as it was, and the caller has to
    // look at `status` to notice the refusal.
    if (reply.status < 400)
      log->info("Synced maturation level {} (#{}) to server", level, number);
    else
      log->warn("Failed to sync maturation to server: {}", reply.status);
  } catch (const std::exception& e) {
    // `sent` means that an attempt was made, not that the request arrived. A caller tells this
    // case from a reply by the text in `error`. The exception ends here, so a server that cannot
    // be reached does not interrupt the saving of settings.
    outcome.sent = true;
    outcome.error = e.what();
    log->debug("Maturation sync error (non-blocking): {}", outcome.error);
  }
  return outcome;
}

}  // namespace corvantis::gui::model
