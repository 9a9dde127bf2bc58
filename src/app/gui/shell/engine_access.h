#pragma once
// How the views reach the running trading engine: through this small
// interface, which the code that owns the engine registers an adapter for.
// The views never create the engine, never call it on the GUI thread, and
// treat "no engine" as a normal state (before the dashboard has made one).
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "app/common/json_file.h"

namespace corvantis::trading {
class TradingEngine;
}

namespace corvantis::gui {

// One market order from a view.
struct ManualOrder {
  std::string symbol;
  std::string action;  // "BUY" buys; any other text sells
  double volume = 0.0;
  double stop_loss = 0.0;    // 0: none
  double take_profit = 0.0;  // 0: none
};

struct ManualOrderResult {
  bool success = false;
  std::optional<std::int64_t> ticket;
  std::optional<double> price;
  std::string error;
};

struct EngineQuote {
  double bid = 0.0;
  double ask = 0.0;
};

// What the views ask of the engine. Every call may block (the engine's
// lock, the terminal): call only from a worker.
class EngineLink {
 public:
  virtual ~EngineLink() = default;
  virtual bool is_connected() = 0;
  // The current quote of a pair; none when the terminal gives none.
  virtual std::optional<EngineQuote> quote(const std::string& symbol) = 0;
  // The connected account's balance; none when there is no account record.
  virtual std::optional<double> account_balance() = 0;
  // Whether the engine predicts with the machine-learning package's models;
  // the technical-indicator stand-in it falls back on is no machine learning.
  virtual bool predicts_with_ml() = 0;
  // Hands the engine changed settings (a record of setting keys).
  virtual void reload_settings(const common::OrderedJson& settings) = 0;
  // "basic", "ml_validated", "hybrid" or "pic_enhanced".
  virtual void set_trading_mode(const std::string& mode) = 0;
  // Sends one market order the user placed by hand: the engine holds it to
  // the bot mode and the limits of every opening (the day's, the lots', the
  // risk validator's) and sends it only within them, else says why.
  virtual ManualOrderResult send_market_order(const ManualOrder& order) = 0;
};

// Returns the engine when one exists, else null. Never creates one.
using EngineProvider = std::function<std::shared_ptr<EngineLink>()>;
// The owner of the engine registers its provider at start-up; an empty
// provider means "no engine".
void set_engine_provider(EngineProvider provider);

// What `offer_engine_provider` registered: withdrawn again when the hold
// goes (its owner has gone with the engine it offered), unless another
// provider has replaced it meanwhile. An empty hold registered nothing.
class EngineProviderHold {
 public:
  EngineProviderHold() = default;
  EngineProviderHold(EngineProviderHold&& other) noexcept;
  EngineProviderHold& operator=(EngineProviderHold&& other) noexcept;
  EngineProviderHold(const EngineProviderHold&) = delete;
  EngineProviderHold& operator=(const EngineProviderHold&) = delete;
  ~EngineProviderHold();
  // True when the offer was registered.
  explicit operator bool() const { return id_ != 0; }

 private:
  friend EngineProviderHold offer_engine_provider(EngineProvider provider);
  explicit EngineProviderHold(std::uint64_t id) : id_(id) {}
  void release();
  std::uint64_t id_ = 0;
};

// Registers the provider unless one is registered already (a test's own
// engine stays in place).
[[nodiscard]] EngineProviderHold offer_engine_provider(EngineProvider provider);

// The engine when one exists; null otherwise.
std::shared_ptr<EngineLink> current_engine();

// The views' link over a trading engine; null for a null engine. The link
// keeps the engine alive while a view's call is under way.
std::shared_ptr<EngineLink> make_engine_link(std::shared_ptr<trading::TradingEngine> engine);

// The provider over the process's engine (trading::engine_instance): null
// until the dashboard has made the engine, and after the engine has been
// reset and made again, the new one. Safe to call from any thread.
EngineProvider process_engine_provider();

}  // namespace corvantis::gui
