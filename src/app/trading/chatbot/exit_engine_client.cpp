/*
 * Polls the account server for exit decisions, matches each to an open terminal position and posts
 * a report on it. A poll comes from the background thread or from a direct call, and one mutex
 * keeps polls apart. A decision first passes a filter against the last one recorded for its
 * position, then a lookup by ticket, then the handler of its action, whose result is stored before
 * it is reported. The handlers only log and build result objects. A second mutex guards the
 * records and the last poll time, a third the start and stop of the thread.
 */
#include "app/trading/chatbot/exit_engine_client.h"

#include <condition_variable>
#include <pthread.h>

#include "app/common/logging.h"
#include "app/common/server_text.h"
#include "app/common/pytext.h"
#include "app/trading/chatbot/helvo_bot_text.h"

namespace corvantis::trading {

namespace {

std::shared_ptr<spdlog::logger> log() { return common::get_logger("app.trading.exit_engine_client"); }

constexpr auto kTimeout = std::chrono::seconds(10);
const char* const kNotExecuted = "Not executed: this client sends no orders for exit decisions";

// Values in log lines: a text as it is, a number as Python prints it; the
// server's texts are masked for the program's secrets and cut short, so one
// reply cannot flood the log.
std::string plain(const nlohmann::json& v) {
  std::string text = common::mask_server_text(v.is_string() ? v.get<std::string>() : common::py_str(v));
  // The cut comes after the masking: a secret cut in two at the limit would no longer match as a
  // whole, and its first half would stay in the log. A masked text of 250 bytes ends up 203 long,
  // dots included.
  if (text.size() > 200) text = text.substr(0, 200) + "...";
  return text;
}

// An error's text, which may quote the reply.
std::string plain(const std::exception& e) { return common::mask_server_text(e.what()); }

// An explicit null counts as absent, so "decisions": null gives the fallback just as a reply
// without the key does.
nlohmann::json member_or(const nlohmann::json& decision, const char* key, const nlohmann::json& fallback) {
  auto it = decision.find(key);
  return it == decision.end() || it->is_null() ? fallback : *it;
}

// Goes through text because the two JSON types store objects differently. The members come out in
// the sorted order of the source, which is the only order it has.
nlohmann::ordered_json to_ordered(const nlohmann::json& v) { return nlohmann::ordered_json::parse(v.dump()); }

// A result that says what the decision asked and that nothing was done.
nlohmann::ordered_json not_executed(const char* action, const mt5::TradePosition& p) {
  nlohmann::ordered_json r = nlohmann::ordered_json::object();
  r["action"] = action;
  // report_execution turns this false into "success": false and leaves the price null.
  r["executed"] = false;
  r["symbol"] = p.symbol;
  return r;
}

}  // namespace

ExitEngineClient::ExitEngineClient(std::string server_url, std::string account_key,
                                   std::shared_ptr<mt5::Terminal> mt5, int poll_interval_seconds,
                                   std::shared_ptr<http::Client> http)
    : server_url_(std::move(server_url)),
      account_key_(std::move(account_key)),
      mt5_(std::move(mt5)),
      poll_interval_(poll_interval_seconds),
      http_(http ? std::move(http) : http::default_client()) {
  while (!server_url_.empty() && server_url_.back() == '/') server_url_.pop_back();
  // Registered before any request is made, so plain() can mask the key in the first error text
  // that might quote it.
  common::remember_secret(account_key_);
}

// Ends the poller while the members still exist, because the loop reaches the HTTP client, the
// mutexes and the records through this object. The stop request must come before the join, or the
// join would wait for a loop that goes on polling.
ExitEngineClient::~ExitEngineClient() {
  std::lock_guard lock(thread_mutex_);
  running_ = false;
  if (thread_.joinable()) {
    thread_.request_stop();
    thread_.join();
  }
}

void ExitEngineClient::start_polling_thread() {
  std::lock_guard lock(thread_mutex_);
  // The flag changes only under thread_mutex_, so two callers cannot both pass this test and start
  // a thread each.
  if (running_) {
    log()->warn("Exit engine polling already running");
    return;
  }
  running_ = true;
  thread_ = std::jthread([this](std::stop_token stop) { polling_loop(stop); });
  pthread_setname_np(thread_.native_handle(), "ExitEnginePoller");
  log()->info("Started exit engine polling thread (interval: {}s)", poll_interval_);
}

// Call it from a thread other than the poller, since a thread cannot join itself. The lock is held
// over the join, so a start_polling_thread() made meanwhile waits until the old thread is gone.
void ExitEngineClient::stop_polling() {
  std::lock_guard lock(thread_mutex_);
  running_ = false;
  if (thread_.joinable()) {
    thread_.request_stop();
    thread_.join();
    thread_ = std::jthread();
  }
  log()->info("Stopped exit engine polling");
}

void ExitEngineClient::polling_loop(std::stop_token stop) {
  std::mutex m;
  std::condition_variable_any cv;
  while (!stop.stop_requested()) {
    try {
      poll(stop);
    } catch (const std::exception& e) {
      // A failed poll is logged and the loop goes on; an exception that left the thread's function
      // would end the whole program.
      log()->error("Error in exit engine polling loop: {}", plain(e));
    }
    std::unique_lock lock(m);
    // The predicate is constantly false, so a spurious wake-up goes back to waiting. The wait ends
    // after the full interval or at a stop request, which it sees through the token, so no other
    // thread has to notify this local variable.
    cv.wait_for(lock, stop, std::chrono::seconds(poll_interval_), [] { return false; });
  }
}

http::Request ExitEngineClient::request(const std::string& method, const std::string& url, std::stop_token stop) const {
  http::Request r;
  r.method = method;
  r.url = url;
  r.headers = {{"Authorization", "Bearer " + get_jwt_token()}, {"X-License-Key", account_key_}};
  r.timeout = kTimeout;
  r.stop = stop;
  r.secrets = {account_key_};
  return r;
}

// The empty token can never report a stop, so stop_polling() does not cut short a poll made this
// way.
nlohmann::ordered_json ExitEngineClient::check_for_decisions() { return poll({}); }

nlohmann::ordered_json ExitEngineClient::poll(std::stop_token stop) {
  // Held for the whole poll, network calls included, so a direct call waits for the thread's poll
  // to finish. Otherwise both could pass the filter with the same decision and report it twice.
  std::lock_guard poll_lock(poll_mutex_);
  nlohmann::ordered_json results = nlohmann::ordered_json::array();
  http::Response reply;
  try {
    reply = http_->send(request("GET", server_url_ + "/api/exit/all", stop));
  } catch (const std::exception& e) {
    log()->error("Network error fetching exit decisions: {}", plain(e));
    return nlohmann::ordered_json::array();
  }
  try {
    if (reply.status != 200) {
      log()->warn("Failed to get exit decisions: {}", reply.status);
      return nlohmann::ordered_json::array();
    }
    const nlohmann::json body = reply.json();
    if (!body.is_object()) throw std::runtime_error("the reply is not an object");
    if (!body.contains("success") || !common::truthy(body["success"])) {
      log()->warn("Server error: {}", body.contains("error") ? plain(body["error"]) : std::string("None"));
      return nlohmann::ordered_json::array();
    }
    const nlohmann::json decisions = member_or(body, "decisions", nlohmann::json::array());
    if (!decisions.is_array()) throw std::runtime_error("\"decisions\" is not a list");
    {
      // Set only after a well-formed list has arrived, so get_status tells the time of the last
      // good answer and not of the last attempt. The braces release the mutex before the loop,
      // where should_execute_decision locks it again.
      std::lock_guard lock(state_mutex_);
      last_poll_time_ = common::now();
    }
    if (!decisions.empty()) log()->info("Received {} exit decisions from server", decisions.size());
    for (const auto& decision : decisions) {
      // An entry that is not an object ends the poll with an empty array. The decisions before it
      // are already recorded and reported by then.
      if (!decision.is_object()) throw std::runtime_error("a decision is not an object");
      if (stop.stop_requested()) break;
      if (!should_execute_decision(decision)) continue;
      auto result = execute_exit_decision(decision, stop);
      // A decision without a result (position not found, unknown action, exception) is left out,
      // so the array may be shorter than the list received. Nothing was recorded for it either, so
      // it is tried again if the next poll still lists it.
      if (result && !result->empty()) results.push_back(*result);
    }
    return results;
  } catch (const std::exception& e) {
    log()->error("Unexpected error in check_for_decisions: {}", plain(e));
    return nlohmann::ordered_json::array();
  }
}

bool ExitEngineClient::should_execute_decision(const nlohmann::json& decision) const {
  const nlohmann::json pid = member_or(decision, "position_id", nullptr);
  if (!pid.is_string()) return true;  // found nowhere, so never recorded
  std::lock_guard lock(state_mutex_);
  auto it = executed_decisions_.find(pid.get<std::string>());
  if (it == executed_decisions_.end()) return true;
  // Only the last decision of a position is remembered. After decision 7 another 7 is skipped,
  // while 8 runs and replaces the record. Two decisions without an id compare as null with null,
  // which is equal, so the second is skipped.
  return it->second.decision_id != member_or(decision, "id", nullptr);
}

std::optional<nlohmann::ordered_json> ExitEngineClient::execute_exit_decision(const nlohmann::json& decision,
                                                                              std::stop_token stop) {
  const nlohmann::json pid = member_or(decision, "position_id", nullptr);
  const nlohmann::json action_value = member_or(decision, "action", nullptr);
  // Both texts come from the server, so the log lines below use their masked and shortened form;
  // the record and the report use the full identifier.
  const std::string pid_text = plain(pid);
  const std::string action = plain(action_value);
  log()->info("Executing exit decision: position={}, action={}", pid_text, action);
  try {
    auto position = find_mt5_position(pid, member_or(decision, "symbol", nullptr));
    if (!position) {
      log()->warn("MT5 position not found for {}", pid_text);
      return std::nullopt;
    }
    nlohmann::ordered_json result;
    if (action == "HOLD" && action_value.is_string()) {
      log()->debug("Decision: HOLD - no action needed for {}", pid_text);
      result = nlohmann::ordered_json::object();
      result["action"] = "HOLD";
      // Holding means doing nothing, so it counts as executed and is reported as a success. The
      // price stays null, because this result has neither a close nor a limit price.
      result["executed"] = true;
    } else if (action == "CLOSE_IMMEDIATELY") {
      result = close_position_immediately(*position, decision);
    } else if (action == "CLOSE_EARLY") {
      result = close_position_early(*position, decision);
    } else if (action == "WAIT_RECOVERY") {
      result = wait_for_recovery(*position, decision);
    } else if (action == "EXTEND_TP") {
      result = extend_take_profit(*position, decision);
    } else if (action == "TIGHTEN_SL") {
      result = tighten_stop_loss(*position, decision);
    } else {
      log()->warn("Unknown exit action: {}", action);
      return std::nullopt;
    }
    if (result.empty()) return result;
    {
      // Recorded before the report goes out, and unlocked before the network call, so get_status
      // does not wait for the server. report_execution keeps its failures to itself: the record
      // stays, and the same decision is not repeated at the next poll.
      std::lock_guard lock(state_mutex_);
      executed_decisions_[pid.get<std::string>()] =
          ExecutedExitRecord{member_or(decision, "id", nullptr), action, common::now(), result};
    }
    report_execution(pid.get<std::string>(), result, stop);
    return result;
  } catch (const std::exception& e) {
    log()->error("Error executing exit decision for {}: {}", pid_text, plain(e));
    return std::nullopt;
  }
}

std::optional<mt5::TradePosition> ExitEngineClient::find_mt5_position(const nlohmann::json& position_id,
                                                                      const nlohmann::json& symbol) {
  if (!mt5_) return std::nullopt;
  try {
    if (!position_id.is_string()) throw std::runtime_error("the position identifier is not text");
    if (!symbol.is_string()) return std::nullopt;
    const std::string sym = symbol.get<std::string>();
    mt5::PositionFilter filter;
    filter.symbol = sym;
    auto positions = mt5_->positions_get(filter);
    if (!positions) {
      // The filtered query failed: filter all open positions ourselves.
      positions = mt5_->positions_get();
      if (positions) std::erase_if(*positions, [&](const mt5::TradePosition& p) { return p.symbol != sym; });
    }
    // Covers both outcomes: no value when the second query failed too, and an empty list when
    // nothing is open in this symbol.
    if (!positions || positions->empty()) return std::nullopt;
    // "<...>_<...>_<ticket>": only the position with that ticket will do.
    const std::string id = position_id.get<std::string>();
    std::vector<std::string> parts;
    std::size_t start = 0;
    while (true) {
      const std::size_t end = id.find('_', start);
      // Empty pieces are kept: "a__5" gives "a", "" and "5", which are three parts.
      parts.push_back(id.substr(start, end == std::string::npos ? std::string::npos : end - start));
      if (end == std::string::npos) break;
      start = end + 1;
    }
    // "EURUSD_BUY_123456" gives three parts and ticket 123456, while "EURUSD_123456" has two and
    // finds nothing. Further underscores only add parts, as the last one alone is read.
    if (parts.size() < 3) return std::nullopt;
    const auto ticket = chat_text::parse_whole(parts.back());
    // The sign is tested before the cast below, which would turn -1 into 18446744073709551615.
    if (!ticket || *ticket < 0) return std::nullopt;
    for (const auto& p : *positions)
      if (p.ticket == static_cast<std::uint64_t>(*ticket)) return p;
    return std::nullopt;
  } catch (const std::exception& e) {
    log()->error("Error finding MT5 position for {}: {}", plain(position_id), plain(e));
    return std::nullopt;
  }
}

nlohmann::ordered_json ExitEngineClient::close_position_immediately(const mt5::TradePosition& p,
                                                                    const nlohmann::json&) {
  // A position is closed by the opposite order, a buy by a sell. The value appears only in the log
  // line.
  const int close_type = p.type == mt5::POSITION_TYPE_BUY ? mt5::ORDER_TYPE_SELL : mt5::ORDER_TYPE_BUY;
  log()->info("Would close {} position immediately: {} lots, type={}", p.symbol, common::float_repr(p.volume),
              close_type);
  auto r = not_executed("CLOSE_IMMEDIATELY", p);
  r["volume"] = p.volume;
  r["close_type"] = "market";
  r["note"] = kNotExecuted;
  return r;
}

nlohmann::ordered_json ExitEngineClient::close_position_early(const mt5::TradePosition& p, const nlohmann::json&) {
  log()->info("Early exit for {}: placing limit order at {}", p.symbol, common::float_repr(p.price_current));
  auto r = not_executed("CLOSE_EARLY", p);
  r["volume"] = p.volume;
  r["close_type"] = "limit";
  // The price at the moment of the decision. It stays in the report's details, but not in its
  // price field, since "executed" is false.
  r["limit_price"] = p.price_current;
  r["note"] = kNotExecuted;
  return r;
}

nlohmann::ordered_json ExitEngineClient::wait_for_recovery(const mt5::TradePosition& p,
                                                           const nlohmann::json& decision) {
  // The wait is only logged and reported; no timer starts here. Without a value from the server it
  // is 15 minutes.
  const auto minutes = member_or(decision, "wait_duration_minutes", 15);
  log()->info("Waiting for recovery on {}: {} minutes", p.symbol, plain(minutes));
  auto r = not_executed("WAIT_RECOVERY", p);
  // The server's value is passed on with whatever JSON type it had, so it is converted as a whole
  // and not read as a number.
  r["wait_minutes"] = to_ordered(minutes);
  r["sl_adjustment_pips"] = to_ordered(member_or(decision, "sl_adjustment", -5));
  r["note"] = kNotExecuted;
  return r;
}

nlohmann::ordered_json ExitEngineClient::extend_take_profit(const mt5::TradePosition& p,
                                                            const nlohmann::json& decision) {
  // 5 pips when the decision names none. The number is not added to any price here.
  const auto pips = member_or(decision, "tp_adjustment", 5);
  log()->info("Extending TP on {}: +{} pips", p.symbol, plain(pips));
  auto r = not_executed("EXTEND_TP", p);
  r["tp_adjustment_pips"] = to_ordered(pips);
  r["note"] = kNotExecuted;
  return r;
}

nlohmann::ordered_json ExitEngineClient::tighten_stop_loss(const mt5::TradePosition& p,
                                                           const nlohmann::json& decision) {
  // Reads the same key as wait_for_recovery, with the same default of -5 pips.
  const auto pips = member_or(decision, "sl_adjustment", -5);
  log()->info("Tightening SL on {}: {} pips", p.symbol, plain(pips));
  auto r = not_executed("TIGHTEN_SL", p);
  r["sl_adjustment_pips"] = to_ordered(pips);
  r["note"] = kNotExecuted;
  return r;
}

void ExitEngineClient::report_execution(const std::string& position_id, const nlohmann::ordered_json& result,
                                        std::stop_token stop) {
  try {
    nlohmann::ordered_json report = nlohmann::ordered_json::object();
    report["executed_action"] = result.value("action", nlohmann::ordered_json());
    // Only a real boolean true counts as executed; a text or the number 1 does not.
    const bool executed = result.contains("executed") && result["executed"].is_boolean() && result["executed"].get<bool>();
    // A price only for an order that really went out.
    nlohmann::ordered_json price = nullptr;
    if (executed) {
      // A close price goes before a limit price. A close price of 0 counts as missing and lets the
      // limit price through.
      if (result.contains("close_price") && common::truthy(result["close_price"])) price = result["close_price"];
      else if (result.contains("limit_price")) price = result["limit_price"];
    }
    report["executed_price"] = price;
    report["timestamp"] = common::iso_naive_utc(common::now());
    report["success"] = executed;
    report["details"] = result;
    // The identifier is the server's text and becomes one segment of the path. Unescaped, a slash
    // or a question mark in it would change the address.
    auto r = request("POST", server_url_ + "/api/exit/decision/" + http::escape(position_id), stop);
    r.headers.emplace_back("Content-Type", "application/json");
    // Bytes that are not valid UTF-8, for instance in a symbol, are replaced. The strict form
    // would throw, and the report would be lost.
    r.body = report.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    const auto reply = http_->send(r);
    if (reply.status == 200) log()->info("Exit execution reported to server: {}", plain(position_id));
    else log()->warn("Failed to report execution: {}", reply.status);
  } catch (const std::exception& e) {
    log()->error("Error reporting execution: {}", plain(e));
  }
}

nlohmann::ordered_json ExitEngineClient::get_status() const {
  nlohmann::ordered_json s = nlohmann::ordered_json::object();
  // Protects the poll time and the record count; the running flag is atomic and the other values
  // do not change after construction.
  std::lock_guard lock(state_mutex_);
  s["running"] = running_.load();
  s["last_poll_time"] = last_poll_time_ ? nlohmann::ordered_json(common::iso_naive_utc(*last_poll_time_))
                                        : nlohmann::ordered_json(nullptr);
  s["poll_interval_seconds"] = poll_interval_;
  s["decisions_executed"] = executed_decisions_.size();
  // Enough to tell keys apart, never enough to use one.
  std::string masked = "unknown";
  // A key of 16 characters shows its last 4; one of 12 or fewer shows only the stars, because 4
  // characters would be too large a share of it.
  if (account_key_.size() > 12) masked = "****" + account_key_.substr(account_key_.size() - 4);
  else if (!account_key_.empty()) masked = "****";
  s["account_key_masked"] = masked;
  return s;
}

std::map<std::string, ExecutedExitRecord> ExitEngineClient::executed_decisions() const {
  // Returns a copy made under the lock, so the caller can walk through it while polls go on.
  std::lock_guard lock(state_mutex_);
  return executed_decisions_;
}

}  // namespace corvantis::trading
