#pragma once
// The trading package's entry: the engine type `TradingEngine` and the
// shared-engine functions `get_trading_engine` and `reset_trading_engine`.
// The package's other parts (data fetcher, guards, configuration, analysis)
// are included through their own headers.
//
// Nothing includes this header: the program and the tests include
// engine.h. It is kept as the package's entry for code that wants the
// engine by the package's name.
#if __has_include("app/trading/engine/engine.h")
#include "app/trading/engine/engine.h"
#endif
