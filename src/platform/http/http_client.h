#pragma once
// HTTP client for every network call of the program: the chat-bot client,
// the account-server calls, and the views (update downloads, signal service,
// settings calls).
//
// Rules that hold for every request:
// - https only, with peer and host verification; plain http only to a
//   loopback address (127.0.0.0/8, ::1, localhost). Any other URL is refused
//   before anything is sent.
// - One libcurl easy handle per request, so any thread may send at any time.
// - Every request has a time-out; a stop request on its stop token abandons
//   it at once.
// - Credentials travel in headers. The texts of errors have the request's
//   secrets masked (a Bot API URL carries the bot token in its path), and
//   this layer logs nothing itself.
// - Redirects are not followed unless the request asks for it, and then only
//   to https. libcurl keeps custom headers on a redirect to another host, so
//   a request that carries a credential header must not follow redirects.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <stop_token>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

namespace corvantis::http {

using Headers = std::vector<std::pair<std::string, std::string>>;

struct Request {
  std::string method = "GET";  // GET, POST, PUT, PATCH, DELETE
  std::string url;
  Headers headers;
  std::optional<std::string> body;  // sent as given
  std::chrono::milliseconds timeout{10000};  // the whole exchange
  std::stop_token stop;                      // a stop request abandons the request
  std::vector<std::string> secrets;          // masked in every error text
  bool follow_redirects = false;
  // Largest body kept in memory; a longer reply fails with TooLarge. 0: 16 MiB.
  // Counted after decompression, so a small compressed reply cannot grow
  // past it. Downloads are unlimited unless this is set; a download whose
  // announced length is larger fails before anything is written.
  std::size_t max_body_bytes = 0;
  // Called on the sending thread after each piece of the body with the bytes
  // received so far and the size the server announced (0 when it gave
  // none), both as sent (before any decompression).
  std::function<void(std::uint64_t received, std::uint64_t total)> on_progress;
  // A reply that sends no byte for this long fails with Timeout (0: only
  // `timeout` applies). Long downloads set a generous `timeout` and this.
  std::chrono::milliseconds stall_timeout{0};
};

struct Response {
  long status = 0;
  std::string body;
  Headers headers;  // names in lower case, in the order received

  // The first header of that name (any case); empty when there is none.
  std::string header(const std::string& name) const;
  // The body parsed as JSON, after the checks every document of ours passes
  // (no deeper nesting than common::kMaxJsonDepth), so nothing that walks
  // the value later can run out of stack. Throws std::runtime_error or
  // nlohmann::json::parse_error.
  nlohmann::json json() const;
  nlohmann::ordered_json ordered_json() const;
};

// The same checks and parse for a reply body held elsewhere.
nlohmann::json parse_json_reply(const std::string& body);
nlohmann::ordered_json parse_ordered_json_reply(const std::string& body);

enum class ErrorKind {
  InvalidUrl,  // not a URL this client can use
  Refused,     // a URL that policy refuses (plain http to a remote host)
  Connect,     // name resolution or connection failed
  Timeout,
  Cancelled,   // abandoned by its stop token
  TooLarge,    // the body passed max_body_bytes
  Tls,         // certificate or TLS failure
  Io,          // a download could not be written
  Other,
};

// The failure to get any reply. what() is safe to log and show: the
// request's secrets are masked.
class Error : public std::runtime_error {
 public:
  Error(ErrorKind kind, const std::string& what) : std::runtime_error(what), kind_(kind) {}
  ErrorKind kind() const { return kind_; }

 private:
  ErrorKind kind_;
};

class Client {
 public:
  virtual ~Client() = default;

  // Sends the request and returns the reply, whatever its status. Throws
  // Error when no reply arrives.
  virtual Response send(const Request& request) = 0;

  // Streams a reply with a 2xx status into `path` (through "<path>.part",
  // renamed when complete; a file already there is replaced). Any other
  // status leaves `path` untouched and returns the reply with the start of
  // its body (at most 64 KiB are read of it; nothing of it reaches the
  // disk). Throws Error when no complete reply arrives; no partial file is
  // left behind.
  virtual Response download(const Request& request, const std::filesystem::path& path) = 0;

  // Conveniences over send().
  Response get(const std::string& url, Headers headers = {},
               std::chrono::milliseconds timeout = std::chrono::milliseconds(10000));
  // Sends `body` as JSON text with "Content-Type: application/json".
  Response send_json(const std::string& method, const std::string& url, const nlohmann::json& body,
                     Headers headers = {},
                     std::chrono::milliseconds timeout = std::chrono::milliseconds(10000));
};

// A client on libcurl.
std::shared_ptr<Client> make_curl_client();
// The process-wide libcurl client (one is enough: it keeps no state).
std::shared_ptr<Client> default_client();

// --- URL helpers -----------------------------------------------------------

// The host of an absolute URL ("api.example.com", "127.0.0.1", "::1");
// empty when the text is no absolute URL.
std::string url_host(const std::string& url);
// The port of an absolute URL, the scheme's default when none is written
// (443 for https, 80 for http); 0 when the text is no absolute URL.
int url_port(const std::string& url);
// "localhost", 127.0.0.0/8 and ::1.
bool is_loopback_host(const std::string& host);
// Nothing when the URL may be used: https, or http to a loopback host;
// otherwise the reason.
std::optional<std::string> url_refusal(const std::string& url);
// Percent-encoding of a query value or one path segment: everything but
// letters, digits, "-", "_" and "~" is encoded ("." too, so that "." and
// ".." stay one literal segment).
std::string escape(const std::string& text);
// The URL with "?k=v&..." appended (values escaped).
std::string with_query(const std::string& url, const std::vector<std::pair<std::string, std::string>>& query);

}  // namespace corvantis::http
