#pragma once
// A real HTTP server on 127.0.0.1 with a free port, for tests that play a
// remote service (the chat Bot API, the account server). Handlers are set
// per test; every request is recorded; a handler can hold its reply until
// the test releases it (long polls, slow servers) without sleeping.
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <httplib.h>
#include <nlohmann/json.hpp>

namespace corvantis::testsupport {

struct RecordedRequest {
  std::string method;
  std::string path;
  std::string target;  // the request target as sent (still percent-encoded)
  std::string query;   // the query parameters as k=v&..., "" when none
  httplib::Headers headers;
  std::string body;

  std::string header(const std::string& name) const {
    auto it = headers.find(name);
    return it == headers.end() ? std::string() : it->second;
  }
  bool has_header(const std::string& name) const { return headers.find(name) != headers.end(); }
  nlohmann::json json() const { return nlohmann::json::parse(body); }
};

// `text` compressed as a gzip body (with a "Content-Encoding: gzip" header
// and a type the server does not compress again, a client unpacks it).
inline std::string gzip(const std::string& text) {
  std::string out;
  httplib::detail::gzip_compressor compressor;
  compressor.compress(text.data(), text.size(), true, [&](const char* data, std::size_t n) {
    out.append(data, n);
    return true;
  });
  return out;
}

// cpp-httplib builds the set of request methods it accepts (a function-local
// static) on the first request that any of its servers reads; every later
// server thread reads the set through the compiler's lock-free check of the
// static's guard, which ThreadSanitizer cannot see in a library built
// without it, and reports the set's construction as a race. One request,
// served and joined before the process's first test server starts its
// threads, builds the set on a thread that has ended before any of theirs
// begins.
inline void build_the_librarys_statics() {
  static std::once_flag once;
  std::call_once(once, [] {
    httplib::Server server;
    server.Get("/", [](const httplib::Request&, httplib::Response& res) { res.set_content("", "text/plain"); });
    const int port = server.bind_to_any_port("127.0.0.1");
    std::thread listener([&] { server.listen_after_bind(); });
    {
      httplib::Client client("127.0.0.1", port);
      client.set_keep_alive(false);
      client.Get("/");
    }
    server.stop();
    listener.join();
  });
}

class LocalHttpServer {
 public:
  using Handler = std::function<void(const RecordedRequest&, httplib::Response&)>;

  LocalHttpServer() {
    build_the_librarys_statics();
    port_ = server_.bind_to_any_port("127.0.0.1");
    // The socket listens from here on; requests wait in its backlog until the
    // thread accepts them.
    thread_ = std::thread([this] { server_.listen_after_bind(); });
  }
  ~LocalHttpServer() {
    release();
    // stop() only reaches a server that has started its accept loop.
    for (int i = 0; i < 5000 && !server_.is_running(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    server_.stop();
    thread_.join();
  }
  LocalHttpServer(const LocalHttpServer&) = delete;
  LocalHttpServer& operator=(const LocalHttpServer&) = delete;

  std::string base_url() const { return "http://127.0.0.1:" + std::to_string(port_); }
  int port() const { return port_; }

  // Routes `method` (GET, POST, DELETE, PUT) on the path pattern (a regular
  // expression, as httplib takes it) to `handler`, recording each request.
  void on(const std::string& method, const std::string& pattern, Handler handler) {
    auto wrapped = [this, handler](const httplib::Request& req, httplib::Response& res) {
      RecordedRequest r{req.method, req.path, req.target, query_of(req), req.headers, req.body};
      {
        std::lock_guard lock(mutex_);
        requests_.push_back(r);
      }
      cv_.notify_all();
      handler(r, res);
    };
    if (method == "GET") server_.Get(pattern, wrapped);
    else if (method == "POST") server_.Post(pattern, wrapped);
    else if (method == "DELETE") server_.Delete(pattern, wrapped);
    else if (method == "PUT") server_.Put(pattern, wrapped);
  }
  // A handler answering `status` with a JSON body.
  static Handler reply(int status, const nlohmann::json& body) {
    const std::string text = body.dump();
    return [status, text](const RecordedRequest&, httplib::Response& res) {
      res.status = status;
      res.set_content(text, "application/json");
    };
  }
  static Handler reply_text(int status, const std::string& text) {
    return [status, text](const RecordedRequest&, httplib::Response& res) {
      res.status = status;
      res.set_content(text, "text/plain");
    };
  }

  // Inside a handler: waits until release() (or the server goes away), at
  // most `limit`.
  void hold(std::chrono::milliseconds limit = std::chrono::seconds(20)) {
    std::unique_lock lock(mutex_);
    ++holding_;
    cv_.notify_all();
    cv_.wait_for(lock, limit, [this] { return released_; });
    --holding_;
  }
  // Handlers holding their reply right now: a client call that has ended
  // while they hold ended without waiting for the reply.
  int holding() const {
    std::lock_guard lock(mutex_);
    return holding_;
  }
  // Waits (without polling) until `n` handlers hold their reply; false after `limit`.
  bool wait_for_holding(int n, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    std::unique_lock lock(mutex_);
    return cv_.wait_for(lock, limit, [&] { return holding_ >= n; });
  }
  void release() {
    {
      std::lock_guard lock(mutex_);
      released_ = true;
    }
    cv_.notify_all();
  }

  std::vector<RecordedRequest> requests() const {
    std::lock_guard lock(mutex_);
    return requests_;
  }
  // The requests whose path matches exactly.
  std::vector<RecordedRequest> requests_to(const std::string& path) const {
    std::vector<RecordedRequest> out;
    for (auto& r : requests())
      if (r.path == path) out.push_back(r);
    return out;
  }
  // Waits (without polling) until `n` requests have arrived; false after `limit`.
  bool wait_for_requests(std::size_t n, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    std::unique_lock lock(mutex_);
    return cv_.wait_for(lock, limit, [&] { return requests_.size() >= n; });
  }
  void clear() {
    std::lock_guard lock(mutex_);
    requests_.clear();
  }

 private:
  static std::string query_of(const httplib::Request& req) {
    std::string q;
    for (const auto& [k, v] : req.params) {
      if (!q.empty()) q += '&';
      q += k + "=" + v;
    }
    return q;
  }

  httplib::Server server_;
  int port_ = 0;
  std::thread thread_;
  mutable std::mutex mutex_;
  std::condition_variable cv_;
  std::vector<RecordedRequest> requests_;
  bool released_ = false;
  int holding_ = 0;
};

}  // namespace corvantis::testsupport
