#pragma once
// The settings analyzer: grades a flat trading-settings dictionary against
// the balance of the account it is meant for. It places the balance in one of
// six tiers, proposes that tier's recommended settings with a rationale and a
// risk score, checks the settings against an ordered list of rules and rates
// them with a health score. `SettingsExporter` wraps settings with that
// grading into the settings export document and reads such documents back.
//
// Pure logic: no widgets, no files, no threads. Settings are JSON objects;
// every key is read with the default of the rule that reads it, so absent
// keys are normal. A value a rule compares with a number must be a number or
// a flag (a flag counts as 1 or 0); anything else, a stored null included,
// makes the whole operation fail with std::invalid_argument.
#include <array>
#include <string>
#include <vector>

#include "app/common/json_file.h"

namespace corvantis::gui::model {

using common::OrderedJson;

// Account size categories. Not the position manager's tiers: other members,
// other ranges.
enum class AccountTier { MICRO, MINI, SMALL, MEDIUM, LARGE, BIG };
// "micro", "mini", "small", "medium", "large", "big".
const char* to_string(AccountTier tier);

struct TierBoundary {
  AccountTier tier;
  double from;   // inclusive
  double below;  // exclusive
};

// Recommended settings for an account size.
struct RecommendedSettings {
  AccountTier tier = AccountTier::MICRO;
  double balance = 0.0;
  OrderedJson settings;   // a copy of the tier's recommendations, in their order
  OrderedJson rationale;  // setting key -> explanation, one for each recommended key
  double risk_score = 0.0;  // whole value, 0..100
  double score = 50.0;      // risk_score / 100 * 50 + 50
};

// A configuration issue or warning.
struct SettingsIssue {
  std::string severity;  // "error", "warning" or "info"
  std::string category;  // "safety", "risk", "lot_size", "performance", "import"
  std::string title;
  std::string message;
  OrderedJson current_value;
  OrderedJson recommended_value = nullptr;
};

struct HealthScore {
  int score = 100;  // max(0, 100 - 20 errors - 5 warnings - infos)
  int errors = 0;
  int warnings = 0;
  int infos = 0;
  bool is_healthy = true;  // score >= 80
  std::string status = "Excellent";

  // {"score", "errors", "warnings", "infos", "is_healthy", "status"}
  OrderedJson to_json() const;
};

class SettingsAnalyzer {
 public:
  static const std::array<TierBoundary, 6>& TIER_BOUNDARIES();
  // Tier value ("micro" ...) -> its recommended settings. Never changed.
  static const OrderedJson& TIER_RECOMMENDATIONS();

  // The first tier whose range holds the balance; BIG when none does (a
  // negative balance, NaN).
  static AccountTier get_account_tier(double balance);

  // Throws std::invalid_argument for a balance that is not above 0: the
  // daily-loss percentages divide by it, and a negative balance would fall
  // into the most aggressive tier.
  RecommendedSettings get_recommended_settings(double balance) const;
  // How conservative the settings are, 0..100 (whole). Balance above 0.
  static double _calculate_risk_score(const OrderedJson& settings, double balance);

  // Replaces `issues` with the issues found, in rule order, and returns them.
  // Throws std::invalid_argument for settings that are not an object, a
  // balance not above 0, or a compared value that is not a number.
  std::vector<SettingsIssue> validate_settings(const OrderedJson& settings, double balance);
  HealthScore get_health_score(const OrderedJson& settings, double balance);
  // Large changes from `current` to `imported` in five key settings; leaves
  // `issues` alone. `balance` has no effect.
  std::vector<SettingsIssue> compare_settings(const OrderedJson& current, const OrderedJson& imported,
                                              double balance) const;

  std::vector<SettingsIssue> issues;
};

// Throws std::invalid_argument unless the balance is a finite number above 0.
void require_positive_balance(double balance);

// ---------------------------------------------------------------------------
// Settings export document

// True for keys that name a credential: "mt5_account", every "mt5_" key, and
// any key containing password, passwd, token, secret, api_key, apikey,
// credential or auth (any case).
bool is_secret_setting_key(const std::string& key);

// What an import yields: the settings that may be applied, the metadata as
// read, and the issues: validation's, then one "import" error for each entry
// of the file that was left out.
struct ImportedSettings {
  OrderedJson settings;
  OrderedJson metadata;
  std::vector<SettingsIssue> validation_issues;
};

class SettingsExporter {
 public:
  // {"metadata": {version, export_date, account_tier, account_balance,
  // account_name, health_score}, "settings": the settings without any
  // credential entry}. `balance` is stored as given (an integer stays one).
  // The caller's dictionary is not changed. Throws like the analyzer.
  static OrderedJson export_settings(const OrderedJson& settings, const OrderedJson& balance,
                                     const std::string& account_name = "");

  // Reads a document: a missing "metadata" or "settings" is empty, a missing
  // "account_balance" is 100000. The settings are checked entry by entry
  // before anything can apply them: credentials, unknown keys, values of the
  // wrong kind and values outside the range this program itself would set
  // are left out and reported as issues. Validation runs on what is kept, at
  // the file's balance. Throws std::invalid_argument for a document, metadata
  // or settings that are not objects, or a balance that is not a number
  // above 0.
  static ImportedSettings import_settings(const OrderedJson& exported);

  // The JSON text of a document as the export files hold it: 2-space indent,
  // ASCII with \u escapes, no final line break.
  static std::string to_file_text(const OrderedJson& document);
};

// The all-accounts export: {"metadata": {version, export_date, export_type
// "multi_account", config}}. The configuration is copied through an
// allow-list: the trading and risk sections, the symbol list, and per
// account only its id, name, type, broker and overrides; any member whose
// name marks a credential is dropped at every depth, as is every
// secret-store reference. Logins, servers, user names, chat ids, tokens and
// addresses never reach the file.
OrderedJson make_multi_account_export(const OrderedJson& config);

}  // namespace corvantis::gui::model
