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
#include "app/common/time.h"
#include "app/gui/model/settings_analyzer.h"

namespace corvantis::gui::model {

namespace {

std::string lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return s;
}

// What an imported setting may hold: the kinds and ranges that this
// program's own dialogs, analyzer and defaults produce.
struct Rule {
  enum Kind { Bool, Int, Number, Text, Hardstop } kind;
  double lo = 0, hi = 0;                 // Int, Number
  std::vector<std::string_view> choices;  // Text
};

Rule flag() { return {Rule::Bool, 0, 0, {}}; }
Rule whole(double lo, double hi) { return {Rule::Int, lo, hi, {}}; }
Rule real(double lo, double hi) { return {Rule::Number, lo, hi, {}}; }
Rule text(std::vector<std::string_view> choices) { return {Rule::Text, 0, 0, std::move(choices)}; }

const std::vector<std::pair<std::string_view, Rule>>& import_rules() {
  static const std::vector<std::pair<std::string_view, Rule>> rules = {
      // The trading section the configuration dialog writes.
      {"trading_mode", text({"basic", "ml_validated", "hybrid"})},
      {"auto_mode_switch", flag()},
      {"circuit_breaker_enabled", flag()},
      {"failure_threshold", whole(3, 10)},
      {"heartbeat_interval_mins", whole(30, 120)},
      {"risk_per_trade", real(0.5, 4.0)},
      {"max_daily_loss", real(1.0, 10.0)},
      {"max_trades_per_day", whole(5, 30)},
      {"max_positions", whole(1, 10)},
      {"max_positions_per_pair", whole(1, 3)},
      {"min_lot_size", real(0.01, 100)},
      {"max_lot_size", real(0.01, 100)},
      {"sl_atr_multiplier", real(1.0, 4.0)},
      {"tp_atr_multiplier", real(1.5, 5.0)},
      {"min_stop_pips", whole(5, 20)},
      {"max_stop_pips", whole(20, 100)},
      {"emergency_sl_pips", whole(15, 40)},
      {"enable_trailing", flag()},
      {"trailing_start", whole(4, 15)},
      {"trailing_distance", whole(2, 10)},
      {"enable_breakeven", flag()},
      {"breakeven_trigger", whole(2, 10)},
      {"breakeven_lock", whole(0, 3)},
      {"enable_partial_close", flag()},
      {"partial_close_pct", whole(25, 75)},
      {"partial_trigger", whole(5, 20)},
      {"enable_profit_lock", flag()},
      {"start_hour", whole(0, 23)},
      {"end_hour", whole(0, 23)},
      {"close_friday", flag()},
      {"friday_close_hour", whole(18, 23)},
      {"allow_overnight", flag()},
      {"overnight_max_positions", whole(0, 5)},
      {"ml_enabled", flag()},
      {"ml_confidence_threshold", whole(40, 75)},
      {"ml_high_confidence", whole(55, 80)},
      {"ml_only_threshold", whole(60, 85)},
      {"block_ml_contradictions", flag()},
      {"adaptive_sizing_enabled", flag()},
      {"base_risk_percent", real(0.5, 4.0)},
      {"min_risk_percent", real(0.25, 2.0)},
      {"max_risk_percent", real(1.0, 6.0)},  // the analyzer recommends from 1.0
      {"drawdown_protection", flag()},
      {"news_filter_enabled", flag()},
      {"news_blackout_before", whole(15, 60)},
      {"news_blackout_after", whole(15, 60)},
      {"enable_pic", flag()},
      {"pic_integration_mode", text({"PIC_ENHANCED", "PM_PRIMARY", "BOTH_MUST_AGREE", "PIC_FALLBACK"})},
      {"pic_confidence_threshold", real(0.4, 0.8)},
      {"pic_weight", real(0.0, 1.0)},
      // Written by the settings page.
      {"maturation_level", text({"AGGRESSIVE", "MODERATE", "PATIENT", "DORMANT"})},
      // The analyzer's recommendations and the keys its rules read.
      {"hard_stop_pips", whole(1, 100)},
      {"max_daily_loss_usd", real(0, 1e9)},
      {"max_total_exposure", real(0.01, 100)},
      {"enable_dynamic_pip_stops", flag()},
      {"pip_stop_0.01", whole(1, 100)},
      {"pip_stop_0.02", whole(1, 100)},
      {"pip_stop_0.03", whole(1, 100)},
      {"pip_stop_0.05", whole(1, 100)},
      {"pip_stop_0.08", whole(1, 100)},
      {"pip_stop_0.10", whole(1, 100)},
      {"pip_stop_0.15", whole(1, 100)},
      {"pip_stop_0.20", whole(1, 100)},
      {"pip_stop_0.30", whole(1, 100)},
      {"pip_stop_0.40", whole(1, 100)},
      {"pip_stop_0.50", whole(1, 100)},
      {"default_pip_stop", whole(1, 100)},
      {"trailing_step", whole(1, 10)},
      {"enable_smart_reversal", flag()},
      {"reversal_min_confidence", whole(0, 100)},
      {"reversal_cooldown_secs", whole(0, 86400)},
      {"reversal_lot_factor", real(0.1, 1.0)},
      {"overnight_max_loss_pips", whole(1, 100)},
      {"confidence_scaling", flag()},
      {"recovery_time_seconds", whole(0, 86400)},
      {"hardstop_settings", {Rule::Hardstop, 0, 0, {}}},
      {"enable_time_exit", flag()},
      {"max_trade_hours", real(0.25, 168)},
      {"enable_market_regime", flag()},
      {"enable_pyramiding", flag()},
      {"pyramid_trigger_pips", whole(1, 100)},
      {"pyramid_max_adds", whole(0, 10)},
  };
  return rules;
}

const Rule* find_rule(const std::string& key) {
  for (const auto& [k, r] : import_rules())
    if (k == key) return &r;
  return nullptr;
}

std::string range_text(const Rule& r) {
  if (r.kind == Rule::Int) return fmt::format("{:.0f} and {:.0f}", r.lo, r.hi);
  return common::float_repr(r.lo) + " and " + common::float_repr(r.hi);
}

// Why a value may not be applied, or "" when it may.
std::string check_value(const Rule& r, const OrderedJson& v) {
  switch (r.kind) {
    case Rule::Bool:
      return v.is_boolean() ? "" : "must be true or false";
    case Rule::Int:
    case Rule::Number: {
      if (!v.is_number()) return "must be a number";
      const double d = v.get<double>();
      if (!std::isfinite(d)) return "must be a finite number";
      if (r.kind == Rule::Int && d != std::trunc(d)) return "must be a whole number";
      if (d < r.lo || d > r.hi) return "must lie between " + range_text(r);
      return "";
    }
    case Rule::Text: {
      if (!v.is_string()) return "must be a text";
      const auto s = v.get<std::string>();
      for (auto c : r.choices)
        if (c == s) return "";
      return "is not one of the known choices";
    }
    case Rule::Hardstop: {
      if (!v.is_object()) return "must be a dictionary";
      for (const auto& [k, inner] : v.items()) {
        if (k == "enable_dynamic_hardstop" || k == "scale_with_account") {
          if (!inner.is_boolean()) return "'" + k + "' must be true or false";
        } else if (k == "hardstop_percent") {
          const std::string why = check_value(real(0.001, 1.0), inner);
          if (!why.empty()) return "'" + k + "' " + why;
        } else {
          return "holds an unknown entry '" + k + "'";
        }
      }
      return "";
    }
  }
  return "";
}

SettingsIssue left_out(const std::string& key, const OrderedJson& value, const std::string& why, bool show_value) {
  SettingsIssue i;
  i.severity = "error";
  i.category = "import";
  i.title = "Setting left out: " + key;
  i.message = "'" + key + "' " + why + "; the current value is kept.";
  i.current_value = show_value ? value : OrderedJson(nullptr);
  return i;
}

// A copy of `v` without credential members or secret-store references, at
// every depth.
OrderedJson without_secrets(const OrderedJson& v) {
  if (v.is_object()) {
    if (v.contains("secret_store")) return nullptr;
    OrderedJson out = OrderedJson::object();
    for (const auto& [k, inner] : v.items()) {
      if (is_secret_setting_key(k)) continue;
      if (inner.is_object() && inner.contains("secret_store")) continue;
      out[k] = without_secrets(inner);
    }
    return out;
  }
  if (v.is_array()) {
    OrderedJson out = OrderedJson::array();
    for (const auto& inner : v) out.push_back(without_secrets(inner));
    return out;
  }
  return v;
}

}  // namespace

bool is_secret_setting_key(const std::string& key) {
  const std::string k = lower(key);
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
  require_positive_balance(b);
  metadata["account_tier"] = to_string(SettingsAnalyzer::get_account_tier(b));
  metadata["account_balance"] = balance;
  metadata["account_name"] = account_name;
  metadata["health_score"] = analyzer.get_health_score(settings, b).to_json();

  OrderedJson kept = OrderedJson::object();
  for (const auto& [k, v] : settings.items())
    if (!is_secret_setting_key(k)) kept[k] = v;
  OrderedJson doc = OrderedJson::object();
  doc["metadata"] = std::move(metadata);
  doc["settings"] = std::move(kept);
  return doc;
}

ImportedSettings SettingsExporter::import_settings(const OrderedJson& exported) {
  if (!exported.is_object()) throw std::invalid_argument("The settings file does not hold a JSON object");
  ImportedSettings out;
  out.metadata = exported.contains("metadata") ? exported.at("metadata") : OrderedJson::object();
  if (!out.metadata.is_object()) throw std::invalid_argument("The file's metadata is not a dictionary");
  const OrderedJson settings = exported.contains("settings") ? exported.at("settings") : OrderedJson::object();
  if (!settings.is_object()) throw std::invalid_argument("The file's settings are not a dictionary");
  const OrderedJson balance = out.metadata.contains("account_balance") ? out.metadata.at("account_balance") : OrderedJson(100000);
  if (!balance.is_number()) throw std::invalid_argument("The file's account balance is not a number");
  require_positive_balance(balance.get<double>());

  std::vector<SettingsIssue> rejected;
  out.settings = OrderedJson::object();
  for (const auto& [k, v] : settings.items()) {
    if (is_secret_setting_key(k)) {
      // Never echo a credential back into a message.
      rejected.push_back(left_out(k, v, "holds account credentials, which an import never sets", false));
      continue;
    }
    const Rule* rule = find_rule(k);
    if (!rule) {
      rejected.push_back(left_out(k, v, "is not a trading setting of this program", true));
      continue;
    }
    const std::string why = check_value(*rule, v);
    if (!why.empty()) {
      rejected.push_back(left_out(k, v, why, true));
      continue;
    }
    out.settings[k] = v;
  }

  SettingsAnalyzer analyzer;
  out.validation_issues = analyzer.validate_settings(out.settings, balance.get<double>());
  out.validation_issues.insert(out.validation_issues.end(), rejected.begin(), rejected.end());
  return out;
}

std::string SettingsExporter::to_file_text(const OrderedJson& document) {
  return common::dump_json(document);  // 2-space indent, \u escapes, no final line break
}

OrderedJson make_multi_account_export(const OrderedJson& config) {
  OrderedJson copy = OrderedJson::object();
  if (config.is_object()) {
    for (const char* section : {"trading", "risk", "symbols"})
      if (config.contains(section)) copy[section] = without_secrets(config.at(section));
    if (config.contains("accounts") && config.at("accounts").is_array()) {
      OrderedJson accounts = OrderedJson::array();
      for (const auto& entry : config.at("accounts")) {
        if (!entry.is_object()) continue;
        OrderedJson kept = OrderedJson::object();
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
