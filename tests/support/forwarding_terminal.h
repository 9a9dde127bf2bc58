/*
 * Holds a shared pointer to one mt5::Terminal and answers each overridden call by making the same
 * call on it, with arguments and results unchanged. It keeps no other state, so the connection,
 * the last error and the session lock are those of the terminal behind it.
 */
#pragma once
// A terminal that passes every call on to another one. Test terminals derive
// from it and override only the calls they change (record, refuse, relabel,
// fail), so the rest behaves exactly like the terminal behind them.
#include <memory>
#include <utility>

#include "platform/mt5/terminal.h"

namespace corvantis::testsupport {

class ForwardingTerminal : public mt5::Terminal {
 public:
  // `inner` must not be null, since the calls dereference it without a check.
  explicit ForwardingTerminal(std::shared_ptr<mt5::Terminal> inner) : inner_(std::move(inner)) {}

  bool initialize(const mt5::InitializeParams& p) override { return inner_->initialize(p); }
  bool login(std::int64_t l, const std::string& pw, const std::string& s, std::optional<int> t) override {
    return inner_->login(l, pw, s, t);
  }
  void shutdown() override { inner_->shutdown(); }
  std::optional<mt5::TerminalInfo> terminal_info() override { return inner_->terminal_info(); }
  // A subclass that fails a call by itself must override this too if the caller should see a
  // matching error.
  mt5::LastError last_error() override { return inner_->last_error(); }
  std::optional<mt5::AccountInfo> account_info() override { return inner_->account_info(); }
  std::optional<std::vector<mt5::TradePosition>> positions_get(const mt5::PositionFilter& f) override {
    return inner_->positions_get(f);
  }
  using Terminal::history_deals_get;
  // Overriding one overload hides the others of that name, so the using line above brings them
  // back; a subclass that overrides this again has to repeat it.
  std::optional<std::vector<mt5::TradeDeal>> history_deals_get(const mt5::DealFilter& f) override {
    return inner_->history_deals_get(f);
  }
  using Terminal::history_orders_get;
  std::optional<std::vector<mt5::TradeOrder>> history_orders_get(const mt5::OrderFilter& f) override {
    return inner_->history_orders_get(f);
  }
  std::optional<std::vector<mt5::SymbolInfo>> symbols_get(const std::string& g) override {
    return inner_->symbols_get(g);
  }
  std::optional<mt5::SymbolInfo> symbol_info(const std::string& s) override { return inner_->symbol_info(s); }
  bool symbol_select(const std::string& s, bool e) override { return inner_->symbol_select(s, e); }
  std::optional<mt5::Tick> symbol_info_tick(const std::string& s) override { return inner_->symbol_info_tick(s); }
  std::optional<std::vector<mt5::Rate>> copy_rates_from_pos(const std::string& s, int tf, int start,
                                                            int count) override {
    return inner_->copy_rates_from_pos(s, tf, start, count);
  }
  std::optional<mt5::OrderSendResult> order_send(const mt5::TradeRequest& r) override { return inner_->order_send(r); }
  // The session comes back unwrapped: calls made on it skip a subclass's overrides unless the
  // subclass overrides this as well.
  std::shared_ptr<mt5::Terminal> open_session() override { return inner_->open_session(); }
  // Handing out the inner mutex makes code that locks through the wrapper and code that locks the
  // inner terminal exclude each other.
  std::recursive_mutex& session_mutex() override { return inner_->session_mutex(); }

 protected:
  // Overrides reach the original behaviour through this; calling their own method by its plain
  // name would recurse.
  mt5::Terminal& inner() { return *inner_; }

 private:
  std::shared_ptr<mt5::Terminal> inner_;
};

}  // namespace corvantis::testsupport
