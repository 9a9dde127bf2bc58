/*
 * Keeps one provider function for the process and wraps the engine it finds in a link that
 * forwards the views' calls. Registering stamps the slot with a fresh number, and a hold withdraws
 * its provider only while that number is still current. A lookup copies the provider under the
 * mutex but runs it after unlocking. The link shares ownership of its engine, so the engine
 * outlives a call in progress.
 */
#include "app/gui/shell/engine_access.h"

#include <mutex>
#include <utility>

#include "app/trading/engine/engine.h"
#include "app/trading/market/data_fetcher.h"

namespace corvantis::gui {

namespace {
// Guards the slot, provider_id and registrations together; the reference provider_slot() returns
// may only be used while this is held.
std::mutex provider_mutex;
EngineProvider& provider_slot() {
  static EngineProvider provider;
  return provider;
}
// Which registration the slot holds; every registration gets a new one.
std::uint64_t provider_id = 0;
// Incremented before use, so the first registration is number 1 and 0 stays free to mark a hold
// that owns nothing.
std::uint64_t registrations = 0;

// The views' calls mapped onto the engine's own operations.
class TradingEngineLink final : public EngineLink {
 public:
  explicit TradingEngineLink(std::shared_ptr<trading::TradingEngine> engine) : engine_(std::move(engine)) {}

  bool is_connected() override { return engine_->is_connected(); }

  std::optional<EngineQuote> quote(const std::string& symbol) override {
    const auto fetcher = engine_->data_fetcher();
    if (!fetcher) return std::nullopt;
    const auto tick = fetcher->get_tick(symbol);
    if (!tick) return std::nullopt;
    return EngineQuote{tick->bid, tick->ask};
  }

  std::optional<double> account_balance() override {
    const auto info = engine_->get_account_info();
    if (!info) return std::nullopt;
    return info->balance;
  }

  bool predicts_with_ml() override { return engine_->predicts_with_ml(); }

  void reload_settings(const common::OrderedJson& settings) override { engine_->reload_settings(settings); }

  void set_trading_mode(const std::string& mode) override { engine_->set_trading_mode(std::string_view(mode)); }

  ManualOrderResult send_market_order(const ManualOrder& order) override {
    // 0 means "no level" to the views, and none to the engine.
    const auto level = [](double v) { return v != 0 ? std::optional<double>(v) : std::nullopt; };
    // With stop_loss 0 and take_profit 1.1, the engine gets no stop loss and a take profit of 1.1.
    const trading::TradeResult r = engine_->execute_manual_trade(order.symbol, order.action, order.volume,
                                                                 level(order.stop_loss), level(order.take_profit));
    ManualOrderResult out;
    out.success = r.success;
    if (r.ticket) out.ticket = static_cast<std::int64_t>(*r.ticket);
    out.price = r.price;
    out.error = r.error;
    return out;
  }

 private:
  std::shared_ptr<trading::TradingEngine> engine_;
};

}  // namespace

void set_engine_provider(EngineProvider provider) {
  std::lock_guard lock(provider_mutex);
  provider_slot() = std::move(provider);
  // A new number disowns earlier holds: if an offer got 1 and this call makes it 2, releasing hold
  // 1 leaves the slot alone.
  provider_id = ++registrations;
}

EngineProviderHold offer_engine_provider(EngineProvider provider) {
  std::lock_guard lock(provider_mutex);
  if (provider_slot() || !provider) return EngineProviderHold();
  provider_slot() = std::move(provider);
  provider_id = ++registrations;
  return EngineProviderHold(provider_id);
}

// Zeroing the source leaves one hold per registration, so the moved-from object's destructor
// withdraws nothing.
EngineProviderHold::EngineProviderHold(EngineProviderHold&& other) noexcept : id_(std::exchange(other.id_, 0)) {}

EngineProviderHold& EngineProviderHold::operator=(EngineProviderHold&& other) noexcept {
  // Without this test, assigning a hold to itself would withdraw its own registration.
  if (this != &other) {
    release();
    id_ = std::exchange(other.id_, 0);
  }
  return *this;
}

EngineProviderHold::~EngineProviderHold() { release(); }

void EngineProviderHold::release() {
  if (id_ == 0) return;
  std::lock_guard lock(provider_mutex);
  if (provider_id == id_) provider_slot() = nullptr;
  id_ = 0;
}

std::shared_ptr<EngineLink> current_engine() {
  EngineProvider provider;
  {
    std::lock_guard lock(provider_mutex);
    // The mutex is not recursive, so a provider that registers another one would deadlock if it
    // ran under this lock.
    provider = provider_slot();
  }
  return provider ? provider() : nullptr;
}

std::shared_ptr<EngineLink> make_engine_link(std::shared_ptr<trading::TradingEngine> engine) {
  if (!engine) return nullptr;
  return std::make_shared<TradingEngineLink>(std::move(engine));
}

EngineProvider process_engine_provider() {
  return [] { return make_engine_link(trading::engine_instance()); };
}

}  // namespace corvantis::gui
