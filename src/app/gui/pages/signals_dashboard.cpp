/*
 * Shows trading signals, market bias by pair and recent signal history, fetched from a signal
 * service. refresh_data runs the cycle: a worker fetches a reply, and its handler passes it to
 * update_display, or passes the error to update_with_demo_data, which builds made-up data and
 * sends it through the same update_display. The showing_demo flag has to be set before
 * update_display runs, because the counts, the banner, the signal cards and their trade buttons
 * read it there, and export and the trade dialog read it later. The single-shot refresh_timer is
 * armed again by each refresh while auto_refresh is on, and refresh_in_progress_ keeps two fetches
 * from overlapping. Signal cards are kept by symbol and refilled in place, whereas bias cells and
 * history rows are rebuilt on each display.
 */
#include "app/gui/pages/signals_dashboard.h"

#include <algorithm>
#include <cstdlib>
#include <set>
#include <utility>
#include <vector>

#include <QCheckBox>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QScrollArea>
#include <QTimer>
#include <QVBoxLayout>

#include <fmt/format.h>

#include "app/common/pytext.h"
#include "app/common/server_text.h"
#include "app/gui/dialogs/manual_trade_dialog.h"
#include "app/gui/pages/dashboard_page.h"
#include "app/gui/shell/constants.h"
#include "app/gui/shell/corvantis_app.h"
#include "app/gui/shell/engine_access.h"
#include "app/gui/shell/prompts.h"
#include "app/gui/shell/utils.h"
#include "app/gui/shell/view_kit.h"
#include "app/trading/signals/imports.h"
#include "platform/http/http_client.h"

namespace corvantis::gui {

using common::OrderedJson;

namespace {

const QString kGray = QStringLiteral("gray");
const char* const NO_SIGNALS_TEXT = "No active signals. Market conditions may be unclear or outside trading hours.";

QString q(const std::string& s) { return QString::fromStdString(s); }

// A card of the page: BRAND_CARD, radius 12, with its own column layout.
Card* page_card(QWidget* parent, QVBoxLayout*& inner) {
  // The caller gets two things back: the card, to parent its labels, and through `inner` the
  // column layout to put them in. Whatever `inner` pointed to before is replaced.
  auto* card = new Card(parent, QString::fromLatin1(BRAND_CARD), 12);
  inner = new QVBoxLayout(card);
  set_margins(inner, 20, 15, 20, 15);
  inner->setSpacing(10);
  return card;
}

// Deletes every widget of `container` that `layout` holds.
void clear_layout(QLayout* layout) {
  // takeAt hands the item over to the caller, which is why it is deleted at the end of the loop
  // body. Taking index 0 until nothing is left avoids the shifting indexes that a counting loop
  // would meet.
  while (QLayoutItem* item = layout->takeAt(0)) {
    if (QWidget* w = item->widget()) {
      // deleteLater waits for the event loop, so without the hide the old widget would stay
      // visible beside its replacement for a moment. The delay also allows clearing to be started
      // from a signal of a widget that is being removed.
      w->hide();
      w->deleteLater();
    }
    // Widgets placed in a nested layout are children of the container widget, not of the layout,
    // so deleting the layout alone would leave them on the page. The recursion removes them first;
    // the delete below then frees the nested layout itself, which is its own item.
    if (QLayout* child = item->layout()) clear_layout(child);
    delete item;
  }
}

// Whether local machine learning counts as live: the discovery found the
// package, or the engine predicts with its models. An engine that has
// started on the technical-indicator stand-in does not count: the footer
// would otherwise turn "Live" on the same replies as soon as the bot starts.
bool local_ml_live() {
  // The two checks have separate try blocks so that a failure in the first still lets the engine
  // be asked. When both fail the answer is false, and no exception reaches the worker in
  // refresh_data, which calls this outside its own try.
  try {
    if (trading::IMPORTS_STATUS().ml_available) return true;
  } catch (...) {
  }
  try {
    if (auto engine = current_engine())
      return engine->predicts_with_ml();
  } catch (...) {
  }
  return false;
}

// What the worker hands to the page. A set `reply` decides for live data even if `error` is also
// filled, which happens when something fails after the reply has arrived; without a reply `error`
// goes into the demo banner. `local_ml` is used in both cases.
struct FetchOutcome {
  std::optional<model::SignalServiceReply> reply;
  std::string error;
  bool local_ml = false;
};

}  // namespace

// Delegates with default Options, so the set-up code exists once, in the constructor below.
SignalsDashboardFrame::SignalsDashboardFrame(QWidget* parent, CorvantisApp* app)
    : SignalsDashboardFrame(parent, app, Options{}) {}

// Builds the widgets at once but leaves the first fetch to a timer, so constructing the page does
// not start a request. A negative first_load_delay_ms sets no timer; the content then stays hidden
// until initial_load is called.
SignalsDashboardFrame::SignalsDashboardFrame(QWidget* parent, CorvantisApp* app, Options options)
    : AppPage(parent, app), options_(std::move(options)) {
  setObjectName(QStringLiteral("page_Signals"));
  // An absent or empty key in the app leaves the page's own account_key as it was. refresh_data
  // turns a missing key into an empty string.
  if (app_ && app_->account_key && !app_->account_key->empty()) account_key = app_->account_key;
  // A fixed demo_seed starts the generator in the same state on each run, which makes the demo
  // data repeatable; without one the seed comes from the system's random device.
  rng_.seed(options_.demo_seed ? *options_.demo_seed : std::random_device{}());
  create_widgets();
  if (options_.first_load_delay_ms >= 0)
    QTimer::singleShot(options_.first_load_delay_ms, this, [this] { initial_load(); });
}

SignalsDashboardFrame::~SignalsDashboardFrame() = default;

// Builds the fixed skeleton once: header card, hidden demo banner, and a scroll area with the
// overview, signals, bias and history cards. The containers and layouts stored in members are what
// the _update_ methods later empty and fill, so those methods must not run before this one has
// finished.
void SignalsDashboardFrame::create_widgets() {
  auto* page = new QVBoxLayout(this);
  set_margins(page, 0, 0, 0, 0);
  page->setSpacing(0);

  // ---- header card
  auto* header_holder = new QWidget(this);
  auto* header_margin = new QVBoxLayout(header_holder);
  set_margins(header_margin, 20, 20, 20, 10);
  auto* header = new Card(header_holder, QString::fromLatin1(BRAND_CARD), 12);
  auto* header_layout = new QVBoxLayout(header);
  set_margins(header_layout, 20, 15, 20, 10);
  auto* row = new QHBoxLayout();
  row->addWidget(make_label(header, QStringLiteral("📡 Signal Dashboard"), 24, true, QString::fromLatin1(BRAND_PRIMARY)));
  row->addStretch(1);
  auto_refresh_switch = new QCheckBox(QStringLiteral("Auto-Refresh"), header);
  auto_refresh_switch->setObjectName(QStringLiteral("auto_refresh_switch"));
  // Set before the connect below on purpose: ticking the box emits toggled, and
  // toggle_auto_refresh would then use refresh_timer, which is created only at the end of this
  // method.
  auto_refresh_switch->setChecked(true);
  style_check_box(auto_refresh_switch, QString::fromLatin1(BRAND_PRIMARY));
  connect(auto_refresh_switch, &QCheckBox::toggled, this, [this](bool on) { toggle_auto_refresh(on); });
  row->addWidget(auto_refresh_switch);
  row->addSpacing(15);
  refresh_btn = make_button(header, QStringLiteral("🔄 Refresh"), QString::fromLatin1(BRAND_ACCENT),
                            QString::fromLatin1(BRAND_ACCENT_HOVER), 100, 32);
  refresh_btn->setObjectName(QStringLiteral("refresh_btn"));
  connect(refresh_btn, &QPushButton::clicked, this, [this] { manual_refresh(); });
  row->addWidget(refresh_btn);
  row->addSpacing(10);
  export_btn = make_button(header, QStringLiteral("📥 Export"), QString::fromLatin1(BRAND_SUCCESS),
                           QString::fromLatin1(BRAND_SUCCESS_HOVER), 100, 32);
  export_btn->setObjectName(QStringLiteral("export_btn"));
  connect(export_btn, &QPushButton::clicked, this, [this] { export_signals(); });
  row->addWidget(export_btn);
  header_layout->addLayout(row);
  last_update_label = make_label(header, QStringLiteral("Last updated: --"), 11, false, kGray);
  last_update_label->setObjectName(QStringLiteral("last_update_label"));
  header_layout->addWidget(last_update_label, 0, Qt::AlignRight);
  header_margin->addWidget(header);
  demo_banner = make_label(header_holder, QString(), 13, true, QStringLiteral("#1F1300"));
  demo_banner->setObjectName(QStringLiteral("demo_banner"));
  demo_banner->setWordWrap(true);
  demo_banner->setContentsMargins(14, 10, 14, 10);
  demo_banner->setStyleSheet(QStringLiteral("QLabel#demo_banner { background: %1; color: #1F1300; border-radius: 8px; }")
                                 .arg(QLatin1String(BRAND_WARNING)));
  // update_display shows or hides the banner on each refresh according to showing_demo.
  demo_banner->hide();
  header_margin->addWidget(demo_banner);
  page->addWidget(header_holder);

  // ---- content, shown by initial_load
  content_frame = new QScrollArea(this);
  content_frame->setObjectName(QStringLiteral("content_frame"));
  content_frame->setWidgetResizable(true);
  content_frame->setFrameShape(QFrame::NoFrame);
  content_frame->setStyleSheet(
      QStringLiteral("QScrollBar:vertical { background: %1; } QScrollBar::handle:vertical { background: %2; }")
          .arg(QLatin1String(BRAND_DARK), QLatin1String(BRAND_ACCENT)));
  auto* content = new QWidget(content_frame);
  content->setObjectName(QStringLiteral("signals_content"));
  auto* column = new QVBoxLayout(content);
  set_margins(column, 20, 10, 20, 10);
  column->setSpacing(20);

  // Each page_card call below points `inner` at the new card's column. A card's widgets therefore
  // have to be added before the next page_card call, or they land in the wrong card.
  QVBoxLayout* inner = nullptr;
  // Market overview
  auto* overview = page_card(content, inner);
  inner->addWidget(make_label(overview, QStringLiteral("📊 Market Overview"), 16, true));
  auto* overview_grid = new QWidget(overview);
  overview_grid->setObjectName(QStringLiteral("overview_grid"));
  auto* grid = new QGridLayout(overview_grid);
  set_margins(grid, 0, 0, 0, 0);
  grid->setSpacing(10);
  // The four value labels are kept in members so that update_display can rewrite them; the
  // placeholders stay until the first reply or demo set is shown.
  session_value = _create_overview_stat(overview_grid, grid, QStringLiteral("Session"), QStringLiteral("--"), 0);
  active_signals_value = _create_overview_stat(overview_grid, grid, QStringLiteral("Active Signals"), QStringLiteral("0"), 1);
  high_quality_value = _create_overview_stat(overview_grid, grid, QStringLiteral("High Quality (A+/A)"), QStringLiteral("0"), 2);
  overall_bias_value = _create_overview_stat(overview_grid, grid, QStringLiteral("Overall Bias"), QStringLiteral("--"), 3);
  for (int c = 0; c < 4; ++c) grid->setColumnStretch(c, 1);
  inner->addWidget(overview_grid);
  column->addWidget(overview);

  // Active signals
  auto* signals_card = page_card(content, inner);
  auto* heading = new QHBoxLayout();
  heading->addWidget(make_label(signals_card, QStringLiteral("🎯 Active Trading Signals"), 16, true));
  heading->addSpacing(10);
  signals_count_label = make_label(signals_card, QStringLiteral("(0 signals)"), 12, false, kGray);
  signals_count_label->setObjectName(QStringLiteral("signals_count_label"));
  heading->addWidget(signals_count_label);
  heading->addStretch(1);
  inner->addLayout(heading);
  signals_container = new QWidget(signals_card);
  signals_container->setObjectName(QStringLiteral("signals_container"));
  signals_layout_ = new QVBoxLayout(signals_container);
  set_margins(signals_layout_, 0, 0, 0, 0);
  signals_layout_->setSpacing(10);
  no_signals_label = make_label(signals_container, QString::fromUtf8(NO_SIGNALS_TEXT), 13, false, kGray);
  no_signals_label->setObjectName(QStringLiteral("no_signals_label"));
  signals_layout_->addWidget(no_signals_label);
  inner->addWidget(signals_container);
  column->addWidget(signals_card);

  // Bias by pair
  auto* bias_card = page_card(content, inner);
  inner->addWidget(make_label(bias_card, QStringLiteral("📈 Market Bias by Pair"), 16, true));
  bias_container = new QWidget(bias_card);
  bias_container->setObjectName(QStringLiteral("bias_container"));
  bias_layout_ = new QVBoxLayout(bias_container);
  set_margins(bias_layout_, 0, 0, 0, 0);
  inner->addWidget(bias_container);
  column->addWidget(bias_card);

  // History
  auto* history_card = page_card(content, inner);
  auto* history_heading = new QHBoxLayout();
  history_heading->addWidget(make_label(history_card, QStringLiteral("📜 Recent Signal History (24h)"), 16, true));
  history_heading->addSpacing(10);
  history_count_label = make_label(history_card, QStringLiteral("(0 signals)"), 12, false, kGray);
  history_count_label->setObjectName(QStringLiteral("history_count_label"));
  history_heading->addWidget(history_count_label);
  history_heading->addStretch(1);
  inner->addLayout(history_heading);
  history_container = new QWidget(history_card);
  history_container->setObjectName(QStringLiteral("history_container"));
  history_layout_ = new QVBoxLayout(history_container);
  set_margins(history_layout_, 0, 0, 0, 0);
  history_layout_->setSpacing(4);
  no_history_label = make_label(history_container, QStringLiteral("No signal history available yet."), 13, false, kGray);
  no_history_label->setObjectName(QStringLiteral("no_history_label"));
  history_layout_->addWidget(no_history_label);
  inner->addWidget(history_container);
  column->addWidget(history_card);

  // Status line
  service_status_label = make_label(content, QStringLiteral("⚡ Service: Connecting..."), 11, false, kGray);
  service_status_label->setObjectName(QStringLiteral("service_status_label"));
  column->addWidget(service_status_label);
  column->addStretch(1);

  content_frame->setWidget(content);
  // Hidden until initial_load, so the page does not show empty cards before the first fetch has
  // been started.
  content_frame->hide();
  page->addWidget(content_frame, 1);

  refresh_timer = new QTimer(this);
  // Single shot, because refresh_data arms the timer again itself through schedule_refresh. A
  // repeating timer would go on firing independently of those restarts.
  refresh_timer->setSingleShot(true);
  connect(refresh_timer, &QTimer::timeout, this, [this] { refresh_data(); });
  refresh_unlock_timer = new QTimer(this);
  refresh_unlock_timer->setSingleShot(true);
  // The refresh button comes back two seconds after a click, whether or not the reply has arrived.
  // A click while the fetch is still running starts no second request, since refresh_data checks
  // refresh_in_progress_.
  refresh_unlock_timer->setInterval(2000);
  connect(refresh_unlock_timer, &QTimer::timeout, this, [this] {
    refresh_btn->setEnabled(true);
    refresh_btn->setText(QStringLiteral("🔄 Refresh"));
  });
}

// Adds one caption-and-value cell in row 0 at column `col` and returns the value label. The
// caption is not returned, as it does not change after creation.
QLabel* SignalsDashboardFrame::_create_overview_stat(QWidget* grid_parent, QGridLayout* grid, const QString& label,
                                                     const QString& value, int col) {
  auto* cell = new Card(grid_parent, QString::fromLatin1(BRAND_DARK), 8, QStringLiteral("#374151"), 1);
  auto* layout = new QVBoxLayout(cell);
  set_margins(layout, 12, 10, 12, 10);
  layout->setSpacing(2);
  layout->addWidget(make_label(cell, label, 11, false, kGray));
  auto* value_label = make_label(cell, value, 18, true, QString::fromLatin1(BRAND_PRIMARY));
  layout->addWidget(value_label);
  grid->addWidget(cell, 0, col);
  return value_label;
}

// ---------------------------------------------------------------------------
// Refresh cycle

void SignalsDashboardFrame::initial_load() {
  content_frame->show();
  refresh_data();
}

// Switching on waits a full refresh_interval before the next fetch instead of fetching at once.
// Switching off stops the pending timer but leaves a fetch that is already running to finish and
// be displayed.
void SignalsDashboardFrame::toggle_auto_refresh(bool on) {
  auto_refresh = on;
  if (on)
    schedule_refresh();
  else
    refresh_timer->stop();
}

// Stops any pending shot first, so repeated calls leave one countdown that starts from now. With
// auto_refresh off the call just cancels the countdown.
void SignalsDashboardFrame::schedule_refresh() {
  refresh_timer->stop();
  if (auto_refresh) refresh_timer->start(refresh_interval);
}

// Locks the button, fetches, and starts the two-second unlock. With auto-refresh on, refresh_data
// also restarts the interval, so the next automatic fetch is counted from this click.
void SignalsDashboardFrame::manual_refresh() {
  refresh_btn->setEnabled(false);
  refresh_btn->setText(QStringLiteral("⏳..."));
  refresh_data();
  refresh_unlock_timer->start();
}

// Starts one background fetch at a time. The next shot is armed at launch and not when the reply
// arrives, so the interval runs from start to start; if a fetch outlasts it, the early return arms
// another interval and the cycle goes on.
void SignalsDashboardFrame::refresh_data() {
  if (refresh_in_progress_->load()) {
    if (auto_refresh) schedule_refresh();
    return;
  }
  refresh_in_progress_->store(true);
  // The worker holds its own reference to the shared flag, so it can still clear it if the page
  // has been destroyed in the meantime. For the same reason the worker's lambda captures copies
  // and not `this`; the widgets are touched in the second lambda only.
  auto flag = refresh_in_progress_;
  std::shared_ptr<http::Client> client = options_.http ? options_.http : http::default_client();
  const std::string key = account_key.value_or("");
  const auto timeout = options_.request_timeout;
  run_in_background<FetchOutcome>(
      this,
      [flag, client, key, timeout](std::stop_token stop) {
        FetchOutcome out;
        out.local_ml = local_ml_live();
        try {
          const AppConfig config = load_config();
          const std::string base = model::signal_service_base_url(config, std::getenv("SIGNAL_API_URL"),
                                                                   account_server_address(config));
          out.reply = model::fetch_signal_service(*client, base, key, timeout, stop);
          // The cards show each pair's prices with the terminal's digits.
          std::vector<std::string> symbols;
          // A reply whose signals are not an array is still accepted; it has no symbols to look up
          // here, and update_display treats it as an empty list.
          if (out.reply->signals.is_array())
            for (const auto& signal : out.reply->signals) symbols.push_back(model::record_text(signal, "symbol", ""));
          // Done on the worker, ahead of the display, so that price_text in _fill_card can use the
          // digits. If this throws, the reply is already stored and is shown all the same, because
          // the handler looks at `reply` before `error`.
          learn_price_digits(symbols);
        } catch (const std::exception& e) {
          // This text is shown to the user in the demo banner, so the account key is passed along
          // as a value to mask.
          out.error = common::mask_server_text(e.what(), {key});
          // An empty error would make update_with_demo_data leave out the reason in the banner and
          // the unavailable message in the status line, hence the fallback text.
          if (out.error.empty()) out.error = "the signal service did not answer";
        } catch (...) {
          out.error = "the signal service did not answer";
        }
        // Reached on success and on failure, since both catch branches fall through to here. If it
        // were skipped, each later refresh would take the early return and the page would not
        // fetch again.
        flag->store(false);
        return out;
      },
      [this](FetchOutcome outcome) {
        if (outcome.reply) {
          // Either source is enough: the service reporting ml_available, or local_ml_live having
          // answered true on this machine.
          const bool ml = common::truthy(outcome.reply->outlook.value("ml_available", OrderedJson(false))) ||
                          outcome.local_ml;
          // Cleared before update_display, which reads it. Otherwise the first live reply after an
          // outage would still be drawn as demo data with its trade buttons disabled.
          showing_demo = false;
          update_display(*outcome.reply, ml);
        } else {
          update_with_demo_data(outcome.error, outcome.local_ml);
        }
      });
  if (auto_refresh) schedule_refresh();
}

// Ends the automatic cycle. A fetch that is still running does not start it again, because the
// timer is armed in refresh_data and not in the reply handler.
void SignalsDashboardFrame::shutdown() {
  refresh_timer->stop();
  refresh_unlock_timer->stop();
}

// ---------------------------------------------------------------------------
// Display

void SignalsDashboardFrame::update_display(const model::SignalServiceReply& reply, bool ml_live) {
  signals = reply.signals.is_array() ? reply.signals : OrderedJson::array();
  last_refresh = common::now();
  const common::DateTime t = common::to_local(*last_refresh);
  last_update_label->setText(q(fmt::format("Last updated: {:02d}:{:02d}:{:02d}", t.hour, t.minute, t.second)));
  const OrderedJson& outlook = reply.outlook;
  session_value->setText(q(model::record_text(outlook, "session", "Unknown")));
  const int n = static_cast<int>(signals.size());
  // With three signals this reads "3" for live data and "3 demo" for made-up data, so the figure
  // cannot be mistaken when the banner is scrolled out of mind.
  active_signals_value->setText(showing_demo ? QStringLiteral("%1 demo").arg(n) : QString::number(n));
  signals_count_label->setText(showing_demo ? QStringLiteral("(%1 made-up demo signals)").arg(n)
                                            : QStringLiteral("(%1 signals)").arg(n));
  // Made-up signals are no news for the sidebar.
  _update_signal_badge(showing_demo ? 0 : n);
  demo_banner->setVisible(showing_demo);
  high_quality_value->setText(q(model::record_text(outlook, "high_quality_signals", "0")));
  const std::string bias = model::record_text(outlook, "overall_bias", "MIXED");
  overall_bias_value->setText(q(bias));
  set_label_color(overall_bias_value, q(model::overall_bias_color(bias)));
  _update_signals_display(signals);
  _update_bias_display(reply.bias);
  OrderedJson history = OrderedJson::array();
  // The history arrives as an object with a "signals" array inside. With any other shape the empty
  // array stays in place and the history card shows its placeholder.
  if (reply.history.is_object()) {
    auto it = reply.history.find("signals");
    if (it != reply.history.end() && it->is_array()) history = *it;
  }
  _update_history_display(history);
  history_count_label->setText(showing_demo ? QStringLiteral("(%1 made-up demo signals)").arg(history.size())
                                            : QStringLiteral("(%1 signals)").arg(history.size()));
  service_status_label->setText(q(model::service_status_text(outlook, ml_live)));
  Q_EMIT displayed();
}

void SignalsDashboardFrame::update_with_demo_data(const std::string& error, bool ml_live) {
  // Set before update_display below, so that the cards are tagged [DEMO], cannot be traded and do
  // not count in the sidebar badge.
  showing_demo = true;
  demo_banner->setText(
      QStringLiteral("⚠️ DEMO DATA: the signal service could not be reached%1. The signals, biases, regimes and prices "
                     "below are made up to show the page: do not trade on them. They are not counted or exported.")
          .arg(error.empty() ? QString() : QStringLiteral(" (") + q(error) + QStringLiteral(")")));
  const model::SignalServiceReply demo = model::make_demo_data(rng_);
  update_display(demo, ml_live);
  // update_display has just set last_refresh, so it holds a value here. The time and the status
  // line are written again after that call because it fills both labels with the texts for live
  // data.
  const common::DateTime t = common::to_local(*last_refresh);
  last_update_label->setText(q(fmt::format("Last updated: {:02d}:{:02d}:{:02d} (Demo)", t.hour, t.minute, t.second)));
  if (!error.empty()) {
    service_status_label->setText(QStringLiteral("⚠️ API unavailable - showing demo data"));
    set_label_color(service_status_label, QString::fromLatin1(BRAND_WARNING));
  }
}

void SignalsDashboardFrame::_update_signal_badge(int count) {
  try {
    if (!app_ || !app_->signal_badge) return;
    if (count > 0) {
      // The badge stops at 99 to stay narrow: 7 signals show "7", 120 show "99". A count of zero
      // hides it.
      app_->signal_badge->setText(QString::number(std::min(count, 99)));
      app_->signal_badge->show();
    } else {
      app_->signal_badge->hide();
    }
  } catch (...) {
  }
}

// ---------------------------------------------------------------------------
// Signal cards

void SignalsDashboardFrame::_update_signals_display(const OrderedJson& list) {
  if (!list.is_array() || list.empty()) {
    for (auto& [symbol, card] : _signal_cards)
      if (card.card) {
        signals_layout_->removeWidget(card.card);
        card.card->hide();
        card.card->deleteLater();
      }
    _signal_cards.clear();
    // Takes out the old placeholder, if there is one, so that showing an empty list twice in a row
    // does not stack two of them.
    clear_layout(signals_layout_);
    no_signals_label = make_label(signals_container, QString::fromUtf8(NO_SIGNALS_TEXT), 13, false, kGray);
    no_signals_label->setObjectName(QStringLiteral("no_signals_label"));
    signals_layout_->addWidget(no_signals_label);
    return;
  }
  if (no_signals_label) {
    signals_layout_->removeWidget(no_signals_label);
    no_signals_label->hide();
    no_signals_label->deleteLater();
    // The label is on its way to deletion, so the pointer is cleared; the next non-empty list
    // would otherwise use a dangling pointer.
    no_signals_label = nullptr;
  }
  std::set<std::string> current;
  for (const auto& rec : list) {
    const std::string symbol = model::record_text(rec, "symbol", "UNKNOWN");
    current.insert(symbol);
    auto it = _signal_cards.find(symbol);
    if (it != _signal_cards.end() && it->second.card)
      _fill_card(it->second, rec);
    else
      _create_signal_card_tracked(rec);
  }
  // The symbols are collected first and erased in a second loop, because erasing from the map
  // while iterating over it would invalidate the iterator in use.
  std::vector<std::string> gone;
  for (const auto& [symbol, card] : _signal_cards)
    if (!current.count(symbol)) gone.push_back(symbol);
  for (const auto& symbol : gone) {
    TrackedSignalCard& card = _signal_cards[symbol];
    if (card.card) {
      signals_layout_->removeWidget(card.card);
      card.card->hide();
      card.card->deleteLater();
    }
    _signal_cards.erase(symbol);
  }
}

// Lays out the card with empty labels and leaves the texts to _fill_card, so new and refreshed
// cards get their contents from the same code.
void SignalsDashboardFrame::_create_signal_card_tracked(const OrderedJson& signal) {
  const std::string symbol = model::record_text(signal, "symbol", "UNKNOWN");
  TrackedSignalCard t;
  auto* card = new Card(signals_container, QString::fromLatin1(BRAND_DARK), 10, QString::fromLatin1(BRAND_ACCENT), 1);
  card->setObjectName(q("signal_card_" + symbol));
  t.card = card;
  auto* row = new QHBoxLayout(card);
  set_margins(row, 15, 12, 15, 12);
  auto* left = new QHBoxLayout();
  t.symbol_label = make_label(card, QString(), 16, true);
  t.action_label = make_label(card, QString(), 14, true);
  left->addWidget(t.symbol_label);
  left->addWidget(t.action_label);
  row->addLayout(left);
  row->addSpacing(30);
  auto* middle = new QVBoxLayout();
  t.entry_label = make_label(card, QString(), 12);
  middle->addWidget(t.entry_label);
  auto* stops = new QHBoxLayout();
  t.sl_label = make_label(card, QString(), 11, false, QString::fromLatin1(BRAND_ERROR));
  t.tp_label = make_label(card, QString(), 11, false, QString::fromLatin1(BRAND_SUCCESS));
  stops->addWidget(t.sl_label);
  stops->addWidget(t.tp_label);
  stops->addStretch(1);
  middle->addLayout(stops);
  row->addLayout(middle);
  row->addStretch(1);
  auto* right = new QVBoxLayout();
  t.conf_label = make_label(card, QString(), 12, true, QString::fromLatin1(BRAND_PRIMARY));
  t.regime_label = make_label(card, QString(), 11, false, kGray);
  t.trade_btn = make_button(card, QStringLiteral("⚡ Trade"), QString::fromLatin1(BRAND_PRIMARY),
                            QString::fromLatin1(BRAND_ACCENT), 70, 28, QStringLiteral("white"), 11, true);
  t.trade_btn->setObjectName(QStringLiteral("trade_btn"));
  right->addWidget(t.conf_label, 0, Qt::AlignRight);
  right->addWidget(t.regime_label, 0, Qt::AlignRight);
  right->addSpacing(5);
  right->addWidget(t.trade_btn, 0, Qt::AlignRight);
  row->addLayout(right);
  // Captures the symbol and not the record, then looks the card up on click. The dialog therefore
  // gets the record of the latest refresh and not the one the card was created with.
  connect(t.trade_btn, &QPushButton::clicked, this, [this, symbol] {
    auto it = _signal_cards.find(symbol);
    if (it != _signal_cards.end()) _show_manual_trade_dialog(it->second.signal);
  });
  signals_layout_->addWidget(card);
  // Has to come before the copy into _signal_cards: it stores the record in t.signal, and the
  // trade button reads that from the map's copy.
  _fill_card(t, signal);
  _signal_cards[symbol] = t;
}

// Writes each changing text, colour and button state again, as the card may have shown another
// action, or demo data, before. The record is also kept in the card for the trade button.
void SignalsDashboardFrame::_fill_card(TrackedSignalCard& t, const OrderedJson& signal) {
  const std::string symbol = model::record_text(signal, "symbol", "UNKNOWN");
  const std::string action = model::record_text(signal, "action", "BUY");
  const bool buy = model::is_buy(action);
  t.signal = signal;
  t.symbol_label->setText(QString::fromUtf8(buy ? "🟢 " : "🔴 ") + q(symbol));
  t.action_label->setText(QStringLiteral("  ") + q(action));
  set_label_color(t.action_label, QString::fromLatin1(buy ? BRAND_SUCCESS : BRAND_ERROR));
  // A missing price is formatted as 0. The symbol goes along because the number of decimals
  // depends on the pair.
  auto price = [&](const char* key) { return q(price_text(symbol, model::record_number(signal, key, 0))); };
  t.entry_label->setText(QStringLiteral("Entry: ") + price("entry"));
  t.sl_label->setText(QStringLiteral("SL: ") + price("stop_loss"));
  t.tp_label->setText(QStringLiteral("  TP: ") + price("take_profit"));
  t.conf_label->setText(
      QStringLiteral("Confidence: ") +
      q(common::format_fixed(model::confidence_percent(model::record_number(signal, "confidence", 0)), 0)) +
      QStringLiteral("%"));
  // The regime is passed on as raw JSON, not as text. The contains check is needed because
  // operator[] on a const object must not be used with a key that is absent; a null value stands
  // in for it.
  t.regime_label->setText(QStringLiteral("Regime: ") +
                          q(model::regime_text(signal.is_object() && signal.contains("regime") ? signal["regime"]
                                                                                              : OrderedJson())));
  // The label text was set afresh above, so the tag does not pile up over refreshes and disappears
  // with the first live reply.
  if (showing_demo) t.symbol_label->setText(t.symbol_label->text() + QStringLiteral("  [DEMO]"));
  // Both states are set, not just the disabled one, so a card reused after an outage becomes
  // tradable again and loses its tooltip.
  t.trade_btn->setEnabled(!showing_demo);
  t.trade_btn->setToolTip(showing_demo ? QStringLiteral("Demo signals cannot be traded") : QString());
}

// ---------------------------------------------------------------------------
// Bias grid and history

void SignalsDashboardFrame::_update_bias_display(const OrderedJson& bias_list) {
  clear_layout(bias_layout_);
  // The old grid layout belongs to the bias_grid widget that clear_layout has just scheduled for
  // deletion, so the pointer must not outlive it, also on the early return below.
  bias_grid_ = nullptr;
  if (!bias_list.is_array() || bias_list.empty()) {
    auto* empty = make_label(bias_container, QStringLiteral("No bias data available."), 13, false, kGray);
    empty->setObjectName(QStringLiteral("no_bias_label"));
    bias_layout_->addWidget(empty);
    return;
  }
  auto* grid_widget = new QWidget(bias_container);
  grid_widget->setObjectName(QStringLiteral("bias_grid"));
  bias_grid_ = new QGridLayout(grid_widget);
  set_margins(bias_grid_, 0, 0, 0, 0);
  bias_grid_->setSpacing(6);
  const int n = static_cast<int>(bias_list.size());
  // Only columns that are used get a stretch: two pairs share the full width in halves, six pairs
  // use four columns.
  for (int c = 0; c < std::min(4, n); ++c) bias_grid_->setColumnStretch(c, 1);
  for (int i = 0; i < n; ++i) {
    const OrderedJson& item = bias_list[i];
    const std::string bias = model::record_text(item, "bias", "NEUTRAL");
    const model::BiasStyle style = model::bias_style(bias);
    auto* cell = new Card(grid_widget, q(style.cell_color), 8, QStringLiteral("#374151"), 1);
    cell->setObjectName(QStringLiteral("bias_cell"));
    auto* layout = new QVBoxLayout(cell);
    set_margins(layout, 10, 8, 10, 8);
    layout->setSpacing(2);
    layout->addWidget(make_label(cell, q(style.icon + " " + model::record_text(item, "symbol", "")), 13, true));
    layout->addWidget(make_label(cell, q(model::bias_line(item)), 11, false, q(style.text_color)));
    // Fills row by row with four cells in each: item 5 goes to row 1, column 1.
    bias_grid_->addWidget(cell, i / 4, i % 4);
  }
  bias_layout_->addWidget(grid_widget);
}

void SignalsDashboardFrame::_update_history_display(const OrderedJson& history) {
  clear_layout(history_layout_);
  // clear_layout has scheduled the placeholder for deletion if it was showing, so the pointer is
  // reset before it can be used again.
  no_history_label = nullptr;
  if (!history.is_array() || history.empty()) {
    no_history_label = make_label(history_container, QStringLiteral("No signal history available yet."), 13, false, kGray);
    no_history_label->setObjectName(QStringLiteral("no_history_label"));
    history_layout_->addWidget(no_history_label);
    return;
  }
  // Shows the first ten entries in the order received. The count label in update_display uses the
  // full size, so with 25 entries it says 25 above ten rows.
  for (std::size_t i = 0; i < history.size() && i < 10; ++i) _create_history_item(history[i]);
}

void SignalsDashboardFrame::_create_history_item(const OrderedJson& signal) {
  auto* item = new Card(history_container, QString::fromLatin1(BRAND_DARK), 6, QStringLiteral("#374151"), 1);
  item->setObjectName(QStringLiteral("history_item"));
  auto* row = new QHBoxLayout(item);
  set_margins(row, 12, 8, 12, 8);
  const std::string symbol = model::record_text(signal, "symbol", "");
  const std::string action = model::record_text(signal, "action", "");
  const std::string grade = model::record_text(signal, "quality_score", "B");
  row->addWidget(make_label(item, QString::fromUtf8(model::is_buy(action) ? "🟢 " : "🔴 ") + q(symbol + " " + action), 12));
  auto* badge = make_label(item, q(" [" + grade + "] "), 11, true, q(model::grade_color(grade)));
  badge->setObjectName(QStringLiteral("grade_badge"));
  row->addWidget(badge);
  row->addWidget(make_label(
      item,
      q(common::format_fixed(model::confidence_percent(model::record_number(signal, "confidence", 0)), 0) + "%"), 11,
      false, QString::fromLatin1(BRAND_PRIMARY)));
  row->addStretch(1);
  // value() throws on JSON that is not an object, hence the check. An empty or missing timestamp
  // is falsy below, and the row then has no time label.
  const OrderedJson ts = signal.is_object() ? signal.value("timestamp", OrderedJson("")) : OrderedJson("");
  if (common::truthy(ts)) {
    auto* time = make_label(item, q(model::history_time_text(ts)), 11, false, kGray);
    time->setObjectName(QStringLiteral("history_time"));
    row->addWidget(time);
  }
  history_layout_->addWidget(item);
}

// ---------------------------------------------------------------------------
// Export and manual trade

void SignalsDashboardFrame::export_signals() {
  if (showing_demo) {
    show_message(this, MessageKind::Info, QStringLiteral("Export"),
                 QStringLiteral("Nothing to export: the signal service could not be reached, and the demo signals on "
                                "the page are made up."));
    return;
  }
  if (!signals.is_array() || signals.empty()) {
    show_message(this, MessageKind::Info, QStringLiteral("Export"), QStringLiteral("No signals to export."));
    return;
  }
  FileRequest request;
  request.save = true;
  request.proposed_name = q(model::default_signals_csv_name(common::now()));
  request.default_suffix = QStringLiteral("csv");
  request.filters = {QStringLiteral("CSV files (*.csv)"), QStringLiteral("All files (*)")};
  // The text is built before the dialog opens, so a refresh that arrives while the user picks a
  // file does not change what is saved.
  const std::string text = model::signals_csv(signals);
  // The callback can run after the page has been destroyed, so it holds a guarded pointer that
  // turns null in that case.
  QPointer<SignalsDashboardFrame> self(this);
  choose_file(this, request, [self, text](std::optional<QString> path) {
    // No path means that no file was chosen; this ends quietly, without a message or an exported
    // signal.
    if (!self || !path) return;
    try {
      namespace fs = std::filesystem;
      // The permissions give the owner read and write access and everyone else read access. A
      // failure is thrown, which takes the flow past the success message to the error box and
      // exported(false).
      common::write_text_atomic(path->toStdString(), text,
                                fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read |
                                    fs::perms::others_read);
      show_message(self, MessageKind::Info, QStringLiteral("Export Complete"),
                   QStringLiteral("Signals exported to:\n") + *path);
      Q_EMIT self->exported(true);
    } catch (const std::exception& e) {
      show_message(self, MessageKind::Error, QStringLiteral("Export Error"),
                   QStringLiteral("Failed to export: ") + QString::fromStdString(e.what()));
      Q_EMIT self->exported(false);
    }
  });
}

void SignalsDashboardFrame::_show_manual_trade_dialog(const OrderedJson& signal) {
  ManualTradeSetup setup;
  setup.demo = showing_demo;
  // A fill is written to the dashboard's signal activity, like a trade the
  // bot made.
  setup.on_filled = [app = QPointer<CorvantisApp>(app_)](const ManualOrder& order, const ManualOrderResult& result) {
    if (!app) return;
    if (DashboardPage* dashboard = app->dashboard()) dashboard->add_signal_log(manual_trade_log_line(order, result), "trade");
  };
  // Created on the heap with the page as parent, because open() returns at once and the dialog has
  // to live on after this method.
  auto* dialog = new ManualTradeDialog(this, signal, std::move(setup));
  trade_dialog = dialog;
  dialog->open();
}

}  // namespace corvantis::gui
