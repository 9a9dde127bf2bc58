/*
 * Runs the HTTP client against a server inside the test process and compares what the caller gets
 * back with what the server recorded. Handlers are registered by method and path, and requests are
 * then built on the server's base URL. An HTTP status, even 403 or 500, is an ordinary result
 * here, while refusals, timeouts, cancellation and size limits arrive as http::Error, which a
 * helper turns into a value to compare. Handlers that call hold() keep their reply back, so time
 * limits and stops can be observed while a request is in flight.
 */
#include "platform/http/http_client.h"

#include <filesystem>
#include <fstream>
#include <future>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "support/local_http_server.h"

namespace http = corvantis::http;
using corvantis::testsupport::LocalHttpServer;
using corvantis::testsupport::RecordedRequest;
using namespace std::chrono_literals;

namespace {

// Starts from an empty directory on each call, so leftovers of an earlier run cannot satisfy a
// check. Two tests must not pass the same name, since the second would delete the first one's
// files.
std::filesystem::path temp_dir(const std::string& name) {
  auto dir = std::filesystem::path(CORVANTIS_TEST_TMP) / ("http_" + name);
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir);
  return dir;
}

// A file that cannot be opened reads as an empty string, the same as an empty file; compare with
// non-empty content to prove that the file exists.
std::string read_file(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Catches http::Error alone; another exception type passes through and fails the test by itself.
// When nothing is thrown, ADD_FAILURE marks the test failed, so the Other returned afterwards
// cannot make a comparison pass unnoticed.
http::ErrorKind kind_of_failure(const std::function<void()>& f) {
  try {
    f();
  } catch (const http::Error& e) {
    return e.kind();
  }
  ADD_FAILURE() << "no http::Error";
  return http::ErrorKind::Other;
}

}  // namespace

TEST(HttpClient, SendsMethodHeadersAndBodyAndReturnsAnyStatus) {
  LocalHttpServer server;
  server.on("POST", "/api/things", LocalHttpServer::reply(201, {{"ok", true}}));
  server.on("DELETE", "/api/things", LocalHttpServer::reply(403, {{"error", "no"}}));
  server.on("GET", "/api/things", [](const RecordedRequest&, httplib::Response& res) {
    res.set_header("X-Reply", "yes");
    res.set_content("[1,2]", "application/json");
  });
  auto client = http::make_curl_client();

  auto posted = client->send_json("POST", server.base_url() + "/api/things", {{"a", 1}, {"b", "é"}},
                                  {{"X-License-Key", "key-1"}});
  EXPECT_EQ(posted.status, 201);
  EXPECT_EQ(posted.json(), nlohmann::json({{"ok", true}}));
  auto deleted = client->send_json("DELETE", server.base_url() + "/api/things", {{"license_key", "k"}});
  // A refusal by the server is returned with its JSON body, not thrown, so callers have to look at
  // the status themselves.
  EXPECT_EQ(deleted.status, 403);
  EXPECT_EQ(deleted.json()["error"], "no");
  auto got = client->get(server.base_url() + "/api/things");
  EXPECT_EQ(got.status, 200);
  // The handler set "X-Reply"; finding it as "x-reply" shows that response header lookup ignores
  // case.
  EXPECT_EQ(got.header("x-reply"), "yes");
  EXPECT_EQ(got.header("Content-Type"), "application/json");

  auto reqs = server.requests();
  // ASSERT, because the lines below index the list. The client sends one request after the other,
  // so the records stand in call order.
  ASSERT_EQ(reqs.size(), 3u);
  EXPECT_EQ(reqs[0].method, "POST");
  EXPECT_EQ(reqs[0].header("X-License-Key"), "key-1");
  EXPECT_EQ(reqs[0].header("Content-Type"), "application/json");
  EXPECT_EQ(reqs[0].json(), nlohmann::json({{"a", 1}, {"b", "é"}}));
  EXPECT_EQ(reqs[1].method, "DELETE");
  EXPECT_EQ(reqs[1].json(), nlohmann::json({{"license_key", "k"}}));
  EXPECT_EQ(reqs[2].method, "GET");
  EXPECT_TRUE(reqs[2].body.empty());
}

TEST(HttpClient, PlainHttpOnlyToLoopbackAndNothingSentOtherwise) {
  struct Case {
    std::string url;
    bool usable;
  };
  const std::vector<Case> cases = {
      {"https://api.example.com/x", true},
      {"http://127.0.0.1:8080/x", true},
      {"http://127.3.2.1/x", true},
      {"http://localhost:9/x", true},
      {"http://[::1]:9/x", true},
      {"http://example.com/x", false},
      {"http://10.0.0.1/x", false},
      {"http://127.0.0.1.evil.example/x", false},
      {"http://0.0.0.0/x", false},
      {"ftp://127.0.0.1/x", false},
      {"file:///etc/passwd", false},
      {"/api/telegram-config", false},
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(!http::url_refusal(c.url).has_value(), c.usable) << c.url;

  auto client = http::make_curl_client();
  // Two kinds of rejection are kept apart: a well-formed address that plain http may not reach is
  // Refused, and a bare path without scheme or host is InvalidUrl.
  EXPECT_EQ(kind_of_failure([&] { client->get("http://example.com/api"); }), http::ErrorKind::Refused);
  EXPECT_EQ(kind_of_failure([&] { client->get("/api/telegram-config"); }), http::ErrorKind::InvalidUrl);
  // The host comes back in lower case, without port, path or query; text that is no URL gives an
  // empty host instead of an error.
  EXPECT_EQ(http::url_host("https://Api.Example.com:443/a?b"), "api.example.com");
  EXPECT_EQ(http::url_host("no url"), "");
}

TEST(HttpClient, TimeoutAndStopEndTheRequestAtOnce) {
  LocalHttpServer server;
  server.on("GET", "/slow", [&](const RecordedRequest&, httplib::Response& res) {
    // Blocks the handler, so the reply stays unsent even after the client has given up on it.
    server.hold();
    res.set_content("late", "text/plain");
  });
  auto client = http::make_curl_client();

  http::Request timed;
  timed.url = server.base_url() + "/slow";
  timed.timeout = 150ms;
  EXPECT_EQ(kind_of_failure([&] { client->send(timed); }), http::ErrorKind::Timeout);

  std::stop_source stop;
  http::Request stoppable;
  stoppable.url = server.base_url() + "/slow";
  // Far longer than the 5 s allowed below, so a request that ends in time was ended by the stop
  // and not by its own timeout.
  stoppable.timeout = 60s;
  stoppable.stop = stop.get_token();
  auto pending = std::async(std::launch::async, [&] {
    return kind_of_failure([&] { client->send(stoppable); });
  });
  // Waits for two held handlers: the one left by the timed request and the one of this request.
  // Without this wait the stop could come before the request was sent, and cancelling a running
  // transfer would go untested.
  ASSERT_TRUE(server.wait_for_holding(2));
  stop.request_stop();
  ASSERT_EQ(pending.wait_for(5s), std::future_status::ready);
  EXPECT_EQ(pending.get(), http::ErrorKind::Cancelled);
  EXPECT_EQ(server.holding(), 2) << "both requests ended while their replies were still held";

  // A request whose token is already stopped is never sent.
  EXPECT_EQ(kind_of_failure([&] { client->send(stoppable); }), http::ErrorKind::Cancelled);
  // Still two, the timed request and the first stoppable one: the third call was cancelled before
  // it reached the server.
  EXPECT_EQ(server.requests().size(), 2u);
}

TEST(HttpClient, ConnectionFailureTextHasTheSecretsMasked) {
  // Nothing listens on port 1; the bot token is part of the path.
  http::Request r;
  r.url = "http://127.0.0.1:1/bot123456:SECRETTOKEN/getUpdates";
  // The whole token is registered as the secret, while the check below looks for its second half
  // alone, so masking just a part of the token and leaving that half would fail.
  r.secrets = {"123456:SECRETTOKEN"};
  try {
    http::make_curl_client()->send(r);
    FAIL() << "no error";
  } catch (const http::Error& e) {
    EXPECT_EQ(e.kind(), http::ErrorKind::Connect);
    EXPECT_EQ(std::string(e.what()).find("SECRETTOKEN"), std::string::npos) << e.what();
  }
}

TEST(HttpClient, BodiesAreBoundedAndRedirectsNotFollowedUnlessAsked) {
  LocalHttpServer server;
  server.on("GET", "/big", LocalHttpServer::reply_text(200, std::string(5000, 'x')));
  server.on("GET", "/moved", [&](const RecordedRequest&, httplib::Response& res) {
    res.set_redirect(server.base_url() + "/big");
  });
  auto client = http::make_curl_client();

  http::Request r;
  r.url = server.base_url() + "/big";
  // The reply has 5000 bytes, five times this limit, so the call has to fail instead of returning
  // a shortened body.
  r.max_body_bytes = 1000;
  EXPECT_EQ(kind_of_failure([&] { client->send(r); }), http::ErrorKind::TooLarge);

  // Without follow_redirects the 302 itself is the result.
  auto moved = client->get(server.base_url() + "/moved");
  EXPECT_EQ(moved.status, 302);
  // Asked to follow: only to https, never to plain http.
  http::Request follow;
  follow.url = server.base_url() + "/moved";
  follow.follow_redirects = true;
  // The target is a loopback URL that this client fetched directly above, so the refusal comes
  // from the redirect rule and not from the address.
  EXPECT_EQ(kind_of_failure([&] { client->send(follow); }), http::ErrorKind::Refused);
}

TEST(HttpClient, DownloadReplacesTheFileOnlyWithACompleteSuccessfulReply) {
  LocalHttpServer server;
  const std::string payload(200000, 'z');
  server.on("GET", "/file", LocalHttpServer::reply_text(200, payload));
  server.on("GET", "/missing", LocalHttpServer::reply_text(404, "not here"));
  auto client = http::make_curl_client();
  const auto dir = temp_dir("download");
  const auto target = dir / "setup.bin";
  {
    // The unnamed stream is destroyed at the end of the statement, which flushes and closes the
    // file before a download touches it.
    std::ofstream(target) << "old";
  }

  http::Request missing;
  missing.url = server.base_url() + "/missing";
  auto r404 = client->download(missing, target);
  EXPECT_EQ(r404.status, 404);
  // For an error status the body is returned in memory and the target keeps its old content.
  EXPECT_EQ(r404.body, "not here");
  EXPECT_EQ(read_file(target), "old");
  // An error body is never a file, and only its start is read.
  server.on("GET", "/huge-error", LocalHttpServer::reply_text(500, std::string(8u << 20, 'e')));
  http::Request huge;
  huge.url = server.base_url() + "/huge-error";
  auto r500 = client->download(huge, target);
  EXPECT_EQ(r500.status, 500);
  // Of the 8388608 bytes sent, the first 65536 are kept. This cap applies without max_body_bytes
  // being set, and going over it cuts the error text instead of throwing TooLarge.
  EXPECT_EQ(r500.body.size(), 64u << 10);
  EXPECT_EQ(read_file(target), "old");

  http::Request limited;
  limited.url = server.base_url() + "/file";
  limited.max_body_bytes = 1000;
  // A successful reply over the limit does throw, since a cut file would be useless. The target
  // must survive even though part of the 200000 bytes may already have arrived.
  EXPECT_EQ(kind_of_failure([&] { client->download(limited, target); }), http::ErrorKind::TooLarge);
  EXPECT_EQ(read_file(target), "old");

  http::Request ok;
  ok.url = server.base_url() + "/file";
  // Comes last because it replaces "old", the content that the checks above rely on.
  auto r200 = client->download(ok, target);
  EXPECT_EQ(r200.status, 200);
  EXPECT_TRUE(r200.body.empty());
  EXPECT_EQ(read_file(target), payload);
  // One directory entry remains after four downloads, so neither the failed ones nor the
  // successful one left a partial file beside the target.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir), std::filesystem::directory_iterator()), 1);
}

TEST(HttpClient, DownloadReportsProgressAndAReplyThatStallsTimesOut) {
  LocalHttpServer server;
  const std::string payload(300000, 'p');
  server.on("GET", "/file", [&](const RecordedRequest&, httplib::Response& res) {
    res.set_content(payload, "application/octet-stream");
  });
  server.on("GET", "/stalled", [&](const RecordedRequest&, httplib::Response& res) {
    server.hold();
    res.set_content("late", "text/plain");
  });
  auto client = http::make_curl_client();
  const auto dir = temp_dir("progress");

  std::vector<std::pair<std::uint64_t, std::uint64_t>> seen;
  http::Request ok;
  ok.url = server.base_url() + "/file";
  ok.on_progress = [&](std::uint64_t received, std::uint64_t total) { seen.emplace_back(received, total); };
  client->download(ok, dir / "file.bin");
  // At least two reports are needed, or the loop below would compare nothing.
  ASSERT_GE(seen.size(), 2u);
  // Strictly greater: a report that repeats the previous byte count would fail.
  for (std::size_t i = 1; i < seen.size(); ++i) EXPECT_GT(seen[i].first, seen[i - 1].first);
  EXPECT_EQ(seen.back(), std::make_pair(std::uint64_t{300000}, std::uint64_t{300000}));

  http::Request stalled;
  stalled.url = server.base_url() + "/stalled";
  stalled.timeout = 60s;
  // The overall timeout is 60 s, so a Timeout here has to come from one second without data.
  stalled.stall_timeout = 1s;
  EXPECT_EQ(kind_of_failure([&] { client->download(stalled, dir / "stalled.bin"); }), http::ErrorKind::Timeout);
  EXPECT_EQ(server.holding(), 1) << "the stall ended the download, not the reply";
  EXPECT_FALSE(std::filesystem::exists(dir / "stalled.bin"));
}

TEST(HttpClient, AHeaderWithALineBreakIsRefusedBeforeAnythingIsSent) {
  LocalHttpServer server;
  server.on("GET", "/x", LocalHttpServer::reply_text(200, "ok"));
  auto client = http::make_curl_client();
  // Covers CR LF in a value, a bare LF in a value, and CR LF in a name. The path is registered
  // with a 200 reply, so a header that slipped through would produce a normal response and fail
  // the check.
  for (const auto& [name, value] : std::vector<std::pair<std::string, std::string>>{
           {"X-Session-Token", "abc\r\nX-Injected: 1"}, {"X-Session-Token", "abc\ndef"}, {"X-A\r\nB", "v"}}) {
    http::Request r;
    r.url = server.base_url() + "/x";
    r.headers = {{name, value}};
    // Bad headers share the InvalidUrl kind, although the URL itself is fine.
    EXPECT_EQ(kind_of_failure([&] { client->send(r); }), http::ErrorKind::InvalidUrl) << value;
  }
  EXPECT_TRUE(server.requests().empty());
}

TEST(HttpClient, RepliesNestedDeeperThanAnyDocumentOfOursAreRefusedBeforeParsing) {
  http::Response deep;
  // The brackets balance, so this is valid JSON and its depth of 100000 is the one reason to
  // refuse it. The limit lies somewhere from 200 up to that, since 200 levels parse below.
  deep.body = std::string(100000, '[') + std::string(100000, ']');
  // The type matters: nlohmann's own exceptions derive from std::exception but not from
  // std::runtime_error, so an error straight from the parser would not pass.
  EXPECT_THROW(deep.json(), std::runtime_error);
  EXPECT_THROW(deep.ordered_json(), std::runtime_error);
  http::Response fine;
  fine.body = std::string(200, '[') + std::string(200, ']');
  EXPECT_NO_THROW(fine.json());
}

TEST(HttpClient, UrlPortsWithTheirSchemesDefaults) {
  EXPECT_EQ(http::url_port("https://api.example.com/x"), 443);
  EXPECT_EQ(http::url_port("http://127.0.0.1/x"), 80);
  EXPECT_EQ(http::url_port("http://127.0.0.1:8443"), 8443);
  // 0 stands for "no port", as text that is no URL has neither a port nor a scheme to take a
  // default from.
  EXPECT_EQ(http::url_port("no url"), 0);
}

TEST(HttpClient, EscapeKeepsOnlyUnreservedCharacters) {
  EXPECT_EQ(http::escape("EURUSD_2024_123"), "EURUSD_2024_123");
  EXPECT_EQ(http::escape("a/b c"), "a%2Fb%20c");
  EXPECT_EQ(http::escape(".."), "%2E%2E");
  // Escaping works on UTF-8 bytes, so this one character becomes two escapes, C3 and BC.
  EXPECT_EQ(http::escape("ü"), "%C3%BC");
  // Values are escaped before they are joined: the & inside "a&b" becomes %26, and the plain &
  // separates the two parameters, which keep their order.
  EXPECT_EQ(http::with_query("https://h/p", {{"k", "a&b"}, {"x", "1"}}), "https://h/p?k=a%26b&x=1");
}
