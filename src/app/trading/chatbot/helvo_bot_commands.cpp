// The chat-bot client's commands: chat dispatch with its permission switches,
// the control, information and feature commands, the button presses and the
// remote commands of the account server.
#include <cmath>
#include <cstring>
#include <random>

#include <fmt/format.h>

#include "app/common/setting_keys.h"
#include "app/common/logging.h"
#include "app/common/money.h"
#include "app/common/pytext.h"
#include "app/common/server_text.h"
#include "app/trading/chatbot/helvo_bot_client.h"
#include "app/trading/chatbot/helvo_bot_text.h"

namespace corvantis::trading {

namespace {

using chat_text::money;
using chat_text::money_grouped;
using chat_text::sign_marker;

std::shared_ptr<spdlog::logger> log() { return common::get_logger("app.trading.helvo_bot_client"); }

// The text starts with the failure mark "[X] ", so failed_answer reports a command sent without an
// engine as failed to the account server. Rewording it without the mark would turn that failure
// into a success.
const char* const kNotConnected = "[X] Trading engine not connected";
// A confirm button carries this prefix, a colon and a nonce. Neither this nor kCancel may begin
// with "close_", because handle_callback tests that prefix first and would read the rest as a
// ticket.
const char* const kConfirmPrefix = "confirm_close_all";
const char* const kCancel = "cancel_close_all";

namespace refusal {
// Shared by process_command and refusal_for_server_command, so the chat and the account server get
// the same wording when a switch forbids a command.
const char* const status = "[X] Status command not enabled for this bot";
const char* const balance = "[X] Balance command not enabled for this bot";
const char* const positions = "[X] Positions command not enabled for this bot";
const char* const start_stop = "[X] Start/stop commands not enabled for this bot";
const char* const close = "[X] Close commands not enabled for this bot";
const char* const modify = "[X] Position modification not enabled";
}  // namespace refusal

// Splits on any run of whitespace, so leading, trailing and doubled spaces produce no empty words:
// "  /sl  12 1.5 " gives "/sl", "12" and "1.5". Text with nothing but spaces gives an empty list.
std::vector<std::string> split_words(const std::string& text) {
  std::vector<std::string> words;
  std::string current;
  for (char c : text) {
    // isspace is defined only for values of unsigned char and EOF. A byte of a UTF-8 character can
    // be negative as a plain char, so the cast has to stay.
    if (std::isspace(static_cast<unsigned char>(c))) {
      if (!current.empty()) words.push_back(std::move(current));
      // A moved-from string is valid but its content is unspecified, so it is cleared before the
      // next word is collected.
      current.clear();
    } else {
      current += c;
    }
  }
  // The last word has no space after it to trigger the push inside the loop.
  if (!current.empty()) words.push_back(std::move(current));
  return words;
}

// Builds one row of an inline keyboard from pairs of label and callback data. The second text of
// each pair is what handle_callback gets back on a press, so the two have to agree on its form.
InlineKeyboard button_row(std::initializer_list<std::pair<std::string, std::string>> buttons) {
  InlineKeyboard row = InlineKeyboard::array();
  for (const auto& [text, data] : buttons) {
    InlineKeyboard b = InlineKeyboard::object();
    b["text"] = text;
    b["callback_data"] = data;
    row.push_back(b);
  }
  return row;
}

// The text of a JSON value as Python's str() prints a stored setting
// ("8", "8.0", "True").
template <class T>
std::string stored_form(const common::EngineSettings& settings, const common::SettingKey<T>& key) {
  // Without a settings object the key's own fallback is shown, so the answer still has a value to
  // print.
  return common::py_str(settings ? settings->held(key) : key.held_fallback());
}

// Every answer of a command that could not do what it was asked (no engine,
// nothing to read, a failure on the way) begins with the failure mark; no
// other answer does.
bool failed_answer(const std::string& text) { return text.rfind("[X] ", 0) == 0; }

template <class T>
bool setting_truth(const common::EngineSettings& settings, const common::SettingKey<T>& key) {
  return common::truthy(settings ? settings->held(key) : key.held_fallback());
}

}  // namespace

// ---------------------------------------------------------------------------
// Dispatch

CommandReply HelvoBotClient::process_command(const std::string& command) {
  // Permission is decided here and not inside the cmd_ methods, so any new caller of those methods
  // has to check the switches itself, as execute_server_command does through
  // refusal_for_server_command.
  const auto words = split_words(command);
  // Only the command word is lowered; the arguments keep the case they were typed in. An empty
  // message leaves cmd empty, matches no command and ends in the unknown-command answer.
  const std::string cmd = words.empty() ? std::string() : chat_text::lower(words[0]);
  const std::vector<std::string> args(words.size() > 1 ? words.begin() + 1 : words.end(), words.end());
  // Read once, so the whole command is judged on a single reading of the switches even if they are
  // changed meanwhile.
  const Switches sw = switches();
  auto text = [](std::string t) { return CommandReply{std::move(t), std::nullopt}; };

  if (cmd == "/start") return text(cmd_start());
  if (cmd == "/help") return text(cmd_help());
  if (cmd == "/status") return text(sw.allow_status ? cmd_status() : refusal::status);
  if (cmd == "/balance") return text(sw.allow_balance ? cmd_balance() : refusal::balance);
  if (cmd == "/positions") return sw.allow_positions ? cmd_positions() : text(refusal::positions);
  if (cmd == "/stats") return text(cmd_stats());
  if (cmd == "/summary") return text(cmd_summary());
  if (cmd == "/pause") return text(sw.allow_start_stop ? cmd_pause() : refusal::start_stop);
  if (cmd == "/resume") return text(sw.allow_start_stop ? cmd_resume() : refusal::start_stop);
  // Asking for the mode is open to everyone who reaches the bot; only changing it needs the
  // start/stop permission.
  if (cmd == "/mode") {
    if (args.empty()) return text(cmd_get_mode());
    return text(sw.allow_start_stop ? cmd_set_mode(args[0]) : refusal::start_stop);
  }
  if (cmd == "/close") {
    // The permission comes before the usage check, so a chat that may not close is told so instead
    // of being shown how.
    if (!sw.allow_close) return text(refusal::close);
    if (args.empty()) return text("[X] Usage: /close [ticket] or /close all");
    // "/close all" takes the same path as "/closeall": it only asks, and the closing waits for the
    // confirm button.
    if (chat_text::lower(args[0]) == "all") return cmd_close_all();
    return text(cmd_close(args[0]));
  }
  if (cmd == "/closeall") return sw.allow_close ? cmd_close_all() : text(refusal::close);
  if (cmd == "/sl" || cmd == "/tp") {
    if (!sw.allow_close) return text(refusal::modify);
    // Both a ticket and a price are needed. Words after the second are ignored.
    if (args.size() < 2) return text("[X] Usage: " + cmd + " [ticket] [price]");
    return text(cmd == "/sl" ? cmd_modify_sl(args[0], args[1]) : cmd_modify_tp(args[0], args[1]));
  }
  if (cmd == "/trailing") {
    // Switching trailing stops changes how open positions are protected: it
    // needs the same permission as pausing and resuming.
    if (!args.empty() && (args[0] == "on" || args[0] == "off")) {
      if (!sw.allow_start_stop) return text(refusal::start_stop);
      return text(toggle_trailing(args[0] == "on").message);
    }
    // Anything other than exactly "on" or "off", including no argument, just shows the present
    // setting.
    return text(cmd_trailing_status());
  }
  if (cmd == "/alerts") {
    if (args.empty()) return text(cmd_alerts());
    // Changing when the bot alerts is a control, like switching trailing stops.
    if (!sw.allow_start_stop) return text(refusal::start_stop);
    // The word goes in as a JSON string, for example "100", and set_alert_threshold parses it. The
    // account server may send a number to the same method.
    return text(set_alert_threshold(args[0]).message);
  }
  if (cmd == "/news") return text(cmd_news());
  if (cmd == "/mlstatus") return text(cmd_ml_status());
  // What the user typed is echoed in a reply the chat reads as HTML, so it is escaped; a stray "<"
  // would otherwise be taken as markup.
  return text("[?] Unknown command: " + html_escape(cmd) + "\nType /help for available commands");
}

std::string HelvoBotClient::cmd_start() const {
  // The chat reads these as HTML: "&" is written as the entity.
  return "<b>[BOT] Corvantis Helvo Bot</b>\n\nWelcome! I'm connected to your Corvantis trading system.\n\n"
         "<b>Quick Commands:</b>\n/status - Bot status &amp; mode\n/balance - Account balance\n/positions - Open "
         "positions\n/stats - Today's statistics\n/help - All commands\n\nBot is <b>ONLINE</b> and monitoring your "
         "trades.";
}

std::string HelvoBotClient::cmd_help() const {
  // The control and position sections are listed only when their switch is on. The information
  // section is listed regardless, which is why the closing line says that permissions decide what
  // works.
  const Switches sw = switches();
  std::string s =
      "<b>[HELP] Corvantis Dad Commands</b>\n\n<b>--- Information ---</b>\n/status - Bot status and mode\n/balance - "
      "Account balance &amp; margin\n/positions - Open positions\n/stats - Today's statistics\n/summary - Performance "
      "summary\n/mlstatus - ML model status";
  if (sw.allow_start_stop)
    s += "\n\n<b>--- Control ---</b>\n/pause - Pause trading\n/resume - Resume trading\n/mode [mode] - Change "
         "trading mode";
  if (sw.allow_close)
    s += "\n\n<b>--- Position Management ---</b>\n/close [ticket] - Close position\n/closeall - Close all "
         "positions\n/sl [ticket] [price] - Modify stop loss\n/tp [ticket] [price] - Modify take profit\n/trailing - "
         "Trailing stop status";
  s += "\n\n<b>--- Alerts &amp; News ---</b>\n/alerts - View active alerts\n/news - Market news filter";
  s += "\n\n<i>Which commands work depends on the permissions set for this bot.</i>";
  return s;
}

// ---------------------------------------------------------------------------
// Control

void HelvoBotClient::set_paused_flag(bool paused) {
  // The lock lives only for this assignment, so callers can go on to the engine without holding
  // mutex_.
  std::lock_guard lock(mutex_);
  state_.trading_paused = paused;
}

// The flag records what the user asked for, engine or not; the answer says
// whether trading itself was paused or resumed.
std::string HelvoBotClient::cmd_pause() {
  set_paused_flag(true);
  auto e = engine();
  if (!e) return kNotConnected;
  e->pause("Paused via Telegram");
  return "<b>[PAUSE] Trading Paused</b>\n\nNew signals will be ignored.\nUse /resume to continue.";
}

std::string HelvoBotClient::cmd_resume() {
  // As in cmd_pause, the flag changes before the engine is looked for, so the wish is recorded
  // even when the answer is "not connected".
  set_paused_flag(false);
  auto e = engine();
  if (!e) return kNotConnected;
  e->resume();
  return "<b>[RESUME] Trading Resumed</b>\n\nBot is now processing signals.";
}

// A read only: it needs no permission and changes nothing. A mode the engine cannot tell is shown
// as UNKNOWN and still counts as success.
CommandResult HelvoBotClient::get_mode_command() {
  auto e = engine();
  if (!e) return {false, kNotConnected};
  const auto mode = e->current_mode();
  return {true, "<b>[MODE] Current Mode: " + chat_text::upper(mode ? to_string(*mode) : "unknown") +
                    "</b>\n\nAvailable modes:\n- trading - Active trading\n- monitoring - Monitor only\n- paused - "
                    "Paused\n\nUse: /mode [mode_name]"};
}

std::string HelvoBotClient::cmd_get_mode() { return get_mode_command().message; }

// Shared by "/mode" in the chat and the server's "mode" command. The engine is looked for first,
// so unlike cmd_pause nothing is recorded in the paused flag when there is none. Names are matched
// without regard to case; an unknown name changes nothing.
CommandResult HelvoBotClient::set_mode_command(const std::string& mode_name) {
  auto e = engine();
  if (!e) return {false, kNotConnected};
  const std::string name = chat_text::lower(mode_name);
  if (name == "paused") {
    // The engine's mode decision overrides a plain mode change on its next
    // pass; only the manual pause holds.
    set_paused_flag(true);
    // Goes through pause() and not set_mode(), so the manual pause is in force together with the
    // flag.
    e->pause("Changed via Telegram");
  } else if (name == "trading") {
    // A manual pause would turn this back into PAUSED on the next pass.
    set_paused_flag(false);
    // The manual pause is lifted before the mode is set; the other way round, the mode would be
    // set while the pause still stood.
    e->resume();
    e->set_mode(BotMode::TRADING, "Changed via Telegram");
  } else if (name == "monitoring") {
    e->set_mode(BotMode::MONITORING, "Changed via Telegram");
  } else {
    return {false, "[X] Unknown mode: " + html_escape(mode_name)};
  }
  return {true, "[OK] Mode changed to: " + html_escape(chat_text::upper(mode_name))};
}

std::string HelvoBotClient::cmd_set_mode(const std::string& mode_name) { return set_mode_command(mode_name).message; }

// Shared by "/close" with a ticket and by the server's close command, which is why it returns a
// success flag along with the text. Only a whole number is accepted as a ticket, and it is checked
// before the engine is asked for.
CommandResult HelvoBotClient::close_command(const std::string& ticket_str) {
  // A question the caller cannot answer here: nothing is closed.
  if (chat_text::lower(ticket_str) == "all") return {false, cmd_close_all().text};
  const auto ticket = chat_text::parse_whole(ticket_str);
  if (!ticket) return {false, "[X] Invalid ticket number"};
  auto e = engine();
  if (!e) return {false, "[X] Close function not available"};
  const CloseResult r = e->close_position(*ticket);
  if (r.success) return {true, fmt::format("[OK] Position #{} closed", *ticket)};
  // The engine's reason is text from outside this class and goes into an HTML message, so it is
  // escaped. An empty reason is replaced, so the line never ends after the colon.
  return {false,
          fmt::format("[X] Failed to close #{}: {}", *ticket, html_escape(r.error.empty() ? "Unknown error" : r.error))};
}

std::string HelvoBotClient::cmd_close(const std::string& ticket_str) { return close_command(ticket_str).message; }

// Closes nothing itself: it states the number of positions and their summed result and offers the
// confirm and cancel buttons. The figures are those at the moment of asking. The later close
// passes no list, so it is not tied to the positions counted here.
CommandReply HelvoBotClient::cmd_close_all() {
  auto e = engine();
  if (!e) return {kNotConnected, std::nullopt};
  const auto positions = e->get_positions();
  if (positions.empty()) return {"[--] No positions to close", std::nullopt};
  double total = 0.0;
  for (const auto& p : positions) total += p.pnl;
  InlineKeyboard keyboard = InlineKeyboard::object();
  // A keyboard is an array of rows and each row an array of buttons, hence the one row inside
  // another array. The nonce is made only here, after the check for no positions, so an answer
  // without buttons leaves no confirmation pending.
  keyboard["inline_keyboard"] = InlineKeyboard::array(
      {button_row({{"[OK] Yes, Close All", std::string(kConfirmPrefix) + ":" + new_confirmation()},
                   {"[X] Cancel", kCancel}})});
  return {fmt::format("<b>[!] Close All Positions?</b>\n\nYou have {} open position(s)\nCurrent P/L: {} {}\n\nAre you "
                      "sure you want to close ALL positions?",
                      positions.size(), sign_marker(total), money(total)),
          keyboard};
}

// Makes a fresh nonce and stores it as the single pending confirmation. Asking a second time
// replaces the first nonce, so only the buttons of the latest question can confirm.
std::string HelvoBotClient::new_confirmation() {
  std::random_device rd;
  // Two random values of eight hex digits each give 16 characters. With the prefix and colon the
  // callback data is 17 + 1 + 16 = 34 characters, within the 64 bytes Telegram allows.
  std::string nonce = fmt::format("{:08x}{:08x}", rd(), rd());
  std::lock_guard lock(mutex_);
  pending_close_all_ = nonce;
  pending_close_all_expiry_ = common::now() + timings_.confirmation_lifetime;
  return nonce;
}

bool HelvoBotClient::take_confirmation(const std::string& nonce) {
  // Checking and clearing happen under one lock, so of two presses arriving together only one can
  // pass.
  std::lock_guard lock(mutex_);
  // An empty pending nonce means that nothing waits for an answer, as after a use or a cancel. A
  // nonce that does not match leaves the pending one in place, so pressing an old button does not
  // spoil a newer question.
  const bool ok = !pending_close_all_.empty() && nonce == pending_close_all_ && common::now() < pending_close_all_expiry_;
  if (ok) pending_close_all_.clear();  // works once
  return ok;
}

// Used for the confirm button and for the server's close-all, so both report the result in the
// same words.
std::string HelvoBotClient::close_all_complete_text(const CloseAllResult& r) const {
  // A close that failed leaves a position open: the heading says so.
  std::string text =
      fmt::format("<b>[CLOSEALL] Close All {}</b>\n\n<b>Closed:</b> {}\n<b>Failed:</b> {}\n<b>Total P/L:</b> {} {}",
                  r.failed > 0 ? "Incomplete" : "Complete", r.closed, r.failed, sign_marker(r.total_pnl),
                  money(r.total_pnl));
  if (r.failed <= 0) return text;
  // The ending carries the verb as well: one failure reads "1 position is still open", two read "2
  // positions are still open".
  return text + fmt::format("\n\n[!] {} position{} still open: see /positions", r.failed, r.failed == 1 ? " is" : "s are");
}

// Both levels share this method; stop_loss picks which one is changed. The input is checked before
// the engine is looked for, so a bad number is reported as such even when no engine is connected.
CommandResult HelvoBotClient::modify_command(const std::string& ticket_str, const std::string& price_str,
                                             bool stop_loss) {
  const auto ticket = chat_text::parse_whole(ticket_str);
  const auto price = chat_text::parse_decimal(price_str);
  // A level must be a real price: no zero, no negative, no infinity or NaN.
  if (!ticket || !price || !(*price > 0.0)) return {false, "[X] Invalid ticket or price"};
  auto e = engine();
  if (!e) return {false, "[X] Position modification not available"};
  // Only the level named by the command is handed over; the other is passed as nullopt and not as
  // zero, which would look like a price.
  const ModifyResult r = stop_loss ? e->modify_position(*ticket, *price, std::nullopt)
                                   : e->modify_position(*ticket, std::nullopt, *price);
  if (!r.success) return {false, "[X] Failed: " + html_escape(r.error.empty() ? "Unknown error" : r.error)};
  return {true, fmt::format("[OK] {} modified for #{}: {}", stop_loss ? "Stop loss" : "Take profit", *ticket,
                            common::float_repr(*price))};
}

std::string HelvoBotClient::cmd_modify_sl(const std::string& ticket_str, const std::string& price_str) {
  return modify_command(ticket_str, price_str, true).message;
}

std::string HelvoBotClient::cmd_modify_tp(const std::string& ticket_str, const std::string& price_str) {
  return modify_command(ticket_str, price_str, false).message;
}

// Handles a button press. Each path answers the callback query once, since the chat client keeps
// showing the press as in progress until it is answered. The return value is the message to show;
// nullopt means that there is none.
std::optional<CommandReply> HelvoBotClient::handle_callback(const std::string& callback_id, const std::string& data) {
  // Read at the press and not when the button was sent, so a button still on screen stops working
  // once closing is switched off.
  const bool may_close = allow_close();
  auto e = engine();
  // Only data that starts with "close_" is a ticket button. "close_all" shares the prefix and is
  // kept out, or "all" would be parsed as a ticket.
  if (data.rfind("close_", 0) == 0 && data != "close_all") {
    if (!may_close) {
      answer_callback_query(callback_id, "Close not allowed");
      return std::nullopt;
    }
    // The ticket runs from position 6 to the next underscore or the end. "close_12345" gives
    // "12345"; in "close_12345_x" the underscore is at 11, so 11 - 6 = 5 characters are taken and
    // the result is the same.
    const std::size_t end = data.find('_', 6);
    const auto ticket = chat_text::parse_whole(data.substr(6, end == std::string::npos ? std::string::npos : end - 6));
    if (ticket && e) {
      const CloseResult r = e->close_position(*ticket);
      if (r.success) {
        answer_callback_query(callback_id, "Position closed");
        return CommandReply{fmt::format("[OK] Position #{} closed", *ticket), std::nullopt};
      }
      answer_callback_query(callback_id, "Failed to close");
      return CommandReply{fmt::format("[X] Failed to close #{}", *ticket), std::nullopt};
    }
  } else if (data == "close_all") {
    // The close-all button under the positions list asks for confirmation.
    if (!may_close) {
      answer_callback_query(callback_id, "Close not allowed");
      return std::nullopt;
    }
    // Answered before the question is built. The press itself closes nothing; it leads to the same
    // question as "/closeall".
    answer_callback_query(callback_id);
    return cmd_close_all();
  } else if (data == kConfirmPrefix || data.rfind(std::string(kConfirmPrefix) + ":", 0) == 0) {
    if (!may_close) {
      answer_callback_query(callback_id, "Close not allowed");
      return std::nullopt;
    }
    // Each confirmation works once and only for a short time, so an old
    // button pressed again closes nothing.
    const std::string nonce = data.size() > std::strlen(kConfirmPrefix) ? data.substr(std::strlen(kConfirmPrefix) + 1) : "";
    // Taking the nonce spends it, so this comes before the closing: a second press that arrives
    // while positions are being closed is already refused.
    if (!take_confirmation(nonce)) {
      answer_callback_query(callback_id, "Confirmation expired");
      return CommandReply{"[X] Confirmation expired - send /closeall again", std::nullopt};
    }
    if (e) {
      const CloseAllResult r = e->close_all_positions();
      answer_callback_query(callback_id, "Closing all positions");
      return CommandReply{close_all_complete_text(r), std::nullopt};
    }
  } else if (data == kCancel) {
    {
      // The inner braces release the lock before the press is answered. Clearing the nonce makes
      // the confirm button of the same question useless too. Cancelling needs no permission,
      // because it only withdraws a request.
      std::lock_guard lock(mutex_);
      pending_close_all_.clear();
    }
    answer_callback_query(callback_id, "Cancelled");
    return CommandReply{"[X] Close all cancelled", std::nullopt};
  }
  // Reached by data no branch knows, by a ticket that cannot be read and when there is no engine.
  // The press is still answered, without text, and no message follows.
  answer_callback_query(callback_id);
  return std::nullopt;
}

// ---------------------------------------------------------------------------
// Information

std::string HelvoBotClient::cmd_status() {
  auto e = engine();
  if (!e) return kNotConnected;
  // A failure while the figures are gathered becomes an answer with the failure mark, so the chat
  // gets a reply and execute_server_command reports it as failed.
  try {
    const auto mode = e->current_mode();
    const auto st = state();
    const auto now = common::now();
    // A start time later than now, as after the clock was set back, counts as zero and not as a
    // negative uptime. 9000 seconds print as 9000 / 3600 = 2h and 1800 / 60 = 30m.
    const long long seconds =
        std::max<long long>(0, std::chrono::duration_cast<std::chrono::seconds>(now - st.start_time).count());
    // A running bot that opens nothing today says which limit stops it.
    const auto limit = e->is_running() ? e->daily_limit() : std::nullopt;
    // What waits for the broker's books, an order a line.
    std::string waiting;
    for (const auto& line : e->orders_in_flight()) waiting += "<b>Waiting:</b> " + html_escape(line) + "\n";
    return fmt::format(
        "<b>[STATUS] Corvantis Dad Status</b>\n\n<b>Status:</b> {}\n<b>MT5:</b> {}\n<b>Server:</b> {}\n<b>Mode:</b> "
        "{}\n{}{}<b>Uptime:</b> {}h {}m\n<b>Updated:</b> {}",
        e->is_running() ? "[OK] RUNNING" : "[--] STOPPED", e->is_connected() ? "[OK] Connected" : "[X] Disconnected",
        st.connected_to_server ? "[OK] Online" : "[!] Offline", chat_text::upper(mode ? to_string(*mode) : "unknown"),
        limit ? "<b>Day limit:</b> [!] " + html_escape(*limit) + "\n" : std::string(), waiting, seconds / 3600,
        (seconds % 3600) / 60, chat_text::clock_text(now));
  } catch (const std::exception& ex) {
    return "[X] Error getting status: " + html_escape(ex.what());
  }
}

namespace {

// "Account: 7100001" over one account's figures, "Accounts: 7100001 +
// 7100002" over several, each account's own lines below.
std::string accounts_line(const std::vector<ChatEngine::AccountFigures>& accounts) {
  // The separator goes before every login except the first, so a single account prints without a
  // plus sign.
  std::string logins;
  for (const auto& a : accounts) logins += (logins.empty() ? "" : " + ") + std::to_string(a.login);
  return (accounts.size() == 1 ? "<b>Account:</b> " : "<b>Accounts:</b> ") + logins + "\n";
}

// The head of one account's lines among several, and when its turn read it.
std::string account_head(const ChatEngine::AccountFigures& a) {
  return "\n<b>Account " + std::to_string(a.login) + "</b>" +
         (a.read_at ? " (read " + chat_text::clock_text(*a.read_at) + ")" : std::string()) + "\n";
}

}  // namespace

// Prints one block per account. An account whose figures are missing gets its own "Not read yet"
// line and the others are still shown; only an empty list of accounts makes the whole command
// fail.
std::string HelvoBotClient::cmd_balance() {
  auto e = engine();
  if (!e) return kNotConnected;
  try {
    const auto accounts = e->accounts();
    if (accounts.empty()) return "[X] Could not fetch account info";
    std::string s = "<b>[BALANCE] Account Balance</b>\n\n" + accounts_line(accounts);
    for (const auto& figures : accounts) {
      // With a single account the line at the top already names it, so the heading is needed only
      // among several.
      if (accounts.size() > 1) s += account_head(figures);
      const auto& a = figures.account;
      if (!a) {
        s += "[--] Not read yet\n";
        continue;
      }
      s += fmt::format(
          "<b>Balance:</b> {}\n<b>Equity:</b> {}\n<b>Profit:</b> {} {}\n<b>Free Margin:</b> {}\n<b>Margin "
          "Used:</b> {}\n<b>Margin Level:</b> {}%\n<b>Leverage:</b> 1:{}\n",
          money_grouped(a->balance), money_grouped(a->equity), sign_marker(a->profit), money_grouped(a->profit),
          money_grouped(a->margin_free), money_grouped(a->margin), common::format_fixed(a->margin_level, 1),
          a->leverage);
    }
    // Every path through the loop ends in a line break, and the list is not empty here, so exactly
    // that break is removed.
    s.pop_back();  // the last line's end
    return s;
  } catch (const std::exception& ex) {
    return "[X] Error getting balance: " + html_escape(ex.what());
  }
}

// Collects the positions of all accounts for the count, the total and the buttons, and then prints
// them account by account. The count covers only accounts that were read, and the total is left
// open unless all were.
CommandReply HelvoBotClient::cmd_positions() {
  auto e = engine();
  if (!e) return {kNotConnected, std::nullopt};
  try {
    const auto accounts = e->accounts();
    if (accounts.empty()) return {"[X] Could not fetch positions", std::nullopt};
    std::vector<OpenPosition> positions;
    bool all_read = true;
    for (const auto& a : accounts) {
      // One unread account is enough to make this false for good, whichever place it has in the
      // list.
      all_read = all_read && a.positions;
      if (a.positions) positions.insert(positions.end(), a.positions->begin(), a.positions->end());
    }
    // "No open positions" may be said only when every account was read; an unread one could hold
    // some.
    if (positions.empty() && all_read)
      return {"<b>[POSITIONS] No open positions</b>\n" + accounts_line(accounts), std::nullopt};
    // A total with an account not read is not known.
    std::string total = "—";
    if (all_read) {
      double sum = 0.0;
      for (const auto& p : positions) sum += p.pnl;
      total = std::string(sign_marker(sum)) + " <b>" + money_grouped(sum) + "</b>";
    }
    std::string s = fmt::format("<b>[POSITIONS] Open Positions ({})</b>\n{}Total P/L: {}\n", positions.size(),
                                accounts_line(accounts), total);
    for (const auto& a : accounts) {
      if (accounts.size() > 1) s += account_head(a);
      if (!a.positions) {
        s += "[--] Not read yet\n";
        continue;
      }
      // With several accounts an empty one says so under its heading. A single empty account has
      // already returned above.
      if (a.positions->empty() && accounts.size() > 1) s += "No open positions\n";
      if (!a.positions->empty()) s += "\n";
      for (const auto& p : *a.positions) {
        // The arrow is written as "-&gt;" because the message is HTML. Prices are printed with
        // five decimals and volume with two, whatever the symbol.
        s += fmt::format("<b>{}</b> #{}\n{} | {} lots\nEntry: {} -&gt; {}\nP/L: {} {}\n---------------\n",
                         html_escape(p.symbol.empty() ? "N/A" : p.symbol), p.ticket,
                         p.type == "BUY" ? "[BUY]" : "[SELL]", common::format_fixed(p.volume, 2),
                         common::format_fixed(p.entry, 5), common::format_fixed(p.current, 5), sign_marker(p.pnl),
                         money(p.pnl));
      }
    }
    // No buttons are offered that the switch would refuse on a press, and none when there is
    // nothing to close.
    if (!allow_close() || positions.empty()) return {s, std::nullopt};
    InlineKeyboard rows = InlineKeyboard::array();
    // At most six positions get a button of their own, in the order of the accounts. Eight open
    // positions give six ticket rows and the row for all, seven in total; the other two can be
    // closed by ticket with "/close".
    for (std::size_t i = 0; i < positions.size() && i < 6; ++i) {
      const std::string t = std::to_string(positions[i].ticket);
      // handle_callback cuts the ticket out after "close_", so this form must not change on one
      // side only.
      rows.push_back(button_row({{"[X] Close #" + t, "close_" + t}}));
    }
    rows.push_back(button_row({{"[!] CLOSE ALL", "close_all"}}));
    InlineKeyboard keyboard = InlineKeyboard::object();
    keyboard["inline_keyboard"] = rows;
    return {s, keyboard};
  } catch (const std::exception& ex) {
    return {"[X] Error getting positions: " + html_escape(ex.what()), std::nullopt};
  }
}

std::string HelvoBotClient::cmd_stats() {
  auto e = engine();
  if (!e) return kNotConnected;
  try {
    // A day that cannot be told is shown as not known, never as a number;
    // both figures are of the accounts named, one account's or their sum.
    const ChatEngine::Day figures = e->day();
    const auto& pnl = figures.pnl;
    const std::string day = pnl ? std::string(sign_marker(*pnl)) + " " + money(*pnl) : "—";
    const std::string trades = figures.trades ? std::to_string(*figures.trades) : "—";
    std::string whose;
    // Joins the logins first; the label is put in front afterwards, when their number is known.
    // With none the text stays empty and the line is left out of the answer.
    for (const auto login : figures.of) whose += (whose.empty() ? "" : " + ") + std::to_string(login);
    if (figures.of.size() == 1) whose = "<b>Account:</b> " + whose + "\n";
    if (figures.of.size() > 1) whose = "<b>Accounts:</b> sum of " + whose + "\n";
    // The signal count comes from the client's own state, not from the engine's day, so it is
    // shown even when trades and result are unknown.
    return fmt::format("<b>[STATS] Today's Statistics</b>\n\n{}<b>Trades:</b> {}\n<b>P/L:</b> {}\n<b>Signals:</b> {}",
                       whose, trades, day, state().total_signals_today);
  } catch (const std::exception& ex) {
    return "[X] Error getting stats: " + html_escape(ex.what());
  }
}

std::string HelvoBotClient::cmd_summary() {
  auto e = engine();
  if (!e) return kNotConnected;
  try {
    const auto stats = e->performance_stats();
    // Not having a tracker is a failure with the mark, different from a tracker that reports zero
    // trades.
    if (!stats) return "[X] Performance tracker not available";
    return fmt::format(
        "<b>[SUMMARY] Performance Summary</b>\n\n<b>Total Trades:</b> {}\n<b>Win Rate:</b> {}%\n<b>Total P/L:</b> {} "
        "{}\n<b>Avg Win:</b> {}\n<b>Avg Loss:</b> {}",
        stats->total_trades, common::format_fixed(stats->win_rate, 1), sign_marker(stats->total_pnl),
        money(stats->total_pnl), money(stats->avg_win), money(stats->avg_loss));
  } catch (const std::exception& ex) {
    return "[X] Error getting summary: " + html_escape(ex.what());
  }
}

// ---------------------------------------------------------------------------
// Features

std::string HelvoBotClient::cmd_trailing_status() {
  // Settings that are missing do not fail this command: the key fallbacks are shown instead.
  // Switching, in toggle_trailing, needs the settings object and refuses without it.
  auto e = engine();
  if (!e) return kNotConnected;
  const auto settings = e->settings();
  return std::string("<b>[TRAILING] Trailing Stop Status</b>\n\n<b>Enabled:</b> ") +
         (setting_truth(settings, common::keys::ENABLE_TRAILING) ? "[OK] Enabled" : "[--] Disabled") +
         "\n<b>Start:</b> " + html_escape(stored_form(settings, common::keys::TRAILING_START)) +
         " pips profit\n<b>Distance:</b> " + html_escape(stored_form(settings, common::keys::TRAILING_DISTANCE)) +
         " pips\n\n<b>Commands:</b>\n- /trailing on - Enable trailing stops\n- /trailing off - Disable trailing stops";
}

// Shared by "/trailing on" and "/trailing off" and by the server's set_trailing. The permission
// has been checked by the caller.
CommandResult HelvoBotClient::toggle_trailing(bool enabled) {
  auto e = engine();
  if (!e) return {false, kNotConnected};
  const auto settings = e->settings();
  if (!settings) return {false, "[X] Settings not available"};
  // Read before the new value is written, so that "was" in the reply tells the server the setting
  // from before the change.
  const bool was = setting_truth(settings, common::keys::ENABLE_TRAILING);
  settings->set("enable_trailing", enabled);
  std::string message = std::string("<b>[TRAILING] Trailing Stops ") + (enabled ? "[OK] ENABLED" : "[--] DISABLED") +
                        "</b>\n\nTrailing stops have been " + (enabled ? "enabled" : "disabled") + ".\n\n" +
                        (enabled ? "All profitable positions will now be protected with trailing stops."
                                 : "Positions will use fixed stop losses only.");
  nlohmann::ordered_json data = nlohmann::ordered_json::object();
  data["enabled"] = enabled;
  data["was"] = was;
  return {true, message, data};
}

// Needs no engine: the threshold and the notify switches belong to the client, so it answers while
// trading is disconnected as well.
std::string HelvoBotClient::cmd_alerts() const {
  const Switches sw = switches();
  return "<b>[ALERTS] Alert Configuration</b>\n\n<b>P/L Alert Threshold:</b> $" +
         common::format_fixed(pnl_alert_threshold(), 2) + "\n<b>Trade Alerts:</b> " +
         (sw.notify_trades ? "[OK]" : "[--]") + "\n<b>Error Alerts:</b> " + (sw.notify_errors ? "[OK]" : "[--]") +
         "\n\n<b>To change threshold:</b>\n/alerts [amount]\nExample: /alerts 100";
}

// Takes a JSON value because the chat passes text and the server may pass a number or text. Any
// other type, a boolean included, leaves the value empty and is refused. A refused value leaves
// the old threshold in force.
CommandResult HelvoBotClient::set_alert_threshold(const nlohmann::json& threshold) {
  std::optional<double> value;
  if (threshold.is_number()) value = threshold.get<double>();
  else if (threshold.is_string()) value = chat_text::parse_decimal(threshold.get<std::string>());
  // NaN has to be caught here, since the test for zero or less below is false for it.
  if (!value || !std::isfinite(*value)) return {false, "[X] Invalid threshold value"};
  // Every open position would be beyond a threshold of zero or less at once,
  // and below a cent the alerts would read "$0.00": the threshold acts in
  // whole cents, as it is shown.
  if (*value <= 0) return {false, "[X] The threshold must be above zero"};
  const auto cents = common::Money::try_from_dollars(*value);
  if (!cents) return {false, "[X] Invalid threshold value"};
  if (cents->cents() < 1) return {false, "[X] The threshold must be at least $0.01"};
  // The amount is turned back from whole cents, so the threshold stored, the one returned and the
  // one shown are the same number.
  value = cents->dollars();
  double was;
  {
    // The old and the new value are exchanged under one lock, so "was" is exactly the threshold
    // this call replaced.
    std::lock_guard lock(mutex_);
    was = pnl_alert_threshold_;
    pnl_alert_threshold_ = *value;
  }
  nlohmann::ordered_json data = nlohmann::ordered_json::object();
  data["threshold"] = *value;
  data["was"] = was;
  return {true,
          "<b>[ALERTS] Threshold Updated</b>\n\n<b>New Threshold:</b> $" + common::format_fixed(*value, 2) +
              "\n<b>Previous:</b> $" + common::format_fixed(was, 2) +
              "\n\nYou'll receive alerts when P/L exceeds this threshold.",
          data};
}

std::string HelvoBotClient::cmd_news() {
  auto e = engine();
  if (!e) return kNotConnected;
  const bool on = setting_truth(e->settings(), common::keys::NEWS_FILTER_ENABLED);
  // The hint to enable the filter appears only when the engine has none and the setting is off as
  // well. A filter that exists with the setting off gets the longer answer below, marked as
  // disabled.
  if (!e->has_news_filter() && !on)
    return "<b>[NEWS] News Filter Status</b>\n\n<b>Status:</b> [--] Disabled\n\nNews filter is not enabled in "
           "settings.\nEnable it in Corvantis Settings > Trading > News Filter.";
  return std::string("<b>[NEWS] News Filter Status</b>\n\n<b>Status:</b> ") + (on ? "[OK] Active" : "[--] Disabled") +
         "\n\n<b>Features:</b>\n- Pauses trades before high-impact news\n- Widens stops during volatility\n- Resumes "
         "after events settle\n\n<i>Check ForexFactory for upcoming events.</i>";
}

// Without a ticket it describes the model; with one it describes that open position. An empty
// ticket counts as none.
std::string HelvoBotClient::cmd_ml_status(const std::optional<std::string>& ticket) {
  auto e = engine();
  if (!e) return kNotConnected;
  const bool loaded = e->predicts_with_ml();
  const auto tm = e->trading_mode();
  const std::string mode = chat_text::upper(tm ? to_string(*tm) : "unknown");
  if (ticket && !ticket->empty()) {
    for (const auto& p : e->get_positions()) {
      // Compared as text, so the ticket needs no parsing and an unreadable one simply matches
      // nothing. It must be written as the number prints: "007" does not find position 7.
      if (std::to_string(p.ticket) != *ticket) continue;
      return "<b>[ML] Position Analysis #" + html_escape(*ticket) + "</b>\n\n<b>Symbol:</b> " +
             html_escape(p.symbol.empty() ? "N/A" : p.symbol) + "\n<b>P/L:</b> " + sign_marker(p.pnl) + " " +
             money(p.pnl) + "\n<b>Mode:</b> " + mode + "\n<b>ML Active:</b> " + (loaded ? "[OK] Yes" : "[--] No") +
             "\n\n<i>ML continuously monitors exit conditions.</i>";
    }
    return "[X] Position #" + html_escape(*ticket) + " not found";
  }
  return std::string("<b>[ML] ML Model Status</b>\n\n<b>Models:</b> ") + (loaded ? "[OK] Loaded" : "[X] Not loaded") +
         "\n<b>Mode:</b> " + mode + "\n<b>Status:</b> " + (loaded ? "Active" : "Fallback to technical") +
         "\n\n<b>ML Features:</b>\n- Signal confidence scoring\n- Exit optimization\n- Regime-aware sizing";
}

// ---------------------------------------------------------------------------
// Remote commands from the account server

nlohmann::json server_command_args(const nlohmann::json& cmd) {
  // The parameters travel in "args"; a server that names them "params" or
  // "parameters", or sends them as JSON text (a stored column), is read the
  // same way.
  if (!cmd.is_object()) return nlohmann::json::object();
  // The first name that holds a value decides. A key that is missing or null lets the next one be
  // tried, so "args" set to null with an object under "params" yields the latter.
  for (const char* key : {"args", "params", "parameters"}) {
    auto it = cmd.find(key);
    if (it == cmd.end() || it->is_null()) continue;
    if (it->is_object()) return *it;
    if (it->is_string()) {
      try {
        // Text that does not parse, or parses to something other than an object, ends in an empty
        // set of parameters and not in an error. The command then runs as if it had been sent
        // without any.
        nlohmann::json parsed = http::parse_json_reply(it->get<std::string>());
        if (parsed.is_object()) return parsed;
      } catch (const std::exception&) {
      }
    }
    break;  // present but unusable: no parameters
  }
  return nlohmann::json::object();
}

std::optional<std::string> HelvoBotClient::refusal_for_server_command(const std::string& name,
                                                                      const nlohmann::json& args) const {
  // Keeps the permission rules of process_command for commands that come from the server. A new
  // server command that changes something has to be listed here, because a name not listed is let
  // through.
  const Switches sw = switches();
  if (name == "status" || name == "get_status") return sw.allow_status ? std::nullopt : std::optional(refusal::status);
  if (name == "balance" || name == "get_balance")
    return sw.allow_balance ? std::nullopt : std::optional(refusal::balance);
  if (name == "positions" || name == "get_positions")
    return sw.allow_positions ? std::nullopt : std::optional(refusal::positions);
  // The mode is gated only when a value is given, judged by truthiness as in
  // execute_server_command, so asking for the current mode stays open. contains() comes first
  // because operator[] on a const JSON object must not be used with a missing key.
  if (name == "pause" || name == "resume" || name == "set_trailing" || name == "set_alert_threshold" ||
      (name == "mode" && args.contains("mode") && common::truthy(args["mode"])))
    return sw.allow_start_stop ? std::nullopt : std::optional(refusal::start_stop);
  if (name == "close" || name == "close_position" || name == "closeall" || name == "close_all_positions")
    return sw.allow_close ? std::nullopt : std::optional(refusal::close);
  if (name == "modify_sl" || name == "modify_tp") return sw.allow_close ? std::nullopt : std::optional(refusal::modify);
  // Names without a switch pass, and so do unknown ones; execute_server_command answers the latter
  // as unknown.
  return std::nullopt;
}

CommandResult HelvoBotClient::execute_server_command(const nlohmann::json& cmd) {
  // Declared outside the try block so that the error log can still name the command that failed.
  std::string name;
  try {
    if (cmd.is_object() && cmd.contains("command") && !cmd["command"].is_null())
      name = chat_text::value_text(cmd["command"]);
    const nlohmann::json args = server_command_args(cmd);
    // Treats a null parameter like a missing one, so the defaults and fallback names below apply
    // to both.
    auto arg = [&](const char* key) -> std::optional<nlohmann::json> {
      auto it = args.find(key);
      if (it == args.end() || it->is_null()) return std::nullopt;
      return *it;
    };
    // Comes before every handler, since the handlers do not check the switches themselves.
    if (auto refused = refusal_for_server_command(name, args)) return {false, *refused};
    // Derives the success flag from the start of the text. A status that mentions "[X]
    // Disconnected" further on still counts as done, because only the beginning is looked at.
    auto answer = [](std::string text) { return CommandResult{!failed_answer(text), std::move(text)}; };

    if (name == "status" || name == "get_status") return answer(cmd_status());
    if (name == "balance" || name == "get_balance") return answer(cmd_balance());
    if (name == "stats" || name == "get_stats") return answer(cmd_stats());
    if (name == "summary" || name == "get_summary") return answer(cmd_summary());
    if (name == "trailing" || name == "get_trailing_status") return answer(cmd_trailing_status());
    if (name == "alerts" || name == "get_alerts") return answer(cmd_alerts());
    if (name == "news" || name == "get_news_status") return answer(cmd_news());
    if (name == "positions" || name == "get_positions") {
      auto reply = cmd_positions();
      nlohmann::ordered_json data = nlohmann::ordered_json::object();
      // The buttons themselves are not passed on; the server is told only whether the reply had
      // any.
      data["has_markup"] = reply.keyboard.has_value();
      return {!failed_answer(reply.text), reply.text, data};
    }
    if (name == "mlstatus" || name == "get_ml_status") {
      auto t = arg("ticket");
      return answer(cmd_ml_status(t ? std::optional(chat_text::value_text(*t)) : std::nullopt));
    }
    if (name == "set_trailing") {
      auto v = arg("enabled");
      // A request without "enabled" switches trailing stops on; turning them off has to be said
      // explicitly.
      return toggle_trailing(v ? common::truthy(*v) : true);
    }
    // A missing threshold is set to 50. One that is present but unusable is not replaced by it;
    // set_alert_threshold refuses it.
    if (name == "set_alert_threshold") return set_alert_threshold(arg("threshold").value_or(nlohmann::json(50)));
    if (name == "pause") return answer(cmd_pause());
    if (name == "resume") return answer(cmd_resume());
    if (name == "close" || name == "close_position") {
      // The ticket may come under any of these names, and the first that is present and not null
      // wins.
      auto t = arg("ticket");
      if (!t) t = arg("target");
      if (!t) t = arg("position_id");
      if (!t) return {false, "No ticket specified"};
      return close_command(chat_text::value_text(*t));
    }
    if (name == "modify_sl" || name == "modify_tp") {
      auto t = arg("ticket");
      auto p = arg("price");
      if (!t || !p) return {false, "Missing ticket or price"};
      // Number or text, both are brought to text here, so a server value goes through the same
      // parsing and checks as one typed in the chat.
      const std::string ts = chat_text::value_text(*t), ps = chat_text::value_text(*p);
      return modify_command(ts, ps, name == "modify_sl");
    }
    if (name == "mode") {
      auto m = arg("mode");
      if (m && common::truthy(*m)) return set_mode_command(chat_text::value_text(*m));
      return get_mode_command();
    }
    if (name == "closeall" || name == "close_all_positions") {
      auto e = engine();
      if (!e) return {false, kNotConnected};
      // There is no confirm step on this path: the close permission and an engine are all it
      // needs, and the closing starts at once. Only the chat goes through the nonce.
      const CloseAllResult r = e->close_all_positions();
      nlohmann::ordered_json data = nlohmann::ordered_json::object();
      data["closed"] = r.closed;
      data["failed"] = r.failed;
      data["total_pnl"] = r.total_pnl;
      // Done only when every position closed.
      return {r.failed == 0, close_all_complete_text(r), data};
    }
    return {false, "Unknown command: " + html_escape(name)};
  } catch (const std::exception& ex) {
    // An exception text can quote a request or a reply, so it is masked against the client's
    // secrets before it is logged or sent back. The command name comes from the server and is
    // masked for the log as well.
    const std::string why = common::mask_server_text(ex.what(), secrets());
    log()->error("Error executing command {}: {}", common::mask_server_text(name, secrets()), why);
    return {false, std::string("Error: ") + html_escape(why)};
  }
}

}  // namespace corvantis::trading
