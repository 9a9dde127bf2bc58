#pragma once
// The report package: ReportGenerator, Trade, ReportSummary and
// load_trades_from_mt5_history.
#include "app/reports/generator.h"
