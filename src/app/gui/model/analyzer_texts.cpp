/*
 * Builds the texts, colours and table rows that present a settings analysis and a settings import,
 * handing them back as plain values without touching a widget. Mixed JSON values go through
 * as_real, and format_value words them in the setting's unit, or shows them raw when they hold no
 * finite number. comparison_rows sets recommended values beside the current ones, while
 * import_preview_text joins the file's metadata, its issues and its largest changes into one
 * question for the user. Long input is bounded on the way: shorten cuts single texts and
 * append_bounded cuts lists.
 */
#include "app/gui/model/analyzer_texts.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdlib>
#include <stdexcept>

#include "app/common/pytext.h"
#include "app/common/time.h"
#include "app/gui/model/trading_section.h"

namespace corvantis::gui::model {

using common::format_fixed;
using common::format_thousands;
using common::py_str;

namespace {

// A shown value as a real number: numbers and flags as they are, a text
// that holds a number parsed (blanks around it allowed).
std::optional<double> as_real(const OrderedJson& v) {
  if (v.is_boolean()) return v.get<bool>() ? 1.0 : 0.0;
  if (v.is_number()) return v.get<double>();
  if (v.is_string()) {
    const std::string s = v.get<std::string>();
    const char* begin = s.c_str();
    char* end = nullptr;
    // strtod skips leading blanks itself and also accepts "inf" and "nan", so the result may not
    // be finite; format_value checks for that.
    const double d = std::strtod(begin, &end);
    if (end == begin) return std::nullopt;
    while (*end && std::isspace(static_cast<unsigned char>(*end))) ++end;
    // Anything left after the number rejects the whole text, so "12 pips" gives no value instead
    // of 12.
    if (*end) return std::nullopt;
    return d;
  }
  return std::nullopt;
}

// Concurrent, Pips and PercentInt drop the fraction, while Percent1 rounds to one decimal and Lots
// to two: 2.76 reads as "2 pips", "2.8%" or "2.76 lots".
enum class Format { Money, Percent1, Concurrent, Lots, Pips, PercentInt };

// The whole part of a value: its digits while they are exact, else the
// value's own short form ("1e+300"), never an integer that has overflowed.
std::string whole_text(double d) {
  const double whole = std::trunc(d);
  // Truncating -0.4 leaves negative zero, which is swapped for plain 0.0 so that the text cannot
  // come out as "-0".
  if (std::fabs(whole) < 1e15) return format_fixed(whole == 0 ? 0.0 : whole, 0);
  return common::float_repr(whole);
}

std::string format_value(const OrderedJson& v, Format f) {
  const auto d = as_real(v);
  if (!d || !std::isfinite(*d)) return py_str(v);  // shown as it stands
  switch (f) {
    case Format::Money: return common::money_text(*d);
    case Format::Percent1: return format_fixed(*d, 1) + "%";
    case Format::Concurrent: return whole_text(*d) + " concurrent";
    case Format::Lots: return format_fixed(*d, 2) + " lots";
    case Format::Pips: return whole_text(*d) + " pips";
    case Format::PercentInt: return whole_text(*d) + "%";
  }
  return py_str(v);
}

// Python's == between two settings values: 1 equals 1.0 and True.
bool same_value(const OrderedJson& a, const OrderedJson& b) {
  const bool a_num = a.is_number() || a.is_boolean();
  const bool b_num = b.is_number() || b.is_boolean();
  // Dereferencing is safe because as_real returns a value for every number and flag.
  if (a_num && b_num) return *as_real(a) == *as_real(b);
  // Texts are not parsed here, so "5" and 5 count as different although format_value would word
  // them alike.
  return a == b;
}

}  // namespace

std::string apply_info_text(AccountTier tier) {
  std::string t = to_string(tier);
  for (char& c : t) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return "\u2728 One-Click Optimization for " + t + " Account";
}

std::string account_info_text(AccountTier tier, double balance, const common::DateTime& generated) {
  // Hour and minute are padded by hand to two digits, so five past nine reads "09:05".
  return "Account: " + common::money_text(balance) + " (" + title_case(to_string(tier)) +
         ") | Generated: " + common::iso_date(generated) + " " + (generated.hour < 10 ? "0" : "") +
         std::to_string(generated.hour) + ":" + (generated.minute < 10 ? "0" : "") + std::to_string(generated.minute);
}

std::string score_text(const HealthScore& health) { return std::to_string(health.score) + "/100"; }

std::string issue_counts_text(const HealthScore& h) {
  return "\u274C " + common::count_text(h.errors, "Error") + " | \u26A0\uFE0F " + common::count_text(h.warnings, "Warning") +
         " | \u2139\uFE0F " + common::count_text(h.infos, "Info");
}

std::string status_color(const std::string& status) {
  // The match is exact, including case; a status outside these five falls through to the neutral
  // colour.
  if (status == "Critical") return COLOR_ERROR;
  if (status == "Poor") return "#DC2626";
  if (status == "Fair") return COLOR_WARNING;
  if (status == "Good") return "#8B5CF6";
  if (status == "Excellent") return COLOR_SUCCESS;
  return COLOR_NEUTRAL;
}

std::pair<std::string, std::string> severity_look(const std::string& severity) {
  if (severity == "error") return {"\u274C", COLOR_ERROR};
  if (severity == "warning") return {"\u26A0\uFE0F", COLOR_WARNING};
  if (severity == "info") return {"\u2139\uFE0F", COLOR_INFO};
  return {"\u2022", COLOR_NEUTRAL};
}

std::optional<std::string> issue_detail_text(const SettingsIssue& issue) {
  // Both sides are needed for the arrow line. Only null counts as missing, so a current value of 0
  // or false is still shown.
  if (issue.current_value.is_null() || issue.recommended_value.is_null()) return std::nullopt;
  return "Current: " + py_str(issue.current_value) + " \u2192 Recommended: " + py_str(issue.recommended_value);
}

std::string title_case(const std::string& text) {
  std::string out = text;
  bool in_word = false;
  for (char& c : out) {
    const auto u = static_cast<unsigned char>(c);
    // Every non-letter ends a word, so "high_risk 2x" becomes "High_Risk 2X". The later letters of
    // a word are lowered, turning "DEMO" into "Demo".
    if (std::isalpha(u)) {
      c = static_cast<char>(in_word ? std::tolower(u) : std::toupper(u));
      in_word = true;
    } else {
      in_word = false;
    }
  }
  return out;
}

// Goes through a fixed list of key settings in display order, so keys outside it get no row. A
// row's current text stays empty when the setting is missing, null or already equal to the
// recommendation.
std::vector<ComparisonRow> comparison_rows(const OrderedJson& current, const OrderedJson& recommended) {
  struct KeySetting {
    const char* key;
    const char* label;
    Format format;
  };
  static const KeySetting key_settings[] = {
      {"hard_stop_usd", "Hard Stop (USD)", Format::Money},
      {"risk_per_trade", "Risk Per Trade", Format::Percent1},
      {"max_positions", "Max Positions", Format::Concurrent},
      {"min_lot_size", "Min Lot Size", Format::Lots},
      {"max_lot_size", "Max Lot Size", Format::Lots},
      {"max_daily_loss_usd", "Daily Loss Limit", Format::Money},
      {"trailing_start", "Trailing Start", Format::Pips},
      {"ml_confidence_threshold", "ML Confidence Threshold", Format::PercentInt},
  };
  std::vector<ComparisonRow> rows;
  for (const auto& k : key_settings) {
    const auto rec = recommended.find(k.key);
    if (rec == recommended.end() || rec->is_null()) continue;
    ComparisonRow row{k.key, k.label, std::nullopt, format_value(*rec, k.format)};
    const auto cur = current.find(k.key);
    // Compared as values before formatting: 2 against 2.0 leaves current empty, while 2.04 against
    // 2.0 fills it even though both may read "2.0%".
    if (cur != current.end() && !cur->is_null() && !same_value(*cur, *rec)) row.current = format_value(*cur, k.format);
    rows.push_back(std::move(row));
  }
  return rows;
}

// Appends at most limit lines and then counts the rest: 12 lines with a limit of 10 give ten lines
// and "… and 2 more". Each line written ends in a newline.
void append_bounded(std::string& text, const std::vector<std::string>& lines, std::size_t limit) {
  for (std::size_t i = 0; i < lines.size() && i < limit; ++i) text += lines[i] + "\n";
  if (lines.size() > limit) text += "  \u2026 and " + format_thousands(static_cast<double>(lines.size() - limit), 0) + " more\n";
}

// Cuts at a byte count without splitting a UTF-8 character. If the first dropped byte is a
// continuation byte, the cut moves back: "aé" is three bytes, and a limit of 2 gives "a…". The
// ellipsis comes on top of the limit.
std::string shorten(std::string text, std::size_t bytes) {
  if (text.size() <= bytes) return text;
  while (bytes > 0 && (static_cast<unsigned char>(text[bytes]) & 0xC0) == 0x80) --bytes;
  text.resize(bytes);
  return text + "\u2026";
}

std::string file_money_text(double amount) {
  // Amounts from 1e15 up, infinities and NaN use the short float form, which keeps an absurd
  // balance in a file from printing hundreds of digits.
  if (std::isfinite(amount) && std::fabs(amount) < 1e15) return "$" + format_thousands(amount, 2);
  return "$" + common::float_repr(amount);
}

// Lists the imported numbers that differ from the value in use by more than factor, in either
// direction. Keys in skip are left out, as are imported values that are not finite numbers.
std::vector<std::string> large_change_lines(const OrderedJson& current, const OrderedJson& imported,
                                            const std::vector<std::string>& skip, double factor) {
  std::vector<std::string> out;
  if (!imported.is_object()) return out;
  auto number = [](const OrderedJson& v) -> std::optional<double> {
    if (!v.is_number() || v.is_boolean()) return std::nullopt;
    const double d = v.get<double>();
    return std::isfinite(d) ? std::optional<double>(d) : std::nullopt;
  };
  for (const auto& [key, value] : imported.items()) {
    if (std::find(skip.begin(), skip.end(), key) != skip.end()) continue;
    const auto to = number(value);
    if (!to) continue;
    OrderedJson from = nullptr;
    if (current.is_object())
      if (auto it = current.find(key); it != current.end()) from = *it;
    // A setting that is absent or null is measured against its trading default, since that is the
    // value to compare with when nothing is stored.
    if (from.is_null()) from = trading_default(key);
    // With neither a stored value nor a default there is no ratio to judge, so the number is
    // reported whatever its size.
    if (from.is_null()) {
      out.push_back("  \u26A0\uFE0F " + key + " set to " + py_str(value) + " (not set before)");
      continue;
    }
    const auto was = number(from);
    if (!was || *was == *to) continue;
    std::string how;
    // Zero is handled apart because no ratio exists from it and a ratio to it says nothing; any
    // such change is listed.
    if (*was == 0 || *to == 0) {
      how = *was == 0 ? "from zero" : "to zero";
    } else {
      // With a factor of 2, 10 to 30 gives 3 and "x3.0"; 10 to 4 gives 0.4, below 0.5, and "/2.5".
      // Exactly double or half is not listed.
      const double ratio = *to / *was;
      if (ratio < 0) how = "sign changed";
      else if (ratio > factor) how = "x" + format_thousands(ratio, ratio < 10 ? 1 : 0);
      else if (ratio < 1 / factor) how = "/" + format_thousands(1 / ratio, 1 / ratio < 10 ? 1 : 0);
      else continue;
    }
    // NOLINTNEXTLINE(performance-inefficient-string-concatenation): one line a changed setting, for the user
    out.push_back("  \u26A0\uFE0F " + key + " changing from " + py_str(from) + " to " + py_str(value) + " (" + how + ")");
  }
  return out;
}

std::string nothing_imported_text(const ImportedSettings& imported) {
  std::vector<std::string> lines;
  for (const auto& issue : imported.validation_issues)
    if (issue.category == "import") lines.push_back("  \u274C " + issue.title);
  // No issue of category "import" means no value was rejected, so the file is reported as having
  // no settings.
  if (lines.empty()) return "Nothing was imported: the file holds no settings. Your settings stay as they are.";
  std::string text = "Nothing was imported: every value in the file was left out. Your settings stay as they are.\n\n";
  append_bounded(text, lines, IMPORT_LIST_LINES);
  while (!text.empty() && text.back() == '\n') text.pop_back();
  return text;
}

std::string import_preview_text(const ImportedSettings& imported, double account_balance,
                                const OrderedJson& current_settings) {
  const OrderedJson& meta = imported.metadata;
  const OrderedJson tier = meta.value("account_tier", OrderedJson("Unknown"));
  // The defaults cover missing keys only. An entry of the wrong type throws std::invalid_argument,
  // so the caller must be ready to catch it.
  if (!tier.is_string()) throw std::invalid_argument("the file's account tier is not a text");
  const OrderedJson balance = meta.value("account_balance", OrderedJson(0));
  if (!balance.is_number()) throw std::invalid_argument("the file's account balance is not a number");
  const OrderedJson health = meta.value("health_score", OrderedJson::object());
  if (!health.is_object()) throw std::invalid_argument("the file's health score is not a dictionary");

  // The tier and health texts come from the file and may be any length, hence the cap of 40 bytes
  // each.
  const std::string tier_text = shorten(title_case(tier.get<std::string>()), 40);
  const std::string health_text = shorten(py_str(health.value("status", OrderedJson("Unknown"))), 40);
  std::string text = "Import Settings File\n\nAccount Information:\n  Tier: " + tier_text +
                     "\n  Balance: " + file_money_text(balance.get<double>()) + "\n  Health: " + health_text +
                     "\n\nCurrent Balance: " + file_money_text(account_balance) + "\n\nIssues Detected:\n";
  std::vector<std::string> issues;
  for (const auto& issue : imported.validation_issues) issues.push_back("  \u26A0\uFE0F " + issue.title);
  append_bounded(text, issues, IMPORT_LIST_LINES);
  if (imported.validation_issues.empty()) text += "  \u2713 No issues\n";

  // What would change most against the settings in use: the analyzer's own
  // comparison of the key settings, then every other number that moves by
  // more than a factor of two.
  std::vector<std::string> changes;
  std::vector<std::string> compared;
  // A throw part way through empties both lists, so no half-finished comparison is shown and
  // large_change_lines then checks these keys as well.
  try {
    for (const auto& c : SettingsAnalyzer().compare_settings(current_settings, imported.settings, account_balance))
      changes.push_back("  \u26A0\uFE0F " + c.message);
    // Only keys with a current value are marked as compared. One that is unset stays out of the
    // list, so large_change_lines still measures it against its default.
    for (const char* key : {"hard_stop_usd", "max_lot_size", "risk_per_trade", "max_positions", "max_daily_loss_usd"})
      if (current_settings.contains(key) && !current_settings[key].is_null()) compared.emplace_back(key);
  } catch (const std::exception&) {
    changes.clear();  // a current value that is no number: nothing to compare
    compared.clear();
  }
  const auto large = large_change_lines(current_settings, imported.settings, compared);
  changes.insert(changes.end(), large.begin(), large.end());
  if (!changes.empty()) {
    text += "\nLarge Changes:\n";
    // The analyzer's messages come first, so when the list is cut the other large changes are
    // dropped before them.
    append_bounded(text, changes, 3 * IMPORT_LIST_LINES);
  }
  text += "\nDo you want to import these settings?";
  return text;
}

}  // namespace corvantis::gui::model
