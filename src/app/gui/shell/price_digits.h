#pragma once
// The decimals of the prices the live views show: the digits the terminal
// quotes each symbol in, asked of the terminal off the GUI thread once and
// kept for the run. Until the terminal has told, and wherever it cannot (no
// terminal running, a symbol it does not know), the symbol's name decides:
// three decimals for a yen pair, five for the others.
//
// A symbol is asked by the name the view holds: the broker's own
// ("XAUUSD.m") or the six-letter pair ("XAUUSD"), which is looked for among
// the broker's symbols of the same two currencies.
#include <functional>
#include <optional>
#include <string>
#include <vector>

class QObject;

namespace corvantis::mt5 {
class Terminal;
}

namespace corvantis::gui {

// What the terminal told of the symbol, if it has. Any thread; never calls
// the terminal.
std::optional<int> known_price_digits(const std::string& symbol);
// The terminal's digits of the symbol, else the guess from its name.
int price_digits(const std::string& symbol);
// A price with its symbol's digits: "1.08542", "148.512", "2301.25".
std::string price_text(const std::string& symbol, double price);

// Asks the terminal for the digits of the symbols not known yet and keeps
// what it tells. A terminal that is not running is not started. True when
// any symbol became known. Blocks: call on a worker.
bool learn_price_digits(mt5::Terminal& terminal, const std::vector<std::string>& symbols);
// The same on the process's terminal.
bool learn_price_digits(const std::vector<std::string>& symbols);

// From the GUI thread: the symbols not known yet are asked on a worker, and
// `then` runs on the GUI thread when any became known, unless `context` has
// gone by then. A symbol asked in the last half minute that the terminal
// could not tell is not asked again meanwhile: views redraw often.
void learn_price_digits_in_background(QObject* context, const std::vector<std::string>& symbols,
                                      std::function<void()> then);

// Tests: forgets every symbol.
void forget_price_digits();

}  // namespace corvantis::gui
