// The settings export document, the checks an imported document passes
// before its settings may be applied, and the all-accounts export.
#include <algorithm>
#include <cctype>
#include <cmath>
#include <limits>
#include <stdexcept>
#include <string_view>

#include <fmt/format.h>

#include "app/common/pytext.h"
#include "app/common/trading_settings.h"
#include "app/common/time.h"
#include "app/gui/model/settings_analyzer.h"

namespace corvantis::gui::model {

namespace {

// Works on its own copy, so the caller's key keeps its case. The lambda takes an unsigned char
// because std::tolower is undefined for negative values, which bytes of non-ASCII text can be
// where char is signed.
std::string lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return s;
}

// `why` must read on from the key, since both the title and the message are built as key plus
// reason. With `show_value` false the issue carries null in place of the value, so whatever
// displays the issue later has nothing confidential to print.
SettingsIssue left_out(const std::string& key, const OrderedJson& value, const std::string& why, bool show_value) {
  SettingsIssue i;
  i.severity = "error";
  i.category = "import";
  // The reason travels in the title too: an import's question lists only
  // titles, and "left out" alone leaves the user guessing.
  i.title = "Setting left out: " + key + " " + why;
  i.message = "'" + key + "' " + why + "; the current value is kept.";
  i.current_value = show_value ? value : OrderedJson(nullptr);
  return i;
}

// A copy of `v` without credential members or secret-store references, at
// every depth.
OrderedJson without_secrets(const OrderedJson& v) {
  if (v.is_object()) {
    // Reached with a reference only when it is the starting value or an array element, as the loop
    // below drops a member that is one. There is no key to drop here, so null takes its place.
    if (v.contains("secret_store")) return nullptr;
    OrderedJson out = OrderedJson::object();
    for (const auto& [k, inner] : v.items()) {
      // The name is tested before the value is looked at, so a matching key takes its whole
      // subtree with it, harmless members included.
      if (is_secret_setting_key(k)) continue;
      if (inner.is_object() && inner.contains("secret_store")) continue;
      out[k] = without_secrets(inner);
    }
    return out;
  }
  if (v.is_array()) {
    OrderedJson out = OrderedJson::array();
    // Elements are replaced one for one: a secret-store reference in a list becomes null and the
    // later elements keep their positions.
    for (const auto& inner : v) out.push_back(without_secrets(inner));
    return out;
  }
  return v;
}

}  // namespace

// The words match anywhere in the name, so a new setting called "author_note" would count as a
// credential through "auth": left out of exports and refused by imports. Check new setting names
// against this list.
bool is_secret_setting_key(const std::string& key) {
  const std::string k = lower(key);
  // Searching backwards from position 0 can match only at the start: "MT5_Server" is caught,
  // "use_mt5_feed" is not.
  if (k.rfind("mt5_", 0) == 0) return true;
  for (const char* word : {"password", "passwd", "token", "secret", "api_key", "apikey", "credential", "auth"})
    if (k.find(word) != std::string::npos) return true;
  return false;
}

OrderedJson SettingsExporter::export_settings(const OrderedJson& settings, const OrderedJson& balance,
                                              const std::string& account_name) {
  if (!balance.is_number()) throw std::invalid_argument("Account balance must be a number");
  const double b = balance.get<double>();
  SettingsAnalyzer analyzer;
  OrderedJson metadata = OrderedJson::object();
  metadata["version"] = "1.0";
  metadata["export_date"] = common::iso_local(common::now());
  // Must come before the tier lookup, which answers BIG for a negative balance or NaN instead of
  // failing.
  require_positive_balance(b);
  metadata["account_tier"] = to_string(SettingsAnalyzer::get_account_tier(b));
  metadata["account_balance"] = balance;
  metadata["account_name"] = account_name;
  // The grade covers the settings as passed in; credential entries are filtered out only
  // afterwards, for the stored copy.
  metadata["health_score"] = analyzer.get_health_score(settings, b).to_json();

  OrderedJson kept = OrderedJson::object();
  for (const auto& [k, v] : settings.items())
    if (!is_secret_setting_key(k)) kept[k] = v;
  OrderedJson doc = OrderedJson::object();
  doc["metadata"] = std::move(metadata);
  doc["settings"] = std::move(kept);
  return doc;
}

// Faults in the document's structure or its balance throw before any entry is looked at; a fault
// in a single entry only moves that entry to `rejected`, and the rest of the file is still taken.
ImportedSettings SettingsExporter::import_settings(const OrderedJson& exported) {
  if (!exported.is_object()) throw std::invalid_argument("The settings file does not hold a JSON object");
  ImportedSettings out;
  out.metadata = exported.contains("metadata") ? exported.at("metadata") : OrderedJson::object();
  if (!out.metadata.is_object()) throw std::invalid_argument("The file's metadata is not a dictionary");
  const OrderedJson settings = exported.contains("settings") ? exported.at("settings") : OrderedJson::object();
  if (!settings.is_object()) throw std::invalid_argument("The file's settings are not a dictionary");
  // The default stands in for a missing key only. A stored null is present, so it fails the number
  // check below.
  const OrderedJson balance = out.metadata.contains("account_balance") ? out.metadata.at("account_balance") : OrderedJson(100000);
  if (!balance.is_number()) throw std::invalid_argument("The file's account balance is not a number");
  require_positive_balance(balance.get<double>());

  std::vector<SettingsIssue> rejected;
  out.settings = OrderedJson::object();
  // A file may hold a setting under the name the engine reads (the trading
  // configuration file's "risk_percent"): it is taken under the name the
  // configuration holds, unless the file holds that name as well.
  const OrderedJson stored = common::stored_settings_from(settings);
  for (const auto& [k, v] : stored.items()) {
    // This test has to stay first: a credential is normally no known setting either, and the
    // unknown-key branch below would put its value into the issue.
    if (is_secret_setting_key(k)) {
      // Never echo a credential back into a message.
      rejected.push_back(left_out(k, v, "holds account credentials, which an import never sets", false));
      continue;
    }
    const common::TradingSetting* row = common::find_trading_setting(k);
    if (!row) {
      rejected.push_back(left_out(k, v, "is not a trading setting of this program", true));
      continue;
    }
    if (row->never_imported) {
      rejected.push_back(left_out(k, v, "is set only in the configuration file or the environment, never by an import", true));
      continue;
    }
    // An empty answer means the value is acceptable; otherwise the text is the reason, worded to
    // follow the key in the issue's title.
    const std::string why = common::check_setting_value(*row, v);
    if (!why.empty()) {
      rejected.push_back(left_out(k, v, why, true));
      continue;
    }
    out.settings[k] = v;
  }

  SettingsAnalyzer analyzer;
  // Rules see only the kept entries. One that was left out counts as absent, so its rule works
  // with its own default and not with the value the user has now.
  out.validation_issues = analyzer.validate_settings(out.settings, balance.get<double>());
  out.validation_issues.insert(out.validation_issues.end(), rejected.begin(), rejected.end());
  return out;
}

std::string SettingsExporter::to_file_text(const OrderedJson& document) {
  return common::dump_json(document);  // 2-space indent, \u escapes, no final line break
}

// A configuration that is not an object still gives a complete document, with an empty "config".
// The copy sits inside the metadata and there is no "settings" member, so `import_settings` finds
// no entries to take from such a file.
OrderedJson make_multi_account_export(const OrderedJson& config) {
  OrderedJson copy = OrderedJson::object();
  if (config.is_object()) {
    for (const char* section : {"trading", "symbols"})
      if (config.contains(section)) copy[section] = without_secrets(config.at(section));
    if (config.contains("accounts") && config.at("accounts").is_array()) {
      OrderedJson accounts = OrderedJson::array();
      for (const auto& entry : config.at("accounts")) {
        if (!entry.is_object()) continue;
        OrderedJson kept = OrderedJson::object();
        // A new account member stays out of the export until it is named here. The values are
        // filtered as well, because "overrides" can hold nested members of its own.
        for (const char* member : {"id", "name", "type", "broker", "overrides"})
          if (entry.contains(member)) kept[member] = without_secrets(entry.at(member));
        accounts.push_back(std::move(kept));
      }
      copy["accounts"] = std::move(accounts);
    }
  }
  OrderedJson metadata = OrderedJson::object();
  metadata["version"] = "1.0";
  metadata["export_date"] = common::iso_local(common::now());
  metadata["export_type"] = "multi_account";
  metadata["config"] = std::move(copy);
  OrderedJson doc = OrderedJson::object();
  doc["metadata"] = std::move(metadata);
  return doc;
}

}  // namespace corvantis::gui::model
