#pragma once
// The strategies package's entry: the factory and its pair map, and the base
// types (BaseStrategy, TrendStrategy, ReversalStrategy, TradeSignal). The
// pair classes (pair_strategies.h) and the enhanced-signal functions
// (enhanced_signals.h) have their own headers.
//
// Nothing in the program includes this header (only the tests do), and
// nothing in the program calls the package yet (README.md); it is kept as the
// package's one include for a host that runs the strategies.
#include "app/trading/strategies/base_strategy.h"
#include "app/trading/strategies/strategy_factory.h"
