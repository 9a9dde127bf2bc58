/*
 * Reads trading signals, an outlook, pair biases and a history from a service over HTTP, or makes
 * up demo data of the same shape, and turns the records into display texts, colours and CSV. The
 * base URL is chosen first and then passed to the fetch, which checks the kind of each reply
 * before the display helpers see it. Those helpers take loosely typed JSON and fall back to
 * defaults for missing or odd values. No mutable state is kept between calls: the random generator
 * and the HTTP client belong to the caller.
 */
#include "app/gui/model/remote_signals.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <stdexcept>

#include <fmt/format.h>

#include "app/common/csv_text.h"
#include "app/common/pytext.h"
#include "app/common/server_text.h"
#include "platform/http/http_client.h"

namespace corvantis::gui::model {

namespace {

// The first three hold the same values as COLOR_SUCCESS, COLOR_ERROR and COLOR_WARNING in
// analyzer_texts.h; a change there does not reach these copies.
constexpr const char* SUCCESS = "#10B981";
constexpr const char* ERROR_RED = "#EF4444";
constexpr const char* WARNING = "#F59E0B";
constexpr const char* DARK = "#0A0E17";

// The lambda takes unsigned char because std::toupper is undefined for negative values, which the
// bytes of non-ASCII text can be where char is signed.
std::string upper(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
  return s;
}

// Keeps the object items of a list reply; a record of another kind cannot be
// shown.
OrderedJson objects_only(const OrderedJson& list) {
  OrderedJson out = OrderedJson::array();
  for (const auto& item : list)
    if (item.is_object()) out.push_back(item);
  return out;
}

}  // namespace

const std::vector<std::string>& SUPPORTED_PAIRS() {
  static const std::vector<std::string> pairs{"EURUSD", "USDJPY", "AUDUSD", "USDCAD", "NZDUSD", "EURJPY", "GBPJPY"};
  return pairs;
}

std::string grade_color(const std::string& grade) {
  if (grade == "A+") return "#22C55E";
  if (grade == "A") return "#4ADE80";
  if (grade == "B+") return "#FACC15";
  if (grade == "B") return "#FCD34D";
  if (grade == "C") return "#F97316";
  return WARNING;
}

// ---------------------------------------------------------------------------

std::string signal_service_base_url(const OrderedJson& config, const char* environment_value,
                                    const std::string& account_server) {
  // Presence decides, not usefulness: a "signal_api_url" that is null or a number gives an empty
  // base URL and does not fall through to the environment or the account server.
  if (config.is_object()) {
    auto it = config.find("signal_api_url");
    if (it != config.end()) return it->is_string() ? it->get<std::string>() : std::string();
  }
  if (environment_value) return environment_value;
  return account_server;
}

SignalServiceReply fetch_signal_service(http::Client& client, const std::string& base_url,
                                        const std::string& account_key, std::chrono::milliseconds timeout,
                                        std::stop_token stop) {
  // Runs one GET. want_array sets both the kind the body must have and the empty value an error
  // status yields, so callers always receive the container they asked for.
  auto get = [&](const char* path, bool want_array) -> OrderedJson {
    http::Request request;
    request.url = base_url + path;
    request.timeout = timeout;
    request.stop = stop;
    if (!account_key.empty()) {
      request.headers.emplace_back(ACCOUNT_KEY_HEADER, account_key);
      // This list is used again below to mask the parsed reply, so a key sent in the header must
      // also be entered here.
      request.secrets.push_back(account_key);
    }
    const http::Response reply = client.send(request);
    // Tested before parsing, so an error page that is not JSON counts as "no data" for this
    // request and does not abort the whole fetch.
    if (reply.status >= 400) return want_array ? OrderedJson::array() : OrderedJson::object();
    OrderedJson value;
    try {
      value = reply.ordered_json();  // depth-checked before anything walks it
    } catch (const std::exception&) {
      // Replaces the parser's own message with one that names just the path, so nothing from the
      // reply body gets into the error text.
      throw std::runtime_error(std::string("the reply of ") + path + " is not JSON");
    }
    if (want_array ? !value.is_array() : !value.is_object())
      throw std::runtime_error(std::string("the reply of ") + path + " is not " + (want_array ? "a list" : "an object"));
    // Every text of it may be shown: none shows the key it was asked with.
    common::mask_server_json(value, request.secrets);
    return value;
  };
  SignalServiceReply out;
  out.signals = objects_only(get("/api/signals", true));
  out.outlook = get("/api/signals/outlook", false);
  out.bias = objects_only(get("/api/signals/bias", true));
  out.history = get("/api/signals/history?hours=24", false);
  // A history object without "signals" is accepted as it is; one whose "signals" is not a list
  // fails the fetch, because objects_only is meant for lists.
  auto hs = out.history.find("signals");
  if (hs != out.history.end()) {
    if (!hs->is_array()) throw std::runtime_error("the history reply holds no list of signals");
    *hs = objects_only(*hs);
  }
  return out;
}

// ---------------------------------------------------------------------------

std::string record_text(const OrderedJson& rec, const std::string& key, const std::string& fallback) {
  if (!rec.is_object()) return fallback;
  auto it = rec.find(key);
  if (it == rec.end() || it->is_null()) return fallback;
  if (it->is_string()) return it->get<std::string>();
  return common::py_str(*it);
}

// Numbers sent as text, such as "0.7", are not converted and give the fallback.
double record_number(const OrderedJson& rec, const std::string& key, double fallback) {
  if (!rec.is_object()) return fallback;
  auto it = rec.find(key);
  if (it == rec.end() || !it->is_number()) return fallback;
  const double d = it->get<double>();
  return std::isfinite(d) ? d : fallback;
}

// Exactly 1 still counts as a fraction: 0.72 gives 72 and 1 gives 100, while 72 stays 72. There is
// no upper limit.
double confidence_percent(double c) {
  if (c > 1) return c;
  if (c < 0) return 0;
  return c * 100.0;
}

std::string regime_text(const OrderedJson& regime) {
  if (regime.is_object()) {
    // The first key present settles the answer: {"regime": "", "name": "Ranging"} gives "Unknown",
    // since "name" is tried just when "regime" is absent.
    for (const char* key : {"regime", "name"}) {
      auto it = regime.find(key);
      if (it != regime.end()) {
        if (it->is_string()) return it->get<std::string>().empty() ? "Unknown" : it->get<std::string>();
        return common::truthy(*it) ? common::py_str(*it) : "Unknown";
      }
    }
    return "Unknown";
  }
  if (!common::truthy(regime)) return "Unknown";
  return regime.is_string() ? regime.get<std::string>() : common::py_str(regime);
}

bool is_buy(const std::string& action) { return action == "BUY"; }

namespace {

// Reads exactly `count` digits, so "2026" builds up as 2, 20, 202, 2026. `pos` moves on success
// alone; after a failure `value` may hold a partial number and must not be used.
bool read_digits(const std::string& s, std::size_t& pos, int count, int& value) {
  if (pos + count > s.size()) return false;
  value = 0;
  for (int i = 0; i < count; ++i) {
    const char c = s[pos + i];
    if (c < '0' || c > '9') return false;
    value = value * 10 + (c - '0');
  }
  pos += count;
  return true;
}

bool leap(int y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

// `m` must be 1 to 12, as it indexes the table; iso_hour_minute checks the month before it calls
// this.
int days_in(int y, int m) {
  static const int days[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return m == 2 && leap(y) ? 29 : days[m - 1];
}

// Hours and minutes of an ISO 8601 date and time, in the text's own offset.
std::optional<std::pair<int, int>> iso_hour_minute(const std::string& s) {
  std::size_t p = 0;
  int y, mo, d;
  // The short-circuit order matters: each bounds test guards the s[p++] after it, and y, mo and d
  // are all set once the whole chain has passed.
  if (!read_digits(s, p, 4, y) || p >= s.size() || s[p++] != '-' || !read_digits(s, p, 2, mo) ||
      p >= s.size() || s[p++] != '-' || !read_digits(s, p, 2, d))
    return std::nullopt;
  if (mo < 1 || mo > 12 || d < 1 || d > days_in(y, mo)) return std::nullopt;
  int h = 0, mi = 0;
  if (p < s.size()) {
    if (s[p] != 'T' && s[p] != ' ') return std::nullopt;
    ++p;
    int sec = 0;
    if (!read_digits(s, p, 2, h)) return std::nullopt;
    // Minutes and seconds are optional, so "2026-01-05T14" reads as 14:00.
    if (p < s.size() && s[p] == ':') {
      ++p;
      if (!read_digits(s, p, 2, mi)) return std::nullopt;
      if (p < s.size() && s[p] == ':') {
        ++p;
        if (!read_digits(s, p, 2, sec)) return std::nullopt;
        if (p < s.size() && (s[p] == '.' || s[p] == ',')) {
          ++p;
          const std::size_t start = p;
          while (p < s.size() && std::isdigit(static_cast<unsigned char>(s[p]))) ++p;
          // Digits of a fraction are skipped without being kept, but a separator must have at
          // least one after it.
          if (p == start) return std::nullopt;
        }
      }
    }
    if (h > 23 || mi > 59 || sec > 59) return std::nullopt;
    if (p < s.size()) {
      // The offset is checked for form and range but not applied: 14:05+02:00 stays 14:05.
      // "+02:00", "+0200" and "+02" all pass.
      if (s[p] != '+' && s[p] != '-') return std::nullopt;
      ++p;
      int oh = 0, om = 0;
      if (!read_digits(s, p, 2, oh)) return std::nullopt;
      if (p < s.size() && s[p] == ':') ++p;
      if (p < s.size() && !read_digits(s, p, 2, om)) return std::nullopt;
      if (oh > 23 || om > 59 || p != s.size()) return std::nullopt;
    }
  }
  return std::make_pair(h, mi);
}

}  // namespace

std::string history_time_text(const OrderedJson& timestamp) {
  if (!timestamp.is_string()) return common::py_str(timestamp).substr(0, 5);
  std::string text = timestamp.get<std::string>();
  // A separate copy, so that the fallback below cuts the text as received and not the one with "Z"
  // replaced.
  std::string zoned;
  for (char c : text) {
    if (c == 'Z') zoned += "+00:00";
    else zoned += c;
  }
  if (auto hm = iso_hour_minute(zoned)) return fmt::format("{:02d}:{:02d}", hm->first, hm->second);
  // Impossible dates end up here too: "2026-02-30T10:00" is refused by days_in and shows as
  // "2026-02-30".
  return text.substr(0, 10);
}

BiasStyle bias_style(const std::string& bias) {
  if (bias == "BULLISH") return {"#1A3D2A", "📈", SUCCESS};
  if (bias == "BEARISH") return {"#3D1A1A", "📉", ERROR_RED};
  return {DARK, "➖", "gray"};
}

std::string bias_line(const OrderedJson& item) {
  // Strength is read as a fraction and always multiplied, unlike in confidence_percent. A record
  // with neither key gives "NEUTRAL (50%)".
  return record_text(item, "bias", "NEUTRAL") + " (" + common::format_fixed(record_number(item, "strength", 0.5) * 100, 0) +
         "%)";
}

std::string overall_bias_color(const std::string& bias) {
  if (bias == "BULLISH") return SUCCESS;
  if (bias == "BEARISH") return ERROR_RED;
  if (bias == "MIXED") return WARNING;
  return "white";
}

std::string service_status_text(const OrderedJson& outlook, bool ml_live) {
  // The ML part follows the caller's ml_live, not the "ml_available" value inside the outlook.
  return "⚡ Service: " + upper(record_text(outlook, "service_mode", "unknown")) +
         (ml_live ? " | ML: ✅ Live" : " | ML: Demo");
}

// ---------------------------------------------------------------------------

std::string demo_grade(double c) {
  // The thresholds run from high to low and the first match wins: 0.74 fails 0.78, passes 0.70 and
  // gives "A".
  if (c >= 0.78) return "A+";
  if (c >= 0.70) return "A";
  if (c >= 0.65) return "B+";
  return "B";
}

namespace {

// A pair added to SUPPORTED_PAIRS needs a price here as well, or its demo entry will lie around
// 1.0.
double base_price(const std::string& pair) {
  if (pair == "EURUSD") return 1.085;
  if (pair == "USDJPY") return 148.5;
  if (pair == "AUDUSD") return 0.655;
  if (pair == "USDCAD") return 1.352;
  if (pair == "NZDUSD") return 0.592;
  if (pair == "EURJPY") return 161.2;
  if (pair == "GBPJPY") return 188.5;
  return 1.0;
}

template <class T>
const T& pick(std::mt19937_64& rng, const std::vector<T>& choices) {
  // `choices` must not be empty: the bounds are inclusive, and size() - 1 would wrap around to a
  // huge index.
  return choices[std::uniform_int_distribution<std::size_t>(0, choices.size() - 1)(rng)];
}

double uniform(std::mt19937_64& rng, double a, double b) { return std::uniform_real_distribution<double>(a, b)(rng); }
int randint(std::mt19937_64& rng, int a, int b) { return std::uniform_int_distribution<int>(a, b)(rng); }

}  // namespace

// Every random choice comes from `rng` in a fixed order, so adding or moving a draw changes all
// values drawn after it for the same seed.
SignalServiceReply make_demo_data(std::mt19937_64& rng) {
  static const std::vector<std::string> actions{"BUY", "SELL"};
  static const std::vector<std::string> regimes{"Trending Up", "Trending Down", "Ranging"};
  static const std::vector<std::string> sessions{"London", "New York", "London/NY Overlap"};
  static const std::vector<std::string> overall{"BULLISH", "BEARISH", "MIXED"};
  static const std::vector<std::string> biases{"BULLISH", "BEARISH", "NEUTRAL"};

  const auto& pairs = SUPPORTED_PAIRS();
  // The cap by the number of pairs keeps the loop below from drawing out of an empty pool if the
  // list is ever shortened.
  const int n = std::min<int>(randint(rng, 2, 4), static_cast<int>(pairs.size()));
  // Drawing removes pairs from a copy, which makes them distinct and leaves the shared list whole
  // for the bias loop.
  std::vector<std::string> pool = pairs;
  std::vector<std::string> drawn;
  for (int i = 0; i < n; ++i) {
    const std::size_t k = std::uniform_int_distribution<std::size_t>(0, pool.size() - 1)(rng);
    drawn.push_back(pool[k]);
    pool.erase(pool.begin() + static_cast<std::ptrdiff_t>(k));
  }

  SignalServiceReply out;
  int high_quality = 0;
  for (const auto& pair : drawn) {
    const bool jpy = pair.find("JPY") != std::string::npos;
    const std::string action = pick(rng, actions);
    const double pip = jpy ? 0.01 : 0.0001;
    // The factor 100 matches the larger JPY pip, so the entry strays up to 20 pips either way: 0.2
    // at 0.01 a pip, or 0.002 at 0.0001.
    const double entry = base_price(pair) + uniform(rng, -0.002, 0.002) * (jpy ? 100 : 1);
    const int stop = randint(rng, 20, 40);
    const int target = randint(rng, 30, 60);
    const bool buy = action == "BUY";
    const double confidence = uniform(rng, 0.6, 0.82);
    const std::string grade = demo_grade(confidence);
    // Counted from the same grades that go into the records, so the outlook's figure agrees with
    // the signals shown.
    if (grade == "A+" || grade == "A") ++high_quality;
    OrderedJson s = OrderedJson::object();
    s["symbol"] = pair;
    s["action"] = action;
    s["entry"] = entry;
    // The stop lies on the losing side and the target on the other. A USDJPY buy at 148.50 with a
    // 30 pip stop gets 148.50 - 30 * 0.01 = 148.20; a sell gets 148.80.
    s["stop_loss"] = buy ? entry - stop * pip : entry + stop * pip;
    s["take_profit"] = buy ? entry + target * pip : entry - target * pip;
    s["confidence"] = confidence;
    s["quality_score"] = grade;
    s["regime"] = pick(rng, regimes);
    s["reasoning"] = OrderedJson::array({"ML confidence strong", "Technical alignment", "Session favorable"});
    out.signals.push_back(std::move(s));
  }
  out.outlook["session"] = pick(rng, sessions);
  out.outlook["high_quality_signals"] = high_quality;
  out.outlook["overall_bias"] = pick(rng, overall);
  out.outlook["service_mode"] = "demo";
  out.outlook["ml_available"] = false;
  for (const auto& pair : pairs) {
    OrderedJson b = OrderedJson::object();
    b["symbol"] = pair;
    b["bias"] = pick(rng, biases);
    b["strength"] = uniform(rng, 0.45, 0.75);
    out.bias.push_back(std::move(b));
  }
  // Copied once the signal loop is done, so the history has all of them. These records have no
  // timestamp, so signals_csv leaves that field empty.
  out.history["signals"] = out.signals;
  return out;
}

// ---------------------------------------------------------------------------

std::string default_signals_csv_name(common::TimePoint t) {
  const common::DateTime d = common::to_local(t);
  // Zero-padded fields from year down to second make the names sort by time.
  return fmt::format("corvantis_signals_{:04d}{:02d}{:02d}_{:02d}{:02d}{:02d}.csv", d.year, d.month, d.day, d.hour,
                     d.minute, d.second);
}

namespace {

// `rec` must be an object; signals_csv skips other items before calling. Absent and null values
// both give an empty field.
std::string csv_value(const OrderedJson& rec, const std::string& key) {
  auto it = rec.find(key);
  if (it == rec.end() || it->is_null()) return "";
  const OrderedJson& v = *it;
  // Must come before the general cases, or a regime record would be written as the text of the
  // whole object.
  if (key == "regime" && v.is_object()) return common::spreadsheet_text(regime_text(v));
  // Numbers and booleans bypass spreadsheet_text, so a negative number is written as a plain
  // number; text values and the text form of lists or objects go through it.
  if (v.is_number_integer() || v.is_number_unsigned()) return common::py_str(v);
  if (v.is_number_float()) return common::float_repr(v.get<double>());
  if (v.is_boolean()) return common::py_bool(v.get<bool>());
  if (v.is_string()) return common::spreadsheet_text(v.get<std::string>());
  return common::spreadsheet_text(common::py_str(v));
}

}  // namespace

std::string signals_csv(const OrderedJson& signals) {
  std::string out =
      common::csv_row({"timestamp", "symbol", "action", "entry", "stop_loss", "take_profit", "confidence", "quality", "regime"});
  for (const auto& rec : signals) {
    if (!rec.is_object()) continue;
    std::vector<std::string> fields;
    // These keys must keep the order and number of the header names above. The "quality" column is
    // filled from "quality_score".
    for (const char* key : {"timestamp", "symbol", "action", "entry", "stop_loss", "take_profit", "confidence",
                            "quality_score", "regime"})
      fields.push_back(csv_value(rec, key));
    out += common::csv_row(fields);
  }
  return out;
}

}  // namespace corvantis::gui::model
