// One PIC tick for one open position, as the integration adapter runs it on
// the trading thread for every position in every pass: the light tick (the
// scores, the equity protection and the decision) and the heavy tick, which
// also runs the timeframe, regime and sentiment analysis (at most once a
// minute per position).
#include <benchmark/benchmark.h>

#include <chrono>
#include <cmath>

#include "app/common/logging.h"
#include "app/common/time.h"
#include "app/trading/position_intelligence/pic_engine.h"

using namespace corvantis;
using namespace corvantis::trading::position_intelligence;

namespace {

struct Quiet {
  Quiet() { common::set_log_level(spdlog::level::off); }
};

OhlcSeries series(int n, double base, double step, double phase) {
  OhlcSeries s;
  for (int i = 0; i < n; ++i) {
    double c = base + step * i + 0.0008 * std::sin(0.3 * i + phase);
    s.closes.push_back(c);
    s.highs.push_back(c + 0.0004);
    s.lows.push_back(c - 0.0004);
  }
  return s;
}

PicTickInput losing_position() {
  PicTickInput t;
  t.ticket_id = "123456789";
  t.symbol = "EURUSD";
  t.direction = "BUY";
  t.entry_price = 1.1000;
  t.current_price = 1.0992;
  t.position_size = 0.1;
  t.entry_time = common::now() - std::chrono::minutes(20);
  t.timestamp = common::now();
  t.account_state = PICAccountState{10000, 9920, -80, 220, 9700};
  t.market.margin_locked = 110;
  return t;
}

// A position whose heavy analysis was done: scores, protection and decision.
void BM_PicTick_Light(benchmark::State& state) {
  static Quiet quiet;
  PositionIntelligenceCrawler engine;
  PicTickInput t = losing_position();
  engine.process_tick(t);
  t.timestamp += std::chrono::seconds(30);
  for (auto _ : state) {
    auto d = engine.process_tick(t);
    benchmark::DoNotOptimize(d);
  }
}
BENCHMARK(BM_PicTick_Light);

// Every tick a minute after the last: four timeframes of 100 bars, a regime
// over 100 closes and the sentiment, then the light part.
void BM_PicTick_Heavy(benchmark::State& state) {
  static Quiet quiet;
  PositionIntelligenceCrawler engine;
  PicTickInput t = losing_position();
  t.market.ohlc_data = OhlcData{series(100, 1.0990, 0.00001, 0.0), series(100, 1.0950, 0.00005, 1.0),
                                series(100, 1.0900, 0.0001, 2.0), series(100, 1.0800, 0.0002, 3.0)};
  t.market.closes = t.market.ohlc_data->m15.closes;
  t.market.highs = t.market.ohlc_data->m15.highs;
  t.market.lows = t.market.ohlc_data->m15.lows;
  for (auto _ : state) {
    t.timestamp += std::chrono::seconds(60);
    t.entry_time += std::chrono::seconds(60);  // the same age every time: the same path
    auto d = engine.process_tick(t);
    benchmark::DoNotOptimize(d);
  }
}
BENCHMARK(BM_PicTick_Heavy);

}  // namespace
