#pragma once
// The position-intelligence package: the PIC engine, its analyzers, the
// integration adapter the trading engine calls and the integration bridge.
//
// Nothing includes this header: the engine and the tests include the parts
// they use. It is kept as the package's one include for code that wants the
// whole package.
#include "app/trading/position_intelligence/capital_efficiency.h"
#include "app/trading/position_intelligence/integration_bridge.h"
#include "app/trading/position_intelligence/ml_validator.h"
#include "app/trading/position_intelligence/multi_timeframe_analyzer.h"
#include "app/trading/position_intelligence/pic_corvantis_adapter.h"
#include "app/trading/position_intelligence/pic_engine.h"
#include "app/trading/position_intelligence/recovery_calculator.h"
#include "app/trading/position_intelligence/regime_detector.h"
