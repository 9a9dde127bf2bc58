/*
 * Copies the terminal's account record field by field into the program's own snapshot, and turns a
 * snapshot into a JSON object. The terminal's header is needed only here, as the snapshot's header
 * gets by with a forward declaration.
 */
#include "app/trading/accounts/account_snapshot.h"

#include "platform/mt5/terminal.h"

namespace corvantis::trading {

AccountSnapshot AccountSnapshot::from_terminal(const mt5::AccountInfo& info) {
  AccountSnapshot s;
  s.login = info.login;
  s.balance = info.balance;
  s.equity = info.equity;
  s.profit = info.profit;
  s.margin = info.margin;
  s.margin_free = info.margin_free;
  s.margin_level = info.margin_level;
  s.leverage = info.leverage;
  s.currency = info.currency;
  s.server = info.server;
  s.name = info.name;
  return s;
}

common::OrderedJson AccountSnapshot::to_json() const {
  common::OrderedJson j = common::OrderedJson::object();
  // The order of these assignments is the order of the keys the header promises.
  j["login"] = login;
  j["balance"] = balance;
  j["equity"] = equity;
  j["profit"] = profit;
  j["margin"] = margin;
  j["margin_free"] = margin_free;
  j["leverage"] = leverage;
  j["currency"] = currency;
  j["server"] = server;
  j["name"] = name;
  return j;
}

}  // namespace corvantis::trading
