/*
 * Builds the Settings page as one scrolling column of cards and moves changes from widgets, an
 * import file or the analyzer into the stored configuration and on to the running engine.
 * save_settings gathers what the page holds; write_trading_settings takes a JSON object instead
 * and then reloads the widgets from what it stored. Both write the configuration first and pass
 * the engine its update on a worker afterwards. An analysis of one account ends in the account
 * registry instead, through apply_to_account. Steps that need a balance go through
 * with_engine_balance, whose answer comes later, so its callbacks hold a QPointer and check that
 * the page still exists.
 */
#include "app/gui/pages/settings_frame.h"

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <mutex>
#include <sstream>
#include <stdexcept>

#include <QCheckBox>
#include <QComboBox>
#include <QDialog>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QScrollArea>
#include <QSignalBlocker>
#include <QSlider>
#include <QVBoxLayout>

#include <fmt/format.h>

#include "account_server_client/account_server_client.h"
#include "app/common/json_file.h"
#include "app/common/logging.h"
#include "app/common/pytext.h"
#include "app/gui/dialogs/telegram_dialog.h"
#include "app/gui/dialogs/trading_config.h"
#include "app/gui/model/settings_analyzer.h"
#include "app/gui/model/settings_page.h"
#include "app/gui/model/trading_section.h"
#include "app/gui/pages/dashboard_page.h"
#include "app/gui/shell/account_forms.h"
#include "app/gui/shell/constants.h"
#include "app/gui/shell/corvantis_app.h"
#include "app/gui/shell/engine_access.h"
#include "app/gui/shell/prompts.h"
#include "app/gui/shell/utils.h"
#include "app/gui/shell/view_kit.h"
#include "app/trading/accounts/multi_account_manager.h"
#include "platform/http/http_client.h"
#include "platform/mt5/terminal.h"

namespace corvantis::gui {

using common::OrderedJson;

namespace {

const QString kGray = QStringLiteral("gray");
// The numbers offered at first. A stored value outside the list, such as 6, is appended by
// _load_quick_risk_settings, so code must not assume that the box holds just these.
const std::vector<std::string> kMaxPositionChoices{"1", "2", "3", "4", "5", "7", "10"};

QString q(const std::string& s) { return QString::fromStdString(s); }

// Guards the opener kept in analyzer_slot. The setter and open_analyzer both take it around their
// access.
std::mutex analyzer_mutex;
// Hands out a reference, so the caller must hold analyzer_mutex while using it. The static inside
// the function is built at the first call, which makes it usable whatever the order in which
// global objects are initialised.
AnalyzerOpener& analyzer_slot() {
  static AnalyzerOpener opener;
  return opener;
}

QString pct1(double v) { return q(common::format_fixed(v, 1) + "%"); }

// A card of the column with its title row; returns the card's layout and the
// title row (for a button or note at its right).
Card* column_card(QWidget* parent, const QString& title, QVBoxLayout*& inner, QHBoxLayout*& title_row) {
  // inner and title_row are outputs that each call overwrites. create_widgets passes the same two
  // variables for each card, so a card's rows must be added before the next card is made.
  auto* card = new Card(parent, QString::fromLatin1(BRAND_CARD), 12);
  inner = new QVBoxLayout(card);
  set_margins(inner, 15, 12, 15, 12);
  inner->setSpacing(8);
  title_row = new QHBoxLayout();
  title_row->addWidget(make_label(card, title, 16, true));
  title_row->addStretch(1);
  inner->addLayout(title_row);
  return card;
}

// Halves and rounds down, where plain division rounds towards zero: -49 gives -25, not -24, and 49
// gives 24. The account picker uses it to centre itself over a window that may be smaller than the
// dialog.
long long floor_half(long long d) { return d >= 0 ? d / 2 : -((-d + 1) / 2); }

// Local time as date digits, an underscore and time digits. The zero padding keeps the width
// fixed, so exported files sort by time when sorted by name.
std::string stamp(common::TimePoint t) {
  const common::DateTime d = common::to_local(t);
  return fmt::format("{:04d}{:02d}{:02d}_{:02d}{:02d}{:02d}", d.year, d.month, d.day, d.hour, d.minute, d.second);
}

}  // namespace

// Replaces the opener for the whole process. While it is empty, open_analyzer shows a message
// instead of opening anything.
void set_settings_analyzer_opener(AnalyzerOpener opener) {
  std::lock_guard lock(analyzer_mutex);
  analyzer_slot() = std::move(opener);
}

SettingsFrame::SettingsFrame(QWidget* parent, CorvantisApp* app) : AppPage(parent, app) {
  setObjectName(QStringLiteral("page_Settings"));
  create_widgets();
}

// Each card loads its stored values right after its own widgets are made, because the loaders
// write to labels, sliders and buttons without testing the pointers. Moving a loader above its
// widgets would use pointers that are not set yet.
void SettingsFrame::create_widgets() {
  auto* page = new QVBoxLayout(this);
  set_margins(page, 20, 20, 20, 10);
  page->setSpacing(10);
  page->addWidget(make_label(this, QStringLiteral("⚙️ Settings"), 26, true, QString::fromLatin1(BRAND_PRIMARY)));

  auto* scroll = new QScrollArea(this);
  scroll->setObjectName(QStringLiteral("settings_scroll"));
  // Lets the content follow the width of the view; without it the column would keep its own size
  // when the window is resized.
  scroll->setWidgetResizable(true);
  scroll->setFrameShape(QFrame::NoFrame);
  auto* content = new QWidget(scroll);
  content->setObjectName(QStringLiteral("settings_content"));
  auto* column = new QVBoxLayout(content);
  set_margins(column, 0, 0, 10, 0);
  column->setSpacing(20);
  QVBoxLayout* inner = nullptr;
  QHBoxLayout* title_row = nullptr;

  // ---- settings tools
  auto* tools = column_card(content, QStringLiteral("🔍 Settings Tools"), inner, title_row);
  auto* tool_row = new QHBoxLayout();
  // The doubled ampersand shows as a single one: Qt takes a lone ampersand in a button text as the
  // mark of a shortcut letter.
  analyze_btn = make_button(tools, QStringLiteral("🔍 Analyze && Optimize"), QStringLiteral("#8B5CF6"),
                            QStringLiteral("#7C3AED"), 0, 36);
  export_btn = make_button(tools, QStringLiteral("💾 Export Settings"), QStringLiteral("#3B82F6"), QStringLiteral("#2563EB"),
                           0, 36);
  import_btn = make_button(tools, QStringLiteral("📂 Import Settings"), QStringLiteral("#06B6D4"), QStringLiteral("#0891B2"),
                           0, 36);
  analyze_btn->setObjectName(QStringLiteral("analyze_btn"));
  export_btn->setObjectName(QStringLiteral("export_settings_btn"));
  import_btn->setObjectName(QStringLiteral("import_settings_btn"));
  for (auto* b : {analyze_btn, export_btn, import_btn}) {
    b->setMinimumWidth(170);
    tool_row->addWidget(b);
  }
  tool_row->addStretch(1);
  inner->addLayout(tool_row);
  inner->addWidget(make_label(tools, QStringLiteral("Analyze your configuration, get recommendations, or share settings"),
                              14, false, kGray));
  connect(analyze_btn, &QPushButton::clicked, this, [this] { _open_analyzer(); });
  connect(export_btn, &QPushButton::clicked, this, [this] { _export_settings(); });
  connect(import_btn, &QPushButton::clicked, this, [this] { _import_settings(); });
  column->addWidget(tools);

  // ---- accounts
  auto* accounts = column_card(content, QStringLiteral("🔗 Account Management (Unified)"), inner, title_row);
  accounts_btn = make_button(accounts, QStringLiteral("Configure Accounts"), QString::fromLatin1(BRAND_SUCCESS),
                             QString::fromLatin1(BRAND_SUCCESS_HOVER), 160, 32);
  accounts_btn->setObjectName(QStringLiteral("accounts_btn"));
  title_row->addWidget(accounts_btn);
  connect(accounts_btn, &QPushButton::clicked, this, [this] { configure_mt5(); });
  inner->addWidget(make_label(accounts,
                              QStringLiteral("• Configure MT5 credentials and connect your trading account\n"
                                             "• Manage multiple MT5 accounts and switch between them\n"
                                             "• Set per-account trading overrides and risk limits"),
                              11, false, kGray));
  mt5_status = make_label(accounts, QStringLiteral("Not configured"), 11, false, kGray);
  mt5_status->setObjectName(QStringLiteral("mt5_status"));
  inner->addWidget(mt5_status);
  column->addWidget(accounts);
  load_mt5_status();

  // ---- trading configuration
  auto* trading = column_card(content, QStringLiteral("📊 Trading Configuration"), inner, title_row);
  trading_btn = make_button(trading, QStringLiteral("Configure"), QString::fromLatin1(BRAND_ACCENT),
                            QString::fromLatin1(BRAND_ACCENT_HOVER), 110, 32);
  trading_btn->setObjectName(QStringLiteral("trading_btn"));
  title_row->addWidget(trading_btn);
  connect(trading_btn, &QPushButton::clicked, this, [this] { configure_trading(); });
  // This text lasts only until _update_trading_summary, called at the end of this card, replaces
  // it with the stored values.
  trading_summary =
      make_label(trading, QStringLiteral("Risk: 2% | SL: 2x ATR | TP: 3x ATR | Max 5 positions"), 13, false, kGray);
  trading_summary->setObjectName(QStringLiteral("trading_summary"));
  inner->addWidget(trading_summary, 0, Qt::AlignHCenter);
  column->addWidget(trading);
  _update_trading_summary();

  // ---- quick risk
  auto* risk = column_card(content, QStringLiteral("🎯 Quick Risk Settings"), inner, title_row);
  title_row->addWidget(make_label(risk, QStringLiteral("(Use Trading Config for full settings)"), 10, false, kGray));
  // Adds one captioned row to the current card and returns it for its controls. The fixed caption
  // width makes the controls of the three rows start at the same place.
  auto risk_row = [&](const QString& caption) {
    auto* row = new QHBoxLayout();
    set_margins(row, 0, 8, 0, 8);
    auto* label = make_label(risk, caption, 13);
    label->setFixedWidth(120);
    row->addWidget(label);
    row->addSpacing(15);
    inner->addLayout(row);
    return row;
  };
  auto* row = risk_row(QStringLiteral("Risk per trade:"));
  risk_slider = new QSlider(Qt::Horizontal, risk);
  risk_slider->setObjectName(QStringLiteral("risk_slider"));
  // The slider holds step numbers, not percentages: step i means 0.5 + 0.5 * i, so 0 to 7 covers
  // 0.5% to 4.0%, and step 3 is 2.0%. A change of this range must also be made in the valueChanged
  // handler and in _load_quick_risk_settings.
  risk_slider->setRange(0, 7);
  risk_slider->setFixedWidth(180);
  style_slider(risk_slider);
  risk_label = make_label(risk, QStringLiteral("2.0%"), 13);
  risk_label->setObjectName(QStringLiteral("risk_label"));
  risk_label->setFixedWidth(50);
  row->addWidget(risk_slider);
  row->addSpacing(10);
  row->addWidget(risk_label);
  row->addStretch(1);
  row = risk_row(QStringLiteral("Max positions:"));
  max_positions = new QComboBox(risk);
  max_positions->setObjectName(QStringLiteral("max_positions"));
  for (const auto& c : kMaxPositionChoices) max_positions->addItem(q(c));
  max_positions->setCurrentText(QStringLiteral("5"));
  max_positions->setFixedWidth(100);
  row->addWidget(max_positions);
  row->addStretch(1);
  row = risk_row(QStringLiteral("Max daily loss:"));
  daily_loss_slider = new QSlider(Qt::Horizontal, risk);
  daily_loss_slider->setObjectName(QStringLiteral("daily_loss_slider"));
  // Step i means 1.0 + i percent, so 0 to 9 covers 1.0% to 10.0%, and step 4 is 5.0%. The handler
  // below and _load_quick_risk_settings rely on the same mapping.
  daily_loss_slider->setRange(0, 9);
  daily_loss_slider->setFixedWidth(180);
  style_slider(daily_loss_slider);
  daily_loss_label = make_label(risk, QStringLiteral("5.0%"), 13);
  daily_loss_label->setObjectName(QStringLiteral("daily_loss_label"));
  daily_loss_label->setFixedWidth(50);
  row->addWidget(daily_loss_slider);
  row->addSpacing(10);
  row->addWidget(daily_loss_label);
  row->addStretch(1);
  // Moving a slider changes just the member and its label; nothing is stored until save_settings
  // runs. The handler turns the step back into a percentage, so it must not run while stored
  // values are being loaded.
  connect(risk_slider, &QSlider::valueChanged, this, [this](int i) {
    risk_value = 0.5 + 0.5 * i;
    risk_label->setText(pct1(risk_value));
  });
  connect(daily_loss_slider, &QSlider::valueChanged, this, [this](int i) {
    daily_loss_value = 1.0 + i;
    daily_loss_label->setText(pct1(daily_loss_value));
  });
  column->addWidget(risk);
  _load_quick_risk_settings();

  // ---- maturation
  auto* maturation = column_card(content, QStringLiteral("⏱️ Trade Maturation Protection"), inner, title_row);
  title_row->addWidget(make_label(maturation, QStringLiteral("Prevents premature closes on ML-validated trades"), 10,
                                  false, kGray));
  row = new QHBoxLayout();
  auto* caption = make_label(maturation, QStringLiteral("Maturation Level:"), 13);
  caption->setFixedWidth(120);
  row->addWidget(caption);
  row->addSpacing(15);
  for (const auto& preset : model::MATURATION_PRESETS()) {
    auto* b = new QPushButton(q(preset.label + "\n" + preset.minutes), maturation);
    b->setObjectName(q("maturation_" + preset.level));
    b->setFixedSize(95, 48);
    b->setCursor(Qt::PointingHandCursor);
    // The click comes long after this loop has ended, so the handler keeps its own copy of the
    // level.
    const std::string level = preset.level;
    connect(b, &QPushButton::clicked, this, [this, level] { _set_maturation_level(level); });
    maturation_buttons[preset.level] = b;
    row->addWidget(b);
  }
  row->addStretch(1);
  inner->addLayout(row);
  maturation_desc = make_label(maturation,
                               QStringLiteral("🔒 MODERATE: Position must be 30 minutes old before Phase 3 (exit engine) can "
                                              "close it\n   Prevents early stop-outs on trades that just need time to recover"),
                               11, false, kGray);
  maturation_desc->setObjectName(QStringLiteral("maturation_desc"));
  inner->addWidget(maturation_desc);
  column->addWidget(maturation);
  _set_maturation_level("MODERATE");
  _load_maturation_settings();

  // ---- pairs
  auto* pairs = column_card(content, QStringLiteral("💱 Trading Pairs"), inner, title_row);
  auto* grid = new QGridLayout();
  grid->setHorizontalSpacing(40);
  const std::vector<std::string> saved = model::configured_symbols(load_config());
  // Approved pairs come first and disabled ones after them, and the grid is filled in that order.
  std::vector<std::string> all = model::APPROVED_PAIRS();
  all.insert(all.end(), model::DISABLED_PAIRS().begin(), model::DISABLED_PAIRS().end());
  for (std::size_t i = 0; i < all.size(); ++i) {
    const std::string& pair = all[i];
    const auto& approved = model::APPROVED_PAIRS();
    const bool ok = std::find(approved.begin(), approved.end(), pair) != approved.end();
    auto* box = new QCheckBox(q(pair), pairs);
    box->setObjectName(q("pair_" + pair));
    // A box starts ticked only when its pair is both approved and stored. A disabled pair that is
    // still in the configuration therefore shows unticked.
    box->setChecked(ok && std::find(saved.begin(), saved.end(), pair) != saved.end());
    style_check_box(box, QString::fromLatin1(BRAND_PRIMARY));
    // Connected after setChecked on purpose of order: _on_symbol_changed writes to
    // symbol_count_label, which is made only after this loop, so a toggle signal during building
    // would reach a label that does not exist yet.
    connect(box, &QCheckBox::toggled, this, [this] { _on_symbol_changed(); });
    // Three boxes to a row: index 7 lands in row 2, column 1, both counted from 0.
    grid->addWidget(box, static_cast<int>(i / 3), static_cast<int>(i % 3), Qt::AlignLeft);
    if (!ok) {
      box->setEnabled(false);
      box->setToolTip(q(pair + ": Validation Failed, so the bot never trades it"));
    }
    symbol_checkboxes[pair] = box;
  }
  inner->addLayout(grid);
  // One line under the grid says why the greyed pairs cannot be ticked.
  std::string disabled;
  // Joins the names as in a sentence: A, B and C become "A, B and C", two names get just the
  // "and", and a single one stands alone because the test for the first comes before the test for
  // the last.
  for (std::size_t i = 0; i < model::DISABLED_PAIRS().size(); ++i)
    disabled += (i == 0 ? "" : i + 1 == model::DISABLED_PAIRS().size() ? " and " : ", ") + model::DISABLED_PAIRS()[i];
  auto* failed = make_label(pairs,
                            q("(Validation Failed) " + disabled +
                              " are not among the validated pairs: they cannot be ticked and the bot never trades "
                              "them"),
                            9, false, kGray);
  failed->setObjectName(QStringLiteral("validation_failed"));
  failed->setWordWrap(true);
  inner->addWidget(failed);
  int ticked = 0;
  // Adds 1 for each ticked box. Indexing the map would insert a null pointer for an unknown pair,
  // so this relies on the loop above having made a box for each approved pair.
  for (const auto& p : model::APPROVED_PAIRS()) ticked += symbol_checkboxes[p]->isChecked();
  symbol_count_label = make_label(pairs, q(model::pair_count_text(ticked)), 11, false, kGray);
  symbol_count_label->setObjectName(QStringLiteral("symbol_count_label"));
  inner->addWidget(symbol_count_label, 0, Qt::AlignHCenter);
  column->addWidget(pairs);

  // ---- chat bot
  auto* telegram = column_card(content, QStringLiteral("📱 Telegram Integration"), inner, title_row);
  telegram_btn = make_button(telegram, QStringLiteral("Configure"), QString::fromLatin1(BRAND_ACCENT),
                             QString::fromLatin1(BRAND_ACCENT_HOVER), 110, 32);
  telegram_btn->setObjectName(QStringLiteral("telegram_btn"));
  title_row->addWidget(telegram_btn);
  connect(telegram_btn, &QPushButton::clicked, this, [this] { configure_telegram(); });
  // The chat bot's session and the Signals page ask this server: which one,
  // and why an address that was set is not used.
  const ServiceAddress server = account_server_choice(load_config());
  // A non-empty refused field means that a configured address was not taken, and turns the line to
  // the warning colour.
  auto* server_label = make_label(telegram, q(service_address_text("Account server", server)), 11, false,
                                  server.refused.empty() ? kGray : QString::fromLatin1(BRAND_WARNING));
  server_label->setObjectName(QStringLiteral("account_server_label"));
  server_label->setWordWrap(true);
  inner->addWidget(server_label);
  column->addWidget(telegram);
  column->addStretch(1);

  scroll->setWidget(content);
  page->addWidget(scroll, 1);

  // The button belongs to the page and not to the scrolled content, so it stays in view wherever
  // the column is scrolled.
  save_btn = make_button(this, QStringLiteral("💾 Save All Settings"), QString::fromLatin1(BRAND_SUCCESS),
                         QString::fromLatin1(BRAND_SUCCESS_HOVER), 200, 42, QStringLiteral("white"), 14, true);
  save_btn->setObjectName(QStringLiteral("save_btn"));
  connect(save_btn, &QPushButton::clicked, this, [this] { save_settings(); });
  page->addWidget(save_btn, 0, Qt::AlignHCenter);
}

// ---------------------------------------------------------------------------
// Accounts, pairs, quick risk, summary

void SettingsFrame::load_mt5_status() {
  // The account details are copied into plain text lines under the manager's lock, and the status
  // text is made from those copies after the lock is released.
  std::vector<model::AccountLine> lines;
  try {
    if (app_ && app_->multi_account_manager) {
      auto& manager = *app_->multi_account_manager;
      std::scoped_lock hold(manager.lock());
      for (const auto& a : manager.list_accounts())
        lines.push_back({std::to_string(a->account_number), a->server_name, a->broker_name});
    }
  } catch (...) {
    // A failure part of the way through drops the lines read so far, so the status falls back to
    // what the configuration says instead of showing part of the accounts.
    lines.clear();
  }
  const model::StatusText status = model::mt5_status_text(lines, load_config());
  mt5_status->setText(q(status.text));
  set_label_color(mt5_status, status.configured ? QString::fromLatin1(BRAND_SUCCESS) : kGray);
}

void SettingsFrame::configure_mt5() {
  if (!app_ || !app_->multi_account_manager) {
    show_message(this, MessageKind::Error, QStringLiteral("Error"), QStringLiteral("Multi-account manager not initialized"));
    return;
  }
  try {
    app_->show_multi_accounts();
  } catch (const std::exception& e) {
    show_message(this, MessageKind::Error, QStringLiteral("Error"),
                 QStringLiteral("Failed to open account manager: ") + q(e.what()));
  }
}

// Takes the event name from the account object. A missing name, one that is not a string or one
// that is not known counts as "saved". The app handles the change before the status is read again,
// so the label shows the state that results from it.
void SettingsFrame::on_mt5_saved(const OrderedJson& account) {
  std::string event = "saved";
  if (account.is_object() && account.contains("account_event") && account["account_event"].is_string())
    event = account["account_event"].get<std::string>();
  if (event != "logout" && event != "cleared" && event != "changed") event = "saved";
  if (app_) app_->handle_mt5_account_change(event, account);
  load_mt5_status();
}

// Counts over the approved list and not over the boxes, so a greyed pair can never add to the
// number shown.
void SettingsFrame::_on_symbol_changed() {
  int selected = 0;
  for (const auto& p : model::APPROVED_PAIRS()) {
    auto it = symbol_checkboxes.find(p);
    if (it != symbol_checkboxes.end() && it->second->isChecked()) ++selected;
  }
  symbol_count_label->setText(q(model::pair_count_text(selected)));
  // Ticking the whole approved list is allowed; the count just turns to the warning colour. With
  // fewer ticked, the approved boxes are made enabled and the colour goes back to grey.
  if (selected == static_cast<int>(model::APPROVED_PAIRS().size())) {
    set_label_color(symbol_count_label, QString::fromLatin1(BRAND_WARNING));
  } else {
    for (const auto& p : model::APPROVED_PAIRS())
      if (auto it = symbol_checkboxes.find(p); it != symbol_checkboxes.end()) it->second->setEnabled(true);
    set_label_color(symbol_count_label, kGray);
  }
}

// Works from the document it is given and does not read the configuration again, so
// write_trading_settings shows the very values it stored. Boxes of disabled pairs are left alone.
void SettingsFrame::_load_symbol_selection(const OrderedJson& config) {
  const std::vector<std::string> saved = model::configured_symbols(config);
  for (const auto& p : model::APPROVED_PAIRS())
    if (auto it = symbol_checkboxes.find(p); it != symbol_checkboxes.end())
      it->second->setChecked(std::find(saved.begin(), saved.end(), p) != saved.end());
  // Each box that changed has already called this through its toggled signal. The explicit call
  // covers the case where no box changed, so the count and its colour are right then too.
  _on_symbol_changed();
}

// The members keep the exact stored numbers while the sliders can show only the nearest step. A
// stored risk of 1.7 puts the slider on step 2, which stands for 1.5%, but the label says 1.7% and
// save_settings writes 1.7 back unless the user moves the slider.
void SettingsFrame::_load_quick_risk_settings() {
  const AppConfig config = load_config();
  risk_value = model::trading_number(config, "risk_per_trade");
  daily_loss_value = model::trading_number(config, "max_daily_loss");
  // Cuts off a fraction instead of rounding, so 5.9 becomes 5 and never a higher limit than the
  // one stored.
  const long long positions = static_cast<long long>(std::trunc(model::trading_number(config, "max_positions")));
  {
    // Without the blockers, setValue would fire valueChanged, whose handler would overwrite the
    // loaded number with its slider step: 1.7 would become 1.5 just by opening the page. The
    // labels are therefore set by hand below.
    const QSignalBlocker a(risk_slider), b(daily_loss_slider);
    // The inverse of the handler's formula: 2.0 gives (2.0 - 0.5) / 0.5 = 3. A value beyond the
    // slider is held at its end, so 6.0 gives 11 and shows as step 7, while risk_value stays 6.0.
    risk_slider->setValue(std::clamp(static_cast<int>(std::lround((risk_value - 0.5) / 0.5)), 0, 7));
    daily_loss_slider->setValue(std::clamp(static_cast<int>(std::lround(daily_loss_value - 1.0)), 0, 9));
  }
  risk_label->setText(pct1(risk_value));
  daily_loss_label->setText(pct1(daily_loss_value));
  const QString text = QString::number(positions);
  // setCurrentText on a box that cannot be edited selects only an item that is already there, so a
  // number outside the list has to be added first or the earlier choice would stay. The search
  // keeps repeated loads from adding it twice.
  if (max_positions->findText(text) < 0) max_positions->addItem(text);
  max_positions->setCurrentText(text);
}

// The items are whole numbers, either from the fixed list or made by QString::number, so the
// conversion always has digits to read.
int SettingsFrame::selected_max_positions() const { return max_positions->currentText().toInt(); }

void SettingsFrame::_update_trading_summary() { trading_summary->setText(q(model::trading_summary_text(load_config()))); }

TradingConfigDialog* SettingsFrame::configure_trading() {
  // The dialog is parented to the app, or to this page's window when there is no app. open()
  // returns at once, so the outcome arrives through the saved signal and not through the returned
  // pointer.
  auto* dialog = new TradingConfigDialog(app_ ? static_cast<QWidget*>(app_) : window(),
                                         app_ ? app_->multi_account_manager : nullptr);
  QPointer<SettingsFrame> self(this);
  connect(dialog, &TradingConfigDialog::saved, this, [self] {
    if (!self) return;
    // The dialog writes settings that this page shows too. They are read again here, or a later
    // Save All would put the page's earlier numbers back.
    self->_load_quick_risk_settings();
    self->_update_trading_summary();
    std::cout << "✅ Quick Risk Settings synced with Trading Config" << std::endl;
  });
  dialog->open();
  return dialog;
}

TelegramConfigDialog* SettingsFrame::configure_telegram() {
  auto* dialog = new TelegramConfigDialog(app_ ? static_cast<QWidget*>(app_) : window());
  // New chat-bot settings take effect at once: the client starts again with them.
  QPointer<CorvantisApp> app(app_);
  // Without an app, or once it is gone, there is no session to start again and the handler does
  // nothing.
  connect(dialog, &TelegramConfigDialog::saved, this, [app] {
    if (app) app->restart_bot_session();
  });
  dialog->open();
  return dialog;
}

// ---------------------------------------------------------------------------
// Maturation level and saving

void SettingsFrame::_set_maturation_level(const std::string& level) {
  // Changes the page alone. save_settings reads this variable later and puts the level into the
  // configuration.
  maturation_level_var = level;
  for (const auto& [name, button] : maturation_buttons) {
    if (name == level)
      style_button(button, QString::fromLatin1(BRAND_ACCENT), QString::fromLatin1(BRAND_ACCENT), QStringLiteral("white"), 2,
                   QString::fromLatin1(BRAND_PRIMARY), 8);
    else
      // A dark hover: the cyan text stays readable under the pointer.
      style_button(button, QStringLiteral("transparent"), QStringLiteral("#1E3A5F"),
                   QString::fromLatin1(BRAND_PRIMARY), 1, QString::fromLatin1(BRAND_PRIMARY), 8);
    button->setProperty("selected", name == level);
    // Bold marks the chosen level, like its fill: never a level left behind.
    button->setFont(get_font(10, name == level ? QStringLiteral("bold") : QStringLiteral("normal")));
  }
  // A level that matches no preset leaves the description as it was.
  if (const model::MaturationPreset* p = model::find_maturation_preset(level)) maturation_desc->setText(q(p->description));
}

// A missing level, or one that is not a string, counts as MODERATE.
void SettingsFrame::_load_maturation_settings() {
  const OrderedJson v = model::trading_value(load_config(), "maturation_level");
  _set_maturation_level(v.is_string() ? v.get<std::string>() : std::string("MODERATE"));
}

std::string SettingsFrame::maturation_sync_token() { return {}; }

void SettingsFrame::_sync_maturation_to_server(const std::string& level) {
  const std::string token = maturation_sync_token();
  // An empty token ends the call before a server address is looked up or a worker is started.
  if (token.empty()) return;
  const std::string base = account_server_client::get_account_server_client().server_url();
  // The worker gets its own copies of the address, token and level and does not touch the page, so
  // it may still be running after the page is gone. The request is given ten seconds.
  WorkerPool::instance().submit([base, token, level](std::stop_token stop) {
    model::sync_maturation_level(*http::default_client(), base, token, level, std::chrono::seconds(10), stop);
  });
}

// The configuration is written first and the rest follows only if that succeeded. When it throws,
// the user gets a message, settings_saved(false) is emitted, and neither the dashboard nor the
// engine is told of values that were not stored.
bool SettingsFrame::save_settings() {
  model::PageValues values;
  values.risk_per_trade = risk_value;
  values.max_positions = selected_max_positions();
  values.max_daily_loss = daily_loss_value;
  values.maturation_level = maturation_level_var;
  // No test for approved pairs is needed: boxes of disabled pairs are built unticked and greyed,
  // and _load_symbol_selection passes over them.
  for (const auto& [pair, box] : symbol_checkboxes)
    if (box->isChecked()) values.ticked_pairs.push_back(pair);
  AppConfig written;
  try {
    update_config([&](AppConfig& doc) {
      model::apply_page_values(doc, values);
      // Keeps the document as it stands after the change, so the engine's update below is built
      // from it and not from a second read that might already differ.
      written = doc;
      return true;
    });
  } catch (const std::exception& e) {
    show_message(this, MessageKind::Error, QStringLiteral("Save Error"),
                 QStringLiteral("Failed to save settings: ") + q(e.what()));
    Q_EMIT settings_saved(false);
    return false;
  }
  _sync_maturation_to_server(maturation_level_var);
  _update_trading_summary();
  if (app_)
    if (DashboardPage* dashboard = app_->dashboard()) dashboard->reinit_symbol_table();
  if (auto engine = current_engine()) {
    // The update is built here and handed over by value; only reload_settings runs on the worker,
    // so the page does not wait for the engine.
    const OrderedJson update = model::settings_page_update(written);
    WorkerPool::instance().submit([engine, update](std::stop_token) { engine->reload_settings(update); });
  }
  if (app_) app_->show_notification(QStringLiteral("✅ Settings saved!"));
  Q_EMIT settings_saved(true);
  return true;
}

// ---------------------------------------------------------------------------
// Settings analyzer

void SettingsFrame::with_engine_balance(std::function<void(std::optional<double>)> done) {
  // What the GUI thread knows: the balance the dashboard last showed for the
  // chosen account, else the first registered account's equity.
  std::optional<double> known;
  // Read before the worker starts, because Qt widgets may be used on the GUI thread only. A
  // balance of zero or less counts as not known, here and for the sources below.
  if (app_)
    if (DashboardPage* dashboard = app_->dashboard())
      if (AccountSelectorFrame* selector = dashboard->account_selector())
        if (const double b = selector->get_current_account_balance(); b > 0) known = b;
  if (!known && app_ && app_->multi_account_manager) {
    const auto accounts = app_->multi_account_manager->list_accounts();
    if (!accounts.empty()) {
      // The equity fields are read under the manager's lock, so both belong to the same moment.
      std::scoped_lock hold(app_->multi_account_manager->lock());
      const double b = model::account_balance(accounts.front()->current_equity, accounts.front()->initial_equity);
      if (b > 0) known = b;
    }
  }
  auto engine = current_engine();
  // The worker tries a connected engine first, then the balance found above, then the terminal's
  // login, and the first positive one wins. With the engine disconnected, 0 on the dashboard and
  // 2500 as the first account's balance, done receives 2500.
  run_in_background<std::optional<double>>(
      this,
      [engine, known](std::stop_token) -> std::optional<double> {
        // A failing engine must not end the lookup. The exception is dropped so that the next
        // source still gets its turn.
        try {
          if (engine && engine->is_connected())
            if (const auto b = engine->account_balance(); b && *b > 0) return b;
        } catch (...) {
        }
        if (known) return known;
        // The account the terminal is logged in to, when it is on one.
        try {
          // Asked last, so the terminal is queried only when neither the engine nor the page knew
          // a balance.
          if (const auto terminal = mt5::terminal())
            if (const auto info = terminal->account_info(); info && info->balance > 0) return info->balance;
        } catch (...) {
        }
        // An empty result is a normal outcome that each callback has to handle: the analyzer and
        // the export show a message and stop, while the import goes on with 0.
        return std::nullopt;
      },
      std::move(done));
}

void SettingsFrame::tell_balance_unknown(const QString& title) {
  show_message(this, MessageKind::Info, title,
               QStringLiteral("The account balance is not known yet. Start the bot once (or register the account) so "
                              "that the settings are graded for your account's size."));
}

void SettingsFrame::open_analyzer(const OrderedJson& settings, double balance, AnalyzerApply on_apply) {
  AnalyzerOpener opener;
  {
    // The opener is copied under the lock and called after its release. This mutex cannot be taken
    // twice by one thread, so an opener that itself called set_settings_analyzer_opener would
    // otherwise hang.
    std::lock_guard lock(analyzer_mutex);
    opener = analyzer_slot();
  }
  if (!opener) {
    show_message(this, MessageKind::Info, QStringLiteral("Settings Analyzer"),
                 QStringLiteral("The settings analyzer is not available in this version."));
    return;
  }
  opener(app_ ? static_cast<QWidget*>(app_) : window(), settings, balance, std::move(on_apply));
}

void SettingsFrame::_open_analyzer() {
  try {
    std::vector<std::shared_ptr<trading::AccountConfig>> accounts;
    if (app_ && app_->multi_account_manager) accounts = app_->multi_account_manager->list_accounts();
    // Two or more accounts leave open whose settings are meant, so the user is asked first. With
    // one or none, the global settings are analysed directly.
    if (accounts.size() >= 2) {
      _open_account_analyzer_picker(accounts);
      return;
    }
    // Zero means not known. The two figures stay zero when no account is registered, and the
    // balance found by with_engine_balance is used then.
    double current = 0, initial = 0;
    if (accounts.size() == 1) {
      std::scoped_lock hold(app_->multi_account_manager->lock());
      current = accounts.front()->current_equity;
      initial = accounts.front()->initial_equity;
    }
    // Taken before the balance lookup, so the analysis covers the configuration as it was at the
    // click, even if it changes while the worker runs.
    const OrderedJson settings = model::settings_with_pairs(load_config());
    QPointer<SettingsFrame> self(this);
    with_engine_balance([self, settings, current, initial](std::optional<double> balance) {
      if (!self) return;
      // The single registered account's own figures win over the balance that was looked up,
      // current equity before initial. With current 0, initial 10000 and a looked-up 9800, the
      // analyzer gets 10000.
      if (current > 0)
        balance = current;
      else if (initial > 0)
        balance = initial;
      if (!balance) return self->tell_balance_unknown(QStringLiteral("Settings Analyzer"));
      self->open_global_analyzer(settings, *balance);
    });
  } catch (const std::exception& e) {
    show_message(this, MessageKind::Error, QStringLiteral("Error"), QStringLiteral("Could not open analyzer: ") + q(e.what()));
  }
}

void SettingsFrame::open_global_analyzer(const OrderedJson& settings, double balance) {
  // Runs when the engine has told its balance, after _open_analyzer has
  // returned: its failures are shown from here.
  try {
    QPointer<SettingsFrame> self(this);
    // The analyzer tells the user how it went, once; a refusal thrown here
    // is what it shows.
    open_analyzer(settings, balance, [self](const OrderedJson& applied) {
      if (!self) throw std::runtime_error("the Settings page has closed");
      // write_trading_settings returns its failure as text. It is turned into an exception here,
      // the form in which the analyzer expects a refusal.
      if (auto error = self->write_trading_settings(applied)) throw std::runtime_error(*error);
    });
  } catch (const std::exception& e) {
    show_message(this, MessageKind::Error, QStringLiteral("Error"), QStringLiteral("Could not open analyzer: ") + q(e.what()));
  }
}

void SettingsFrame::_open_account_analyzer_picker(const std::vector<std::shared_ptr<trading::AccountConfig>>& accounts) {
  auto* dialog = new QDialog(app_ ? static_cast<QWidget*>(app_) : window());
  picker = dialog;
  dialog->setObjectName(QStringLiteral("analyzer_picker"));
  dialog->setWindowTitle(QStringLiteral("Select Account to Analyze"));
  dialog->setFixedSize(450, 350);
  dialog->setModal(true);
  // Closing the dialog also frees it, but Qt puts the deletion off until control is back in the
  // event loop. The button handlers below can therefore call close() and still finish their own
  // work.
  dialog->setAttribute(Qt::WA_DeleteOnClose);
  if (QWidget* top = dialog->parentWidget()) {
    // Centres the dialog over its parent's window: at x = 100 and 1000 wide it goes to 100 + 275 =
    // 375. The lower bound of 0 matters for a small parent: at x = 0 and 401 wide the sum is -25,
    // and the dialog would start off the screen's left edge.
    const QRect g = top->window()->frameGeometry();
    dialog->move(static_cast<int>(std::max<long long>(0, g.x() + floor_half(g.width() - 450))),
                 static_cast<int>(std::max<long long>(0, g.y() + floor_half(g.height() - 350))));
  }
  auto* layout = new QVBoxLayout(dialog);
  set_margins(layout, 30, 20, 30, 10);
  layout->setSpacing(4);
  layout->addWidget(make_label(dialog, QStringLiteral("📈 Select Account to Analyze"), 18, true,
                               QString::fromLatin1(BRAND_PRIMARY)),
                    0, Qt::AlignHCenter);
  layout->addWidget(make_label(dialog, QStringLiteral("Choose which account's settings to analyze and optimize"), 12, false,
                               kGray),
                    0, Qt::AlignHCenter);
  layout->addSpacing(15);
  auto* global = make_button(dialog, QStringLiteral("🌐 Global Settings"), QString::fromLatin1(BRAND_ACCENT),
                             QStringLiteral("#3A4E62"), 380, 38);
  global->setObjectName(QStringLiteral("analyze_global"));
  layout->addWidget(global, 0, Qt::AlignHCenter);
  QPointer<SettingsFrame> self(this);
  connect(global, &QPushButton::clicked, this, [self, dialog] {
    dialog->close();
    if (self) self->analyze_global();
  });
  // Used without a null test because _open_analyzer comes here only with accounts it got from this
  // manager, so the app and the manager both exist.
  auto& manager = *app_->multi_account_manager;
  for (const auto& account : accounts) {
    QString text;
    {
      // Held only while this account's text is put together, and released before its button is
      // made.
      std::scoped_lock hold(manager.lock());
      const double balance = model::account_balance(account->current_equity, account->initial_equity);
      text = q("🏦 " + account->broker_name + " #" + std::to_string(account->account_number) + " — " +
               common::format_money(balance, 0));
    }
    auto* b = make_button(dialog, text, QString::fromLatin1(BRAND_CARD), QStringLiteral("#2A3040"), 380, 38);
    b->setObjectName(QStringLiteral("analyze_account"));
    layout->addWidget(b, 0, Qt::AlignHCenter);
    // The handler holds a shared pointer, so the account object stays valid for as long as the
    // dialog is open, even if the registry lets go of it meanwhile.
    connect(b, &QPushButton::clicked, this, [self, dialog, account] {
      dialog->close();
      if (self) self->analyze_account(account);
    });
  }
  layout->addStretch(1);
  auto* cancel = make_button(dialog, QStringLiteral("Cancel"), QStringLiteral("#555555"), QStringLiteral("#666666"), 100, 32);
  cancel->setObjectName(QStringLiteral("picker_cancel"));
  connect(cancel, &QPushButton::clicked, dialog, &QDialog::close);
  layout->addWidget(cancel, 0, Qt::AlignHCenter);
  dialog->open();
}

// The picker's global choice. Unlike the path for a single account, it has no account figures of
// its own to prefer, so it uses the balance from with_engine_balance as it comes.
void SettingsFrame::analyze_global() {
  const OrderedJson settings = model::settings_with_pairs(load_config());
  QPointer<SettingsFrame> self(this);
  with_engine_balance([self, settings](std::optional<double> balance) {
    if (!self) return;
    if (!balance) return self->tell_balance_unknown(QStringLiteral("Settings Analyzer"));
    self->open_global_analyzer(settings, *balance);
  });
}

void SettingsFrame::analyze_account(const std::shared_ptr<trading::AccountConfig>& account) {
  try {
    double pct = 0, min_lot = 0, max_lot = 0, balance = 0;
    int positions = 0;
    {
      // The limits and the equity are copied in one go under the lock, so the analyzer never sees
      // a mix from before and after an update. The configuration is read only after the lock is
      // released.
      std::scoped_lock hold(app_->multi_account_manager->lock());
      pct = account->max_daily_loss_pct;
      positions = account->max_positions;
      min_lot = account->min_lot_size;
      max_lot = account->max_lot_size;
      balance = model::account_balance(account->current_equity, account->initial_equity);
    }
    const OrderedJson settings =
        model::account_analyzer_settings(pct, positions, min_lot, max_lot, model::trading_section(load_config()));
    QPointer<SettingsFrame> self(this);
    // The analyzer may call this much later. Both a closed page and a value refused by
    // apply_to_account reach it as an exception, which it shows to the user.
    open_analyzer(settings, balance, [self, account](const OrderedJson& applied) {
      if (!self) throw std::runtime_error("the Settings page has closed");
      self->apply_to_account(account, applied);
    });
  } catch (const std::exception& e) {
    show_message(this, MessageKind::Error, QStringLiteral("Error"), QStringLiteral("Could not analyze account: ") + q(e.what()));
  }
}

// Runs as the analyzer's apply step, so it reports failure by throwing and shows no message of its
// own.
void SettingsFrame::apply_to_account(const std::shared_ptr<trading::AccountConfig>& account, const OrderedJson& settings) {
  auto manager = app_ ? app_->multi_account_manager : nullptr;
  if (!manager) throw std::runtime_error("Multi-account manager not initialized");
  // Every value is checked, with the account editor's ranges, before any is
  // written, so that a refused value never leaves the account half changed.
  const AccountRecommendation change = read_recommendation(settings);
  {
    std::scoped_lock hold(manager->lock());
    // The change is made on a copy, which is then handed to update_account. The copy is taken
    // under the same lock, so an update made by another holder of the lock cannot slip in between
    // and be lost.
    trading::AccountConfig updated = *account;
    change.apply_to(updated);
    manager->update_account(updated);
  }
  // Called after the lock is released. The app is known to exist here, because the manager was
  // taken from it above.
  app_->update_account_selector();
}

// Returns nothing on success and the reason as text on failure, so each caller can report it in
// its own way: the analyzer by an exception, the import by a message box. After a failure the
// widgets and the engine are left as they were.
std::optional<std::string> SettingsFrame::write_trading_settings(const OrderedJson& settings) {
  if (!settings.is_object()) return std::string("the settings are not a dictionary");
  AppConfig written;
  try {
    update_config([&](AppConfig& doc) {
      model::apply_imported_settings(doc, settings);
      written = doc;
      return true;
    });
  } catch (const std::exception& e) {
    return std::string(e.what());
  }
  // The page shows what was written, so that a later Save All does not put
  // the earlier values back.
  _load_quick_risk_settings();
  _update_trading_summary();
  _load_maturation_settings();
  // The pairs are reloaded only when the incoming settings carried them. Otherwise ticks that the
  // user has changed but not yet saved stay on the page.
  if (settings.contains("symbols")) {
    _load_symbol_selection(written);
    if (app_)
      if (DashboardPage* dashboard = app_->dashboard()) dashboard->reinit_symbol_table();
  }
  // Applied settings reach the running engine as a Save's do.
  if (auto engine = current_engine()) {
    const OrderedJson update = model::applied_settings_update(written, settings);
    WorkerPool::instance().submit([engine, update](std::stop_token) { engine->reload_settings(update); });
  }
  return std::nullopt;
}

// The import's form of write_trading_settings: it shows the failure itself and returns false, so
// the caller needs a message for success only.
bool SettingsFrame::_apply_analyzer_settings(const OrderedJson& settings) {
  if (auto error = write_trading_settings(settings)) {
    show_message(this, MessageKind::Error, QStringLiteral("Error"), QStringLiteral("Failed to apply settings: ") + q(*error));
    return false;
  }
  // The caller says what succeeded ("Settings imported successfully!").
  return true;
}

// ---------------------------------------------------------------------------
// Export and import

void SettingsFrame::_export_settings() {
  // The file holds the configuration as it was at the click. Changes made while the file dialog is
  // open do not get into it.
  const OrderedJson settings = model::settings_with_pairs(load_config());
  QPointer<SettingsFrame> self(this);
  with_engine_balance([self, settings](std::optional<double> balance) {
    if (!self) return;
    if (!balance) {
      self->tell_balance_unknown(QStringLiteral("Export Settings"));
      Q_EMIT self->exported(false);
      return;
    }
    try {
      const OrderedJson document = model::SettingsExporter::export_settings(settings, *balance, "Corvantis Config");
      // The whole text is made before a file name is asked for, so a failure to build it is
      // reported without the user having chosen a file for nothing.
      const std::string text = model::SettingsExporter::to_file_text(document);
      FileRequest request;
      request.save = true;
      request.proposed_name = q("corvantis_settings_" + stamp(common::now()) + ".json");
      request.default_suffix = QStringLiteral("json");
      request.filters = {QStringLiteral("Corvantis Settings (*.json)"), QStringLiteral("All Files (*)")};
      choose_file(self, request, [self, text](std::optional<QString> path) {
        // Cancelling the dialog ends quietly: nothing is written and exported is not emitted. It
        // is emitted with false when the balance is unknown or an error occurs, and with true
        // after the file is written.
        if (!self || !path) return;
        // This callback may run after the surrounding function has returned, when the outer try no
        // longer applies, so it catches its own errors.
        try {
          common::write_text_atomic(path->toStdString(), text);
          if (self->app()) {
            const std::string name = std::filesystem::path(path->toStdString()).filename().string();
            self->app()->show_notification(QStringLiteral("✅ Settings exported to ") + q(name));
          }
          Q_EMIT self->exported(true);
        } catch (const std::exception& e) {
          show_message(self, MessageKind::Error, QStringLiteral("Export Error"),
                       QStringLiteral("Failed to export settings: ") + q(e.what()));
          Q_EMIT self->exported(false);
        }
      });
    } catch (const std::exception& e) {
      show_message(self, MessageKind::Error, QStringLiteral("Export Error"),
                   QStringLiteral("Failed to export settings: ") + q(e.what()));
      Q_EMIT self->exported(false);
    }
  });
}

// The file is read and checked, then the balance is looked up, then the user is asked. Nothing is
// stored before the answer is yes, and each later step is started from the callback of the one
// before it.
void SettingsFrame::_import_settings() {
  FileRequest request;
  request.save = false;
  request.filters = {QStringLiteral("Corvantis Settings (*.json)"), QStringLiteral("All Files (*)")};
  QPointer<SettingsFrame> self(this);
  choose_file(this, request, [self](std::optional<QString> path) {
    if (!self || !path) return;
    // Pairs the message with imported(false), so that no failing path can show one without
    // emitting the other.
    auto fail = [self](const QString& text) {
      show_message(self, MessageKind::Error, QStringLiteral("Import Error"), text);
      Q_EMIT self->imported(false);
    };
    OrderedJson document;
    model::ImportedSettings imported;
    std::string tier = "Unknown";
    double source_balance = 0;
    try {
      // Binary mode gives the parser the bytes as they are in the file, without translated line
      // ends.
      std::ifstream in(path->toStdString(), std::ios::binary);
      if (!in) throw std::runtime_error("cannot read " + path->toStdString());
      std::stringstream text;
      text << in.rdbuf();
      // A handed-over file may nest deep enough to exhaust the stack of
      // whatever walks it; it is refused before it is parsed.
      common::check_json_depth(text.str(), std::filesystem::path(path->toStdString()).filename().string());
      // The last argument turns exceptions off: malformed text comes back as a discarded value,
      // which gets a message of its own instead of the parser's wording.
      document = OrderedJson::parse(text.str(), nullptr, false);
      if (document.is_discarded()) return fail(QStringLiteral("Invalid settings file. Must be valid JSON."));
      imported = model::SettingsExporter::import_settings(document);
      // The tier is only shown, so a value that is not a string is turned into text and not
      // refused. Without one it stays "Unknown".
      if (imported.metadata.contains("account_tier"))
        tier = imported.metadata["account_tier"].is_string() ? imported.metadata["account_tier"].get<std::string>()
                                                             : common::py_str(imported.metadata["account_tier"]);
      if (imported.metadata.contains("account_balance")) {
        const OrderedJson& b = imported.metadata["account_balance"];
        // A balance that is present but not a number refuses the whole file, through the catch
        // below. A missing one is accepted and leaves source_balance at 0.
        if (!b.is_number() || b.is_boolean()) throw std::invalid_argument("the account balance is not a number");
        source_balance = b.get<double>();
      }
    } catch (const std::exception& e) {
      return fail(QStringLiteral("Failed to import settings: ") + q(e.what()));
    }
    if (imported.settings.empty()) {
      // Nothing would change: no question to ask, only what the file held.
      show_message(self, MessageKind::Warning, QStringLiteral("Import Settings"),
                   q(model::nothing_imported_text(imported)));
      Q_EMIT self->imported(false);
      return;
    }
    self->with_engine_balance([self, imported, tier, source_balance](std::optional<double> known) {
      if (!self) return;
      // Unlike the export, an import does not need a balance: an unknown one goes into the
      // confirmation text as 0.
      const double current = known.value_or(0.0);
      std::vector<model::ImportIssue> issues;
      for (const auto& i : imported.validation_issues) issues.push_back({i.severity, i.title});
      // Compared with the configuration as it is now, after the balance lookup, so the question
      // lists the differences from the present values and not from those at the click.
      const auto changes = model::settings_changes(model::settings_with_pairs(load_config()), imported.settings);
      const std::string text = model::import_confirmation_text(tier, source_balance, current, issues, changes);
      ask_yes_no(self, QStringLiteral("Import Settings"), q(text), [self, imported](bool yes) {
        if (!self) return;
        if (!yes) {
          Q_EMIT self->imported(false);
          return;
        }
        // A failure has already been shown by _apply_analyzer_settings, so only success gets a
        // message here. The signal carries the result in both cases.
        const bool ok = self->_apply_analyzer_settings(imported.settings);
        if (ok)
          show_message(self, MessageKind::Info, QStringLiteral("Success"), QStringLiteral("Settings imported successfully!"));
        Q_EMIT self->imported(ok);
      });
    });
  });
}

}  // namespace corvantis::gui
