/*
 * Passes the terminal's queries on and counts the ones made on the thread of the QCoreApplication
 * object. The five methods overridden here call note first; a method without an override is not
 * counted. A test lets a view work and then reads calls_on_gui, where zero means that none of the
 * five was called on the GUI thread.
 */
#pragma once
// A terminal that notes whether a view asked it anything on the GUI thread,
// which must never wait for the terminal.
#include <atomic>
#include <memory>
#include <string>

#include <QCoreApplication>
#include <QThread>

#include "support/forwarding_terminal.h"

namespace corvantis::gui::testing {

class OffGuiTerminal final : public testsupport::ForwardingTerminal {
 public:
  using ForwardingTerminal::ForwardingTerminal;

  std::atomic<int> calls_on_gui{0};
  std::atomic<int> symbol_lookups{0};

  std::optional<mt5::TerminalInfo> terminal_info() override {
    note();
    return ForwardingTerminal::terminal_info();
  }
  std::optional<mt5::AccountInfo> account_info() override {
    note();
    return ForwardingTerminal::account_info();
  }
  using Terminal::history_deals_get;
  std::optional<std::vector<mt5::TradeDeal>> history_deals_get(const mt5::DealFilter& f) override {
    note();
    return ForwardingTerminal::history_deals_get(f);
  }
  std::optional<std::vector<mt5::SymbolInfo>> symbols_get(const std::string& g) override {
    note();
    return ForwardingTerminal::symbols_get(g);
  }
  std::optional<mt5::SymbolInfo> symbol_info(const std::string& s) override {
    note();
    ++symbol_lookups;
    return ForwardingTerminal::symbol_info(s);
  }

 private:
  void note() {
    // Needs a live QCoreApplication, since instance() is null without one.
    if (QThread::currentThread() == QCoreApplication::instance()->thread()) ++calls_on_gui;
  }
};

}  // namespace corvantis::gui::testing
