// The typed keys of the engine's map against the tables of settings: every
// key reads its row's one default, in the unit its readers work in, and no
// reader in the program states a default of its own.
#include "app/common/setting_keys.h"

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <regex>
#include <set>
#include <sstream>

#include <gtest/gtest.h>

using namespace corvantis::common;
using nlohmann::json;

namespace {

json plain(const OrderedJson& j) { return json::parse(j.dump()); }

// What a reader of `name` must receive when nothing is stored, worked out
// from the rows alone.
std::optional<json> row_default(const std::string& name, const std::vector<OwnSetting>& own) {
  for (const auto& row : own)
    if (row.key == name) return plain(row.default_value);
  if (&own != &ENGINE_OWN_SETTINGS()) return std::nullopt;
  for (const auto& row : TRADING_SETTINGS())
    if (row.engine_key == name)
      return row.engine_factor == 1.0 ? plain(row.default_value)
                                      : json(row.default_value.get<double>() * row.engine_factor);
  for (const auto& row : TRADING_SETTINGS())
    if (row.key == name) return plain(row.default_value);
  return std::nullopt;
}

bool same_value(const json& a, const json& b) {
  if (a.is_number() && b.is_number() && !a.is_boolean() && !b.is_boolean())
    return a.get<double>() == b.get<double>();
  return a == b;
}

}  // namespace

TEST(SettingKeys, EveryKeyReadsItsRowsDefaultWhenNothingIsStored) {
  const Settings empty;
  const Settings::View view = empty.view();
  ASSERT_FALSE(declared_setting_keys().empty());
  std::set<std::pair<std::string, const void*>> seen;
  for (const auto& key : declared_setting_keys()) {
    EXPECT_TRUE(seen.insert({key.name, key.own}).second) << key.name << " is declared twice";
    const auto expected = row_default(key.name, *key.own);
    ASSERT_TRUE(expected.has_value()) << key.name << " has no row";
    EXPECT_TRUE(same_value(key.fallback, *expected)) << key.name << ": " << key.fallback << " vs " << *expected;
    EXPECT_TRUE(same_value(key.read(view), *expected)) << key.name << " reads " << key.read(view);
  }
}

TEST(SettingKeys, KeysReadUnderTheEngineNameTakeTheConvertedDefault) {
  // The rows that the engine reads under a name of its own.
  EXPECT_DOUBLE_EQ(Settings().get(keys::CONFIDENCE_THRESHOLD),
                   find_trading_setting("ml_confidence_threshold")->default_value.get<double>() / 100.0);
  EXPECT_DOUBLE_EQ(Settings().get(keys::RISK_PERCENT), find_trading_setting("risk_per_trade")->default_value.get<double>());
  EXPECT_EQ(Settings().get(keys::ENABLE_CONFIDENCE_SCALING),
            find_trading_setting("confidence_scaling")->default_value.get<bool>());
  // A stored value wins over the default, and a stored value of another kind
  // is refused by name.
  EXPECT_DOUBLE_EQ(Settings(json{{"breakeven_trigger", 12}}).get(keys::BREAKEVEN_TRIGGER), 12.0);
  EXPECT_THROW(Settings(json{{"max_positions", "many"}}).get(keys::MAX_POSITIONS), SettingsTypeError);
  // A view keeps the value as held for the texts that print it.
  EXPECT_EQ(Settings().view().held(keys::MAX_DAILY_LOSS_USD).dump(), "75.0");
  EXPECT_EQ(Settings().view().held(keys::MAX_TRADES_PER_DAY).dump(), "20");
}

TEST(SettingKeys, ANameNoTableHoldsIsRefused) {
  EXPECT_THROW(setting_key_default("no_such_setting"), std::logic_error);
  // An own table of another map does not borrow the trading table's rows.
  static const std::vector<OwnSetting> other{{"depth", 3, "test"}};
  EXPECT_EQ(setting_key_default("depth", other), json(3));
  EXPECT_THROW(setting_key_default("max_positions", other), std::logic_error);
}

// The program's sources read settings only by their typed keys: a read that
// names a key with a default beside it, or a key made up outside the tables,
// brings back a second default that can disagree with the row's.
TEST(SettingKeys, NoReaderStatesADefaultOfItsOwn) {
  const std::filesystem::path src = std::filesystem::path(CORVANTIS_FIXTURES).parent_path().parent_path() / "src";
  ASSERT_TRUE(std::filesystem::is_directory(src)) << src;

  std::set<std::string> names;
  for (const auto& row : TRADING_SETTINGS()) {
    names.insert(row.key);
    if (!row.engine_key.empty()) names.insert(row.engine_key);
  }
  for (const auto& row : ENGINE_OWN_SETTINGS()) names.insert(row.key);
  // In a file that reads the configuration's "telegram" section, the chat
  // bot's keys also go by the section's names.
  std::set<std::string> with_section = names;
  for (const char* key : {"bot_token", "chat_id", "user_id", "notify_trades", "notify_signals", "notify_errors"})
    with_section.insert(key);

  // get<T>("key", default) and get("key", default).
  const std::regex typed_read(R"((\.|->)get\s*(<[^;()]*>)?\s*\(\s*"[^"]*"\s*,)");
  // A key made up where it is read.
  const std::regex made_up_key(R"(SettingKey\s*<[^;()]*>\s*[({]\s*")");
  // helper(settings, "key", 20) or helper(settings, "key", ""): a known key
  // with a literal default after it (a null there marks a missing value, not
  // a second default); map.value("key", 20) likewise.
  const std::regex helper_read(
      R"re("([a-z_0-9.]+)"\s*,\s*(-?[0-9][0-9.]*(LL|u|f)?|true|false|"[^"]*"|DEFAULT_[A-Z_]+)\s*\))re");
  const std::regex value_read(R"re((\.|->)value\s*\(\s*"([a-z_0-9.]+)"\s*,)re");
  // A known key looked up by name (find, contains, count, get_json) with a
  // literal beside the lookup, the line before or the three after it: the
  // fallback of a ternary or value_or, or a literal the lookup overwrites.
  const std::regex lookup(R"re(\b(find|contains|count|get_json)\s*\(\s*"([a-z_0-9.]+)"\s*\))re");
  const std::string literal = R"re((-?[0-9][0-9.]*|true|false|""))re";
  const std::regex fallback("([?]|[^:]:(?!:))\\s*(\\w+(::\\w+)*\\s*[({]\\s*)?" + literal +
                            "\\s*[)}]?\\s*[;),]|value_or\\(\\s*" + literal + "|=\\s*(\\w+(::\\w+)*\\s*[({]\\s*)?" +
                            literal + "\\s*[)}]?\\s*;");
  // Texts reduced to "" first: what a text says is no fallback.
  const std::regex text_literal(R"re("(?:[^"\\]|\\.)*")re");

  std::vector<std::string> found;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(src)) {
    const auto ext = entry.path().extension();
    if (!entry.is_regular_file() || (ext != ".cpp" && ext != ".h")) continue;
    // The table itself: its rows are declarations, not reads.
    if (entry.path().filename() == "trading_settings.cpp") continue;
    std::ifstream in(entry.path());
    std::vector<std::string> lines, bare;
    for (std::string line; std::getline(in, line);) {
      lines.push_back(line);
      bare.push_back(std::regex_replace(line, text_literal, "\"\""));
    }
    const bool section = std::any_of(lines.begin(), lines.end(),
                                     [](const std::string& l) { return l.find("\"telegram\"") != std::string::npos; });
    const std::set<std::string>& known = section ? with_section : names;
    for (std::size_t i = 0; i < lines.size(); ++i) {
      const std::string& line = lines[i];
      const std::string where = std::filesystem::relative(entry.path(), src).string() + ":" + std::to_string(i + 1);
      bool read = std::regex_search(line, typed_read) || std::regex_search(line, made_up_key);
      for (std::sregex_iterator it(line.begin(), line.end(), helper_read), end; it != end; ++it)
        read = read || known.count((*it)[1].str());
      for (std::sregex_iterator it(line.begin(), line.end(), value_read), end; it != end; ++it)
        read = read || known.count((*it)[2].str());
      for (std::sregex_iterator it(line.begin(), line.end(), lookup), end; it != end; ++it) {
        if (!known.count((*it)[2].str())) continue;
        std::string around;
        for (std::size_t j = i == 0 ? 0 : i - 1; j < std::min(lines.size(), i + 4); ++j) around += bare[j] + " ";
        read = read || std::regex_search(around, fallback);
      }
      if (read) found.push_back(where + ": " + line);
    }
  }
  std::ostringstream listing;
  for (const auto& f : found) listing << f << "\n";
  EXPECT_TRUE(found.empty()) << "reads with a default of their own:\n" << listing.str();
}
