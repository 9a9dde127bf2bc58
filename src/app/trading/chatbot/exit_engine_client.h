#pragma once
// Client of the account server's exit decisions: every poll interval it asks
// the server for the pending decisions on open positions ("/api/exit/all"),
// finds each decision's position in the terminal, and reports back what it
// did ("/api/exit/decision/<position id>").
//
// The client sends no orders and changes no stop or target: a decision to
// close or adjust is logged and reported as not executed, never as done. A
// decision applies only to the open position whose ticket it names.
//
// No program path calls it yet: nothing in the program constructs the client
// or starts its polling thread. It is kept, tested against a local server
// (also with hostile replies), so that a host that wants the account
// server's exit decisions constructs it and calls `start_polling_thread`.
#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

#include "app/common/time.h"
#include "platform/http/http_client.h"
#include "platform/mt5/terminal.h"

namespace corvantis::trading {

// The last decision carried out for one position.
struct ExecutedExitRecord {
  nlohmann::json decision_id;  // null when the decision had none
  std::string action;
  common::TimePoint executed_at{};
  nlohmann::ordered_json result;
};

class ExitEngineClient {
 public:
  // `server_url` loses its trailing "/"s; `mt5` may be null (then no
  // position is ever found); `http` null: the shared libcurl client.
  ExitEngineClient(std::string server_url, std::string account_key, std::shared_ptr<mt5::Terminal> mt5,
                   int poll_interval_seconds = 60, std::shared_ptr<http::Client> http = nullptr);
  ~ExitEngineClient();
  ExitEngineClient(const ExitEngineClient&) = delete;
  ExitEngineClient& operator=(const ExitEngineClient&) = delete;

  const std::string& server_url() const { return server_url_; }
  int poll_interval() const { return poll_interval_; }

  // Starts the polling thread ("ExitEnginePoller") unless it runs already;
  // the first poll runs at once.
  void start_polling_thread();
  // Ends the thread: a request in flight and the wait are interrupted, and
  // the thread is joined, so a new start never leaves two threads.
  void stop_polling();
  bool running() const { return running_.load(); }

  // One poll: fetch, filter, carry out and report. Returns the results of
  // this poll in the order of the decisions; empty on any failure. Polls
  // never interleave.
  nlohmann::ordered_json check_for_decisions();

  // {"running", "last_poll_time", "poll_interval_seconds",
  //  "decisions_executed", "account_key_masked"}.
  nlohmann::ordered_json get_status() const;
  std::map<std::string, ExecutedExitRecord> executed_decisions() const;

 private:
  void polling_loop(std::stop_token stop);
  nlohmann::ordered_json poll(std::stop_token stop);
  bool should_execute_decision(const nlohmann::json& decision) const;
  std::optional<nlohmann::ordered_json> execute_exit_decision(const nlohmann::json& decision, std::stop_token stop);
  std::optional<mt5::TradePosition> find_mt5_position(const nlohmann::json& position_id, const nlohmann::json& symbol);
  nlohmann::ordered_json close_position_immediately(const mt5::TradePosition& p, const nlohmann::json& decision);
  nlohmann::ordered_json close_position_early(const mt5::TradePosition& p, const nlohmann::json& decision);
  nlohmann::ordered_json wait_for_recovery(const mt5::TradePosition& p, const nlohmann::json& decision);
  nlohmann::ordered_json extend_take_profit(const mt5::TradePosition& p, const nlohmann::json& decision);
  nlohmann::ordered_json tighten_stop_loss(const mt5::TradePosition& p, const nlohmann::json& decision);
  void report_execution(const std::string& position_id, const nlohmann::ordered_json& result, std::stop_token stop);
  std::string get_jwt_token() const { return ""; }
  http::Request request(const std::string& method, const std::string& url, std::stop_token stop) const;

  std::string server_url_;
  std::string account_key_;
  std::shared_ptr<mt5::Terminal> mt5_;
  int poll_interval_;
  std::shared_ptr<http::Client> http_;

  std::mutex poll_mutex_;            // one poll at a time
  mutable std::mutex state_mutex_;   // the two fields below
  std::optional<common::TimePoint> last_poll_time_;
  std::map<std::string, ExecutedExitRecord> executed_decisions_;

  std::atomic<bool> running_{false};
  std::mutex thread_mutex_;
  std::jthread thread_;
};

}  // namespace corvantis::trading
