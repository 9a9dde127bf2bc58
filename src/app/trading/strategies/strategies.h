#pragma once
// The strategies package's entry: the factory and its pair map, and the base
// types (BaseStrategy, TrendStrategy, ReversalStrategy, TradeSignal). The
// pair classes (pair_strategies.h) and the enhanced-signal functions
// (enhanced_signals.h) have their own headers.
#include "app/trading/strategies/base_strategy.h"
#include "app/trading/strategies/strategy_factory.h"
