#pragma once
// The one table of trading settings: every key that the trading dialogs, the
// Settings page, the start settings, the settings files and the engine's
// readers share, with its kind, the values a file may hold, the control's
// range, its one default, which component reads it and when a change reaches
// the running engine.
//
// Keys are the names the configuration files already hold (the `trading`
// section of the GUI configuration, trading_config.json). Where the engine
// reads a setting under another name, the row says so once, and the two
// conversions below are the only places that translate.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/common/json_file.h"

namespace corvantis::common {

enum class SettingKind {
  Boolean,
  Integer,
  Number,
  Text,     // one of `choices` when the row names any
  Pairs,    // a list of pairs the Settings page can select
  Levels,   // a list of objects with the whole-number members `members`
  Fractions,  // a list of numbers between 0 and 1
  Object,   // checked by the row's own rule (see check_setting_value)
  Address,  // a service's address: the program uses https, or plain http to
            // this machine only; the reader refuses any other (the HTTP
            // layer's rule), the table's own check asks for a text
};

// When a saved change reaches a running engine.
enum class SettingApplies {
  Now,        // read at every use: the next decision after Save uses it
  NextPass,   // read once per trading pass: from the next pass on (within 30 s)
  NextStart,  // taken when the engine starts trading
  NextLaunch, // taken once per run of the program
  NotRead,    // no component of the engine reads it
};

struct SettingControl {
  double from = 0, to = 0, step = 0;  // a slider's range and step; all 0 without a slider
};

struct TradingSetting {
  std::string key;
  SettingKind kind;
  double min = 0, max = 0;  // Integer, Number: what a file may hold
  SettingControl control;
  std::vector<std::string> choices;  // Text; Levels: the members of each level
  OrderedJson default_value;
  std::string reader;  // the component that reads it
  SettingApplies applies = SettingApplies::Now;
  // The name the engine reads, when it is not `key`, and the factor from the
  // stored value to the engine's (percent 60 -> fraction 0.6).
  std::string engine_key;
  double engine_factor = 1.0;
  // A dialog offers no control for it: nothing in the engine does what a
  // control would name (see the row's reader).
  bool hidden = false;
  // Kept at the top level of the configuration document, not in its
  // `trading` section (the pairs, the addresses of the services).
  bool top_level = false;
  // An environment variable that, when set to a usable value, stands in for
  // the stored one (the addresses of the services).
  std::string environment;
  // Only the configuration file or the environment sets it, never an
  // imported settings file: an address decides where the account key and
  // the bot token are sent.
  bool never_imported = false;
  // An amount of money (dollars): its messages write it as money.
  bool money = false;
  // A limit on what the bot may risk or hold, or the switch of a
  // protection: a stored value its readers cannot use refuses the start,
  // never giving way to the default, which may trade looser than the file
  // meant. Any other row that cannot be used acts at its default, and the
  // window says so.
  bool guards = false;
};

// Every row, in the order of the trading configuration dialog, then the
// Settings page, then the keys only the engine, the analyzer or the trading
// configuration file hold.
const std::vector<TradingSetting>& TRADING_SETTINGS();
const TradingSetting* find_trading_setting(std::string_view key);
// A row by the name the engine reads (its own key when it has no other).
const TradingSetting* find_by_engine_key(std::string_view engine_key);

// The default of `key`; null for a key the table does not hold.
OrderedJson trading_setting_default(std::string_view key);
// The keys' defaults as one object, in table order (top-level rows left out).
const OrderedJson& TRADING_SETTING_DEFAULTS();

// Why `value` may not be stored under the row's key, or "" when it may.
std::string check_setting_value(const TradingSetting& row, const OrderedJson& value);

// A value stored under a row's key that its readers cannot use: of the
// wrong kind, or outside what the row may hold.
struct SettingFault {
  const TradingSetting* row = nullptr;
  std::string key;  // the name it was found under: the row's key or its engine name
  OrderedJson value;
  std::string why;  // check_setting_value's reason ("must be a number")
};
// The faults among the members of `settings`, in their order: every member
// that names a row the engine reads (by its key or its engine name, an
// engine name checked in the stored unit) and holds a value the row
// refuses. A null is no fault: it reads as the row's default. For the pairs
// only the kind is checked (a list of texts); the addresses are checked by
// their readers.
std::vector<SettingFault> setting_faults(const OrderedJson& settings);
// "'max_positions' must be a whole number (it holds 5.5)".
std::string fault_text(const SettingFault& fault);

// A stored value in the engine's unit (times the row's factor); a value that
// is no number, or a factor of 1, as it is.
OrderedJson engine_value(const OrderedJson& stored, double factor);

// Settings as the engine reads them: every member of `stored` (stored names),
// plus, for each row with an engine name, that name with the converted value.
// A stored name always wins over an engine name given beside it.
OrderedJson engine_settings_from(const OrderedJson& stored);
// Settings as the files hold them: an engine name that `settings` holds
// without the stored name becomes the stored name with the value converted
// back; the engine names themselves are dropped.
OrderedJson stored_settings_from(const OrderedJson& settings);

// The pairs the Settings page lets the user trade, the three it shows
// disabled, and the pairs traded when the configuration names none (what
// the Settings page shows ticked on a fresh install).
const std::vector<std::string>& APPROVED_PAIRS();
const std::vector<std::string>& DISABLED_PAIRS();
const std::vector<std::string>& DEFAULT_PAIRS();

const char* to_string(SettingApplies applies);

}  // namespace corvantis::common
