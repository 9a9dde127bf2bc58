// Accounts, credentials and the state file of the simulated broker.
#include <algorithm>
#include <cmath>
#include <limits>
#include <unordered_map>

#include <fmt/format.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>

#include "app/common/logging.h"
#include "app/common/time.h"
#include "platform/mt5/sim_broker.h"
#include "platform/secrets/secret_store.h"

namespace corvantis::mt5 {

namespace {

namespace fs = std::filesystem;
using common::OrderedJson;

// Keeps the simulated broker's accounts: it checks passwords against salted PBKDF2 hashes, reads
// and writes the saved state, and carries out the public calls that open accounts, move money,
// script prices and set faults. A call that changes an account works under the state mutex, notes
// the change counter, releases the mutex and hands that number to persist, which goes through
// flush to the state store. At start the path is reversed: the store loads snapshot and journal,
// restore checks them account by account, and a full snapshot opens the new session. Flush takes
// the write mutex before the state mutex. Once state_file_kept is set, saving is off for the
// session.
constexpr int kPbkdf2Iterations = 20000;
// A verifier asking for more rounds than this is damage: checking a password
// against it would hold a login for minutes.
constexpr int kMaxPbkdf2Iterations = 2000000;
// How far ahead of the clock a saved account may have been processed: a
// clock set back a little is no damage.
constexpr double kFutureTolerance = 86400.0;

std::shared_ptr<spdlog::logger> logger() { return common::get_logger("platform.mt5.simulated_terminal"); }

// Two lowercase digits per byte, high half first, so a 16-byte salt becomes 32 characters and a
// 32-byte key 64. from_hex reads the result back.
std::string to_hex(const unsigned char* p, std::size_t n) {
  static const char* digits = "0123456789abcdef";
  std::string s;
  s.reserve(n * 2);
  for (std::size_t i = 0; i < n; ++i) {
    s.push_back(digits[p[i] >> 4]);
    s.push_back(digits[p[i] & 15]);
  }
  return s;
}

// Inverse of to_hex that takes upper case as well. An odd length or a character outside the hex
// digits throws, which check_verifier turns into a refused password; an empty string gives an
// empty vector.
std::vector<unsigned char> from_hex(const std::string& s) {
  if (s.size() % 2 != 0) throw std::invalid_argument("odd hex length");
  std::vector<unsigned char> out(s.size() / 2);
  auto nib = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    throw std::invalid_argument("bad hex digit");
  };
  // The first digit of a pair is the high half: "3f" gives 3 * 16 + 15 = 63.
  for (std::size_t i = 0; i < out.size(); ++i)
    out[i] = static_cast<unsigned char>(nib(s[2 * i]) * 16 + nib(s[2 * i + 1]));
  return out;
}

// Derives a 32-byte key with HMAC-SHA256. The same password, salt and round count give the same
// key, which is how check_verifier recognises a password. Stored hashes have this length, so
// another key size would make the existing ones fail the size comparison there.
std::vector<unsigned char> pbkdf2(const std::string& password, const std::vector<unsigned char>& salt, int iterations) {
  std::vector<unsigned char> key(32);
  if (PKCS5_PBKDF2_HMAC(password.data(), static_cast<int>(password.size()), salt.data(), static_cast<int>(salt.size()),
                        iterations, EVP_sha256(), static_cast<int>(key.size()), key.data()) != 1)
    throw std::runtime_error("PBKDF2 failed");
  return key;
}

// The name demo_credentials looks up in the secret store; login 5001 gives
// "mt5-simulator/5001/password". A different format would no longer find passwords stored under
// this one.
std::string secret_key(std::int64_t login) { return fmt::format("mt5-simulator/{}/password", login); }

// Builds one position from its saved fields and throws on the first that is missing or out of
// range. The exception passes through account_from to restore, so one bad position leaves out its
// whole account.
TradePosition position_from(const OrderedJson& j) {
  TradePosition p;
  p.ticket = saved_integer<std::uint64_t>(j, "ticket", 0, kMaxTicket);
  p.time_msc = saved_integer<std::int64_t>(j, "time_msc");
  // The seconds are derived from the milliseconds instead of being read, so the two cannot
  // disagree: 5250 ms gives 5 s.
  p.time = p.time_msc / 1000;
  p.time_update_msc = saved_integer<std::int64_t>(j, "time_update_msc");
  p.time_update = p.time_update_msc / 1000;
  p.type = saved_integer<int>(j, "type");
  p.magic = saved_integer<std::int64_t>(j, "magic");
  p.identifier = saved_integer<std::uint64_t>(j, "identifier");
  p.reason = saved_integer<int>(j, "reason");
  p.volume = j.at("volume").get<double>();
  p.price_open = j.at("price_open").get<double>();
  p.sl = j.at("sl").get<double>();
  p.tp = j.at("tp").get<double>();
  p.swap = j.at("swap").get<double>();
  p.symbol = j.at("symbol").get<std::string>();
  p.comment = j.at("comment").get<std::string>();
  if (p.type != POSITION_TYPE_BUY && p.type != POSITION_TYPE_SELL) throw std::invalid_argument("bad position type");
  // The negated comparison also catches NaN, for which "greater than" is false. Infinity would
  // pass it, hence the separate test for finite values.
  if (!(p.volume > 0.0) || !std::isfinite(p.volume) || !(p.price_open > 0.0) || !std::isfinite(p.price_open))
    throw std::invalid_argument("bad position volume or price");
  // A stop of zero is accepted, since that is how a position without a stop is written. A swap may
  // be a charge or a credit, so its sign is free.
  if (!(p.sl >= 0.0) || !(p.tp >= 0.0) || !std::isfinite(p.sl) || !std::isfinite(p.tp) || !std::isfinite(p.swap))
    throw std::invalid_argument(fmt::format("position {} has a bad stop or swap", p.ticket));
  // The market has no prices before its calendar starts: no position opened then.
  if (p.time_msc < sim::kCalendarEpoch * 1000 || p.time_update_msc < p.time_msc)
    throw std::invalid_argument(fmt::format("position {} has a bad opening time", p.ticket));
  return p;
}

// Checks less than position_from, because a deal need not be a trade: the balance deals booked by
// open_account and deposit set no symbol, volume or price, so empty and zero values have to pass
// here.
TradeDeal deal_from(const OrderedJson& j) {
  TradeDeal d;
  d.ticket = saved_integer<std::uint64_t>(j, "ticket", 0, kMaxTicket);
  d.order = saved_integer<std::uint64_t>(j, "order");
  d.time_msc = saved_integer<std::int64_t>(j, "time_msc");
  d.time = d.time_msc / 1000;
  d.type = saved_integer<int>(j, "type");
  d.entry = saved_integer<int>(j, "entry");
  d.magic = saved_integer<std::int64_t>(j, "magic");
  d.position_id = saved_integer<std::uint64_t>(j, "position_id");
  d.reason = saved_integer<int>(j, "reason");
  d.volume = j.at("volume").get<double>();
  d.price = j.at("price").get<double>();
  d.commission = j.at("commission").get<double>();
  d.swap = j.at("swap").get<double>();
  d.profit = j.at("profit").get<double>();
  d.fee = j.at("fee").get<double>();
  d.symbol = j.at("symbol").get<std::string>();
  d.comment = j.at("comment").get<std::string>();
  // Profit, swap and costs can have either sign, so the test is for finite numbers and not for a
  // range.
  for (double v : {d.volume, d.price, d.commission, d.swap, d.profit, d.fee})
    if (!std::isfinite(v)) throw std::invalid_argument(fmt::format("deal {} holds a number out of range", d.ticket));
  return d;
}

// One account of a state file, checked: every figure in range, every
// position on a listed symbol, and processed from its last event (at the
// latest) up to now (at the earliest a day ahead of the clock).
SimAccount account_from(const OrderedJson& j, const std::unordered_map<std::string, std::size_t>& symbols,
                        double now) {
  SimAccount a;
  // Starts at 1 because a login of 0 means "none": open_account takes it as a request for the next
  // free number, and add_account reads a terminal login of 0 as not set.
  a.login = saved_integer<std::int64_t>(j, "login", 1, kMaxLogin);
  a.server = j.at("server").get<std::string>();
  a.name = j.at("name").get<std::string>();
  a.currency = j.at("currency").get<std::string>();
  a.leverage = saved_integer<std::int64_t>(j, "leverage");
  a.trade_mode = saved_integer<int>(j, "trade_mode");
  a.balance = j.at("balance").get<double>();
  a.processed_until = j.at("processed_until").get<double>();
  const auto& pw = j.at("password");
  a.password.salt = pw.at("salt").get<std::string>();
  a.password.hash = pw.at("hash").get<std::string>();
  // The upper limit has to be applied while loading, as check_verifier runs whatever positive
  // round count the verifier carries.
  a.password.iterations = saved_integer<int>(pw, "iterations", 1, kMaxPbkdf2Iterations);
  if (!std::isfinite(a.balance)) throw std::invalid_argument("bad balance");
  // The smallest integer marks an account without positions or deals; the comparison with its
  // history is then skipped.
  std::int64_t last_event = std::numeric_limits<std::int64_t>::min();
  for (const auto& p : j.at("positions")) {
    a.positions.push_back(position_from(p));
    const TradePosition& pos = a.positions.back();
    if (!symbols.count(pos.symbol)) throw std::invalid_argument("position on unknown symbol " + pos.symbol);
    // The update time is enough here, since position_from has already refused a position updated
    // before it was opened.
    last_event = std::max(last_event, pos.time_update_msc);
  }
  for (const auto& d : j.at("deals")) {
    a.deals.push_back(deal_from(d));
    last_event = std::max(last_event, a.deals.back().time_msc);
  }
  // Has to come before the two comparisons below: both are false for NaN, so a time that is not a
  // number would pass them.
  if (!std::isfinite(a.processed_until))
    throw std::invalid_argument("processed_until is not a time");
  // Compared in milliseconds, the unit of the events. An account processed until 5000.25 s gives
  // 5000250, so an event at 5000250 passes and one at 5000251 is refused.
  if (last_event != std::numeric_limits<std::int64_t>::min() &&
      std::floor(a.processed_until * 1000.0) < static_cast<double>(last_event))
    throw std::invalid_argument(fmt::format("processed_until {} lies before the account's own history (last event at {})",
                                            a.processed_until, static_cast<double>(last_event) / 1000.0));
  if (a.processed_until > now + kFutureTolerance)
    throw std::invalid_argument(fmt::format("processed_until {} lies in the future", a.processed_until));
  // The deals just read count as saved, so a later partial collect starts after them and does not
  // send them twice.
  a.deals_saved = a.deals.size();
  a.changed = false;
  return a;
}

// Keeps the date and time to the second, 19 characters, and drops dashes and colons:
// YYYY-MM-DDTHH:MM:SS becomes YYYYMMDDTHHMMSS. Windows does not allow colons in file names.
std::string aside_stamp() {
  std::string stamp = common::iso_naive_utc(common::now()).substr(0, 19);
  stamp.erase(std::remove_if(stamp.begin(), stamp.end(), [](char ch) { return ch == '-' || ch == ':'; }), stamp.end());
  return stamp;
}

// A free name beside `p` for a copy that is kept aside.
fs::path aside_path(const fs::path& p, const std::string& stamp) {
  std::error_code ec;
  fs::path aside = p;
  aside += ".invalid-" + stamp;
  // The first name tried has no number, the next ones end in -1, -2 and so on. If the existence
  // check itself fails it reports false, so the loop ends with the current name instead of
  // throwing.
  for (int i = 1; fs::exists(aside, ec); ++i) {
    aside = p;
    aside += ".invalid-" + stamp + "-" + std::to_string(i);
  }
  return aside;
}

}  // namespace

// ---------------------------------------------------------------------------
// Credentials

PasswordVerifier make_verifier(const std::string& password) {
  // Draws a new salt at each call, so two accounts with the same password get different hashes.
  // The round count is stored beside the hash, which lets kPbkdf2Iterations change without locking
  // out accounts made with the earlier count.
  std::vector<unsigned char> salt(16);
  // A failure must stop here: going on would hash the password with the zero-filled salt the
  // vector starts with.
  if (RAND_bytes(salt.data(), static_cast<int>(salt.size())) != 1) throw std::runtime_error("no random bytes");
  PasswordVerifier v;
  v.iterations = kPbkdf2Iterations;
  v.salt = to_hex(salt.data(), salt.size());
  const auto key = pbkdf2(password, salt, v.iterations);
  v.hash = to_hex(key.data(), key.size());
  return v;
}

// Repeats the derivation with the verifier's own salt and round count. A verifier that cannot be
// decoded counts as a wrong password and raises no error, so a caller has one kind of refusal to
// handle.
bool check_verifier(const PasswordVerifier& v, const std::string& password) {
  try {
    if (v.iterations <= 0 || v.hash.empty()) return false;
    const auto expected = from_hex(v.hash);
    const auto key = pbkdf2(password, from_hex(v.salt), v.iterations);
    // The sizes are compared first because the memory comparison reads key.size() bytes from both
    // sides. CRYPTO_memcmp takes the same time wherever the bytes differ, so timing does not tell
    // how much of a hash matched.
    return key.size() == expected.size() && CRYPTO_memcmp(key.data(), expected.data(), key.size()) == 0;
  } catch (const std::exception&) {
    return false;
  }
}

// Makes the key for password_tag. Tags can be compared with same_tag only if they were made under
// the same key, so the key has to be kept as long as its tags are in use.
PasswordTag random_tag_key() {
  PasswordTag key{};
  if (RAND_bytes(key.data(), static_cast<int>(key.size())) != 1) throw std::runtime_error("no random bytes");
  return key;
}

// A keyed HMAC-SHA256 of the password, one pass instead of the thousands of rounds of a verifier,
// which makes it cheap to repeat. SHA-256 yields 32 bytes, and the length check holds the tag type
// to that size.
PasswordTag password_tag(const PasswordTag& key, const std::string& password) {
  PasswordTag tag{};
  unsigned int length = 0;
  if (!HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()),
            reinterpret_cast<const unsigned char*>(password.data()), password.size(), tag.data(), &length) ||
      length != tag.size())
    throw std::runtime_error("HMAC failed");
  return tag;
}

bool same_tag(const PasswordTag& a, const PasswordTag& b) { return CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0; }

// Builds a password of exactly `length` characters from letters and digits, leaving out I, O, l, 0
// and 1, which are easily misread. Bytes may be rejected, so the outer loop draws further blocks
// of 32 until the length is reached.
std::string random_password(std::size_t length) {
  static const std::string alphabet = "ABCDEFGHJKLMNPQRSTUVWXYZabcdefghijkmnopqrstuvwxyz23456789";
  std::string out;
  while (out.size() < length) {
    unsigned char buf[32];
    if (RAND_bytes(buf, sizeof buf) != 1) throw std::runtime_error("no random bytes");
    for (unsigned char b : buf) {
      // Rejection sampling keeps every character equally likely.
      if (b >= 256 - (256 % alphabet.size())) continue;
      // The alphabet has 57 characters and 256 % 57 is 28, so bytes from 228 up were skipped and
      // four byte values remain for each character. Byte 60 gives index 3, a D.
      out.push_back(alphabet[b % alphabet.size()]);
      if (out.size() == length) break;
    }
  }
  return out;
}

// Copies the verifier under the lock and does the slow derivation with the lock released, so other
// calls are not held up by a login. The account may change meanwhile; the verifier that was
// checked is therefore returned, for still_has to compare once the lock is held again. An unknown
// login or another server's name is refused before any derivation.
std::optional<PasswordVerifier> SimulatedBroker::Impl::checked_verifier(std::int64_t login, const std::string& password,
                                                                        const std::optional<std::string>& server) {
  PasswordVerifier v;
  {
    std::lock_guard lk(mutex);
    auto it = accounts.find(login);
    if (it == accounts.end()) return std::nullopt;
    if (server && *server != it->second.server) return std::nullopt;
    v = it->second.password;
  }
  ++password_checks;
  if (!check_verifier(v, password)) return std::nullopt;
  return v;
}

// Takes no lock of its own: the caller must hold the state mutex, and keep it until it has
// finished acting on the answer.
bool SimulatedBroker::Impl::still_has(std::int64_t login, const PasswordVerifier& v) const {
  auto it = accounts.find(login);
  return it != accounts.end() && it->second.password == v;
}

// Expects the state mutex to be held and the spec to be checked already, as add_account does. The
// login must be free, because emplace leaves an existing account in place and would return that
// one. The reference returned points into the account map.
SimAccount& SimulatedBroker::Impl::open_account(const AccountSpec& spec, double t) {
  SimAccount a;
  a.login = spec.login != 0 ? spec.login : next_login;
  a.server = spec.server.empty() ? opt.server : spec.server;
  a.name = spec.name;
  a.currency = spec.currency;
  a.leverage = spec.leverage;
  a.trade_mode = spec.trade_mode;
  a.balance = round_money(spec.balance);
  a.password = make_verifier(spec.password);
  // The same moment as the deposit deal below, so the account meets the rule account_from applies
  // on loading: not processed to a time before its last event.
  a.processed_until = t;
  // Keeps automatic logins above chosen ones: with 5001 next, opening 7000 moves the counter to
  // 7001, while opening 300 leaves it at 5001.
  next_login = std::max(next_login, a.login + 1);
  // The opening balance is also booked as a deal, so that the account's history accounts for its
  // money. A zero balance leaves no entry.
  if (a.balance != 0.0) {
    TradeDeal d;
    d.ticket = next_deal++;
    d.time_msc = static_cast<std::int64_t>(std::floor(t * 1000.0));
    d.time = d.time_msc / 1000;
    d.type = DEAL_TYPE_BALANCE;
    d.entry = DEAL_ENTRY_IN;
    d.profit = a.balance;
    d.comment = "Initial deposit";
    a.deals.push_back(d);
  }
  mark_dirty();
  auto [it, inserted] = accounts.emplace(a.login, std::move(a));
  (void)inserted;
  return it->second;
}

// Leaves login and server unset, so open_account picks the next number and the broker's own
// server. The account also becomes the one the terminal is logged in to.
void SimulatedBroker::Impl::create_demo(double t) {
  AccountSpec spec;
  spec.password = random_password(16);
  spec.name = "Demo Account";
  spec.currency = opt.demo_currency;
  spec.leverage = opt.demo_leverage;
  spec.balance = opt.demo_balance;
  SimAccount& a = open_account(spec, t);
  demo_login = a.login;
  terminal_login = a.login;
  // The broker's own paper account: its password guards no money and stays
  // in the owner-only state file, so no keyring asks for it.
  demo_password_in_file = spec.password;
  logger()->info("[OK] Simulated terminal: demo account {} created on {}", a.login, a.server);
}

// ---------------------------------------------------------------------------
// State file

OrderedJson SimulatedBroker::Impl::broker_fields() const {
  // Holds what belongs to the broker and not to one account. collect puts it into each batch, even
  // one without accounts, and restore reads the same field names back, so a renamed field has to
  // change in both places. The caller holds the state mutex.
  OrderedJson doc;
  doc["server"] = opt.server;
  doc["terminal_login"] = terminal_login;
  doc["demo_login"] = demo_login;
  if (!demo_password_in_file.empty()) doc["demo_password"] = demo_password_in_file;
  doc["next_login"] = next_login;
  doc["next_order"] = next_order;
  doc["next_deal"] = next_deal;
  // The selection is saved by standard name and not by position, so it survives a changed symbol
  // order, prefix or suffix.
  OrderedJson sel = OrderedJson::array();
  for (std::size_t i = 0; i < specs.size(); ++i)
    if (selected[i]) sel.push_back(specs[i].name);
  doc["market_watch"] = std::move(sel);
  return doc;
}

// Copies what needs writing and marks it as saved in the same step, so the file can be written
// after the state mutex is released. With `everything` set the batch is a full snapshot; otherwise
// it holds the changed accounts and their new deals. The marks are cleared before anything is on
// disk, so a batch must be handed to the store and not dropped.
SaveBatch SimulatedBroker::Impl::collect(bool everything) {
  SaveBatch b;
  b.broker = broker_fields();
  // Has to be read before `dirty` is cleared below. Without a change to date, the present moment
  // is used.
  b.oldest_change = dirty ? dirty_since : std::chrono::steady_clock::now();
  for (auto& [login, a] : accounts) {
    if (!everything && !a.changed && a.deals_saved == a.deals.size()) continue;
    SavedAccount s;
    s.login = a.login;
    s.server = a.server;
    s.name = a.name;
    s.currency = a.currency;
    s.leverage = a.leverage;
    s.trade_mode = a.trade_mode;
    s.balance = a.balance;
    s.processed_until = a.processed_until;
    s.password_salt = a.password.salt;
    s.password_hash = a.password.hash;
    s.password_iterations = a.password.iterations;
    s.positions = a.positions;
    // Deals are sent from the first unsaved one: with 12 deals of which 10 are saved, deals_from
    // is 10 and the last two go out. Positions change in place, so they are sent whole. The
    // minimum keeps the start inside the list.
    s.deals_from = everything ? 0 : std::min(a.deals_saved, a.deals.size());
    s.deals.assign(a.deals.begin() + static_cast<std::ptrdiff_t>(s.deals_from), a.deals.end());
    a.changed = false;
    a.deals_saved = a.deals.size();
    b.accounts.push_back(std::move(s));
  }
  dirty = false;
  return b;
}

// Returns false if the broker-wide part is unusable, and load_or_create then starts afresh. A
// fault inside one account is added to `damaged` and the result is still true, so the caller has
// to look at both.
bool SimulatedBroker::Impl::restore(const OrderedJson& doc, std::vector<std::string>& damaged) {
  try {
    if (!doc.is_object() || doc.value("format", "") != kStateFormat) throw std::invalid_argument("not a simulator state file");
    if (saved_integer<int>(doc, "version") != kStateVersion) throw std::invalid_argument("unknown version");
    const auto& list = doc.at("accounts");
    if (!list.is_array()) throw std::invalid_argument("no account list");
    // Read into a local first: if a counter is bad, the exception leaves the members below as they
    // were.
    const BrokerCounters counters = broker_counters(doc);
    terminal_login = counters.terminal_login;
    demo_login = counters.demo_login;
    demo_password_in_file = doc.value("demo_password", "");
    next_login = counters.next_login;
    next_order = counters.next_order;
    next_deal = counters.next_deal;
    if (doc.contains("market_watch")) {
      // The saved list replaces the default selection and does not add to it; a state without a
      // list keeps the defaults. Names that are no longer listed are passed over.
      std::fill(selected.begin(), selected.end(), false);
      for (const auto& n : doc.at("market_watch")) {
        auto it = by_standard_name.find(n.get<std::string>());
        if (it != by_standard_name.end()) selected[it->second] = true;
      }
    }
    // One damaged account costs that account alone; the others load.
    const double now = now_seconds();
    std::map<std::int64_t, SimAccount> loaded;
    for (std::size_t k = 0; k < list.size(); ++k) {
      const OrderedJson& j = list[k];
      // Names the entry in the warning by its login if it has one, otherwise by its place counted
      // from one: the third entry becomes "number 3".
      const std::string who = j.is_object() && j.contains("login") ? common::dump_json(j["login"], {-1})
                                                                   : "number " + std::to_string(k + 1);
      try {
        SimAccount a = account_from(j, by_standard_name, now);
        // Copied out because the account is moved into the map on the next line, while its login
        // is still needed after that.
        const std::int64_t login = a.login;
        // For two entries with one login the first is kept, and the second is reported as damaged.
        if (!loaded.emplace(login, std::move(a)).second) throw std::invalid_argument("appears twice");
        next_login = std::max(next_login, login + 1);
      } catch (const std::exception& e) {
        damaged.push_back(fmt::format("account {}: {}", who, e.what()));
      }
    }
    accounts = std::move(loaded);
    // Raises the counters above the tickets in use, even if the saved ones lag behind: with a deal
    // 41 on file and a counter of 30, the next deal gets 42. Reusing a number would give two deals
    // the same ticket.
    for (const auto& [login, a] : accounts) {
      for (const TradeDeal& d : a.deals) next_deal = std::max(next_deal, d.ticket + 1);
      for (const TradePosition& p : a.positions) next_order = std::max(next_order, p.ticket + 1);
    }
    return true;
  } catch (const std::exception& e) {
    // Leaves the broker without accounts, which load_or_create takes as the sign to create a demo
    // account if the options ask for one.
    accounts.clear();
    logger()->warn("[WARN] Simulated terminal state not usable: {}", e.what());
    return false;
  }
}

// Runs once, from the constructor, with the state mutex held. The order matters: lock the file,
// load it, set aside what cannot be used, create the demo account if none was loaded, and then
// start the store with the complete state. Files worth keeping have to be moved or copied before
// that start. With no state file set there is no store, and the session lives in memory.
void SimulatedBroker::Impl::load_or_create() {
  const double t = now_seconds();
  if (!opt.state_file.empty()) {
    store = std::make_unique<StateStore>(opt.state_file, opt.journal_size_before_snapshot);
    if (!store->lock()) {
      state_file_kept = true;
      logger()->warn("[WARN] Simulated terminal state file {} is in use by another program; its state is read, "
                     "and this session's changes are not saved",
                     opt.state_file.string());
    }
    StateStore::Loaded loaded = store->load();
    const common::JsonLoadResult& res = loaded.snapshot;
    // One stamp for the whole start, so a state file and the journal segments kept with it can be
    // matched by name.
    const std::string stamp = aside_stamp();
    // Journal segments that are not carried into the new snapshot, kept
    // beside the state they belong to.
    auto keep_aside = [&](const std::vector<fs::path>& segments) {
      // When the state file stays where it is, its segments stay beside it, as they belong
      // together.
      if (state_file_kept) return;
      std::error_code ec;
      for (const auto& p : segments) {
        const fs::path to = aside_path(p, stamp);
        fs::rename(p, to, ec);
        if (ec) {
          state_file_kept = true;  // never remove what could not be kept
          logger()->warn("[WARN] {} could not be kept aside ({}); this session's state is not saved", p.string(),
                         ec.message());
        }
      }
    };
    if (res.status == common::JsonLoadStatus::Unreadable) {
      if (res.moved_to.empty()) {
        // Still in place and unread: starting afresh must not write over it.
        state_file_kept = true;
        logger()->warn("[WARN] Simulated terminal state file could not be read ({}); it is left as it is and "
                       "this session's state is not saved",
                       res.error);
      } else {
        logger()->warn("[WARN] Simulated terminal state file could not be read ({}); kept as {}; starting afresh",
                       res.error, res.moved_to.string());
        keep_aside(loaded.not_applied);
      }
    } else if (res.ok()) {
      std::vector<std::string> damaged;
      if (!restore(loaded.doc, damaged)) {
        std::error_code ec;
        const fs::path aside = aside_path(opt.state_file, stamp);
        if (!state_file_kept) fs::rename(opt.state_file, aside, ec);
        // If the rename was not tried because another program holds the file, `ec` is clear; the
        // message then gives "in use" as the reason.
        if (state_file_kept || ec) {
          state_file_kept = true;
          logger()->warn("[WARN] Simulated terminal state file could not be moved aside ({}); it is left as it is "
                         "and this session's state is not saved",
                         ec ? ec.message() : "in use");
        } else {
          logger()->warn("[WARN] Simulated terminal state file kept as {}; starting afresh", aside.string());
          // Applied segments are kept as well: their changes went into the document that has just
          // been refused, so nothing of them lives on in the new state.
          keep_aside(loaded.applied);
          keep_aside(loaded.not_applied);
        }
      } else if (!damaged.empty() || !loaded.problems.empty()) {
        // The rest of the state goes on; the file as it was is kept for the
        // part that could not be used.
        std::error_code ec;
        const fs::path aside = aside_path(opt.state_file, stamp);
        // Copied and not moved, so the usable state stays under its own name until the new
        // snapshot is written.
        if (!state_file_kept) fs::copy_file(opt.state_file, aside, ec);
        if (!state_file_kept && ec) {
          state_file_kept = true;
          logger()->warn("[WARN] Simulated terminal state file could not be copied aside ({}); this session's state "
                         "is not saved",
                         ec.message());
        }
        // Does nothing if the copy above failed, because state_file_kept is set by then.
        keep_aside(loaded.applied);
        keep_aside(loaded.not_applied);
        for (const std::string& d : damaged) logger()->warn("[WARN] Simulated terminal state: {}; left out", d);
        for (const std::string& p : loaded.problems)
          logger()->warn("[WARN] Simulated terminal journal: {}; later changes left out", p);
        logger()->warn("[WARN] Simulated terminal state file as it was is kept as {}", aside.string());
      }
    } else {
      // No snapshot: segments beside it have nothing to apply to.
      if (!loaded.not_applied.empty())
        logger()->warn("[WARN] Simulated terminal journal without its state file; kept aside");
      keep_aside(loaded.not_applied);
    }
  }
  // True for a first start, for a refused state, and for one whose accounts were all left out as
  // damaged.
  if (accounts.empty() && opt.create_demo_account) create_demo(t);
  // Taken after create_demo, so that a new demo account is part of the first snapshot.
  SaveBatch everything = collect(true);
  if (store && !state_file_kept && !store->start(everything))
    logger()->error("[ERROR] Could not save the simulated terminal state; changes go on being saved in its journal");
}

// Writes outstanding changes; `seen` is the change number the caller wants saved. The state mutex
// is held while the batch is copied and released before the write, so a slow disk does not hold up
// other calls. The result is also true when saving is off or nothing is outstanding; false means
// that the write failed.
bool SimulatedBroker::Impl::flush(bool sync_now, std::uint64_t seen) {
  if (!store || state_file_kept) return true;
  // Held through the append, so batches reach the journal in the order they were collected.
  // Otherwise a later batch could be written before an earlier one.
  std::lock_guard wl(write_mutex);
  // The save that held the lock may have carried the change asked for.
  if (saved_changes.load() >= seen) return true;
  SaveBatch batch;
  std::uint64_t upto = 0;
  {
    std::lock_guard lk(mutex);
    // Read under the same lock as the batch, so the number matches its content. If change 9
    // arrives while a batch collected at 8 is being written, saved_changes becomes 8 and a persist
    // for 9 still writes.
    upto = changes;
    // A clear flag is not enough by itself, since collect clears it before the write; the store is
    // asked whether earlier batches are still waiting.
    if (!dirty && !store->has_pending()) {
      saved_changes = upto;
      return true;
    }
    batch = collect(false);
  }
  try {
    store->append(batch, sync_now);
    saved_changes = upto;
    return true;
  } catch (const std::exception& e) {
    logger()->error("[ERROR] Could not save the simulated terminal state: {}", e.what());
    // saved_changes is left as it was, so a later persist for the same change does not take it for
    // saved.
    return false;
  }
}

// To be called after the state mutex is released, with the change number read while it was held;
// flush takes that mutex itself. Returns without locking if an earlier save already covered the
// change. With write_behind set, the write is not asked to sync at once.
bool SimulatedBroker::Impl::persist(std::uint64_t seen) {
  if (!store || state_file_kept || saved_changes.load() >= seen) return true;
  return flush(!opt.write_behind, seen);
}

// Holds a call for the delay set by set_call_delay. True means the call may go on, false that its
// own timeout ran out first: a delay of 500 ms with a timeout of 200 ms gives false after 200,
// with a timeout of 800 ms true after 500. Closing the broker lets waiting calls through.
bool SimulatedBroker::Impl::wait_gate(std::optional<int> timeout_ms) {
  using clock = std::chrono::steady_clock;
  // Fixed once, while the delay is read anew on each pass. A delay cut from 5000 to 1000 ms after
  // 2000 ms of waiting therefore releases the call at once.
  const auto start = clock::now();
  std::unique_lock lk(fault_mutex);
  while (delay.count() > 0 && !closing) {
    const bool forever = delay == kDelayForever;
    // An endless delay has no due time; the latest possible time point makes the minimum further
    // down pick the caller's limit.
    const auto served = forever ? clock::time_point::max() : start + delay;
    // Tested before the timeout, so a call whose delay and limit have both passed goes through.
    if (!forever && clock::now() >= served) return true;
    if (timeout_ms) {
      const auto limit = start + std::chrono::milliseconds(*timeout_ms);
      if (clock::now() >= limit) return false;
      fault_cv.wait_until(lk, std::min(served, limit));
    } else if (forever) {
      // Without a due time or a limit, this wait ends through a notification from set_call_delay
      // or the destructor. The loop then checks the conditions again, which also covers a spurious
      // wake-up.
      fault_cv.wait(lk);
    } else {
      fault_cv.wait_until(lk, served);
    }
  }
  return true;
}

// ---------------------------------------------------------------------------
// Public face of the broker

SimulatedBroker::SimulatedBroker(SimulatorOptions options)
    : options_(std::move(options)), impl_(std::make_unique<Impl>(options_)) {
  // Checked before the state file is touched, so a wrong currency setting stops the start without
  // moving or writing files.
  if (options_.create_demo_account && !impl_->can_price(options_.demo_currency))
    throw std::invalid_argument("simulated broker: no symbol prices the demo account's currency " +
                                options_.demo_currency);
  {
    std::lock_guard lk(impl_->mutex);
    impl_->load_or_create();
  }
  // Outside the block above, because flush locks the state mutex itself.
  impl_->flush();
}

SimulatedBroker::~SimulatedBroker() {
  {
    // Set under the mutex the waiting calls use, so a call cannot miss the change between testing
    // the flag and going to sleep. Without it, a call held by an endless delay would stay blocked.
    std::lock_guard lk(impl_->fault_mutex);
    impl_->closing = true;
  }
  impl_->fault_cv.notify_all();
  // A destructor must not throw: a write that fails here leaves the state
  // last written, which the next start reads.
  try {
    impl_->flush();
    // A clean stop leaves the whole state in the one file.
    if (impl_->store && !impl_->state_file_kept) impl_->store->compact();
  } catch (const std::exception& e) {
    logger()->warn("[WARN] Simulated terminal state not written at close: {}", e.what());
  }
}

// Returns the login, or 0 if the account is refused: an empty password, a login out of range or
// taken, a negative or non-finite balance, a leverage below 1, or a currency without a price. A
// login of 0 in the spec asks for the next free number.
std::int64_t SimulatedBroker::add_account(const AccountSpec& spec) {
  std::int64_t login = 0;
  std::uint64_t seen = 0;
  {
    std::lock_guard lk(impl_->mutex);
    if (spec.password.empty() || spec.login < 0 || spec.login > kMaxLogin || (spec.login != 0 && impl_->accounts.count(spec.login))) return 0;
    if (!std::isfinite(spec.balance) || spec.balance < 0 || spec.leverage < 1) return 0;
    // An account in a currency the broker cannot price would show margin,
    // profit and swaps of nothing.
    if (!impl_->can_price(spec.currency)) return 0;
    login = impl_->open_account(spec, now_seconds()).login;
    // The first account becomes the terminal's; later ones leave the terminal where it is logged
    // in.
    if (impl_->terminal_login == 0) impl_->terminal_login = login;
    seen = impl_->changes;
  }
  impl_->persist(seen);  // a failed save is logged, and made again with the next
  return login;
}

// A positive amount is paid in, a negative one taken out. Returns false for an unknown login, an
// amount that rounds to zero, or a withdrawal above the free margin. True means that the booking
// was made in memory; a failed save does not change the result.
bool SimulatedBroker::deposit(std::int64_t login, double amount, const std::string& comment) {
  std::uint64_t seen = 0;
  {
    std::lock_guard lk(impl_->mutex);
    auto it = impl_->accounts.find(login);
    // Rounded before the test for zero, so a tiny amount is refused instead of leaving a deal of
    // nothing.
    amount = round_money(amount);
    if (it == impl_->accounts.end() || !std::isfinite(amount) || amount == 0.0) return false;
    SimAccount& a = it->second;
    const double t = now_seconds();
    // Brought up to the present first, so the free margin is judged at the same moment at which
    // the deal is booked.
    impl_->process(a, t);
    // No more can be taken out than the free margin.
    if (amount < 0 && -amount > impl_->account_view(a, t).margin_free) return false;
    TradeDeal d;
    d.ticket = impl_->next_deal++;
    d.time_msc = static_cast<std::int64_t>(std::floor(t * 1000.0));
    d.time = d.time_msc / 1000;
    d.type = DEAL_TYPE_BALANCE;
    d.entry = DEAL_ENTRY_IN;
    d.profit = amount;
    d.comment = comment.empty() ? (amount > 0 ? "Deposit" : "Withdrawal") : comment;
    a.deals.push_back(d);
    a.balance = round_money(a.balance + amount);
    impl_->touch(a);
    // Read under the lock and after touch, so that persist asks for a save that includes this
    // deal.
    seen = impl_->changes;
  }
  impl_->persist(seen);
  return true;
}

// Opens a further demo account and hands back its generated password. The account keeps just the
// salted hash, and demo_login is not changed, so demo_credentials will not return this password
// later: the caller has to keep it.
std::optional<Credentials> SimulatedBroker::open_demo_account(std::int64_t login, double balance,
                                                              std::int64_t leverage) {
  // The negated form refuses NaN along with zero and negative balances; an infinite one is refused
  // by add_account.
  if (!(balance > 0)) return std::nullopt;
  AccountSpec spec;
  spec.login = login;
  spec.password = random_password(16);
  spec.name = "Demo Account";
  spec.currency = options_.demo_currency;
  spec.leverage = leverage;
  spec.balance = balance;
  const std::int64_t opened = add_account(spec);
  if (opened == 0) return std::nullopt;
  Credentials c;
  c.login = opened;
  c.password = std::move(spec.password);
  {
    std::lock_guard lk(impl_->mutex);
    // Read from the account because the spec left the server empty and open_account filled it in.
    c.server = impl_->accounts.at(opened).server;
  }
  logger()->info("[OK] Simulated terminal: demo account {} opened on {}", opened, c.server);
  return c;
}

// Returns nothing if there is no demo account or its password cannot be found. The lookup in the
// secret store runs with the state mutex released, so a slow store does not hold up other calls.
std::optional<Credentials> SimulatedBroker::demo_credentials() {
  Credentials c;
  {
    std::lock_guard lk(impl_->mutex);
    auto it = impl_->accounts.find(impl_->demo_login);
    if (it == impl_->accounts.end()) return std::nullopt;
    c.login = it->second.login;
    c.server = it->second.server;
    c.password = impl_->demo_password_in_file;
  }
  if (c.password.empty() && options_.use_secret_store) {
    // A state written when the password went to the secret store: read it
    // there once, and keep it in the file from now on.
    try {
      if (auto store = secrets::get_secret_store())
        if (auto pw = store->lookup(secret_key(c.login))) c.password = *pw;
    } catch (const std::exception& e) {
      logger()->warn("[WARN] Secret store unavailable: {}", e.what());
    }
    if (!c.password.empty()) {
      std::uint64_t seen;
      {
        std::lock_guard lk(impl_->mutex);
        // Tested again under the lock, as another call may have filled the password in during the
        // lookup. The first one stays and no second change is marked.
        if (impl_->demo_password_in_file.empty()) {
          impl_->demo_password_in_file = c.password;
          impl_->mark_dirty();
        }
        seen = impl_->changes;
      }
      impl_->persist(seen);
    }
  }
  if (c.password.empty()) return std::nullopt;
  return c;
}

std::int64_t SimulatedBroker::terminal_login() {
  std::lock_guard lk(impl_->mutex);
  return impl_->terminal_login;
}

// Puts the broker's prefix and suffix around the name: with "m." and ".x", EURUSD becomes
// m.EURUSD.x. It does not check that the symbol is listed.
std::string SimulatedBroker::broker_name(const std::string& standard_name) const {
  return options_.symbol_prefix + standard_name + options_.symbol_suffix;
}

// The callback edits a copy while the state mutex is held, so an exception from it leaves the
// symbol as it was. The price model keeps its own copy of the spec and has to be rebuilt, which
// also drops the bars it had computed. Specs are not part of the saved state, so the change lasts
// for this session.
bool SimulatedBroker::update_symbol(const std::string& symbol, const std::function<void(sim::SymbolSpec&)>& change) {
  std::lock_guard lk(impl_->mutex);
  auto i = impl_->find_any(symbol);
  if (!i) return false;
  sim::SymbolSpec spec = impl_->specs[*i];
  change(spec);
  spec.name = impl_->specs[*i].name;  // the name is the symbol's identity
  impl_->specs[*i] = spec;
  impl_->models[*i] = std::make_unique<sim::PriceModel>(options_.seed, spec);
  return true;
}

// Returns false for an unknown symbol or a timeframe that converts to zero minutes. The scripts
// are kept by symbol index, next to the specs and models.
bool SimulatedBroker::script_rates(const std::string& symbol, int timeframe, std::vector<Rate> rates) {
  const int minutes = timeframe_minutes(timeframe);
  std::lock_guard lk(impl_->mutex);
  auto i = impl_->find_any(symbol);
  if (!i || minutes == 0) return false;
  impl_->scripts[*i].set_rates(minutes, std::move(rates));
  return true;
}

bool SimulatedBroker::script_ticks(const std::string& symbol, std::vector<Tick> ticks) {
  std::lock_guard lk(impl_->mutex);
  auto i = impl_->find_any(symbol);
  if (!i) return false;
  impl_->scripts[*i].set_ticks(std::move(ticks));
  return true;
}

// Puts an empty script in place of the old one, which drops candles and ticks together. An unknown
// symbol is ignored.
void SimulatedBroker::clear_script(const std::string& symbol) {
  std::lock_guard lk(impl_->mutex);
  if (auto i = impl_->find_any(symbol)) impl_->scripts[*i] = sim::ScriptedPrices{};
}

// The fault switches have their own mutex, so a test can flip them while another call is busy with
// the state mutex.
void SimulatedBroker::set_terminal_down(bool down) {
  std::lock_guard lk(impl_->fault_mutex);
  impl_->down = down;
}

void SimulatedBroker::set_trade_server_connected(bool connected) {
  std::lock_guard lk(impl_->fault_mutex);
  impl_->server_connected = connected;
}

// The three values are set under one lock, so that a reader holding it finds a count, code and
// comment that belong together. A negative count is taken as zero, which cancels refusals still
// outstanding.
void SimulatedBroker::refuse_next_orders(int count, int retcode, std::string comment) {
  std::lock_guard lk(impl_->fault_mutex);
  impl_->refuse_count = std::max(0, count);
  impl_->refuse_code = retcode;
  impl_->refuse_comment = std::move(comment);
}

// A negative delay counts as none. The notification wakes calls already waiting in wait_gate, so a
// delay of zero releases them at once, even from an endless one.
void SimulatedBroker::set_call_delay(std::chrono::milliseconds delay) {
  {
    std::lock_guard lk(impl_->fault_mutex);
    impl_->delay = std::max(std::chrono::milliseconds(0), delay);
  }
  impl_->fault_cv.notify_all();
}

void SimulatedBroker::flush() { impl_->flush(); }

// Without a state file there is no store, and default statistics are returned.
SimulatedBroker::SaveStats SimulatedBroker::save_stats() const {
  return impl_->store ? impl_->store->stats() : SaveStats{};
}

std::uint64_t SimulatedBroker::password_checks() const { return impl_->password_checks.load(); }

void SimulatedBroker::reset_save_stats() {
  if (impl_->store) impl_->store->reset_stats();
}

}  // namespace corvantis::mt5
