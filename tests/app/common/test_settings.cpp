/*
 * Checks how stored JSON values come back through typed keys. A key carries both a C++ type and a
 * default, so conversion, fallback and refusal all show in what get returns or throws. A merge
 * changes the stored values, a view keeps them as they stood when it was taken, and bounds narrow
 * what is read while the stored values stay. One test reads on a second thread during merges.
 */
#include "app/common/setting_keys.h"
#include "app/common/settings.h"

#include <atomic>
#include <thread>

#include <gtest/gtest.h>

using namespace corvantis::common;
using nlohmann::json;

// The defaults written out here differ from the stored values, so a read that wrongly fell back
// would show: "risk" would give 0.0 instead of 1.5.
TEST(Settings, ReadsWithTheKeysDefault) {
  Settings s(json{{"risk", 1.5}, {"max_positions", 3}, {"mode", "basic"}, {"on", true}, {"nothing", nullptr}});
  EXPECT_EQ(s.get(SettingKey<double>("risk", 0.0)), 1.5);
  EXPECT_EQ(s.get(SettingKey<double>("max_positions", 0.0)), 3.0);  // an integer reads as a float
  EXPECT_EQ(s.get(keys::MAX_POSITIONS), 3);
  EXPECT_EQ(s.get(SettingKey<std::string>("mode", "hybrid")), "basic");
  EXPECT_TRUE(s.get(SettingKey<bool>("on", false)));
  EXPECT_EQ(s.get(SettingKey<int>("missing", 7)), 7);
  EXPECT_EQ(s.get(SettingKey<int>("nothing", 9)), 9);  // null is as good as absent
}

TEST(Settings, WrongTypeNamesTheKey) {
  Settings s(json{{"risk", "high"}, {"lots", 0.5}, {"whole", 2.0}});
  try {
    s.get(SettingKey<double>("risk", 1.0));
    FAIL() << "expected a type error";
  } catch (const SettingsTypeError& e) {
    EXPECT_NE(std::string(e.what()).find("'risk'"), std::string::npos);
  }
  // A fraction is not cut off to fit an integer: 0.5 is refused, while 2.0 has no fraction and
  // reads as 2.
  EXPECT_THROW(s.get(SettingKey<int>("lots", 1)), SettingsTypeError);
  EXPECT_EQ(s.get(SettingKey<int>("whole", 1)), 2);
  EXPECT_THROW(s.get(SettingKey<bool>("lots", false)), SettingsTypeError);
}

TEST(Settings, IntegersOutsideTheTypesRangeAreErrors) {
  Settings s(json{{"big", 5000000000LL}, {"big_float", 3e9}, {"negative", -1}, {"huge", 1e300},
                  {"top", 9223372036854775807LL}, {"max_unsigned", 18446744073709551615ULL}});
  // 5000000000 and 3e9 both exceed 2147483647, the most a 32-bit int holds, but fit in 64 bits, so
  // the key's type decides between error and value.
  EXPECT_THROW(s.get(SettingKey<int>("big", 0)), SettingsTypeError);
  EXPECT_EQ(s.get(SettingKey<long long>("big", 0)), 5000000000LL);
  EXPECT_THROW(s.get(SettingKey<int>("big_float", 0)), SettingsTypeError);
  EXPECT_EQ(s.get(SettingKey<std::int64_t>("big_float", 0)), 3000000000LL);
  EXPECT_THROW(s.get(SettingKey<unsigned>("negative", 0u)), SettingsTypeError);
  EXPECT_EQ(s.get(SettingKey<int>("negative", 0)), -1);
  EXPECT_THROW(s.get(SettingKey<std::int64_t>("huge", 0)), SettingsTypeError);
  // The largest signed 64-bit value must come back exact; a detour through double would round it
  // up to 9223372036854775808, which is out of range.
  EXPECT_EQ(s.get(SettingKey<std::int64_t>("top", 0)), 9223372036854775807LL);
  // Cast to a signed type this value would become -1, so it has to be refused.
  EXPECT_THROW(s.get(SettingKey<std::int64_t>("max_unsigned", 0)), SettingsTypeError);
  EXPECT_EQ(s.get(SettingKey<std::uint64_t>("max_unsigned", 0)), 18446744073709551615ULL);
}

TEST(Settings, MergeIsAtomicForReaders) {
  auto s = make_settings(json{{"a", 0}, {"b", 0}});
  std::atomic<bool> stop{false};
  std::atomic<int> torn{0};
  std::thread reader([&] {
    while (!stop) {
      json snap = s->snapshot();
      if (snap["a"] != snap["b"]) ++torn;
    }
  });
  // Each merge writes the same number to a and b, so a snapshot where they differ has caught a
  // merge half done.
  for (int i = 1; i <= 2000; ++i) s->merge(json{{"a", i}, {"b", i}});
  stop = true;
  reader.join();
  EXPECT_EQ(torn.load(), 0);
  EXPECT_EQ(s->get(SettingKey<int>("a", 0)), 2000);
  EXPECT_THROW(s->merge(json::array()), std::invalid_argument);
}

TEST(Settings, AViewReadsOneMomentWithTheSameRules) {
  auto s = make_settings(json{{"enable_hard_usd_stop", false}, {"trailing_start", 25}, {"mode", "basic"},
                              {"nothing", nullptr}, {"risk", "high"}});
  auto view = s->view();
  s->merge(json{{"trailing_start", 30}});
  EXPECT_EQ(view.get(keys::TRAILING_START), 25.0);  // the view keeps its moment
  EXPECT_EQ(s->view().get(SettingKey<int>("trailing_start", 20)), 30);
  EXPECT_FALSE(view.get(keys::ENABLE_HARD_USD_STOP));
  EXPECT_EQ(view.get(SettingKey<std::string>("mode", "hybrid")), "basic");
  EXPECT_EQ(view.get(SettingKey<int>("nothing", 9)), 9);
  // A stored null gives the same null pointer as a missing key, so one check covers both.
  EXPECT_EQ(view.find("nothing"), nullptr);
  EXPECT_EQ(view.find("missing"), nullptr);
  ASSERT_NE(view.find("mode"), nullptr);
  EXPECT_EQ(*view.find("mode"), "basic");
  EXPECT_THROW(view.get(SettingKey<double>("risk", 1.0)), SettingsTypeError);
}

// The limits of the account being traded stand over the stored values
// without replacing them: the stricter of each reads, and the stored value
// (merged meanwhile or not) comes back once the bounds go.
// A stored $0 sets no daily dollar limit: an account's own limit then acts.
TEST(Settings, ABoundWhereZeroSetsNoneReplacesAStoredZero) {
  Settings s(json{{"max_daily_loss_usd", 0}});
  Settings::Bounds b;
  // The last field says that zero means no limit. The smaller of 0 and 30 would be 0, but with the
  // flag set the stored 0 gives way to 30, while a stored 20 is a real limit.
  b["max_daily_loss_usd"] = {Settings::Bound::Kind::AtMost, 30.0, 75.0, true};
  s.set_bounds(b);
  EXPECT_EQ(s.get(keys::MAX_DAILY_LOSS_USD), 30.0);
  s.merge(json{{"max_daily_loss_usd", 20.0}});
  EXPECT_EQ(s.get(keys::MAX_DAILY_LOSS_USD), 20.0) << "a limit of its own below the account's stays";
}

TEST(Settings, BoundsNarrowWhatReadersSeeAndKeepWhatIsStored) {
  using Kind = Settings::Bound::Kind;
  Settings s(nlohmann::json{{"max_positions", 5}, {"min_lot_size", 0.05}, {"symbols", {"EURUSD", "USDJPY"}}});
  Settings::Bounds b;
  b["max_positions"] = {Kind::AtMost, 3, 5};
  b["min_lot_size"] = {Kind::AtLeast, 0.01, 0.05};
  b["max_lot_size"] = {Kind::AtMost, 0.1, 0.15};  // not stored: the bound against the readers' default
  // A list keeps the pairs found on both sides: USDJPY is not allowed and NZDUSD is not stored, so
  // EURUSD alone is left.
  b["symbols"] = {Kind::Among, {"EURUSD", "NZDUSD"}, nlohmann::json::array()};
  s.set_bounds(b);
  EXPECT_EQ(s.get(keys::MAX_POSITIONS), 3);
  EXPECT_EQ(s.get(keys::MIN_LOT_SIZE), 0.05) << "the stored value is the stricter";
  EXPECT_EQ(s.get(keys::MAX_LOT_SIZE), 0.1);
  EXPECT_EQ(s.get(keys::SYMBOLS), std::vector<std::string>{"EURUSD"});

  // A reload under the bounds is stored, and bounded as it is read.
  s.merge(nlohmann::json{{"max_positions", 2}, {"min_lot_size", 0.2}});
  EXPECT_EQ(s.view().get(keys::MAX_POSITIONS), 2);
  EXPECT_EQ(s.view().get(keys::MIN_LOT_SIZE), 0.2);
  s.merge(nlohmann::json{{"max_positions", 8}});
  EXPECT_EQ(s.get(keys::MAX_POSITIONS), 3);

  s.set_bounds({});
  EXPECT_EQ(s.get(keys::MAX_POSITIONS), 8);
  EXPECT_EQ(s.get(keys::MAX_LOT_SIZE), 0.15);
  EXPECT_EQ(s.get(keys::SYMBOLS), (std::vector<std::string>{"EURUSD", "USDJPY"}));
}
