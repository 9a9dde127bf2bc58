#pragma once
// The trading package's entry: the engine type `TradingEngine` and the
// shared-engine functions `get_trading_engine` and `reset_trading_engine`.
// The package's other parts (data fetcher, guards, configuration, analysis)
// are included through their own headers.
#if __has_include("app/trading/engine/engine.h")
#include "app/trading/engine/engine.h"
#endif
