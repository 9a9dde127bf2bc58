#pragma once
// The report package: ReportGenerator, Trade, ReportSummary and
// load_trades_from_mt5_history.
//
// Nothing in the program includes this header (the views include
// generator.h; the tests and the benchmark include this one). It is kept as
// the package's one include.
#include "app/reports/generator.h"
