#pragma once
// The trading account as the engine reads it from the terminal and hands it
// to the views, the chat-bot client and the trading pass.
#include <cstdint>
#include <string>

#include "app/common/json_file.h"

namespace corvantis::mt5 {
struct AccountInfo;
}

namespace corvantis::trading {

struct AccountSnapshot {
  std::int64_t login = 0;
  double balance = 0.0;
  double equity = 0.0;
  double profit = 0.0;       // floating profit of the open positions
  double margin = 0.0;       // margin in use
  double margin_free = 0.0;
  double margin_level = 0.0; // percent; the chat bot shows it, the map form leaves it out
  std::int64_t leverage = 0; // 500 means 1:500
  std::string currency;
  std::string server;
  std::string name;

  static AccountSnapshot from_terminal(const mt5::AccountInfo& info);
  // The ten keys in this order: "login", "balance", "equity", "profit",
  // "margin", "margin_free", "leverage", "currency", "server", "name".
  common::OrderedJson to_json() const;
};

}  // namespace corvantis::trading
