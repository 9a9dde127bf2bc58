// The maturation panel model: level and minutes, what reaches the server and
// when, loading the server's copy, and the status line.
#include "app/gui/model/trade_maturation_settings.h"

#include <gtest/gtest.h>

#include "app/trading/captured_log.h"

using namespace corvantis;
using gui::model::MaturationApiClient;
using gui::model::MaturationSettingsUI;
using gui::model::OrderedJson;
using gui::model::TradeMaturationSettingsPanel;
using server::MaturationLevel;

namespace {

// Plays the server: it records what put is given and hands out prepared answers. With nothing set,
// put succeeds and get answers with nothing.
class RecordingClient final : public MaturationApiClient {
 public:
  std::vector<OrderedJson> sent;
  std::optional<OrderedJson> get_answer;
  std::optional<OrderedJson> put_answer = OrderedJson{{"success", true}};
  // Text that is not empty makes put throw. get looks at throw_on_get alone, so the text may stay
  // set while loading works again, as at the end of the loading test.
  std::string throw_text;
  bool throw_on_get = false;

  std::optional<OrderedJson> get(const std::string& path) override {
    EXPECT_EQ(path, "/api/settings/maturation");
    if (throw_on_get) throw std::runtime_error(throw_text);
    return get_answer;
  }
  std::optional<OrderedJson> put(const std::string& path, const OrderedJson& body) override {
    EXPECT_EQ(path, "/api/settings/maturation");
    // Recorded before the throw, so sent also counts attempts that fail.
    sent.push_back(body);
    if (!throw_text.empty()) throw std::runtime_error(throw_text);
    return put_answer;
  }
};

OrderedJson J(const char* text) { return OrderedJson::parse(text); }

struct PanelTest : ::testing::Test {
  std::shared_ptr<RecordingClient> client = std::make_shared<RecordingClient>();
  std::vector<MaturationSettingsUI> events;
  // Has to stay the last member. Members are built from top to bottom and destroyed in reverse, so
  // client and events exist before the panel takes them and until after it is gone.
  TradeMaturationSettingsPanel panel{client, [this](const MaturationSettingsUI& s) { events.push_back(s); }};
};

}  // namespace

TEST(MaturationModel, MinutesSelectTheirLevel) {
  TradeMaturationSettingsPanel panel;
  // The pairs stand on both sides of each boundary, and the boundary itself belongs to the lower
  // level: 20 is still AGGRESSIVE, 21 is MODERATE.
  const std::pair<int, MaturationLevel> cases[] = {
      {10, MaturationLevel::AGGRESSIVE}, {20, MaturationLevel::AGGRESSIVE}, {21, MaturationLevel::MODERATE},
      {45, MaturationLevel::MODERATE},   {46, MaturationLevel::PATIENT},    {75, MaturationLevel::PATIENT},
      {76, MaturationLevel::DORMANT},    {120, MaturationLevel::DORMANT},
  };
  for (const auto& [minutes, level] : cases) {
    panel.on_minutes_changed(minutes);
    EXPECT_EQ(panel.current_settings.level, level) << minutes;
    EXPECT_EQ(panel.current_settings.min_age_minutes, minutes);
  }
  panel.on_minutes_changed(9);
  panel.on_minutes_changed(121);
  EXPECT_EQ(panel.current_settings.min_age_minutes, 120);
  EXPECT_EQ(panel.get_sync_status(), "\u2713 In sync");  // no client: nothing to do
  panel.load_current_settings();
  panel.on_slider_released();
  EXPECT_EQ(panel.get_sync_status(), "\u2713 In sync");
}

TEST(MaturationModel, PayloadAndReadingItBack) {
  MaturationSettingsUI s;
  s.level = MaturationLevel::PATIENT;
  s.min_age_minutes = 55;
  s.allow_hardstop_override = true;
  s.enable = false;
  // The level goes out as its number, and the key for the minutes is named after the level, here
  // patient. enable is not part of the payload, so the server is told nothing about it.
  EXPECT_EQ(s.to_dict().dump(), R"({"level":3,"min_age_patient_minutes":55,"enable_hardstop_override":true})");
  const auto back = MaturationSettingsUI::from_dict(s.to_dict());
  EXPECT_EQ(back.level, MaturationLevel::PATIENT);
  EXPECT_EQ(back.min_age_minutes, 55);
  EXPECT_TRUE(back.allow_hardstop_override);
  // s had enable false, but the payload does not say so; settings read from a payload come out
  // enabled.
  EXPECT_TRUE(back.enable);
  const auto defaults = MaturationSettingsUI::from_dict(J("{}"));
  EXPECT_EQ(defaults.level, MaturationLevel::MODERATE);
  EXPECT_EQ(defaults.min_age_minutes, 30);
  // Nothing wraps through a 32-bit integer: 4294967297 is no level 1, and
  // 4294967326 minutes are no 30.
  for (const char* bad : {R"({"level": 5})", R"({"level": "2"})", R"({"level": 1, "min_age_aggressive_minutes": "x"})",
                          R"({"level": 4294967297})", R"({"level": -4294967295})", R"({"level": 18446744073709551615})",
                          R"({"level": 2, "min_age_moderate_minutes": 4294967326})",
                          R"({"level": 2, "min_age_moderate_minutes": 1e300})"})
    EXPECT_THROW(MaturationSettingsUI::from_dict(J(bad)), std::invalid_argument) << bad;
  // A number written with a decimal point passes if its value is whole: 45.0 is taken as 45.
  EXPECT_EQ(MaturationSettingsUI::from_dict(J(R"({"level": 2, "min_age_moderate_minutes": 45.0})")).min_age_minutes, 45);
}

TEST_F(PanelTest, EventsSendAndNotifyInThatOrder) {
  // Choosing a level also sets its own minutes: 60 for PATIENT and, further down, 90 for DORMANT.
  panel.on_level_selected(MaturationLevel::PATIENT);
  ASSERT_EQ(client->sent.size(), 1u);
  EXPECT_EQ(client->sent[0], J(R"({"level": 3, "min_age_patient_minutes": 60, "enable_hardstop_override": false})"));
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].min_age_minutes, 60);

  panel.on_minutes_changed(40);  // moving the slider sends nothing
  EXPECT_EQ(client->sent.size(), 1u);
  EXPECT_EQ(events.size(), 1u);
  // Letting go of the slider sends the state it reached. 40 lies in 21 to 45, so the move has
  // already changed the level from PATIENT to MODERATE and with it the key for the minutes.
  panel.on_slider_released();
  EXPECT_EQ(client->sent.back(), J(R"({"level": 2, "min_age_moderate_minutes": 40, "enable_hardstop_override": false})"));
  EXPECT_EQ(events.size(), 2u);

  panel.on_hardstop_override_toggled(true);
  EXPECT_EQ(client->sent.back()["enable_hardstop_override"], true);

  // Switched off: the change event fires, nothing reaches the server.
  panel.on_enable_toggled(false);
  panel.on_level_selected(MaturationLevel::DORMANT);
  // Three sends so far: level, slider and override. The events count those three plus switching
  // off and choosing DORMANT, which makes five.
  EXPECT_EQ(client->sent.size(), 3u);
  EXPECT_EQ(events.size(), 5u);
  EXPECT_FALSE(events.back().enable);
  // Switching on again sends the current state, so DORMANT chosen while off and the override set
  // before both reach the server now.
  panel.on_enable_toggled(true);
  ASSERT_EQ(client->sent.size(), 4u);
  EXPECT_EQ(client->sent.back(), J(R"({"level": 4, "min_age_dormant_minutes": 90, "enable_hardstop_override": true})"));
}

TEST_F(PanelTest, SendFailuresShowInTheStatus) {
  // A refusal and no answer at all give the same text; only an exception brings its own. Releasing
  // the slider sends the unchanged settings again, which serves as the retry in this test.
  client->put_answer = J(R"({"success": false})");
  panel.on_level_selected(MaturationLevel::AGGRESSIVE);
  EXPECT_EQ(panel.get_sync_status(), "\u274C Error: Server sync failed");
  client->put_answer = std::nullopt;
  panel.on_slider_released();
  EXPECT_EQ(panel.get_sync_status(), "\u274C Error: Server sync failed");
  client->throw_text = "timed out after 10 s";
  panel.on_slider_released();
  EXPECT_EQ(panel.get_sync_status(), "\u274C Error: timed out after 10 s");
  client->throw_text.clear();
  client->put_answer = J(R"({"success": true})");
  panel.on_slider_released();
  EXPECT_EQ(panel.get_sync_status(), "\u2713 In sync");
  EXPECT_EQ(panel.current_settings.level, MaturationLevel::AGGRESSIVE);  // no rollback

  // The fields are set by hand to show the precedence: an error with text, then loading, then in
  // sync.
  panel.is_loading = true;
  EXPECT_EQ(panel.get_sync_status(), "\u23F3 Loading...");
  panel.sync_error = "";
  EXPECT_EQ(panel.get_sync_status(), "\u23F3 Loading...");  // an empty error is no error
  panel.sync_error = "boom";
  EXPECT_EQ(panel.get_sync_status(), "\u274C Error: boom");  // the error wins over loading
}

TEST_F(PanelTest, LoadingTheServersCopy) {
  // Both flags are set to the opposite of their defaults, so the test can tell what a load resets
  // from what it keeps: enable turns true, the override stays.
  panel.current_settings.enable = false;
  panel.current_settings.allow_hardstop_override = true;
  client->get_answer = J(R"({"success": true, "settings": {"level": 4}})");
  panel.load_current_settings();
  EXPECT_EQ(panel.current_settings.level, MaturationLevel::DORMANT);
  // 30 is the fallback here, not the 90 that choosing DORMANT by hand gives.
  EXPECT_EQ(panel.current_settings.min_age_minutes, 30);  // the level's key is absent
  EXPECT_TRUE(panel.current_settings.enable);
  EXPECT_TRUE(panel.current_settings.allow_hardstop_override);  // kept from before
  EXPECT_FALSE(panel.is_loading);
  // A load does not count as a change by the user: the callback stays silent.
  EXPECT_TRUE(events.empty());

  client->get_answer = J(R"({"success": true, "settings": {"level": 1, "min_age_aggressive_minutes": 12}})");
  panel.load_current_settings();
  EXPECT_EQ(panel.current_settings.min_age_minutes, 12);

  // A load that fails leaves the level at AGGRESSIVE from the load before, puts the reason in the
  // status and still ends the loading state.
  client->get_answer = J(R"({"success": true, "settings": {"level": 5}})");
  panel.load_current_settings();
  EXPECT_EQ(panel.current_settings.level, MaturationLevel::AGGRESSIVE);
  EXPECT_EQ(panel.get_sync_status(), "\u274C Error: 5 is not a valid MaturationLevel");
  EXPECT_FALSE(panel.is_loading);
  client->get_answer = J(R"({"success": true, "settings": {"level": 4294967297}})");
  panel.load_current_settings();
  EXPECT_EQ(panel.get_sync_status(), "\u274C Error: 4294967297 is not a valid MaturationLevel");
  EXPECT_EQ(panel.current_settings.level, MaturationLevel::AGGRESSIVE) << "unchanged";

  client->get_answer = J(R"({"success": false})");
  panel.load_current_settings();
  EXPECT_EQ(panel.get_sync_status(), "\u274C Error: Failed to load settings");
  client->get_answer = J(R"({})");
  panel.load_current_settings();
  EXPECT_EQ(panel.sync_error, "Failed to load settings");
  client->get_answer = J(R"({"success": true, "settings": [1]})");
  panel.load_current_settings();
  EXPECT_EQ(panel.sync_error, "'settings' is not a dictionary");
  client->throw_on_get = true;
  client->throw_text = "connection refused";
  panel.load_current_settings();
  EXPECT_EQ(panel.sync_error, "connection refused");
  client->throw_on_get = false;
  // Success without settings counts as empty settings: the level goes from AGGRESSIVE to the
  // default MODERATE, and the earlier error is cleared.
  client->get_answer = J(R"({"success": true})");
  panel.load_current_settings();
  EXPECT_EQ(panel.get_sync_status(), "\u2713 In sync");
  EXPECT_EQ(panel.current_settings.level, MaturationLevel::MODERATE);
}

TEST(MaturationModel, LevelTextsLayoutAndLog) {
  // The log has to be capturing before the panel is built, because the constructor writes the
  // line.
  testsupport::CapturedLog log;
  TradeMaturationSettingsPanel panel;
  EXPECT_EQ(log.texts(spdlog::level::info), std::vector<std::string>{"Trade Maturation Settings Panel initialized"});
  struct Case {
    MaturationLevel level;
    const char* name;
    const char* description;
    std::optional<std::string> warning;
    const char* icon;
  } cases[] = {
      {MaturationLevel::AGGRESSIVE, "AGGRESSIVE", "Quick recovery (15 min) - For scalpers",
       "May close trades that could recover - only for experienced traders", "\u26A1"},
      {MaturationLevel::MODERATE, "MODERATE", "Balanced (30 min) - Recommended for day traders", std::nullopt, "\u2696\uFE0F"},
      {MaturationLevel::PATIENT, "PATIENT", "Patient (60 min) - For swing traders", std::nullopt, "\U0001F550"},
      {MaturationLevel::DORMANT, "DORMANT", "Ultra-patient (90+ min) - Dormancy protection included",
       "Highest max loss exposure - requires very careful SL management", "\U0001F634"},
  };
  for (const auto& c : cases) {
    // Only the level is changed, not the minutes, so the texts have to follow from the level.
    panel.current_settings.level = c.level;
    EXPECT_EQ(panel.get_current_level_name(), c.name);
    EXPECT_EQ(panel.get_level_description(), c.description);
    EXPECT_EQ(panel.get_level_warning(), c.warning);
    EXPECT_EQ(panel.get_level_icon(), c.icon);
  }

  auto layout = TradeMaturationSettingsPanel::get_ui_structure();
  EXPECT_EQ(layout["panel_title"], "Trade Maturation");
  ASSERT_EQ(layout["sections"].size(), 4u);
  // The delimiter x is needed: the text holds a closing bracket right before a quote, after "30
  // min", which would end a plain raw string.
  EXPECT_EQ(layout["sections"][0]["options"][1].dump(),
            R"x({"level":2,"label":"MODERATE (30 min)","icon":"balance.png","tooltip":"Recommended. Balanced recovery + exit speed.","color":"#4ECDC4","default":true})x");
  EXPECT_EQ(layout["sections"][1].dump(),
            R"x({"title":"Custom Minutes","type":"slider","min":10,"max":120,"default":30,"tooltip":"Slide to customize maturation minutes (10-120)","live_update":false})x");
  EXPECT_EQ(layout["sections"][2]["items"][1]["label"], "Enable Maturation Gating");
  EXPECT_EQ(layout["sections"][3]["content"].size(), 5u);
  // The caller may change its copy; the next call has to return all four sections again.
  layout["sections"].clear();
  EXPECT_EQ(TradeMaturationSettingsPanel::get_ui_structure()["sections"].size(), 4u);

  gui::model::MaturationSettingsStorage storage;
  EXPECT_EQ(storage.storage_path, "~/.corvantis/maturation_settings.json");
  storage.save_to_disk(panel.current_settings);
  EXPECT_FALSE(storage.load_from_disk());
}
