#pragma once
// What an emergency halt asks of an engine tied to an account (see
// AccountEngine in multi_account_manager.h): close every open position, and
// stop trading. An engine offers either, both or neither; the trading
// engine offers both.
#include "app/trading/chatbot/chat_engine.h"

namespace corvantis::trading {

class PositionClosingEngine {
 public:
  virtual ~PositionClosingEngine() = default;
  virtual CloseAllResult close_all_positions() = 0;
};

class StoppableEngine {
 public:
  virtual ~StoppableEngine() = default;
  // Returns once the engine no longer trades (or has given up waiting).
  virtual void stop() = 0;
};

}  // namespace corvantis::trading
