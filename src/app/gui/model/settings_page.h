#pragma once
// What the Settings page shows and writes, without widgets: the account
// status line, the trading summary, the pair count, the maturation levels,
// the document a save writes and the settings it hands the running engine,
// the settings an account analysis starts from, the import confirmation, and
// the maturation level's message to the account server.
#include <chrono>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "app/common/json_file.h"
#include "app/gui/model/analyzer_texts.h"  // title_case

namespace corvantis::http {
class Client;
}

namespace corvantis::gui::model {

using common::OrderedJson;

// ---------------------------------------------------------------------------
// Account status line

struct AccountLine {
  std::string account_number;
  std::string server_name;
  std::string broker_name;
};

struct StatusText {
  std::string text;
  bool configured = false;  // BRAND_SUCCESS when true, grey otherwise
};

// With registered accounts: one line for one account, a list (at most five,
// then "  … and N more") for several. Without: the configuration's
// "mt5_account" login, or "No accounts configured".
StatusText mt5_status_text(const std::vector<AccountLine>& accounts, const OrderedJson& config);

// "Risk: 2.0% | SL: 2.0x ATR | TP: 3.0x ATR | Max 5 positions".
std::string trading_summary_text(const OrderedJson& config);
// "Selected: 3/7 validated pairs".
std::string pair_count_text(int selected);

// ---------------------------------------------------------------------------
// Maturation levels

struct MaturationPreset {
  std::string level;        // "AGGRESSIVE"
  std::string label;        // "Aggressive"
  std::string minutes;      // "15 min"
  int number;               // sent to the account server
  std::string description;  // two lines for the page
};
const std::vector<MaturationPreset>& MATURATION_PRESETS();
const MaturationPreset* find_maturation_preset(const std::string& level);
// The number the account server knows a level by; 2 for a name outside the table.
int maturation_number(const std::string& level);

// ---------------------------------------------------------------------------
// Saving the page

struct PageValues {
  double risk_per_trade = 2.0;
  int max_positions = 5;
  double max_daily_loss = 5.0;
  std::string maturation_level = "MODERATE";
  std::vector<std::string> ticked_pairs;  // any order; only approved pairs count
};

// The pairs a save stores: the ticked approved pairs in their order, or
// EURUSD alone when none is ticked.
std::vector<std::string> pairs_to_store(const std::vector<std::string>& ticked);
// Writes the page's values into the document: four keys of "trading"
// (created when missing; its other keys kept) and "symbols"; an old "risk"
// section, a stale copy of three of them, is removed.
void apply_page_values(OrderedJson& config, const PageValues& values);
// What a save hands the running engine: the pairs and the page's values
// of the trading section (with the lot limits), each missing one from the
// one table of defaults, under the names the file holds.
OrderedJson settings_page_update(const OrderedJson& config);
// What an applied recommendation or import hands the running engine: each
// applied key with the value the document now holds.
OrderedJson applied_settings_update(const OrderedJson& config, const OrderedJson& applied);
// The settings in force: every setting the program acts on at its stored
// value or else its default, the section's other keys, and the traded pairs
// ("symbols"). What an export file holds (a fresh install exports its
// defaults, and a re-import restores the pairs as well), what the analyzer
// grades and what an import is compared with.
OrderedJson settings_with_pairs(const OrderedJson& config);
// Writes applied or imported settings into the document: the pairs to the
// top-level "symbols", every other key into the trading section.
void apply_imported_settings(OrderedJson& config, const OrderedJson& settings);

// ---------------------------------------------------------------------------
// Settings analysis and import

// The balance of an account: its current equity when above 0, else its
// initial equity.
double account_balance(double current_equity, double initial_equity);
// The settings an account analysis starts from: the account's own limits
// (risk per trade = half its daily loss limit), then every other key of the
// trading section.
OrderedJson account_analyzer_settings(double max_daily_loss_pct, int max_positions, double min_lot_size,
                                      double max_lot_size, const OrderedJson& trading);


struct ImportIssue {
  std::string severity;  // "error", "warning", "info"
  std::string title;
};

struct SettingChange {
  std::string key;
  OrderedJson from;  // null when the section has no value yet
  OrderedJson to;
};

// The keys whose imported value differs from the section's, in the file's
// order.
std::vector<SettingChange> settings_changes(const OrderedJson& section, const OrderedJson& imported);

// The question asked before an import is applied: where the file comes from,
// the current balance, its issues, and every value it would change.
std::string import_confirmation_text(const std::string& source_tier, double source_balance, double current_balance,
                                     const std::vector<ImportIssue>& issues,
                                     const std::vector<SettingChange>& changes);

// ---------------------------------------------------------------------------
// The maturation level on the account server

struct SyncOutcome {
  bool sent = false;
  long status = 0;      // the reply's status, 0 without one
  std::string error;    // why no reply came
};

// PUT base_url + "/api/settings/maturation" with "Authorization: Bearer
// <token>" and {"level": number}. Nothing is sent without a token. Logs the
// outcome (info on success, warning with the status, debug on failure).
SyncOutcome sync_maturation_level(http::Client& client, const std::string& base_url, const std::string& token,
                                  const std::string& level, std::chrono::milliseconds timeout,
                                  std::stop_token stop = {});

}  // namespace corvantis::gui::model
