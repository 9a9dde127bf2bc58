/*
 * Answers how many decimals a symbol's price has from a mutex-guarded cache, falling back on a
 * guess from the name. The cache is filled by asking the terminal, either directly or on a worker
 * that first filters out symbols known or asked recently. The terminal is queried without the
 * cache's lock, so a view reading digits does not wait for it.
 */
#include "app/gui/shell/price_digits.h"

#include <algorithm>
#include <cctype>
#include <chrono>
#include <map>
#include <mutex>

#include <QObject>
#include <QPointer>

#include "app/common/logging.h"
#include "app/common/pytext.h"
#include "app/gui/shell/utils.h"
#include "platform/mt5/terminal.h"

namespace corvantis::gui {

namespace {

using Clock = std::chrono::steady_clock;
constexpr auto kAskAgainAfter = std::chrono::seconds(30);

// The mutex covers both maps. known_price_digits() takes it too, so it must not be called with the
// lock held.
struct DigitsCache {
  std::mutex mutex;
  std::map<std::string, int> digits;
  // Symbols handed to a worker, or that the terminal could not tell, and
  // when: not asked again before kAskAgainAfter.
  std::map<std::string, Clock::time_point> asked;
};

DigitsCache& cache() {
  static DigitsCache c;
  return c;
}

// Goes through unsigned char because std::toupper is undefined for negative values, which a plain
// char outside ASCII can have.
std::string upper(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
  return s;
}

// The broker's symbol that stands for `pair`: among the names that hold it,
// the shortest one quoting the same two currencies ("EURUSD.m" for EURUSD).
std::optional<int> digits_among(const std::vector<mt5::SymbolInfo>& symbols, const std::string& pair) {
  const std::string wanted = upper(pair);
  const mt5::SymbolInfo* best = nullptr;
  for (const auto& s : symbols) {
    if (upper(s.name).find(wanted) == std::string::npos) continue;
    // The name alone is not enough: the two currencies joined, such as "EUR" and "USD", must equal
    // the whole wanted text.
    if (upper(s.currency_base + s.currency_profit) != wanted) continue;
    // Strictly shorter wins, so "EURUSD.m" (8 characters) beats "EURUSD.pro" (10), and of two
    // equal lengths the one listed first stays.
    if (!best || s.name.size() < best->name.size()) best = &s;
  }
  if (!best) return std::nullopt;
  return best->digits;
}

}  // namespace

std::optional<int> known_price_digits(const std::string& symbol) {
  auto& c = cache();
  std::lock_guard lock(c.mutex);
  const auto it = c.digits.find(symbol);
  if (it == c.digits.end()) return std::nullopt;
  return it->second;
}

int price_digits(const std::string& symbol) {
  return known_price_digits(symbol).value_or(common::price_digits(symbol));
}

std::string price_text(const std::string& symbol, double price) {
  return common::format_fixed(price, price_digits(symbol));
}

bool learn_price_digits(mt5::Terminal& terminal, const std::vector<std::string>& symbols) {
  std::vector<std::string> unknown;
  for (const auto& s : symbols)
    if (!s.empty() && !known_price_digits(s) && std::find(unknown.begin(), unknown.end(), s) == unknown.end())
      unknown.push_back(s);
  if (unknown.empty()) return false;
  std::map<std::string, int> found;
  try {
    // Only a terminal that is already running: a view never starts one.
    if (!terminal.terminal_info()) return false;
    std::optional<std::vector<mt5::SymbolInfo>> listed;  // read once, when a name is not the broker's own
    for (const auto& s : unknown) {
      if (const auto info = terminal.symbol_info(s); info && !info->name.empty()) {
        found[s] = info->digits;
        continue;
      }
      // A failed listing is stored as an empty one, so the remaining symbols of this call do not
      // ask for it again.
      if (!listed) listed = terminal.symbols_get().value_or(std::vector<mt5::SymbolInfo>{});
      if (const auto d = digits_among(*listed, s)) found[s] = *d;
    }
  } catch (const std::exception& e) {
    common::get_logger("app.gui.price_digits")->debug("Symbol digits not read: {}", e.what());
  }
  // Reached after an exception as well, so digits read before the failure are still kept.
  auto& c = cache();
  std::lock_guard lock(c.mutex);
  for (const auto& [s, d] : found) {
    c.digits[s] = d;
    c.asked.erase(s);
  }
  return !found.empty();
}

bool learn_price_digits(const std::vector<std::string>& symbols) {
  const auto terminal = mt5::terminal();
  return terminal && learn_price_digits(*terminal, symbols);
}

void learn_price_digits_in_background(QObject* context, const std::vector<std::string>& symbols,
                                      std::function<void()> then) {
  std::vector<std::string> ask;
  {
    auto& c = cache();
    std::lock_guard lock(c.mutex);
    const auto now = Clock::now();
    for (const auto& s : symbols) {
      if (s.empty() || c.digits.count(s) || std::find(ask.begin(), ask.end(), s) != ask.end()) continue;
      // A symbol asked at second 0 is skipped at second 29 and asked again from second 30.
      if (const auto it = c.asked.find(s); it != c.asked.end() && now - it->second < kAskAgainAfter) continue;
      // Stamped before the worker starts, so a redraw while the question is pending does not queue
      // it twice. A failed question leaves the stamp, which is what delays the next try.
      c.asked[s] = now;
      ask.push_back(s);
    }
  }
  if (ask.empty()) return;
  // The worker gets its own copy of the list, because this function may have returned before it
  // runs.
  run_in_background<bool>(
      context, [ask](std::stop_token) { return learn_price_digits(ask); },
      [then = std::move(then)](bool learnt) {
        if (learnt && then) then();
      });
}

void forget_price_digits() {
  auto& c = cache();
  std::lock_guard lock(c.mutex);
  c.digits.clear();
  c.asked.clear();
}

}  // namespace corvantis::gui
