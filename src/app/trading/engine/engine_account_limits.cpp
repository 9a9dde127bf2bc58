// What the engine holds to of the account it trades beyond its own
// settings: a registered account's limits, and the day's trade count as the
// views read it from the terminal.
#include <algorithm>
#include <cctype>
#include <set>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "app/common/pytext.h"
#include "app/common/setting_keys.h"
#include "app/common/trading_settings.h"
#include "app/ledger/books.h"
#include "app/trading/accounts/multi_account_manager.h"
#include "app/trading/engine/engine.h"
#include "app/trading/engine/engine_trading_internal.h"
#include "platform/mt5/terminal.h"

namespace corvantis::trading {

namespace {

bool same_server(const std::string& a, const std::string& b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](unsigned char x, unsigned char y) {
           return std::tolower(x) == std::tolower(y);
         });
}

common::Settings::Bound bound(common::Settings::Bound::Kind kind, nlohmann::json value, const char* key) {
  return {kind, std::move(value), nlohmann::json(common::trading_setting_default(key))};
}

common::Settings::Bounds bounds_of(const AccountConfig& record) {
  using Kind = common::Settings::Bound::Kind;
  common::Settings::Bounds b;
  b["max_positions"] = bound(Kind::AtMost, record.max_positions, "max_positions");
  // Its positions per pair are left out: the engine opens one position a
  // pair anyway, and the hedges the configuration allows stay allowed.
  b["min_lot_size"] = bound(Kind::AtLeast, record.min_lot_size, "min_lot_size");
  b["max_lot_size"] = bound(Kind::AtMost, record.max_lot_size, "max_lot_size");
  b["max_daily_loss"] = bound(Kind::AtMost, record.max_daily_loss_pct, "max_daily_loss");
  // $0 sets no dollar limit of its own (as in the configuration, where it
  // sets none at all): the configuration's stays.
  if (record.max_daily_loss_usd > 0) {
    b["max_daily_loss_usd"] = bound(Kind::AtMost, record.max_daily_loss_usd, "max_daily_loss_usd");
    b["max_daily_loss_usd"].zero_is_none = true;  // the configuration's $0 sets none: the account's acts
  }
  // An account with no pairs of its own trades every configured pair.
  if (!record.enabled_pairs.empty()) b["symbols"] = bound(Kind::Among, record.enabled_pairs, "symbols");
  return b;
}

}  // namespace

void TradingEngine::apply_account_limits(const std::optional<AccountSnapshot>& account) {
  std::optional<AccountConfig> record;
  if (const auto manager = multi_account_manager(); manager && account) {
    std::scoped_lock hold(manager->lock());
    for (const auto& r : manager->list_accounts())
      if (r->account_number == account->login && same_server(r->server_name, account->server)) {
        record = *r;
        break;
      }
  }
  if (record) {
    apply_account_limits(*record);
  } else if (!settings_->bounds().empty()) {
    settings_->set_bounds({});
    logger_->info("Trading with the configuration's limits alone: the account is not registered");
  }
}

void TradingEngine::apply_account_limits(const AccountConfig& record) {
  common::Settings::Bounds bounds;
  std::int64_t number = 0;
  std::vector<std::string> own_pairs;
  {
    // The views edit the manager's records under its lock: what is read of
    // the record is copied under it.
    const auto manager = multi_account_manager();
    std::unique_lock<std::recursive_mutex> hold;
    if (manager) hold = std::unique_lock(manager->lock());
    bounds = bounds_of(record);
    number = record.account_number;
    own_pairs = record.enabled_pairs;
  }
  if (bounds == settings_->bounds()) return;
  settings_->set_bounds(std::move(bounds));
  const auto view = settings_->view();
  const std::vector<std::string> scanned = view.get(common::keys::SYMBOLS);
  logger_->info(
      "Trading account #{} within its own limits as well: pairs {}, max positions {}, lots {}-{}, daily loss "
      "{}% / ${}",
      number, common::py_list(scanned), view.get(common::keys::MAX_POSITIONS),
      common::float_repr(view.get(common::keys::MIN_LOT_SIZE)),
      common::float_repr(view.get(common::keys::MAX_LOT_SIZE)),
      common::float_repr(view.get(common::keys::MAX_DAILY_LOSS)),
      common::format_fixed(view.get(common::keys::MAX_DAILY_LOSS_USD), 2));
  // An account's own pairs that name no pair (a record saved before pairs
  // were checked: "EUR"), or that leave nothing the bot scans: said once,
  // in the feed, for the user to mend in the Accounts window.
  std::vector<std::string> unnamed;
  for (const auto& pair : own_pairs)
    if (std::find(common::APPROVED_PAIRS().begin(), common::APPROVED_PAIRS().end(), pair) ==
            common::APPROVED_PAIRS().end() &&
        std::find(common::DISABLED_PAIRS().begin(), common::DISABLED_PAIRS().end(), pair) ==
            common::DISABLED_PAIRS().end())
      unnamed.push_back(pair);
  std::string notice;
  if (!own_pairs.empty() && scanned.empty())
    notice = fmt::format(
        "Account #{} trades no pair: its own pairs ({}) are none of the pairs the bot scans. Edit "
        "its pairs in the Accounts window.",
        number, fmt::join(own_pairs, ", "));
  else if (!unnamed.empty())
    notice = fmt::format(
        "Account #{}: its pairs {} name no pair and are not traded. Edit its pairs in the Accounts "
        "window.",
        number, fmt::join(unnamed, ", "));
  if (first_saying(number, "own pairs", notice) && !notice.empty()) report_error(notice);
}

void TradingEngine::record_registered_day(const std::optional<AccountSnapshot>& account,
                                          const std::optional<AccountDay>& day, std::size_t positions) {
  const auto manager = multi_account_manager();
  if (!manager || !account) return;
  std::string id;
  {
    std::scoped_lock hold(manager->lock());
    for (const auto& r : manager->list_accounts())
      if (r->account_number == account->login && same_server(r->server_name, account->server)) {
        id = r->account_id;
        break;
      }
  }
  if (id.empty()) return;
  manager->update_account_metrics(id, account->equity, day, static_cast<int>(positions), account->margin,
                                  account->margin_free, account->balance);
}

std::optional<std::string> TradingEngine::registered_loss_stop(std::int64_t login) {
  const auto now = common::now();
  const std::string today = utc_day(now);
  std::optional<double> percent;
  if (const auto manager = multi_account_manager()) {
    std::scoped_lock hold(manager->lock());
    for (const auto& r : manager->list_accounts())
      if (r->account_number == login && r->at_loss_limit_on(now)) {
        percent = r->day_of(now)->percent();
        break;
      }
  }
  double at = 0.0;
  {
    // The day's share that raised it first stands in the texts.
    std::lock_guard hold(flagged_days_mutex_);
    auto it = flagged_days_.find(login);
    if (it != flagged_days_.end() && it->second.first != today) {
      flagged_days_.erase(it);
      it = flagged_days_.end();
    }
    if (it == flagged_days_.end()) {
      if (!percent) return std::nullopt;
      it = flagged_days_.emplace(login, std::pair(today, *percent)).first;
    }
    at = it->second.second;
  }
  return "Registered account's daily loss limit reached (" + common::format_fixed(at, 1) +
         "% of the day's start, limit " + common::format_fixed(MultiAccountManager::ACCOUNT_DAILY_LOSS_LIMIT_PCT, 1) +
         "%)";
}

bool TradingEngine::first_saying(std::int64_t login, const std::string& topic, const std::string& text) {
  std::lock_guard lock(said_mutex_);
  auto& said = said_[{login, topic}];
  if (said == text) return false;
  said = text;
  return true;
}

std::optional<int> TradingEngine::read_trades_today(mt5::Terminal& terminal, common::TimePoint now) {
  const auto deals = terminal.history_deals_get(ledger::trading_day_start(now), now + std::chrono::hours(24));
  if (!deals) return std::nullopt;
  std::set<std::uint64_t> opened;
  for (const auto& d : *deals)
    if (d.entry == mt5::DEAL_ENTRY_IN && ledger::is_trade_deal(d) && d.magic == engine_detail::kOrderMagic)
      opened.insert(d.position_id);
  return static_cast<int>(opened.size());
}

}  // namespace corvantis::trading
