#pragma once
// Helpers shared by the sources of the engine's trading work.
#include <cstdint>
#include <optional>

namespace corvantis::trading {
class TradingEngine;
}

namespace corvantis::trading::engine_detail {

// While alive on a thread, orders sent from that thread by `engine` must go
// to the account `login` (the account the pass works on). The outermost scope
// wins: a symbol analysis inside a pass keeps the pass's account.
class PassAccountScope {
 public:
  PassAccountScope(const TradingEngine& engine, std::optional<std::int64_t> login);
  ~PassAccountScope();
  PassAccountScope(const PassAccountScope&) = delete;
  PassAccountScope& operator=(const PassAccountScope&) = delete;

 private:
  bool active_;
};

}  // namespace corvantis::trading::engine_detail
