/*
 * Sends HTTP requests through libcurl and returns the reply in memory or streams it into a file.
 * send() and download() differ in the Sink they prepare; both hand it to perform(), which vets the
 * URL, sets up one easy handle and drives it in a multi loop until it finishes or is stopped.
 * During that loop on_header() fills the reply's headers and on_body() feeds the Sink, recording
 * in its flags why it ended a transfer. perform() reads those flags afterwards to turn a bare
 * libcurl result into an Error of the right kind. The URL helpers at the end share one parser, and
 * the loopback and scheme checks among them decide what perform() may contact.
 */
#include "platform/http/http_client.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>
#include <system_error>

#include <curl/curl.h>

#include "app/common/errno_text.h"
#include "app/common/json_file.h"
#include "app/common/logging.h"
#include "app/common/server_text.h"

namespace corvantis::http {

namespace {

constexpr std::size_t kDefaultMaxBody = 16u << 20;
constexpr std::size_t kErrorBodyKeep = 64u << 10;
constexpr long kMaxConnectMs = 10000;

void global_init() {
  // Concurrent first requests wait here until one of them has finished the set-up, so no easy
  // handle is created before it is done.
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// Works byte by byte. The unsigned char parameter matters: std::tolower is undefined for the
// negative values a plain char can hold.
std::string lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return s;
}

// Text that is all white space gives an empty string, because b stops at e and the second loop
// then has nothing to do.
std::string trim(const std::string& s) {
  std::size_t b = 0, e = s.size();
  while (b < e && std::isspace(static_cast<unsigned char>(s[b]))) ++b;
  while (e > b && std::isspace(static_cast<unsigned char>(s[e - 1]))) --e;
  return s.substr(b, e - b);
}

// Scheme and host are in lower case, an IPv6 host has lost its brackets, and port 0 means that
// none is known.
struct UrlParts {
  std::string scheme;
  std::string host;
  int port = 0;
};

std::optional<UrlParts> split_url(const std::string& url) {
  CURLU* u = curl_url();
  if (!u) return std::nullopt;
  std::optional<UrlParts> out;
  if (curl_url_set(u, CURLUPART_URL, url.c_str(), 0) == CURLUE_OK) {
    // These start as null because a failed curl_url_get leaves them unset, while the curl_free
    // calls below run in either case. libcurl allocates the strings, so they are copied into
    // UrlParts before being freed.
    char* scheme = nullptr;
    char* host = nullptr;
    char* port = nullptr;
    if (curl_url_get(u, CURLUPART_SCHEME, &scheme, 0) == CURLUE_OK &&
        curl_url_get(u, CURLUPART_HOST, &host, 0) == CURLUE_OK) {
      const bool has_port = curl_url_get(u, CURLUPART_PORT, &port, CURLU_DEFAULT_PORT) == CURLUE_OK;
      UrlParts p{lower(scheme), lower(host), has_port ? std::atoi(port) : 0};
      // "[::1]" becomes "::1", the form is_loopback_host() compares with.
      if (p.host.size() > 2 && p.host.front() == '[' && p.host.back() == ']')
        p.host = p.host.substr(1, p.host.size() - 2);
      out = p;
    }
    curl_free(scheme);
    curl_free(host);
    curl_free(port);
  }
  curl_url_cleanup(u);
  return out;
}

// Where the reply body goes: memory with a limit, or a file.
struct Sink {
  // Used when fd is negative; it points at the body of the Response that send() returns.
  std::string* memory = nullptr;
  std::size_t limit = 0;  // 0: none
  int fd = -1;
  // Bytes accepted so far as on_body() receives them, after decompression; compared with limit.
  std::size_t written = 0;
  // This flag and io_failed are set just before on_body() ends the transfer, since libcurl itself
  // reports no more than a write error.
  bool too_large = false;
  bool io_failed = false;
  // Lets on_body() ask for the status and the byte counts in the middle of the transfer.
  CURL* handle = nullptr;
  const std::function<void(std::uint64_t, std::uint64_t)>* progress = nullptr;
  // Starts at -1, which no real count equals, so the first piece is reported.
  curl_off_t reported = -1;  // the count last handed to `progress`
  // A download answered with a status other than 2xx: the start of its body
  // goes to `error_body` and the transfer ends once that is full.
  std::string* error_body = nullptr;
  int status_seen = 0;  // 0: not looked at yet, 1: a file, 2: an error body
  bool error_body_full = false;
};

// libcurl calls this for each piece of the body, on the thread inside curl_multi_perform.
// Returning n accepts the piece; the returns of 0 make libcurl end the transfer with
// CURLE_WRITE_ERROR, and perform() works out the reason from the flags.
size_t on_body(char* data, size_t size, size_t count, void* user) {
  auto* sink = static_cast<Sink*>(user);
  const std::size_t n = size * count;
  // Decided once, at the first piece, when the status line is already in. For a reply kept in
  // memory status_seen stays 0, so its body is stored whatever the status.
  if (sink->fd >= 0 && sink->status_seen == 0) {
    long status = 0;
    curl_easy_getinfo(sink->handle, CURLINFO_RESPONSE_CODE, &status);
    sink->status_seen = status >= 200 && status < 300 ? 1 : 2;
  }
  if (sink->status_seen == 2) {
    // Never a file: only the start of an error body is worth reading.
    const std::size_t room = kErrorBodyKeep - std::min(kErrorBodyKeep, sink->error_body->size());
    // With 60000 bytes kept, room is 5536: a piece of 10000 adds its first 5536 bytes and ends the
    // transfer. A piece that fits exactly is accepted, and the next one finds room 0.
    sink->error_body->append(data, std::min(room, n));
    if (n > room) {
      sink->error_body_full = true;
      return 0;
    }
    return n;
  }
  // The piece that would cross the limit is refused whole: with a limit of 100 and 90 written, a
  // piece of 20 stores nothing.
  if (sink->limit && sink->written + n > sink->limit) {
    sink->too_large = true;
    return 0;
  }
  if (sink->fd >= 0) {
    std::size_t done = 0;
    // write() may take less than it was offered, so the rest is offered again; an interrupted call
    // is simply repeated.
    while (done < n) {
      const ssize_t w = ::write(sink->fd, data + done, n - done);
      if (w < 0) {
        if (errno == EINTR) continue;
        sink->io_failed = true;
        return 0;
      }
      done += static_cast<std::size_t>(w);
    }
  } else {
    sink->memory->append(data, n);
  }
  if (sink->progress && *sink->progress) {
    // Both counts in bytes as they travel (before any decompression), so
    // that they compare with the announced length.
    curl_off_t length = -1;
    curl_off_t received = 0;
    curl_easy_getinfo(sink->handle, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length);
    curl_easy_getinfo(sink->handle, CURLINFO_SIZE_DOWNLOAD_T, &received);
    // One received block can decompress into several pieces; the callback runs only when the
    // travelled count has changed.
    if (received != sink->reported) {
      sink->reported = received;
      try {
        (*sink->progress)(static_cast<std::uint64_t>(received), length > 0 ? static_cast<std::uint64_t>(length) : 0);
      } catch (...) {
        // Nothing may unwind through libcurl: the transfer ends as a failure.
        sink->io_failed = true;
        return 0;
      }
    }
  }
  sink->written += n;
  return n;
}

// Gets one header line per call, not null-terminated, hence the explicit length. Splitting at the
// first colon keeps later ones in the value, as in a Location URL, and trim() drops the line
// ending. Repeated headers stay as separate entries.
size_t on_header(char* data, size_t size, size_t count, void* user) {
  auto* headers = static_cast<Headers*>(user);
  const std::string line(data, size * count);
  if (line.rfind("HTTP/", 0) == 0) {
    headers->clear();  // a new reply (after a redirect or 100 Continue)
  } else if (auto colon = line.find(':'); colon != std::string::npos) {
    headers->emplace_back(lower(trim(line.substr(0, colon))), trim(line.substr(colon + 1)));
  }
  return size * count;
}

// The errors raised in this file go through here, so that masking cannot be forgotten at a call
// site.
[[noreturn]] void fail(ErrorKind kind, const std::string& text, const Request& r) {
  throw Error(kind, common::mask_server_text(text, r.secrets));
}

// Covers what is left after perform() has dealt with cancelling, size limits and failed writes. A
// redirect to a scheme that is not allowed arrives as CURLE_UNSUPPORTED_PROTOCOL and so counts as
// Refused.
ErrorKind kind_of(CURLcode code) {
  switch (code) {
    case CURLE_OPERATION_TIMEDOUT:
      return ErrorKind::Timeout;
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY:
    case CURLE_COULDNT_CONNECT:
      return ErrorKind::Connect;
    case CURLE_URL_MALFORMAT:
      return ErrorKind::InvalidUrl;
    case CURLE_UNSUPPORTED_PROTOCOL:
      return ErrorKind::Refused;
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CACERT_BADFILE:
      return ErrorKind::Tls;
    default:
      return ErrorKind::Other;
  }
}

// Has no data members: handles, lists and buffers live in one call of perform(), which is what
// lets threads share an instance.
class CurlClient final : public Client {
 public:
  Response send(const Request& request) override {
    Response response;
    Sink sink;
    sink.memory = &response.body;
    sink.limit = request.max_body_bytes ? request.max_body_bytes : kDefaultMaxBody;
    perform(request, sink, response);
    return response;
  }

  Response download(const Request& request, const std::filesystem::path& path) override {
    const std::filesystem::path part = path.string() + ".part";
    std::error_code ec;
    // A leftover from an interrupted run must go first, because O_EXCL makes open() fail on an
    // existing file.
    std::filesystem::remove(part, ec);
    // O_EXCL also refuses a symbolic link placed at that name, and mode 0600 keeps the file
    // private to its owner.
    const int fd = ::open(part.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0) fail(ErrorKind::Io, "Cannot write " + part.string() + ": " + common::errno_text(errno), request);
    Response response;
    Sink sink;
    sink.fd = fd;
    // Passed on as it is: 0 means no limit here, whereas send() replaces it with 16 MiB.
    sink.limit = request.max_body_bytes;
    sink.error_body = &response.body;
    try {
      perform(request, sink, response);
    } catch (...) {
      ::close(fd);
      std::filesystem::remove(part, ec);
      throw;
    }
    // Flushed before the rename, so that the final name does not come to stand for data that never
    // reached the disk.
    const bool synced = ::fsync(fd) == 0;
    ::close(fd);
    if (response.status >= 200 && response.status < 300) {
      if (!synced) {
        std::filesystem::remove(part, ec);
        fail(ErrorKind::Io, "Cannot write " + part.string(), request);
      }
      // The part file lies in the same directory as the target, so the rename stays within one
      // file system and replaces an old file in one step.
      std::filesystem::rename(part, path, ec);
      if (ec) {
        std::filesystem::remove(part, ec);
        fail(ErrorKind::Io, "Cannot move the download to " + path.string(), request);
      }
      return response;
    }
    // Reached for a status other than 2xx. on_body() sent that body to response.body, so the part
    // file is empty.
    std::filesystem::remove(part, ec);
    return response;
  }

 private:
  // Returns normally for any HTTP status and throws Error when there is no usable reply. The Sink
  // and Response must outlive the call, as the callbacks write straight into them.
  static void perform(const Request& r, Sink& sink, Response& response) {
    // A credential that travels is masked in every server text from now on.
    for (const auto& secret : r.secrets) common::remember_secret(secret);
    if (auto why = url_refusal(r.url)) {
      fail(url_host(r.url).empty() ? ErrorKind::InvalidUrl : ErrorKind::Refused, *why, r);
    }
    if (r.stop.stop_requested()) fail(ErrorKind::Cancelled, "Request cancelled", r);
    global_init();

    std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> easy(curl_easy_init(), &curl_easy_cleanup);
    std::unique_ptr<CURLM, decltype(&curl_multi_cleanup)> multi(curl_multi_init(), &curl_multi_cleanup);
    if (!easy || !multi) fail(ErrorKind::Other, "Cannot set up an HTTP request", r);
    CURL* h = easy.get();

    char errbuf[CURL_ERROR_SIZE] = {0};
    // libcurl reads 0 as no time-out, so a zero or negative value becomes 1 ms.
    const long timeout_ms = std::max<long>(1, static_cast<long>(r.timeout.count()));
    curl_easy_setopt(h, CURLOPT_URL, r.url.c_str());
    curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf);
    // Keeps libcurl from using signals for its time-outs, which would be unsound in a program with
    // several threads.
    curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
    curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, timeout_ms);
    // A timeout of 60000 ms allows 10000 ms for connecting; one of 3000 ms allows 3000.
    curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, std::min(timeout_ms, kMaxConnectMs));
    curl_easy_setopt(h, CURLOPT_ACCEPT_ENCODING, "");
    curl_easy_setopt(h, CURLOPT_USERAGENT, "Corvantis");
    if (r.follow_redirects) {
      curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 1L);
      // url_refusal() sees only the first URL, so this option is what holds redirect targets to
      // https.
      curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "https");
      curl_easy_setopt(h, CURLOPT_MAXREDIRS, 5L);
    }

    const std::string method = [&] {
      std::string m = r.method;
      std::transform(m.begin(), m.end(), m.begin(), [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
      return m;
    }();
    if (method == "GET") {
      curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
    } else if (method == "POST") {
      curl_easy_setopt(h, CURLOPT_POST, 1L);
    } else if (method == "PUT" || method == "PATCH" || method == "DELETE" || method == "HEAD") {
      curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, method.c_str());
      // Without NOBODY libcurl would wait for a body that a reply to HEAD does not have.
      if (method == "HEAD") curl_easy_setopt(h, CURLOPT_NOBODY, 1L);
    } else {
      fail(ErrorKind::InvalidUrl, "Unsupported HTTP method " + method, r);
    }
    if (r.body) {
      // The explicit size allows null bytes in the body. libcurl does not copy the data, so r.body
      // must stay unchanged until the transfer ends.
      curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(r.body->size()));
      curl_easy_setopt(h, CURLOPT_POSTFIELDS, r.body->data());
    } else if (method == "POST") {
      // A POST without a body needs an explicit size of 0; otherwise libcurl would try to read the
      // data from its read callback, by default standard input.
      curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE, 0L);
      curl_easy_setopt(h, CURLOPT_POSTFIELDS, "");
    }

    for (const auto& [name, value] : r.headers) {
      // A line break would end the header and start others of the sender's
      // choosing (a value taken from a server's reply, say).
      if (name.find_first_of("\r\n:") != std::string::npos || value.find_first_of("\r\n") != std::string::npos ||
          name.find('\0') != std::string::npos || value.find('\0') != std::string::npos)
        fail(ErrorKind::InvalidUrl, "Refused a request header that holds a line break", r);
    }
    // Built after the checks above, because a throw before header_list takes ownership would leak
    // the list.
    struct curl_slist* list = nullptr;
    for (const auto& [name, value] : r.headers) {
      const std::string line = name + ": " + value;  // NOLINT(performance-inefficient-string-concatenation): a few headers a request
      list = curl_slist_append(list, line.c_str());
    }
    // A name with nothing after the colon removes libcurl's own Expect header, so larger bodies
    // are not held back waiting for a 100 Continue.
    list = curl_slist_append(list, "Expect:");
    std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)> header_list(list, &curl_slist_free_all);
    curl_easy_setopt(h, CURLOPT_HTTPHEADER, list);

    sink.handle = h;
    sink.progress = &r.on_progress;
    curl_easy_setopt(h, CURLOPT_BUFFERSIZE, 65536L);
    // A reply that announces more than may be kept fails before its body.
    if (sink.limit) curl_easy_setopt(h, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(sink.limit));
    if (r.stall_timeout.count() > 0) {
      curl_easy_setopt(h, CURLOPT_LOW_SPEED_LIMIT, 1L);
      // libcurl counts in whole seconds and reads 0 as off: 1500 ms becomes 1 s, and 400 ms is
      // raised to 1 s.
      curl_easy_setopt(h, CURLOPT_LOW_SPEED_TIME, std::max<long>(1, static_cast<long>(r.stall_timeout.count() / 1000)));
    }
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &on_body);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, &sink);
    curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, &on_header);
    curl_easy_setopt(h, CURLOPT_HEADERDATA, &response.headers);

    CURLM* m = multi.get();
    curl_multi_add_handle(m, h);
    CURLcode result = CURLE_OK;
    bool cancelled = false;
    {
      // A stop request wakes the wait below at once.
      std::stop_callback wake(r.stop, [m] { curl_multi_wakeup(m); });
      int running = 1;
      while (true) {
        // Checked before each step, so a stop that came before the callback was registered is
        // noticed too. Leaving this block destroys the callback, which waits for a running
        // wake-up, so the multi handle outlives its use there.
        if (r.stop.stop_requested()) {
          cancelled = true;
          break;
        }
        const CURLMcode mc = curl_multi_perform(m, &running);
        if (mc != CURLM_OK) {
          curl_multi_remove_handle(m, h);
          fail(ErrorKind::Other, std::string("HTTP error: ") + curl_multi_strerror(mc), r);
        }
        if (!running) break;
        // Sleeps until there is network activity, a wake-up or one second has passed.
        curl_multi_poll(m, nullptr, 0, 1000, nullptr);
      }
      int left = 0;
      while (CURLMsg* msg = curl_multi_info_read(m, &left)) {
        if (msg->msg == CURLMSG_DONE) result = msg->data.result;
      }
    }
    curl_multi_remove_handle(m, h);
    if (cancelled) fail(ErrorKind::Cancelled, "Request cancelled", r);
    // Ending the transfer in on_body() was deliberate here, so the write error becomes a success
    // and the caller gets the real status with the first 64 KiB.
    if (sink.error_body_full && result == CURLE_WRITE_ERROR) result = CURLE_OK;  // enough of an error body
    if (result == CURLE_FILESIZE_EXCEEDED && sink.error_body) {
      // A download refused for its announced length: when the reply is an
      // error, the error is the answer (its body is not wanted anyway).
      long status = 0;
      curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
      if (status < 200 || status >= 300) result = CURLE_OK;
    }
    // The flags are tested before the general result; otherwise these cases would come out as a
    // write error of kind Other.
    if (sink.too_large || result == CURLE_FILESIZE_EXCEEDED)
      fail(ErrorKind::TooLarge, "Reply larger than " + std::to_string(sink.limit) + " bytes", r);
    if (sink.io_failed) fail(ErrorKind::Io, "Cannot write the download", r);
    if (result != CURLE_OK) {
      std::string text = curl_easy_strerror(result);
      if (errbuf[0]) text += std::string(": ") + errbuf;
      // libcurl has one code for both time-outs, and only its message tells a stalled transfer
      // from one that used up the whole time.
      if (result == CURLE_OPERATION_TIMEDOUT)
        text = std::string(errbuf).find("too slow") != std::string::npos
                   ? "No data received for " + std::to_string(r.stall_timeout.count() / 1000) + " s"
                   : "Request timed out after " + std::to_string(timeout_ms) + " ms";
      fail(kind_of(result), text, r);
    }
    long status = 0;
    // After redirects this is the status of the last reply, matching the headers that on_header()
    // kept.
    curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
    response.status = status;
  }
};

}  // namespace

std::string Response::header(const std::string& name) const {
  // Only the argument needs lowering, as on_header() stored the names in lower case.
  const std::string key = lower(name);
  for (const auto& [n, v] : headers)
    if (n == key) return v;
  return {};
}

nlohmann::json parse_json_reply(const std::string& body) {
  // Must come before the parse, so that text nested too deeply is rejected before a value is built
  // from it.
  common::check_json_depth(body, "the reply");
  return nlohmann::json::parse(body);
}

nlohmann::ordered_json parse_ordered_json_reply(const std::string& body) {
  common::check_json_depth(body, "the reply");
  return nlohmann::ordered_json::parse(body);
}

nlohmann::json Response::json() const { return parse_json_reply(body); }

nlohmann::ordered_json Response::ordered_json() const { return parse_ordered_json_reply(body); }

Response Client::get(const std::string& url, Headers headers, std::chrono::milliseconds timeout) {
  Request r;
  r.url = url;
  r.headers = std::move(headers);
  r.timeout = timeout;
  return send(r);
}

Response Client::send_json(const std::string& method, const std::string& url, const nlohmann::json& body,
                           Headers headers, std::chrono::milliseconds timeout) {
  Request r;
  r.method = method;
  r.url = url;
  r.headers = std::move(headers);
  r.headers.emplace_back("Content-Type", "application/json");
  // Compact output. Invalid UTF-8 in a string is replaced by U+FFFD instead of making dump()
  // throw.
  r.body = body.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  r.timeout = timeout;
  return send(r);
}

std::shared_ptr<Client> make_curl_client() { return std::make_shared<CurlClient>(); }

std::shared_ptr<Client> default_client() {
  // Created on the first call; the language guarantees that concurrent first calls build just one.
  static const std::shared_ptr<Client> client = make_curl_client();
  return client;
}

std::string url_host(const std::string& url) {
  auto parts = split_url(url);
  return parts ? parts->host : std::string();
}

int url_port(const std::string& url) {
  auto parts = split_url(url);
  return parts ? parts->port : 0;
}

bool is_loopback_host(const std::string& host_in) {
  std::string host = lower(host_in);
  if (host.size() > 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  if (host == "localhost" || host == "::1" || host == "0:0:0:0:0:0:0:1") return true;
  // 127.0.0.0/8 written as a dotted quad.
  int parts = 0;
  std::size_t i = 0;
  int first = -1;
  // The bound includes host.size() so that an empty last part is seen: "127.0.0." leaves i at 8,
  // its length, and is rejected.
  while (i <= host.size()) {
    std::size_t j = host.find('.', i);
    if (j == std::string::npos) j = host.size();
    const std::string part = host.substr(i, j - i);
    // At most three digits reach std::stoi, so it can neither throw nor overflow.
    if (part.empty() || part.size() > 3 || !std::all_of(part.begin(), part.end(), ::isdigit)) return false;
    const int value = std::stoi(part);
    if (value > 255) return false;
    if (parts == 0) first = value;
    ++parts;
    i = j + 1;
    if (j == host.size()) break;
  }
  return parts == 4 && first == 127;
}

std::optional<std::string> url_refusal(const std::string& url) {
  auto parts = split_url(url);
  if (!parts || parts->host.empty()) return "Not a usable URL";
  if (parts->scheme == "https") return std::nullopt;
  if (parts->scheme == "http") {
    if (is_loopback_host(parts->host)) return std::nullopt;
    return "Plain http is refused for " + parts->host + ": use https";
  }
  return "Unsupported URL scheme " + parts->scheme;
}

std::string escape(const std::string& text) {
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  // The unsigned type keeps both hex indexes within 0 to 15. A slash, 0x2F, becomes "%2F", and a
  // multi-byte character is encoded one byte at a time.
  for (unsigned char c : text) {
    if (std::isalnum(c) || c == '-' || c == '_' || c == '~') {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  return out;
}

std::string with_query(const std::string& url, const std::vector<std::pair<std::string, std::string>>& query) {
  std::string out = url;
  char sep = url.find('?') == std::string::npos ? '?' : '&';
  for (const auto& [k, v] : query) {
    out += sep;
    out += escape(k) + "=" + escape(v);
    sep = '&';
  }
  return out;
}

}  // namespace corvantis::http
