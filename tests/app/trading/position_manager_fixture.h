#pragma once
// A position manager on a manual clock, and positions built for it.
#include <memory>
#include <string>

#include "app/trading/positions/position_manager.h"
#include "position_test_support.h"

namespace corvantis::test_support {

class PositionManagerTest : public ClockAndLogTest {
 protected:
  void SetUp() override {
    ClockAndLogTest::SetUp();
    settings = common::make_settings();
  }

  trading::PositionManager& manager(double equity = 5000) {
    if (!pm) pm = std::make_unique<trading::PositionManager>(settings, equity);
    return *pm;
  }

  // A position opened `age_minutes` ago; the current price is `current`.
  trading::OpenPosition position(const std::string& type, double entry, double current, double volume = 0.1,
                                 double pnl = 0.0, const std::string& symbol = "EURUSD", double age_minutes = 60) {
    trading::OpenPosition p;
    p.ticket = 1001;
    p.symbol = symbol;
    p.type = type;
    p.volume = volume;
    p.entry = entry;
    p.current = current;
    p.pnl = pnl;
    p.time = ago_seconds(age_minutes * 60);
    return p;
  }

  common::EngineSettings settings;
  std::unique_ptr<trading::PositionManager> pm;
};

}  // namespace corvantis::test_support
