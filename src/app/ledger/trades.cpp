/*
 * Rebuilds closed trades from single deals. Both trades_from_deals and close_money group the buy
 * and sell deals by position and walk each group in order of time, the first making one trade per
 * closed position, the second sharing the same money out over the closing deals. Both round each
 * amount to the cent before adding it, so that their totals agree. trade_json rounds volumes and
 * prices only when a trade is written.
 */
#include "app/ledger/trades.h"

#include <algorithm>
#include <cmath>
#include <unordered_map>

#include "app/common/pytext.h"

namespace corvantis::ledger {

namespace {

const char* side_of(int deal_type) { return deal_type == mt5::DEAL_TYPE_BUY ? "BUY" : "SELL"; }

// Volumes are in lots with at most a few decimals: a close that covers the
// opened volume up to rounding closes the position.
constexpr double kVolumeTolerance = 1e-8;

}  // namespace

int Trade::price_digits() const { return digits >= 0 ? digits : common::price_digits(symbol); }

double cents(double money) {
  const double c = std::round(money * 100.0) / 100.0;
  return c == 0.0 ? 0.0 : c;  // never "-0.0"
}

double clean_volume(double lots) { return std::round(lots * 1e8) / 1e8; }

double round_price(double price, int digits) {
  // The clamp keeps the index inside the 13 entries: -1 is taken as 0 and 15 as 12.
  static constexpr double kScale[] = {1, 10, 100, 1e3, 1e4, 1e5, 1e6, 1e7, 1e8, 1e9, 1e10, 1e11, 1e12};
  const double scale = kScale[std::clamp(digits, 0, 12)];
  return std::round(price * scale) / scale;
}

bool is_closing(const mt5::TradeDeal& d) {
  return d.entry == mt5::DEAL_ENTRY_OUT || d.entry == mt5::DEAL_ENTRY_OUT_BY || d.entry == mt5::DEAL_ENTRY_INOUT;
}

Money deal_money(const mt5::TradeDeal& d) {
  return Money::from_dollars(d.profit) + Money::from_dollars(d.swap) + Money::from_dollars(d.commission) +
         Money::from_dollars(d.fee);
}

bool is_trade_deal(const mt5::TradeDeal& d) { return d.type == mt5::DEAL_TYPE_BUY || d.type == mt5::DEAL_TYPE_SELL; }

TimePoint deal_time(const mt5::TradeDeal& d) {
  // A millisecond time that disagrees with the seconds is not trusted.
  if (d.time_msc != 0 && d.time_msc / 1000 == d.time) return TimePoint(std::chrono::milliseconds(d.time_msc));
  return TimePoint(std::chrono::seconds(d.time));
}

std::vector<Trade> trades_from_deals(const std::vector<mt5::TradeDeal>& deals) {
  // Groups stand in the order of their first deal, which the last sort keeps for equal exits. They
  // hold pointers into `deals` and copy no deal.
  std::vector<std::vector<const mt5::TradeDeal*>> positions;
  std::unordered_map<std::uint64_t, std::size_t> index;
  for (const auto& d : deals) {
    if (!is_trade_deal(d)) continue;
    // positions.size() is read before the group is added, so a new identifier gets the index of
    // the slot appended next.
    auto [it, fresh] = index.try_emplace(d.position_id, positions.size());
    if (fresh) positions.emplace_back();
    positions[it->second].push_back(&d);
  }

  std::vector<Trade> out;
  for (auto& group : positions) {
    std::stable_sort(group.begin(), group.end(),
                     [](const mt5::TradeDeal* a, const mt5::TradeDeal* b) { return deal_time(*a) < deal_time(*b); });
    double in_volume = 0.0, in_value = 0.0, out_volume = 0.0, out_value = 0.0;
    const mt5::TradeDeal *first_in = nullptr, *first_out = nullptr, *last_out = nullptr;
    Trade t;
    for (const auto* d : group) {
      t.profit += Money::from_dollars(d->profit);
      t.swap += Money::from_dollars(d->swap);
      t.commission += Money::from_dollars(d->commission) + Money::from_dollars(d->fee);
      if (is_closing(*d)) {
        if (!first_out) first_out = d;
        last_out = d;
        out_volume += d->volume;
        out_value += d->volume * d->price;
      } else {
        if (!first_in) first_in = d;
        in_volume += d->volume;
        in_value += d->volume * d->price;
      }
    }
    if (!last_out) continue;                                           // nothing closed yet
    // Sums of lots can fall a hair short: 0.7 + 0.1 gives just under 0.8 and must still close an
    // opened 0.8. Without an opening deal there is no opened volume to compare with, so the test
    // is skipped.
    if (first_in && out_volume < in_volume - kVolumeTolerance) continue;  // still partly open

    const mt5::TradeDeal& opening = first_in ? *first_in : *first_out;
    t.ticket = opening.position_id;
    t.symbol = opening.symbol;
    // Without its opening deal the side is the opposite of the closing one.
    t.trade_type = first_in ? side_of(first_in->type)
                            : side_of(first_out->type == mt5::DEAL_TYPE_BUY ? mt5::DEAL_TYPE_SELL : mt5::DEAL_TYPE_BUY);
    t.volume = first_in ? in_volume : out_volume;
    // 0.10 lots at 1.1000 and 0.30 at 1.1040 give 0.4412 / 0.40 = 1.1030. A volume of 0 falls back
    // to a deal's own price, which avoids dividing by zero.
    t.entry_price = first_in ? (in_volume > 0 ? in_value / in_volume : first_in->price) : first_out->price;
    t.exit_price = out_volume > 0 ? out_value / out_volume : last_out->price;
    t.entry_time = deal_time(opening);
    t.exit_time = deal_time(*last_out);
    t.comment = !opening.comment.empty() ? opening.comment : last_out->comment;
    out.push_back(std::move(t));
  }
  std::stable_sort(out.begin(), out.end(), [](const Trade& a, const Trade& b) { return a.exit_time < b.exit_time; });
  return out;
}

std::map<std::uint64_t, Money> close_money(const std::vector<mt5::TradeDeal>& deals) {
  std::unordered_map<std::uint64_t, std::vector<const mt5::TradeDeal*>> positions;
  for (const auto& d : deals)
    if (is_trade_deal(d)) positions[d.position_id].push_back(&d);
  std::map<std::uint64_t, Money> out;
  for (auto& [id, group] : positions) {
    std::stable_sort(group.begin(), group.end(), [](const mt5::TradeDeal* a, const mt5::TradeDeal* b) {
      const TimePoint ta = deal_time(*a), tb = deal_time(*b);
      // Deals of the same instant go by ticket, so the split does not depend on the order of
      // `deals`.
      return ta != tb ? ta < tb : a->ticket < b->ticket;
    });
    Money opening;  // what openings not yet followed by a close cost
    for (const auto* d : group) {
      if (!is_closing(*d)) {
        opening += deal_money(*d);
        continue;
      }
      // An opening cost is charged once, to the next close. With -3.50 for the opening and closes
      // of 20.00 and 15.00, the entries are 16.50 and 15.00, together the trade's 31.50. Openings
      // with no close after them reach no entry.
      out[d->ticket] = deal_money(*d) + opening;
      opening = Money();
    }
  }
  return out;
}

common::OrderedJson trade_json(const Trade& t, std::string (*time_text)(TimePoint)) {
  common::OrderedJson o = common::OrderedJson::object();
  o["ticket"] = t.ticket;
  o["symbol"] = t.symbol;
  o["type"] = t.trade_type;
  o["volume"] = clean_volume(t.volume);
  const int digits = t.price_digits();
  o["entry_price"] = round_price(t.entry_price, digits);
  o["exit_price"] = round_price(t.exit_price, digits);
  o["entry_time"] = time_text(t.entry_time);
  o["exit_time"] = time_text(t.exit_time);
  o["profit"] = t.profit.dollars();
  o["swap"] = t.swap.dollars();
  o["commission"] = t.commission.dollars();
  return o;
}

}  // namespace corvantis::ledger
