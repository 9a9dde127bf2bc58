/*
 * Turns a signal record into a prefilled, modal order form and sends at most one market order at a
 * time from it. The constructor reads the pair, direction and prices out of the record once;
 * pressing Execute parses the lot and stop fields on the GUI thread, then hands a copy of the
 * order to a worker running place_manual_order. That function checks connection, quote and stop
 * sides before it sends, and the outcome comes back through on_result, which updates the status
 * line and either starts the closing timer or lets the user try again. Parsing and placing are
 * free functions that use no widgets, so they work without a dialog.
 */
#include "app/gui/dialogs/manual_trade_dialog.h"

#include <cmath>
#include <utility>

#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTimer>
#include <QVBoxLayout>

#include "app/common/logging.h"
#include "app/common/pytext.h"
#include "app/gui/model/remote_signals.h"
#include "app/gui/model/trading_section.h"
#include "app/gui/shell/constants.h"
#include "app/gui/shell/utils.h"
#include "app/gui/shell/view_kit.h"

namespace corvantis::gui {

namespace {

QString price_of(const std::string& symbol, double v) { return QString::fromStdString(price_text(symbol, v)); }

// Control characters of a remote record have no place in a log line.
std::string loggable(const std::string& text) {
  std::string out;
  // The loop variable is unsigned so that the bytes of UTF-8 text, 0x80 and up, do not compare as
  // negative numbers below 0x20 and get blanked. Each control byte becomes one space, so
  // "EUR\nUSD" gives "EUR USD" and a record cannot break a log entry into two lines.
  for (unsigned char c : text) out += (c < 0x20 || c == 0x7f) ? ' ' : static_cast<char>(c);
  return out;
}

}  // namespace

// A missing price is written as 0, so a caller that wants the signal's entry there must fill it in
// first, as on_result does before it calls on_filled. The ticket part is left out when the result
// has none.
std::string manual_trade_log_line(const ManualOrder& order, const ManualOrderResult& result) {
  return "✅ Manual trade: " + order.action + " " + order.symbol + " @ " + price_text(order.symbol, result.price.value_or(0.0)) +
         " (Lot: " + common::float_repr(order.volume) + ")" +
         (result.ticket ? " | Ticket: " + std::to_string(*result.ticket) : std::string());
}

// The first failing check decides the message, and the numbers stay 0 whenever an error is set.
// Lot "0.01" with stops "0" and "1.2" passes, while lot "0" is refused.
ParsedOrderFields parse_order_fields(const std::string& lot, const std::string& stop_loss,
                                     const std::string& take_profit) {
  ParsedOrderFields out;
  const auto v = model::parse_number_text(lot), sl = model::parse_number_text(stop_loss), tp = model::parse_number_text(take_profit);
  // The finite test has to come before the range tests: a NaN compares false with everything, so
  // it would pass both the `<= 0` and the `< 0` checks below.
  if (!v || !sl || !tp || !std::isfinite(*v) || !std::isfinite(*sl) || !std::isfinite(*tp)) {
    out.error = "❌ Invalid numeric values";
    return out;
  }
  if (*v <= 0) {
    out.error = "❌ Lot size must be above 0";
    return out;
  }
  // Zero is allowed and means the level is not checked against the price in place_manual_order.
  if (*sl < 0 || *tp < 0) {
    out.error = "❌ Stop loss and take profit cannot be negative";
    return out;
  }
  out.volume = *v;
  out.stop_loss = *sl;
  out.take_profit = *tp;
  return out;
}

// Refusals and exceptions derived from std::exception both come back as a result with an error
// text, so on_result has one path for failures and can enable the button again.
ManualOrderResult place_manual_order(EngineLink& engine, const ManualOrder& order) {
  ManualOrderResult result;
  try {
    if (!engine.is_connected()) {
      // The engine logs in to the selected account when the bot starts; the
      // terminal itself may well be up (the connection chip shows it).
      result.error = "The bot is not connected to MT5 yet: press ▶ Start on the Dashboard first";
      return result;
    }
    const std::optional<EngineQuote> tick = engine.quote(order.symbol);
    if (!tick) {
      result.error = "Failed to get price";
      return result;
    }
    const bool buy = model::is_buy(order.action);
    // A buy is measured against the ask and a sell against the bid. With a bid of 1.1000 and an
    // ask of 1.1002, a buy's stop loss at 1.1001 is accepted and one at 1.1002 is refused, because
    // a stop equal to the price counts as the wrong side.
    const double price = buy ? tick->ask : tick->bid;
    const std::string at = price_text(order.symbol, price);
    if (order.stop_loss > 0 && (buy ? order.stop_loss >= price : order.stop_loss <= price)) {
      result.error = std::string("Stop loss must be ") + (buy ? "below" : "above") + " the price (" + at + ") for a " +
                     (buy ? "buy" : "sell");
      return result;
    }
    // The mirror of the stop-loss test: with the same quote, a sell's take profit must be under
    // 1.1000.
    if (order.take_profit > 0 && (buy ? order.take_profit <= price : order.take_profit >= price)) {
      result.error = std::string("Take profit must be ") + (buy ? "above" : "below") + " the price (" + at + ") for a " +
                     (buy ? "buy" : "sell");
      return result;
    }
    return engine.send_market_order(order);
  } catch (const std::exception& e) {
    result.success = false;
    result.error = std::string("Error: ") + e.what();
    return result;
  }
}

// ---------------------------------------------------------------------------

ManualTradeDialog::ManualTradeDialog(QWidget* parent, common::OrderedJson signal, bool demo)
    : ManualTradeDialog(parent, std::move(signal), [demo] {
        // Only the demo flag differs from the defaults, so the order goes to the process's engine
        // and no on_filled callback is set.
        ManualTradeSetup setup;
        setup.demo = demo;
        return setup;
      }()) {}

ManualTradeDialog::ManualTradeDialog(QWidget* parent, common::OrderedJson signal, ManualTradeSetup setup)
    : QDialog(parent), signal_(std::move(signal)), setup_(std::move(setup)) {
  symbol_ = model::record_text(signal_, "symbol", "UNKNOWN");
  action_ = model::record_text(signal_, "action", "BUY");
  // The entry is used for display and as the price to show when a fill reports none. It is not
  // part of the order, which goes out at market.
  entry_ = model::record_number(signal_, "entry", 0);
  const double sl = model::record_number(signal_, "stop_loss", 0);
  const double tp = model::record_number(signal_, "take_profit", 0);
  const double confidence = model::record_number(signal_, "confidence", 0);
  // A zero is only logged; the dialog still opens, and the user can type the missing levels.
  if (sl == 0 || tp == 0 || confidence == 0) {
    common::get_logger("app.gui.signals_dashboard")
        ->warn("Signal {} has zero/missing critical fields: entry={}, sl={}, tp={}, conf={}. Signal data: {}",
               loggable(symbol_), common::float_repr(entry_), common::float_repr(sl), common::float_repr(tp),
               common::float_repr(confidence), loggable(signal_.dump()));
  }
  const bool buy = model::is_buy(action_);
  const QString color = QString::fromLatin1(buy ? BRAND_SUCCESS : BRAND_ERROR);
  const QString hover = QString::fromLatin1(buy ? BRAND_SUCCESS_HOVER : setup_.sell_hover);
  const QString regime = QString::fromStdString(model::regime_text(signal_.value("regime", common::OrderedJson("Unknown"))));
  const QString shown_confidence =
      QString::fromStdString(common::format_fixed(model::confidence_percent(confidence), 0));

  setObjectName(QStringLiteral("manual_trade_dialog"));
  setWindowTitle(QStringLiteral("Execute Trade - ") + QString::fromStdString(symbol_));
  setFixedSize(setup_.width, setup_.height);
  setModal(true);
  // The dialog deletes itself once closed, so it must be created with new, and a caller must not
  // keep a plain pointer past that point.
  setAttribute(Qt::WA_DeleteOnClose);
  if (parent) {
    // Centred over the page that opened it.
    const QPoint centre = parent->mapToGlobal(parent->rect().center());
    // For a parent centred at (960, 540) and the default 450 by 540 window, the top left corner
    // lands at (735, 270).
    move(centre.x() - setup_.width / 2, centre.y() - setup_.height / 2);
  }

  auto* layout = new QVBoxLayout(this);
  set_margins(layout, 20, 15, 20, 15);
  layout->setSpacing(8);

  auto* header = new Card(this, QString::fromLatin1(BRAND_CARD), 10);
  auto* header_layout = new QVBoxLayout(header);
  set_margins(header_layout, 15, 15, 15, 15);
  header_layout->addWidget(make_label(header,
                                      QString::fromUtf8(buy ? "🟢 " : "🔴 ") + QString::fromStdString(symbol_) +
                                          QStringLiteral(" - ") + QString::fromStdString(action_),
                                      20, true, color),
                           0, Qt::AlignHCenter);
  header_layout->addWidget(make_label(header,
                                      QStringLiteral("Confidence: ") + shown_confidence + QStringLiteral("% | Regime: ") +
                                          regime,
                                      13, false, QStringLiteral("gray")),
                           0, Qt::AlignHCenter);
  layout->addWidget(header);

  // Adds a caption and its edit to the column in call order; the object name lets the edit be
  // found from outside.
  auto field = [&](const QString& caption, const QString& caption_color, const QString& text, const char* name) {
    layout->addWidget(make_label(this, caption, 13, false, caption_color));
    auto* edit = new QLineEdit(text, this);
    edit->setObjectName(QString::fromLatin1(name));
    edit->setFixedSize(250, 35);
    style_entry(edit);
    layout->addWidget(edit);
    return edit;
  };
  entry_field = field(QStringLiteral("Entry Price:"), QString(), price_of(symbol_, entry_), "entry_field");
  sl_field = field(QStringLiteral("Stop Loss:"), QString::fromLatin1(BRAND_ERROR), price_of(symbol_, sl), "sl_field");
  tp_field = field(QStringLiteral("Take Profit:"), QString::fromLatin1(BRAND_SUCCESS), price_of(symbol_, tp), "tp_field");
  lot_field = field(QStringLiteral("Lot Size:"), QString(), QStringLiteral("0.01"), "lot_field");
  // The prices hold the pair's guessed digits until the terminal has told
  // its own; then they are written again, unless the user has typed there.
  learn_price_digits_in_background(this, {symbol_}, [this, sl, tp] {
    // Typing sets the modified flag and setText clears it, so both the first text and this rewrite
    // count as untouched. The stops are captured by value because the constructor may have
    // returned by the time this runs.
    for (const auto& [edit, value] : {std::pair{entry_field, entry_}, std::pair{sl_field, sl}, std::pair{tp_field, tp}})
      if (!edit->isModified()) edit->setText(price_of(symbol_, value));
  });

  status_label = make_label(this, QString(), 12, false, QStringLiteral("gray"));
  status_label->setObjectName(QStringLiteral("status_label"));
  // The window has a fixed size, so a long refusal has to wrap rather than widen it.
  status_label->setWordWrap(true);
  layout->addWidget(status_label);

  auto* buttons = new QHBoxLayout();
  execute_btn = make_button(this, QStringLiteral("⚡ Execute ") + QString::fromStdString(action_), color, hover, 180, 50,
                            QStringLiteral("white"), 15, true);
  style_button(execute_btn, color, hover, QStringLiteral("white"), 0, QString(), 10);
  execute_btn->setObjectName(QStringLiteral("execute_btn"));
  cancel_btn = make_button(this, QStringLiteral("✕ Cancel"), QStringLiteral("#374151"), QString::fromLatin1(BRAND_ACCENT),
                           140, 50, QStringLiteral("white"), 15);
  style_button(cancel_btn, QStringLiteral("#374151"), QString::fromLatin1(BRAND_ACCENT), QStringLiteral("white"), 0,
               QString(), 10);
  cancel_btn->setObjectName(QStringLiteral("cancel_btn"));
  buttons->addWidget(execute_btn);
  buttons->addSpacing(15);
  buttons->addWidget(cancel_btn);
  buttons->addStretch(1);
  layout->addLayout(buttons);
  layout->addWidget(
      make_label(this, QStringLiteral("⚠️ Manual trades are held to your lot, loss and position limits"), 11, false,
                 QString::fromLatin1(BRAND_WARNING)));

  close_timer = new QTimer(this);
  // Started only after a fill, it leaves the ticket readable for two seconds before the window
  // closes.
  close_timer->setSingleShot(true);
  close_timer->setInterval(2000);
  connect(close_timer, &QTimer::timeout, this, &QDialog::close);
  connect(execute_btn, &QPushButton::clicked, this, &ManualTradeDialog::execute_trade);
  connect(cancel_btn, &QPushButton::clicked, this, &QDialog::reject);

  if (setup_.demo) {
    execute_btn->setEnabled(false);
    set_status(QStringLiteral("⚠️ Demo signal: made-up data cannot be traded"), BRAND_WARNING);
  }
}

void ManualTradeDialog::set_status(const QString& text, const char* color) {
  status_label->setText(text);
  set_label_color(status_label, QString::fromLatin1(color));
}

void ManualTradeDialog::execute_trade() {
  // Checked here as well as by the disabled button, because this method is public and can be
  // called without a click.
  if (setup_.demo) {
    set_status(QStringLiteral("⚠️ Demo signal: made-up data cannot be traded"), BRAND_WARNING);
    return;
  }
  std::shared_ptr<EngineLink> engine = setup_.engine ? setup_.engine() : current_engine();
  if (!engine) {
    set_status(setup_.no_engine_text, BRAND_ERROR);
    return;
  }
  // The connection is checked on the worker with the order: asking the
  // engine may wait on its lock, and the window must not.
  const ParsedOrderFields fields = parse_order_fields(lot_field->text().toStdString(), sl_field->text().toStdString(),
                                                      tp_field->text().toStdString());
  if (!fields.error.empty()) {
    set_status(QString::fromStdString(fields.error), BRAND_ERROR);
    return;
  }
  set_status(QStringLiteral("⏳ Executing trade..."), BRAND_WARNING);
  // Disabled before the worker starts, so a second click cannot send the order twice. It is
  // enabled again only on failure; after a fill it stays off until the window closes.
  execute_btn->setEnabled(false);
  const ManualOrder order{symbol_, action_, fields.volume, fields.stop_loss, fields.take_profit};
  // The worker holds its own share of the engine and a copy of the order, so it does not read the
  // dialog's fields or members, and later edits do not change what is sent.
  run_in_background<ManualOrderResult>(
      this, [engine, order](std::stop_token) { return place_manual_order(*engine, order); },
      [this, order](ManualOrderResult result) { on_result(order, result); });
}

void ManualTradeDialog::on_result(const ManualOrder& order, const ManualOrderResult& result) {
  if (result.success) {
    if (setup_.on_filled) {
      // The price the window shows: the fill's, else the signal's entry.
      ManualOrderResult shown = result;
      // The fallback goes into a copy: a fill without a price on a signal with entry 1.1000
      // reaches the callback as 1.1000, while the result itself stays unchanged.
      if (!shown.price) shown.price = entry_;
      setup_.on_filled(order, shown);
    }
    const QString ticket = result.ticket ? QString::number(*result.ticket) : QStringLiteral("N/A");
    set_status(QStringLiteral("✅ Trade executed! Ticket: ") + ticket + QStringLiteral(" @ ") +
                   price_of(symbol_, result.price.value_or(entry_)),
               BRAND_SUCCESS);
    close_timer->start();
  } else {
    set_status(QStringLiteral("❌ ") + QString::fromStdString(result.error.empty() ? "Unknown error" : result.error),
               BRAND_ERROR);
    execute_btn->setEnabled(true);
  }
  // Emitted last, after the callback and the status text, for success and failure alike. Attempts
  // that execute_trade turns down before starting the worker do not emit it.
  Q_EMIT order_finished(result.success);
}

}  // namespace corvantis::gui
