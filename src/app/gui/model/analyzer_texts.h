#pragma once
// The texts of the settings analyzer dialog, composed without widgets: the
// header lines, the status colours, an issue's detail line, the comparison
// rows of the key settings and the import preview.
#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "app/common/time.h"
#include "app/gui/model/settings_analyzer.h"

namespace corvantis::gui::model {

inline constexpr const char* COLOR_ERROR = "#EF4444";
inline constexpr const char* COLOR_WARNING = "#F59E0B";
inline constexpr const char* COLOR_INFO = "#3B82F6";
inline constexpr const char* COLOR_SUCCESS = "#10B981";
inline constexpr const char* COLOR_NEUTRAL = "#9CA3AF";

// "✨ One-Click Optimization for MEDIUM Account"
std::string apply_info_text(AccountTier tier);
// "Account: $10,000.00 (Medium) | Generated: 2026-12-17 14:05" (the local
// time the analysis was made).
std::string account_info_text(AccountTier tier, double balance, const common::DateTime& generated);
// "100/100"
std::string score_text(const HealthScore& health);
// "❌ 0 Errors | ⚠️ 0 Warnings | ℹ️ 0 Infos"
std::string issue_counts_text(const HealthScore& health);
std::string status_color(const std::string& status);
// Icon and colour of a severity ("❌" and COLOR_ERROR for "error").
std::pair<std::string, std::string> severity_look(const std::string& severity);
// "Current: 2.0 → Recommended: 1.5", or nothing when either value is null.
std::optional<std::string> issue_detail_text(const SettingsIssue& issue);

// Python's str.title(): each run of letters starts upper case, the rest is
// lower case ("micro" -> "Micro", "big tier" -> "Big Tier").
std::string title_case(const std::string& text);

// One row of "Key Settings That Will Change".
struct ComparisonRow {
  std::string key;
  std::string label;                   // "Risk Per Trade"
  std::optional<std::string> current;  // shown only when set and different
  std::string recommended;             // "1.5%"
};
// The rows of the eight key settings whose recommendation exists, in order.
// A current value that cannot be read as a number is shown as it stands.
std::vector<ComparisonRow> comparison_rows(const OrderedJson& current_settings, const OrderedJson& recommended_settings);

// An import question must fit a screen whatever the file holds: a list
// longer than this shows its first lines and says how many more there are.
inline constexpr std::size_t IMPORT_LIST_LINES = 10;
// Appends the lines, at most `limit` of them, then "  … and <n> more\n".
void append_bounded(std::string& text, const std::vector<std::string>& lines, std::size_t limit);
// The text cut to at most `bytes` bytes (never inside a character) with
// "…" after it, or the text when it is short enough.
std::string shorten(std::string text, std::size_t bytes);
// A money figure read from a file, readable at any size: "$12,345.68",
// "$1e+308".
std::string file_money_text(double amount);
// The imported numbers that change by more than `factor` against the
// current settings, or for a key they lack against its default (keys in
// `skip` are left out): the new value is over `factor` times the old one or
// under 1/factor of it, or one of the two is 0 and the other not. A key with
// neither a current value nor a default counts as changed from nothing. One
// line per key, in the file's order: "max_daily_loss_usd changing from
// 300.0 to 999999999 (x3,333,333)".
std::vector<std::string> large_change_lines(const OrderedJson& current, const OrderedJson& imported,
                                            const std::vector<std::string>& skip = {}, double factor = 2.0);

// The question shown before an import is applied: the file's tier, balance
// and health, the importing account's balance, the issues (validation's and
// the entries left out; the first IMPORT_LIST_LINES) and every large change
// against the current settings. Throws std::invalid_argument when the
// metadata's tier is not a text, its balance not a number or its health
// score not an object.
// What an import that takes no value says instead of asking: that the file
// held no settings, or each value it held with the reason it was left out.
// The settings stay as they are.
std::string nothing_imported_text(const ImportedSettings& imported);
std::string import_preview_text(const ImportedSettings& imported, double account_balance,
                                const OrderedJson& current_settings);

}  // namespace corvantis::gui::model
