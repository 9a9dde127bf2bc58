/*
 * Builds a modal, fixed-size dialog that shows the stored trading settings as sliders, number
 * fields, check boxes and radio buttons, and writes them back on Save. The constructor first
 * builds the tabs with default values, which fills the maps of controls; load_config then lays the
 * stored section over them, and a background read of the account refines the daily-loss note.
 * Loading, saving and resetting look controls up in those maps, so a setting whose control was not
 * created is passed over. Saving turns the controls into one JSON record, merges it into the
 * configuration and hands the same record to a running engine on a worker. A slider moves in whole
 * steps, so the exact value is kept beside it, and that value is what gets saved.
 */
#include "app/gui/dialogs/trading_config.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <iostream>
#include <optional>
#include <utility>

#include <QButtonGroup>
#include <QCheckBox>
#include <QFontMetrics>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QScrollArea>
#include <QSignalBlocker>
#include <QSlider>
#include <QTabWidget>
#include <QTimer>
#include <QVBoxLayout>

#include "app/common/pytext.h"
#include "app/common/trading_settings.h"
#include "app/gui/shell/constants.h"
#include "app/gui/shell/engine_access.h"
#include "app/gui/shell/utils.h"
#include "app/gui/shell/view_kit.h"
#include "app/trading/accounts/multi_account_manager.h"
#include "app/trading/positions/position_state.h"
#include "platform/mt5/terminal.h"

namespace corvantis::gui {

using common::OrderedJson;

// The key of an entry is the text stored under "trading_mode", and it also names the radio button
// and indexes trading_mode_buttons. Changing a key here would leave configurations that hold the
// old one without a matching button. The list is a function-local static, so it is built once on
// first use and the returned reference stays valid until the program ends.
const std::vector<TradingModeInfo>& TRADING_MODES() {
  static const std::vector<TradingModeInfo> modes{
      {"basic", "📊", "Basic Technical",
       "Uses RSI, ADX, MACD, EMA for signals. Trades more frequently without ML validation."},
      {"ml_validated", "🤖", "ML Validated",
       "ML models validate all signals before execution. Higher confidence, fewer trades."},
      {"hybrid", "⚡", "Hybrid", "Combines ML predictions with technical indicators for balanced trading."},
  };
  return modes;
}

// Display data for the summary row of the first tab, with no control behind it. The order here is
// the order in which the arrows join the modes there. The third field is empty because the summary
// shows the icon and the key.
const std::vector<TradingModeInfo>& BOT_MODES() {
  static const std::vector<TradingModeInfo> modes{
      {"TRADING", "🟢", "", "Active trading during market hours"},
      {"MONITORING", "👁️", "", "Outside hours - managing positions only"},
      {"OVERNIGHT", "🌙", "", "Night session - reduced positions"},
      {"WEEKEND", "🛑", "", "Market closed - no trading"},
      {"PAUSED", "⏸️", "", "User paused - positions managed"},
      {"MAINTENANCE", "🔧", "", "Manual maintenance mode"},
  };
  return modes;
}

// The order matters: _create_pic_tab pairs these keys by index with its own arrays of captions and
// descriptions. A mode added or moved here needs the same change in both arrays.
const std::vector<std::string>& PIC_MODES() {
  static const std::vector<std::string> modes{"PIC_ENHANCED", "PM_PRIMARY", "BOTH_MUST_AGREE", "PIC_FALLBACK"};
  return modes;
}

namespace {

const QString kGray = QStringLiteral("gray");

// Decodes UTF-8, which the texts with symbols such as "❌" or "→" need; a Latin-1 conversion would
// garble them.
QString q(const std::string& s) { return QString::fromStdString(s); }

// Division that rounds down instead of towards zero, for a divisor that is not zero. The two
// differ when the signs differ and there is a remainder: -15 / 2 gives -7 in C++, and the
// correction makes it -8. The constructor meets that case when the parent window is smaller than
// the dialog.
long long floor_div(long long a, long long b) {
  long long d = a / b;
  if ((a % b != 0) && ((a < 0) != (b < 0))) --d;
  return d;
}

// The space above is added to the layout before the label, so a heading that opens a tab passes 0
// to sit at the top edge.
QLabel* heading(QWidget* parent, QVBoxLayout* layout, const QString& text, int size = 13, int above = 15) {
  layout->addSpacing(above);
  auto* label = make_label(parent, text, size, true, QString::fromLatin1(BRAND_PRIMARY));
  layout->addWidget(label);
  return label;
}

// Word wrap lets a long text grow downwards instead of widening the tab. The indent is a left
// margin that sets a note under the control it explains. The label is returned so that a caller
// can name it or change its text later.
QLabel* note(QWidget* parent, QVBoxLayout* layout, const QString& text, int size, int indent = 0) {
  auto* label = make_label(parent, text, size, false, kGray);
  label->setWordWrap(true);
  label->setContentsMargins(indent, 0, 0, 0);
  layout->addWidget(label);
  return label;
}

// The levels the position manager works with: the stored ones when the
// start takes them, else the row's.
template <class Level>
std::vector<Level> levels_in_use(const char* key, std::vector<Level> (*parse)(const nlohmann::json&)) {
  // The parser takes a plain nlohmann::json while the setting comes from the configuration's own
  // JSON type, so the value passes through its text form to change type. The leading :: picks the
  // free load_config.
  return parse(nlohmann::json::parse(model::acting_value(::corvantis::gui::load_config(), key).dump()));
}

// The stored values the start cannot use, and what it does instead: the
// dialog's status, two lines at most.
std::string faults_note(const std::vector<common::SettingFault>& faults) {
  if (faults.empty()) return "";
  // Two faults are spelled out and the others counted. With four faults the text reads "first;
  // second; and 2 more", which keeps the status short while load_config prints the complete list
  // to the console.
  std::string what;
  bool refused = false;
  for (std::size_t i = 0; i < faults.size(); ++i) {
    // Runs over the complete list, including the faults that are not spelled out: one row with
    // guards set is enough to change the closing sentence to "Start is refused."
    refused = refused || faults[i].row->guards;
    if (i < 2) what += (i ? "; " : "") + common::fault_text(faults[i]);
  }
  if (faults.size() > 2) what += "; and " + std::to_string(faults.size() - 2) + " more";
  return "⚠️ Stored " + what + ". The controls show the defaults, which Save stores; until then " +
         (refused ? "Start is refused." : "the bot trades with the defaults.");
}

}  // namespace

TradingConfigDialog::TradingConfigDialog(QWidget* parent, std::shared_ptr<trading::MultiAccountManager> accounts)
    : QDialog(parent), accounts_(std::move(accounts)) {
  setObjectName(QStringLiteral("trading_config_dialog"));
  setWindowTitle(QStringLiteral("Trading Configuration"));
  setFixedSize(700, 750);
  setModal(true);
  // Closing destroys the dialog, so it has to be created with new and a caller must not use its
  // pointer after it closes.
  setAttribute(Qt::WA_DeleteOnClose);
  if (parent) {
    const QWidget* top = parent->window();
    const QRect g = top->frameGeometry();
    // Centres the dialog on the top-level window that holds the parent, counting that window's
    // frame. For a window at x 100 and 1000 wide the dialog starts at 100 + (1000 - 700) / 2 =
    // 250; for one 600 wide the offset is -50, so the dialog sticks out equally on both sides.
    move(static_cast<int>(g.x() + floor_div(g.width() - 700, 2)), static_cast<int>(g.y() + floor_div(g.height() - 750, 2)));
  }
  // The order of these three calls matters. load_config writes into controls that create_widgets
  // has put in the maps, and the result of the account read refreshes a note that has to exist by
  // then.
  create_widgets();
  load_config();
  read_account_balance();
}

namespace {

// What the note reads of the terminal's account.
struct AccountLimitsRead {
  // Each field stays empty when its value is not known, as when no terminal runs, no account is
  // logged in or the account has no record. The note is then worked out without it.
  std::optional<double> balance;
  std::optional<double> loss_percent;
  std::optional<double> loss_dollars;
};

}  // namespace

// Asks the terminal on a worker, because the answer may take time and the window must stay
// responsive. The dialog is usable meanwhile; its note first shows the configured limits and is
// rewritten when the account's figures arrive.
void TradingConfigDialog::read_account_balance() {
  // The worker's function captures a copy of the shared pointer, not the dialog, so the account
  // manager stays alive for the read even if the dialog closes first. Members and widgets are
  // touched only in the second function, which receives the finished result.
  run_in_background<AccountLimitsRead>(
      this,
      [accounts = accounts_](std::stop_token) -> AccountLimitsRead {
        AccountLimitsRead read;
        try {
          auto terminal = mt5::terminal();
          // Only a terminal that already runs: the dialog never starts one.
          if (!terminal || !terminal->terminal_info()) return read;
          const auto info = terminal->account_info();
          if (!info) return read;
          // Set before the record is looked up, so that a lookup that throws still leaves the
          // balance in the result returned after the catch.
          read.balance = info->balance;
          // The record the engine holds the account to when it trades it.
          if (const auto record = accounts ? accounts->account_for(info->login, info->server) : std::nullopt) {
            read.loss_percent = record->max_daily_loss_pct;
            // Without a dollar limit of its own the configuration's stands.
            if (record->max_daily_loss_usd > 0) read.loss_dollars = record->max_daily_loss_usd;
          }
        } catch (const std::exception& e) {
          std::cout << "Could not read the account balance: " << e.what() << std::endl;
        }
        return read;
      },
      [this](AccountLimitsRead read) {
        // The figures are kept in members because the note is worked out again on later edits of
        // the limits, without asking the terminal a second time.
        account_balance = read.balance;
        account_loss_percent = read.loss_percent;
        account_loss_dollars = read.loss_dollars;
        update_daily_loss_note();
      });
}

void TradingConfigDialog::update_daily_loss_note() {
  // The label is made part-way through the Risk tab, so a call that comes before that has nothing
  // to write to.
  if (!daily_loss_note) return;
  const SliderWidgets* percent = slider_for("max_daily_loss");
  // No entry, or no number in it, reads as none.
  std::optional<double> dollars;
  if (const QLineEdit* entry = entries.count("max_daily_loss_usd") ? entries.at("max_daily_loss_usd") : nullptr)
    dollars = model::parse_number_text(entry->text().toStdString());
  // While the user is typing, the field may hold no usable number, for instance just after it was
  // cleared. The note then falls back to a sentence without figures instead of quoting a limit
  // that is not there.
  if (!percent || !dollars || std::isnan(*dollars)) {
    daily_loss_note->setText(QStringLiteral("New trades stop for the day once the day's losses reach either limit."));
    return;
  }
  model::DailyLossLimits limits;
  // Takes the value kept beside the slider, not its position, so a stored percentage that lies
  // between two steps is quoted exactly.
  limits.percent = percent->value;
  limits.dollars = *dollars;
  limits.account_percent = account_loss_percent;
  limits.account_dollars = account_loss_dollars;
  // When this slider was not created, the field keeps the initial value its struct gives it.
  if (const SliderWidgets* risk = slider_for("risk_per_trade")) limits.risk_per_trade = risk->value;
  daily_loss_note->setText(q(model::daily_loss_note(limits, account_balance)));
}

// Lays out the title, the tabs, the two labels and the buttons. The empty tabs must be added
// before the _create_..._tab calls, since these find their page by its title, and the status label
// and the close timer made here are what load_config, save_config and reset_defaults later work
// with.
void TradingConfigDialog::create_widgets() {
  auto* layout = new QVBoxLayout(this);
  set_margins(layout, 20, 10, 20, 10);
  layout->setSpacing(6);
  auto* title = make_label(this, QStringLiteral("📊 Trading Configuration"), 22, true, QString::fromLatin1(BRAND_PRIMARY));
  layout->addWidget(title, 0, Qt::AlignHCenter);
  layout->addWidget(make_label(this, QStringLiteral("Settings aligned with optimized backtested parameters"), 11, false,
                               kGray),
                    0, Qt::AlignHCenter);
  tabview = new QTabWidget(this);
  tabview->setObjectName(QStringLiteral("tabview"));
  tabview->setFixedSize(650, 520);
  tabview->setStyleSheet(
      QStringLiteral("QTabWidget::pane { background: %1; border: none; border-radius: 8px; }"
                     "QTabBar::tab { background: %2; color: %3; padding: 6px 8px; margin-right: 2px; border-radius: 6px; }"
                     "QTabBar::tab:selected { background: %4; color: white; }")
          .arg(QLatin1String(BRAND_CARD), QLatin1String(BRAND_DARK), QLatin1String(BRAND_TEXT), QLatin1String(BRAND_ACCENT)));
  // The title is also the key by which _tab finds a page. A title changed here but not in the
  // matching _create_..._tab method makes _tab return null, which that method would then
  // dereference.
  for (const char* t : {"🤖 Bot Mode", "💰 Risk", "🎯 SL/TP", "📈 Position Mgmt", "⏰ Hours", "🧠 ML/Sizing", "🔍 PIC"}) {
    auto* scroll = new QScrollArea(tabview);
    scroll->setWidgetResizable(true);
    scroll->setFrameShape(QFrame::NoFrame);
    auto* content = new QWidget(scroll);
    content->setObjectName(QStringLiteral("tab_content"));
    auto* column = new QVBoxLayout(content);
    set_margins(column, 10, 10, 10, 10);
    column->setSpacing(4);
    // The content widget is given its layout before it goes into the scroll area, as Qt requires;
    // otherwise it would not be shown. Rows added later still count, because the area resizes its
    // widget.
    scroll->setWidget(content);
    tabview->addTab(scroll, QString::fromUtf8(t));
  }
  _create_bot_mode_tab();
  _create_risk_tab();
  _create_sltp_tab();
  _create_position_tab();
  _create_hours_tab();
  _create_advanced_tab();
  _create_pic_tab();
  // The stretch has to be added after the rows, so that it takes the free height below them and
  // keeps a short tab's rows together at the top. The casts rely on the pages being the scroll
  // areas built above.
  for (int i = 0; i < tabview->count(); ++i) {
    auto* scroll = static_cast<QScrollArea*>(tabview->widget(i));
    static_cast<QVBoxLayout*>(scroll->widget()->layout())->addStretch(1);
  }
  tabview->setCurrentIndex(0);
  layout->addWidget(tabview, 0, Qt::AlignHCenter);

  // When a save reaches a bot that is running, as the table of settings
  // says for the controls shown.
  applies_label = make_label(this,
                             QStringLiteral("Saving updates the running bot at once; trading hours, mode switching and "
                                            "PIC take effect from its next pass (within 30 s)."),
                             10, false, kGray);
  applies_label->setObjectName(QStringLiteral("applies_label"));
  layout->addWidget(applies_label, 0, Qt::AlignHCenter);

  status_label = make_label(this, QString(), 12);
  status_label->setObjectName(QStringLiteral("status_label"));
  // As wide as the tabs: a long status wraps instead of widening the dialog.
  status_label->setWordWrap(true);
  status_label->setAlignment(Qt::AlignCenter);
  status_label->setFixedWidth(650);
  layout->addWidget(status_label, 0, Qt::AlignHCenter);

  auto* buttons = new QHBoxLayout();
  buttons->addStretch(1);
  save_btn = make_button(this, QStringLiteral("💾 Save Configuration"), QString::fromLatin1(BRAND_SUCCESS),
                         QString::fromLatin1(BRAND_SUCCESS_HOVER), 170, 40, QStringLiteral("white"), 13, true);
  save_btn->setObjectName(QStringLiteral("save_btn"));
  reset_btn = make_button(this, QStringLiteral("🔄 Reset to Optimized"), QString::fromLatin1(BRAND_ACCENT),
                          QString::fromLatin1(BRAND_ACCENT_HOVER), 170, 40);
  reset_btn->setObjectName(QStringLiteral("reset_btn"));
  cancel_btn = make_button(this, QStringLiteral("Cancel"), QStringLiteral("#666666"), QStringLiteral("#7F7F7F"), 100, 40);
  cancel_btn->setObjectName(QStringLiteral("cancel_btn"));
  for (auto* b : {save_btn, reset_btn, cancel_btn}) {
    buttons->addWidget(b);
    buttons->addSpacing(8);
  }
  buttons->addStretch(1);
  layout->addLayout(buttons);
  connect(save_btn, &QPushButton::clicked, this, [this] { save_config(); });
  connect(reset_btn, &QPushButton::clicked, this, [this] { reset_defaults(); });
  // Cancelling needs no undoing: until Save, edits live in the controls and in the values kept
  // beside the sliders.
  connect(cancel_btn, &QPushButton::clicked, this, &QDialog::reject);

  // Started by a successful save. The 1.5 seconds leave the success message on screen before the
  // dialog closes as accepted.
  close_timer = new QTimer(this);
  close_timer->setSingleShot(true);
  close_timer->setInterval(1500);
  connect(close_timer, &QTimer::timeout, this, &QDialog::accept);
}

// Returns the column layout of the page with exactly this title, emoji included, or null when
// there is none. The casts mirror how create_widgets nests a page: scroll area, content widget,
// vertical layout.
QVBoxLayout* TradingConfigDialog::_tab(const QString& title) {
  for (int i = 0; i < tabview->count(); ++i)
    if (tabview->tabText(i) == title)
      return static_cast<QVBoxLayout*>(static_cast<QScrollArea*>(tabview->widget(i))->widget()->layout());
  return nullptr;
}

// ---------------------------------------------------------------------------
// Row builders

namespace {

// One width for every caption of the dialog, wide enough for the longest:
// no caption is cut, and every slider and entry starts at the same place.
int caption_width(const QFont& font) {
  const QFontMetrics metrics(font);
  // 160 pixels is the least width, and 12 are added to the longest slider label: a label of 170
  // pixels gives 182, one of 140 still gives 160. The captions of the number fields use the same
  // width without being measured.
  int width = 160;
  for (const auto& row : model::SLIDER_ROWS())
    width = std::max(width, metrics.horizontalAdvance(QString::fromStdString(row.label)) + 12);
  return width;
}

}  // namespace

// Builds caption, slider and value label for a setting and registers them in the sliders map. When
// the setting has no control it adds nothing, so the callers can list keys without asking first;
// slider_for then returns null and section_from_controls leaves the key out. A key that has a
// control must be in the slider table, since the row is used without a check.
void TradingConfigDialog::_create_slider_row(QVBoxLayout* parent, const std::string& key) {
  // A value the engine does not act on gets no control.
  if (!model::has_control(key)) return;
  const model::SliderRow* row = model::find_slider_row(key);
  QWidget* host = parent->parentWidget();
  auto* frame = new QWidget(host);
  auto* line = new QHBoxLayout(frame);
  set_margins(line, 0, 4, 0, 4);
  auto* caption = make_label(frame, q(row->label), 13);
  caption->setFixedWidth(caption_width(caption->font()));
  line->addWidget(caption);
  auto* slider = new QSlider(Qt::Horizontal, frame);
  slider->setObjectName(q("slider_" + row->row_key));
  slider->setFixedWidth(180);
  // The slider counts steps from 0, because QSlider holds whole numbers only. slider_position_of
  // and slider_position_value translate between a step and the setting's value.
  slider->setRange(0, model::slider_intervals(row->from, row->to, row->step));
  style_slider(slider);
  line->addSpacing(10);
  line->addWidget(slider);
  line->addSpacing(10);
  const OrderedJson first = model::trading_default(key);
  auto* value = make_label(frame, q(model::initial_slider_label(first, row->suffix)), 13);
  value->setObjectName(q("label_" + row->row_key));
  value->setMinimumWidth(80);
  line->addWidget(value);
  line->addStretch(1);
  parent->addWidget(frame);
  // The default is kept as it is, not as the position would give it back, so a default between two
  // steps is saved unchanged if nobody moves the slider.
  SliderWidgets w{row, slider, value, first.get<double>()};
  {
    const QSignalBlocker block(slider);
    slider->setValue(model::slider_position_of(*row, w.value));
  }
  // Stored under the row's own key, which need not be the configuration key; slider_for makes that
  // translation for the other methods.
  sliders[row->row_key] = w;
  const std::string row_key = row->row_key;
  // Connected after the starting position is set, so the label keeps its initial text until a real
  // move. The handler captures the key by value and finds the map entry at each move, because the
  // local struct above is gone by then.
  connect(slider, &QSlider::valueChanged, this, [this, row_key](int position) {
    SliderWidgets& s = sliders[row_key];
    s.value = model::slider_position_value(*s.row, position);
    s.label->setText(q(model::moved_slider_label(*s.row, s.value)));
  });
}

// Unlike a slider row, this one is made for whatever key it is given, and the text is not checked
// while it is typed. The checks come in section_from_controls when the user saves.
void TradingConfigDialog::_create_entry_row(QVBoxLayout* parent, const QString& label, const std::string& key) {
  QWidget* host = parent->parentWidget();
  auto* frame = new QWidget(host);
  auto* line = new QHBoxLayout(frame);
  set_margins(line, 0, 4, 0, 4);
  auto* caption = make_label(frame, label, 13);
  caption->setFixedWidth(caption_width(caption->font()));
  line->addWidget(caption);
  const QString text = q(common::py_str(model::trading_default(key)));
  auto* entry = new QLineEdit(text, frame);
  entry->setObjectName(q("entry_" + key));
  // The placeholder shows the default again when the field is emptied, but it is only a hint:
  // saving reads the field's own text and does not fall back to it.
  entry->setPlaceholderText(text);
  entry->setFixedWidth(100);
  style_entry(entry);
  line->addSpacing(10);
  line->addWidget(entry);
  line->addStretch(1);
  parent->addWidget(frame);
  entries[key] = entry;
}

// Registers the box under its variable name. That name must be the one TRADING_SECTION_KEYS gives
// for the setting, because loading and saving find the box through it; under another name the
// setting would be passed over by both. A font size of 0 or less leaves the box's own font.
QCheckBox* TradingConfigDialog::_check_box(QVBoxLayout* parent, const std::string& variable, const QString& text,
                                           bool on, const char* color, int font_size, bool bold) {
  auto* box = new QCheckBox(text, parent->parentWidget());
  box->setObjectName(q(variable));
  box->setChecked(on);
  if (font_size > 0) box->setFont(get_font(font_size, bold ? QStringLiteral("bold") : QStringLiteral("normal")));
  style_check_box(box, QString::fromLatin1(color));
  parent->addWidget(box);
  check_boxes[variable] = box;
  return box;
}

// ---------------------------------------------------------------------------
// Tabs

void TradingConfigDialog::_create_bot_mode_tab() {
  QVBoxLayout* tab = _tab(QStringLiteral("🤖 Bot Mode"));
  QWidget* host = tab->parentWidget();
  heading(host, tab, QStringLiteral("🎯 Signal Generation Mode"), 14, 0);
  note(host, tab, QStringLiteral("Choose how the bot generates trading signals:"), 11);
  // The radio buttons sit on separate cards, and Qt makes them exclude one another by themselves
  // only when they share a parent. The group is what keeps a single mode checked.
  trading_mode_group_ = new QButtonGroup(this);
  const std::string first_mode = model::trading_default("trading_mode").get<std::string>();
  for (const auto& mode : TRADING_MODES()) {
    auto* card = new Card(host, QString::fromLatin1(BRAND_DARK), 8);
    auto* row = new QHBoxLayout(card);
    set_margins(row, 10, 8, 10, 8);
    auto* radio = new QRadioButton(QString::fromUtf8(mode.icon) + QStringLiteral(" ") + QString::fromUtf8(mode.name), card);
    radio->setObjectName(QStringLiteral("mode_") + QString::fromLatin1(mode.key));
    radio->setFont(get_font(12, QStringLiteral("bold")));
    radio->setStyleSheet(QStringLiteral("color: %1;").arg(QLatin1String(BRAND_PRIMARY)));
    radio->setChecked(first_mode == mode.key);
    trading_mode_group_->addButton(radio);
    trading_mode_buttons[mode.key] = radio;
    row->addWidget(radio);
    auto* desc = make_label(card, QString::fromUtf8(mode.desc), 10, false, kGray);
    desc->setWordWrap(true);
    desc->setMaximumWidth(350);
    row->addStretch(1);
    row->addWidget(desc);
    tab->addWidget(card);
  }
  heading(host, tab, QStringLiteral("🔄 Operating Modes (Auto-Switch)"));
  auto* summary = new Card(host, QString::fromLatin1(BRAND_DARK), 8);
  summary->setObjectName(QStringLiteral("bot_modes_summary"));
  auto* line = new QHBoxLayout(summary);
  set_margins(line, 10, 8, 10, 8);
  bool first = true;
  for (const auto& mode : BOT_MODES()) {
    // Put in front of the second and later modes, so that the row neither starts nor ends with an
    // arrow.
    if (!first) line->addWidget(make_label(summary, QStringLiteral("→"), 10, false, QStringLiteral("#666666")));
    first = false;
    line->addWidget(make_label(summary, QString::fromUtf8(mode.icon) + QStringLiteral(" ") + QString::fromLatin1(mode.key),
                               10, false, kGray));
  }
  line->addStretch(1);
  tab->addWidget(summary);
  tab->addSpacing(8);
  _check_box(tab, "auto_mode_var", QStringLiteral("Enable automatic mode switching (24/7 operation)"),
             model::trading_default("auto_mode_switch").get<bool>(), BRAND_PRIMARY, 11);
  auto* overnight = make_label(host,
                               QStringLiteral("🌙 Overnight: open positions stay managed, no new trades; the overnight "
                                              "limits are on the ⏰ Hours tab"),
                               11, false, kGray);
  overnight->setWordWrap(true);
  tab->addSpacing(8);
  tab->addWidget(overnight);
  heading(host, tab, QStringLiteral("🛡️ Safety Settings"), 13, 12);
  _check_box(tab, "circuit_breaker_var", QStringLiteral("Enable Circuit Breaker (pause on consecutive failures)"),
             model::trading_default("circuit_breaker_enabled").get<bool>(), BRAND_PRIMARY, 11);
  _create_slider_row(tab, "failure_threshold");
  _create_slider_row(tab, "heartbeat_interval_mins");
}

void TradingConfigDialog::_create_risk_tab() {
  QVBoxLayout* tab = _tab(QStringLiteral("💰 Risk"));
  QWidget* host = tab->parentWidget();
  heading(host, tab, QStringLiteral("💡 Position Loss Management (Enhanced v2.1)"), 12, 0);
  note(host, tab,
       QStringLiteral("Hardstop now automatically scales with your account size to maintain consistent risk. Larger "
                      "accounts get more room, smaller accounts get tighter control."),
       10);
  // The hard stop is always sized from the account's equity: there is no
  // other kind to switch to, so that switch is not offered.
  _check_box(tab, "confidence_scaling_var", QStringLiteral("🎯 Confidence-Scaled Hard Stop"),
             model::trading_default("confidence_scaling").get<bool>(), BRAND_ACCENT, 11);
  note(host, tab, q(model::CONFIDENCE_SCALING_TEXT), 9);
  _check_box(tab, "circuit_breaker_loss_var", QStringLiteral("🛡️ Daily Loss Circuit Breaker"),
             model::trading_default("enable_daily_circuit_breaker").get<bool>(), BRAND_WARNING, 11);
  note(host, tab,
       QStringLiteral("Protects against catastrophic days. Automatically pauses new trades and tightens stops as daily "
                      "loss limit approaches."),
       9);
  tab->addSpacing(10);
  auto* separator = new Card(host, QStringLiteral("#444444"), 0);
  separator->setFixedHeight(2);
  tab->addWidget(separator);
  heading(host, tab, QStringLiteral("📊 Account Risk Settings"), 13, 10);
  _create_slider_row(tab, "risk_per_trade");
  note(host, tab,
       QStringLiteral("The most a trade may lose at its stop loss, in % of the balance: lot sizes never go above it, "
                      "whatever the confidence, regime or leverage, and stay within the volume limits below"),
       9);
  _create_slider_row(tab, "max_daily_loss");
  _create_entry_row(tab, QStringLiteral("Max Daily Loss ($):"), "max_daily_loss_usd");
  // Created empty and filled two lines below. Both the slider and the field it reads exist at this
  // point, so the first text already quotes the default limits.
  daily_loss_note = note(host, tab, QString(), 9);
  daily_loss_note->setObjectName(QStringLiteral("daily_loss_note"));
  update_daily_loss_note();
  // Qt calls slots in the order they were connected. The row builder's handler came first and has
  // stored the new value by the time this one reads it; connected the other way round, the note
  // would lag one step behind the slider.
  for (const char* key : {"max_daily_loss", "risk_per_trade"})
    if (SliderWidgets* w = slider_for(key))
      connect(w->slider, &QSlider::valueChanged, this, [this] { update_daily_loss_note(); });
  // The field is reached with at(), which throws if its row was not created, so this line has to
  // stay after the _create_entry_row call for the same key.
  connect(entries.at("max_daily_loss_usd"), &QLineEdit::textChanged, this, [this] { update_daily_loss_note(); });
  // A rule beside these limits that no slider moves: the bot stops opening
  // on a registered account at the share of the day's start that flags it
  // in the Accounts window.
  note(host, tab,
       QString::fromStdString("The bot also opens no new trade on a registered account once its day's loss reaches " +
                              common::format_fixed(trading::MultiAccountManager::ACCOUNT_DAILY_LOSS_LIMIT_PCT, 1) +
                              "% of the day's start equity, until 00:00 UTC, whatever these limits say."),
       9)
      ->setObjectName(QStringLiteral("account_pause_note"));
  _create_slider_row(tab, "max_trades_per_day");
  heading(host, tab, QStringLiteral("📍 Position Limits"));
  _create_slider_row(tab, "max_positions");
  _create_slider_row(tab, "max_positions_per_pair");
  heading(host, tab, QStringLiteral("📦 Volume Limits"));
  _create_entry_row(tab, QStringLiteral("Min lot size:"), "min_lot_size");
  _create_entry_row(tab, QStringLiteral("Max lot size:"), "max_lot_size");
}

void TradingConfigDialog::_create_sltp_tab() {
  QVBoxLayout* tab = _tab(QStringLiteral("🎯 SL/TP"));
  QWidget* host = tab->parentWidget();
  heading(host, tab, QStringLiteral("ATR-Based Stops"), 13, 0);
  _create_slider_row(tab, "sl_atr_multiplier");
  _create_slider_row(tab, "tp_atr_multiplier");
  heading(host, tab, QStringLiteral("Stop Loss Limits (pips)"));
  _create_slider_row(tab, "min_stop_pips");
  // A floor would widen a nearer stop; the risk check refuses the trade
  // instead, and the control says so where it is set.
  note(host, tab, QStringLiteral("↳ A trade whose stop is nearer than this is refused, not widened to it"), 9, 20)
      ->setObjectName(QStringLiteral("min_stop_note"));
  _create_slider_row(tab, "max_stop_pips");
  _create_slider_row(tab, "emergency_sl_pips");
  heading(host, tab, QStringLiteral("Trailing Stop"));
  // The box is not tied to the two sliders below: they stay usable while it is off, and their
  // values are saved along with it, ready for when trailing is turned on again.
  _check_box(tab, "trailing_var", QStringLiteral("Enable Trailing Stop"), model::trading_default("enable_trailing").get<bool>(),
             BRAND_PRIMARY);
  _create_slider_row(tab, "trailing_start");
  _create_slider_row(tab, "trailing_distance");
}

void TradingConfigDialog::_create_position_tab() {
  QVBoxLayout* tab = _tab(QStringLiteral("📈 Position Mgmt"));
  QWidget* host = tab->parentWidget();
  heading(host, tab, QStringLiteral("🛑 Hard Stop Loss Settings (v2.6 - Account-Sized)"), 13, 0);
  auto* info = make_label(host,
                          QStringLiteral("✅ HARDSTOP NOW CALCULATED FROM ACCOUNT SIZE\n\n"
                                         "⚡ The system automatically calculates hardstop based on:\n"
                                         "• Account equity tier (NANO, MICRO, MINI, STANDARD, DAD)\n"
                                         "• Signal confidence level (A+ to C ratings)\n"
                                         "• Position size (lot size causes tighter stops)\n\n"
                                         "Example:\n"
                                         "• $10K account: $125-150 hardstop (2.5% of equity)\n"
                                         "• $100K account: $800 hardstop (0.8% of equity)\n"
                                         "• $1M account: $6,000 hardstop (0.6% of equity)"),
                          10, false, QStringLiteral("#FFFF00"));
  info->setWordWrap(true);
  info->setContentsMargins(5, 0, 0, 8);
  tab->addWidget(info);
  // A default that is not a boolean ticks the box, where reading it as one would throw and stop
  // the dialog from being built.
  const OrderedJson hard = model::trading_default("enable_hard_usd_stop");
  _check_box(tab, "hard_usd_stop_var", QStringLiteral("Enable Account-Sized Hard Stop"),
             hard.is_boolean() ? hard.get<bool>() : true, BRAND_PRIMARY);
  note(host, tab, QStringLiteral("↳ Closes a losing position at its account-sized dollar stop"), 9, 20);
  heading(host, tab, QStringLiteral("Breakeven Settings"));
  _check_box(tab, "breakeven_var", QStringLiteral("Enable Breakeven Stop"),
             model::trading_default("enable_breakeven").get<bool>(), BRAND_PRIMARY);
  _create_slider_row(tab, "breakeven_trigger");
  _create_slider_row(tab, "breakeven_lock");
  heading(host, tab, QStringLiteral("Partial Close"));
  _check_box(tab, "partial_close_var", QStringLiteral("Enable Partial Close"),
             model::trading_default("enable_partial_close").get<bool>(), BRAND_PRIMARY);
  {
    // The partial closes are the smart ladder's steps.
    std::string steps;
    // Read from the stored configuration while the tab is built, unlike the controls, which start
    // from the defaults. Steps of 50 % at 20 pips and 25 % at 40 give "50% at 20, 25% at 40".
    // Neither loading nor resetting rewrites the note afterwards.
    for (const auto& level : levels_in_use("smart_partial_levels", &trading::parse_smart_partial_levels))
      steps += (steps.empty() ? "" : ", ") + level.close_pct.text + "% at " + level.trigger_pips.text;
    note(host, tab,
         q(steps.empty() ? std::string("↳ No partial closes: the ladder has no steps")
                         : "↳ Closes part of a winning position in steps: " + steps + " pips"),
         9, 20);
  }
  heading(host, tab, QStringLiteral("Progressive Profit Lock"));
  _check_box(tab, "profit_lock_var", QStringLiteral("Enable Progressive Profit Lock"),
             model::trading_default("enable_profit_lock").get<bool>(), BRAND_PRIMARY);
  {
    // The manager takes the levels in the order of their triggers.
    auto levels = levels_in_use("profit_lock_levels", &trading::parse_profit_lock_levels);
    // Sorted by the number, not by its text, which would put "100" before "20". Stored levels
    // 30→15 and 10→5 are thus shown as "10→5, 30→15", and two levels with the same trigger keep
    // their stored order.
    std::stable_sort(levels.begin(), levels.end(),
                     [](const auto& a, const auto& b) { return a.trigger_pips.value < b.trigger_pips.value; });
    std::string locks;
    for (const auto& level : levels)
      locks += (locks.empty() ? "" : ", ") + level.trigger_pips.text + "→" + level.lock_pips.text;
    note(host, tab,
         q(locks.empty() ? std::string("No profit locks: the list has no levels")
                         : "Auto-moves SL to lock profits at: " + locks + " pips"),
         10, 20)
        ->setObjectName(QStringLiteral("profit_lock_note"));
  }
}

void TradingConfigDialog::_create_hours_tab() {
  QVBoxLayout* tab = _tab(QStringLiteral("⏰ Hours"));
  QWidget* host = tab->parentWidget();
  heading(host, tab, QStringLiteral("Trading Session (UTC)"), 13, 0);
  _create_slider_row(tab, "start_hour");
  _create_slider_row(tab, "end_hour");
  heading(host, tab, QStringLiteral("Weekend Handling"));
  // From the Friday hour the engine opens nothing more and keeps managing
  // the open positions; it closes none of them for the weekend.
  _check_box(tab, "close_friday_var", QStringLiteral("Stop new trades on Friday (open positions stay managed)"),
             model::trading_default("close_friday").get<bool>(), BRAND_PRIMARY);
  _create_slider_row(tab, "friday_close_hour");
  // The heading appears only if at least one row will stand under it. _check_box does not ask
  // whether its setting has a control, so the box needs the condition of its own below; the slider
  // row asks for itself.
  if (model::has_control("allow_overnight") || model::has_control("overnight_max_positions")) {
    heading(host, tab, QStringLiteral("Overnight Settings"));
    if (model::has_control("allow_overnight"))
      _check_box(tab, "overnight_var", QStringLiteral("Allow overnight positions"),
                 model::trading_default("allow_overnight").get<bool>(), BRAND_PRIMARY);
    _create_slider_row(tab, "overnight_max_positions");
  }
}

void TradingConfigDialog::_create_advanced_tab() {
  QVBoxLayout* tab = _tab(QStringLiteral("🧠 ML/Sizing"));
  QWidget* host = tab->parentWidget();
  heading(host, tab, QStringLiteral("Machine Learning"), 13, 0);
  // The trading mode (Bot Mode tab) decides whether models confirm signals.
  if (model::has_control("ml_enabled"))
    _check_box(tab, "ml_enabled_var", QStringLiteral("Enable ML Signal Confirmation"),
               model::trading_default("ml_enabled").get<bool>(), BRAND_PRIMARY);
  // These rows may turn out empty one by one, since _create_slider_row adds nothing for a setting
  // without a control. The rows that remain close up without a gap.
  _create_slider_row(tab, "ml_confidence_threshold");
  _create_slider_row(tab, "ml_high_confidence");
  _create_slider_row(tab, "ml_only_threshold");
  if (model::has_control("block_ml_contradictions"))
    _check_box(tab, "block_contradictions_var", QStringLiteral("Block trades when ML contradicts signal"),
               model::trading_default("block_ml_contradictions").get<bool>(), BRAND_PRIMARY);
  heading(host, tab, QStringLiteral("Adaptive Position Sizing"));
  _check_box(tab, "adaptive_sizing_var", QStringLiteral("Enable Adaptive Sizing (adjusts based on confidence)"),
             model::trading_default("adaptive_sizing_enabled").get<bool>(), BRAND_PRIMARY);
  _create_slider_row(tab, "base_risk_percent");
  _create_slider_row(tab, "min_risk_percent");
  _create_slider_row(tab, "max_risk_percent");
  _check_box(tab, "drawdown_protection_var", QStringLiteral("Enable Drawdown Protection (reduces size during losses)"),
             model::trading_default("drawdown_protection").get<bool>(), BRAND_PRIMARY);
  // The factors are written out in the text and not read from the sizing code, so a change to them
  // there has to be repeated here.
  note(host, tab,
       QStringLiteral("Confidence factors: up to 30%=0.7x, 55%=0.85x, 75%=1x, 85%=1.1x, above=1.2x. No factor lifts a "
                      "trade above the Position Loss % of the Risk tab."),
       9, 20);
  heading(host, tab, QStringLiteral("News Filter"), 13, 10);
  _check_box(tab, "news_filter_var", QStringLiteral("Enable News Event Filter (avoids high-impact news)"),
             model::trading_default("news_filter_enabled").get<bool>(), BRAND_PRIMARY);
  _create_slider_row(tab, "news_blackout_before");
  _create_slider_row(tab, "news_blackout_after");
}

void TradingConfigDialog::_create_pic_tab() {
  QVBoxLayout* tab = _tab(QStringLiteral("🔍 PIC"));
  QWidget* host = tab->parentWidget();
  heading(host, tab, QStringLiteral("Position Intelligence Crawler (PIC) - v3.0"), 14, 0);
  note(host, tab,
       QStringLiteral("PIC crawls market data to enhance Position Manager decisions.\n"
                      "Works non-blocking and always respects hard constraints."),
       11);
  tab->addSpacing(8);
  auto* pic = _check_box(tab, "enable_pic_var", QStringLiteral("Enable PIC Enhancement"),
                         model::trading_default("enable_pic").get<bool>(), BRAND_PRIMARY);
  // Connected after the box got its default state, so building the tab does not trigger it.
  // load_config and reset_defaults do not block the signal: when they change the state of the box,
  // the handler runs as it does for a click.
  connect(pic, &QCheckBox::toggled, this, [this] { _toggle_pic_controls(); });
  note(host, tab, QStringLiteral("Master toggle. When disabled, Position Manager handles everything."), 10, 30);
  heading(host, tab, QStringLiteral("Integration Mode"));
  // As with the trading modes, each button has a row widget of its own as parent, so without the
  // group several could be checked at once.
  pic_mode_group_ = new QButtonGroup(this);
  const std::string first_mode = model::trading_default("pic_integration_mode").get<std::string>();
  const char* texts[] = {"🚀  Enhanced", "📊 PM Primary", "🤝 Consensus", "⚡ Fallback"};
  const char* descs[] = {"(Default) PM decides, PIC can enhance", "PM decides, PIC advises only",
                         "Both must agree to execute", "Use PIC if PM fails"};
  // The index runs over PIC_MODES and reads both arrays above, which hold four texts each. A fifth
  // mode without its texts would read past their end.
  for (std::size_t i = 0; i < PIC_MODES().size(); ++i) {
    auto* row_widget = new QWidget(host);
    auto* row = new QHBoxLayout(row_widget);
    set_margins(row, 0, 3, 0, 3);
    auto* radio = new QRadioButton(QString::fromUtf8(texts[i]), row_widget);
    radio->setObjectName(q("pic_" + PIC_MODES()[i]));
    radio->setChecked(PIC_MODES()[i] == first_mode);
    pic_mode_group_->addButton(radio);
    pic_mode_buttons[PIC_MODES()[i]] = radio;
    row->addWidget(radio);
    row->addSpacing(15);
    row->addWidget(make_label(row_widget, QString::fromUtf8(descs[i]), 10, false, kGray));
    row->addStretch(1);
    tab->addWidget(row_widget);
  }
  heading(host, tab, QStringLiteral("Confidence & Weighting"));
  _create_slider_row(tab, "pic_confidence_threshold");
  note(host, tab,
       QStringLiteral("PIC will only enhance if its confidence exceeds this threshold.\nHigher = more conservative PIC "
                      "influence."),
       10, 20);
  _create_slider_row(tab, "pic_weight");
  note(host, tab,
       QStringLiteral("How much PIC influences PM decisions (0=none, 1=maximum).\nScales the PIC adjustment magnitude "
                      "before applying."),
       10, 20);
  tab->addSpacing(15);
  auto* panel = new Card(host, QStringLiteral("#1A3D2A"), 8, QString::fromLatin1(BRAND_SUCCESS), 1);
  auto* inner = new QVBoxLayout(panel);
  set_margins(inner, 15, 10, 15, 10);
  inner->addWidget(make_label(panel, QStringLiteral("✅ Hard Constraints (Always Enforced)"), 11, true,
                              QString::fromLatin1(BRAND_SUCCESS)));
  inner->addWidget(make_label(panel,
                              QStringLiteral("• Circuit Breaker: Prevents execution during system issues\n"
                                             "• Maturation Gate: Protects young positions from over-management\n"
                                             "• Audit Trail: All decisions logged for analysis\n"
                                             "• Risk Limits: Max position size, daily loss, etc. still apply"),
                              10, false, kGray));
  tab->addWidget(panel);
}

// ---------------------------------------------------------------------------
// Controls

std::string TradingConfigDialog::trading_mode() const {
  // The group allows one checked button at most, so the order of the map does not matter. With
  // none checked, as when the default matches no button, the default's own text is returned, so a
  // caller gets a mode in any case.
  for (const auto& [key, b] : trading_mode_buttons)
    if (b->isChecked()) return key;
  return model::trading_default("trading_mode").get<std::string>();
}

void TradingConfigDialog::set_trading_mode(const std::string& mode) {
  auto it = trading_mode_buttons.find(mode);
  // A name without a button leaves the present choice alone. Checking a button clears the one
  // checked before, through the group.
  if (it != trading_mode_buttons.end()) it->second->setChecked(true);
}

std::string TradingConfigDialog::pic_mode() const {
  for (const auto& [key, b] : pic_mode_buttons)
    if (b->isChecked()) return key;
  return model::trading_default("pic_integration_mode").get<std::string>();
}

void TradingConfigDialog::set_pic_mode(const std::string& mode) {
  auto it = pic_mode_buttons.find(mode);
  // An unknown mode is ignored here too, so the button that was checked stays checked.
  if (it != pic_mode_buttons.end()) it->second->setChecked(true);
}

// Goes from the configuration key to the table row and from there to the widgets. Null means
// either that the key has no slider row or that its control was not created; callers have to test
// for it.
TradingConfigDialog::SliderWidgets* TradingConfigDialog::slider_for(const std::string& key) {
  const model::SliderRow* row = model::find_slider_row(key);
  if (!row) return nullptr;
  auto it = sliders.find(row->row_key);
  return it == sliders.end() ? nullptr : &it->second;
}

// Acts like a drag by the user: the signal is not blocked, so the value and the label follow.
// Moving to the position the slider already has emits nothing, and an exact value between two
// steps then stays as it was.
void TradingConfigDialog::move_slider(const std::string& key, int position) {
  if (SliderWidgets* w = slider_for(key)) w->slider->setValue(position);
}

void TradingConfigDialog::set_slider_value(SliderWidgets& w, double value, const QString& label) {
  // Without the block, the move would run the handler of the row, which replaces the value by that
  // of the nearest position. If the file held 1.3 and the steps were 0.5 apart, opening and saving
  // the dialog would change a setting nobody touched. Blocking also silences the daily-loss note,
  // so callers refresh it themselves.
  const QSignalBlocker block(w.slider);
  w.slider->setValue(model::slider_position_of(*w.row, value));
  w.value = value;
  w.label->setText(label);
}

// ---------------------------------------------------------------------------
// Load, save, reset

void TradingConfigDialog::load_config() {
  // The leading :: is needed because this method's own name hides the free function that reads the
  // configuration. With no stored section the controls simply keep the defaults they were built
  // with.
  const OrderedJson section = model::trading_section(::corvantis::gui::load_config());
  if (section.empty()) return;
  // A stored value the start cannot use: its control shows the default that
  // acts in its place (or nothing acts: the start is refused), and the
  // status line says which.
  const std::vector<common::SettingFault> faults = common::setting_faults(section);
  // Tells whether a key is absent from the list of faults. The radio buttons and sliders below ask
  // it, so that a value the start would reject does not reach them.
  auto usable = [&faults](const std::string& key) {
    return std::none_of(faults.begin(), faults.end(), [&key](const common::SettingFault& f) { return f.key == key; });
  };
  for (const auto& f : faults) std::cout << "Could not set " << f.key << ": " << f.why << std::endl;
  auto mode = section.find("trading_mode");
  if (mode != section.end() && mode->is_string() && usable("trading_mode")) set_trading_mode(mode->get<std::string>());
  for (const auto& row : model::SLIDER_ROWS()) {
    auto it = section.find(row.key);
    // A stored null counts as missing, so the default stays on the slider.
    if (it == section.end() || it->is_null() || !usable(row.key)) continue;
    SliderWidgets* w = slider_for(row.key);
    if (!w) continue;
    try {
      // The throw goes to the catch just below: the reason is printed, this slider keeps its
      // default and the loop carries on with the next row, so one bad value does not stop the rest
      // from loading.
      if (!it->is_number() || it->is_boolean()) throw std::invalid_argument("not a number: " + it->dump());
      const double v = it->get<double>();
      if (!std::isfinite(v)) throw std::invalid_argument("not a finite number: " + it->dump());
      set_slider_value(*w, v, q(model::loaded_slider_label(*it, row.load_suffix)));
    } catch (const std::exception& e) {
      std::cout << "Could not set " << row.key << ": " << e.what() << std::endl;
    }
  }
  for (const auto& [key, entry] : entries) {
    auto it = section.find(key);
    if (it == section.end()) continue;
    try {
      // A stored string is shown as its plain text, while another value goes through py_str, the
      // same way the default was written into the field. A change of text emits textChanged, which
      // the dollar limit's field uses to refresh the note.
      entry->setText(q(it->is_string() ? it->get<std::string>() : common::py_str(*it)));
    } catch (const std::exception& e) {
      std::cout << "Could not set entry_" << key << ": " << e.what() << std::endl;
    }
  }
  // The table links the configuration key to the name of its box. Only a true JSON boolean is
  // taken: a stored 1 or "true" leaves the box at its default.
  for (const auto& k : model::TRADING_SECTION_KEYS()) {
    if (k.control != model::SectionControl::CheckBox) continue;
    auto it = section.find(k.key);
    if (it == section.end() || !it->is_boolean() || !check_boxes.count(k.variable)) continue;
    check_boxes[k.variable]->setChecked(it->get<bool>());
  }
  auto pic = section.find("pic_integration_mode");
  if (pic != section.end() && pic->is_string() && usable("pic_integration_mode")) set_pic_mode(pic->get<std::string>());
  // set_slider_value blocked the signals that would have refreshed the note, so it is brought up
  // to date here once the loops are done.
  update_daily_loss_note();
  if (const std::string note = faults_note(faults); !note.empty()) {
    // A smaller font, since this text can be long. save_config and reset_defaults set the size
    // back to 12 for their short messages.
    status_label->setFont(get_font(10));
    status_label->setText(q(note));
    set_label_color(status_label, QString::fromLatin1(BRAND_WARNING));
  }
}

// Collects the settings that have a control into a new JSON object; a key without one is left out,
// so the merge keeps what is stored for it. The first bad number field ends the work: the message
// goes to error, when that is given, and the result is a JSON null, made from the returned
// nullptr. Nothing is changed or written here.
OrderedJson TradingConfigDialog::section_from_controls(std::string* error) const {
  OrderedJson record = OrderedJson::object();
  // Index 0 holds the minimum and 1 the maximum lot size. They are compared after the loop,
  // because the order in which the table brings them is not relied on.
  std::optional<double> lots[2];
  for (const auto& k : model::TRADING_SECTION_KEYS()) {
    switch (k.control) {
      case model::SectionControl::Slider: {
        const model::SliderRow* row = model::find_slider_row(k.key);
        auto slider = sliders.find(row->row_key);
        if (slider == sliders.end()) break;  // no control: the stored value stays
        // The value kept at the last load or move, not one worked out from the position, so an
        // untouched setting is saved exactly as it was loaded.
        const double v = slider->second.value;
        // Integer settings are cut towards zero and stored as JSON integers: 30.0 becomes 30 and
        // 2.7 becomes 2. Without this they would be written as floating-point numbers.
        if (k.type == model::SectionType::Integer)
          record[k.key] = static_cast<long long>(std::trunc(v));
        else
          record[k.key] = v;
        break;
      }
      case model::SectionControl::Entry: {
        auto entry = entries.find(k.key);
        if (entry == entries.end()) break;
        const std::string caption = model::entry_caption(k.key);
        const auto v = model::parse_number_text(entry->second->text().toStdString());
        // Also refuses infinity and NaN, which a number parser may accept but JSON cannot hold.
        // This test comes before the range check, which needs a real number.
        if (!v || !std::isfinite(*v)) {
          if (error) *error = "❌ " + caption + " must be a number";
          return nullptr;
        }
        // The values the settings files may hold: what is saved here can be
        // imported again, and reaches the engine as it was typed.
        if (const std::string why = common::check_setting_value(*common::find_trading_setting(k.key), *v); !why.empty()) {
          if (error) *error = "❌ " + caption + " " + why;  // NOLINT(performance-inefficient-string-concatenation): once, on a refusal
          return nullptr;
        }
        if (k.key == "min_lot_size" || k.key == "max_lot_size") lots[k.key == "min_lot_size" ? 0 : 1] = v;
        record[k.key] = *v;
        break;
      }
      // The table's key is written but its variable finds the box. With no such box the key stays
      // out of the record, as for the sliders and fields.
      case model::SectionControl::CheckBox:
        if (auto box = check_boxes.find(k.variable); box != check_boxes.end()) record[k.key] = box->second->isChecked();
        break;
      case model::SectionControl::Choice:
        // Two settings are of this kind. Another one added to the table would be given the PIC
        // mode here unless it gets a branch of its own.
        record[k.key] = k.key == "trading_mode" ? trading_mode() : pic_mode();
        break;
    }
  }
  // Each lot size has passed its own check by now; this one looks at the pair. Equal sizes are
  // allowed: 0.1 and 0.1 pass, while a minimum of 0.5 with a maximum of 0.1 is refused.
  if (lots[0] && lots[1] && *lots[0] > *lots[1]) {
    if (error) *error = "❌ Min lot size is above max lot size";
    return nullptr;
  }
  return record;
}

// Works in a fixed order: check the controls, write the configuration, tell the engine, then
// announce the save and start the closing timer. A bad field or a failed write returns false
// before the engine hears of anything, and the dialog stays open with the reason, so the engine is
// not given settings that were not stored.
bool TradingConfigDialog::save_config() {
  status_label->setFont(get_font(12));
  std::string error;
  const OrderedJson record = section_from_controls(&error);
  if (record.is_null()) {
    status_label->setText(q(error));
    set_label_color(status_label, QString::fromLatin1(BRAND_ERROR));
    return false;
  }
  try {
    // The record is merged into the document passed to the callback instead of replacing its
    // section. That is what lets settings without a control in this dialog survive a save.
    update_config([&](AppConfig& doc) {
      model::merge_trading_section(doc, record);
      return true;
    });
  } catch (const std::exception& e) {
    status_label->setText(QStringLiteral("❌ Could not save the configuration: ") + q(e.what()));
    set_label_color(status_label, QString::fromLatin1(BRAND_ERROR));
    return false;
  }
  // With no engine at hand the save is complete once the configuration is written.
  if (auto engine = current_engine()) {
    // The engine takes its settings on a worker: a reload may wait for the
    // trading thread's lock, and the window must not.
    const std::string mode = record["trading_mode"].get<std::string>();
    // The job captures copies and no pointer to the dialog, which may be closed and destroyed
    // before it runs. For the same reason it reports to the console, not to the status line: a
    // failed update of the engine does not undo the save, and the message below still says that
    // the configuration was saved.
    WorkerPool::instance().submit([engine, record, mode](std::stop_token) {
      try {
        engine->reload_settings(record);
        engine->set_trading_mode(mode);
        std::cout << "✅ Trading engine updated: trading_mode=" << mode << std::endl;
      } catch (const std::exception& e) {
        std::cout << "Note: Could not update running engine: " << e.what() << std::endl;
      }
    });
  }
  // Sent once the configuration is written, without waiting for the worker: a listener can read
  // the new settings from it but cannot assume that the engine has taken them yet.
  Q_EMIT saved();
  status_label->setText(QStringLiteral("✅ Configuration saved!"));
  set_label_color(status_label, QString::fromLatin1(BRAND_SUCCESS));
  close_timer->start();
  return true;
}

// Puts default values into the controls and writes nothing: the stored settings stay as they are
// until the user saves, and Cancel drops the reset.
void TradingConfigDialog::reset_defaults() {
  for (const auto& [key, value] : model::TRADING_DEFAULTS().items()) {
    // The defaults also hold settings that are not sliders, such as the trading mode. For these
    // slider_for returns null and the loop moves on before the value is read as a number.
    SliderWidgets* w = slider_for(key);
    if (!w) continue;
    set_slider_value(*w, value.get<double>(), q(model::loaded_slider_label(value, w->row->load_suffix)));
  }
  for (const auto& [key, entry] : entries) entry->setText(q(common::py_str(model::trading_default(key))));
  set_trading_mode(model::trading_default("trading_mode").get<std::string>());
  // Each pair names a check box and the default that belongs to it. The count below skips a box
  // that was not created, such as overnight_var when that setting has no control; indexing the map
  // without it would insert a null pointer and then use it.
  const std::pair<const char*, const char*> boxes[] = {
      {"trailing_var", "enable_trailing"},         {"breakeven_var", "enable_breakeven"},
      {"partial_close_var", "enable_partial_close"}, {"profit_lock_var", "enable_profit_lock"},
      {"close_friday_var", "close_friday"},        {"overnight_var", "allow_overnight"},
      {"enable_pic_var", "enable_pic"},            {"confidence_scaling_var", "confidence_scaling"},
      {"circuit_breaker_loss_var", "enable_daily_circuit_breaker"}, {"hard_usd_stop_var", "enable_hard_usd_stop"}};
  for (const auto& [variable, key] : boxes)
    if (check_boxes.count(variable)) check_boxes[variable]->setChecked(model::trading_default(key).get<bool>());
  set_pic_mode(model::trading_default("pic_integration_mode").get<std::string>());
  // Needed because the sliders were set with their signals blocked, so the note may still quote
  // the limits from before the reset.
  update_daily_loss_note();
  status_label->setFont(get_font(12));
  status_label->setText(QStringLiteral("🔄 Reset to optimized defaults"));
  set_label_color(status_label, QString::fromLatin1(BRAND_WARNING));
}

}  // namespace corvantis::gui
