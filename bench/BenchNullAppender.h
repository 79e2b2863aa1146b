// A null appender for the benchmarks: renders each record as a real appender would (into the
// appender's reused buffer; the message alone when it has no layout), counts it and drops the
// text, so a benchmark measures the logger, the queue and the layout without any output.
#pragma once
#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdint>
#include <string>

#include "log/appenders/Kalmora_Log_AbstractAppender.h"

class TNullAppender : public TClassOf<TNullAppender, TAbstractAppender> {
 public:
  static TClass StaticClass() {
    static const TClassInfo info =
        TClassBuilder<TNullAppender>("TNullAppender", TAbstractAppender::StaticClass(), "Bench")
            .Creatable()
            .Build();
    return &info;
  }
  // Records this appender delivered; any thread may read it.
  uint64_t Delivered() const { return FDelivered.load(std::memory_order_relaxed); }

 protected:
  void InternalDoAppend(ILogData* LogData) override {
    TRenderedText rendered(*this, LogData);
    benchmark::DoNotOptimize(rendered.Text().data());
    // Counted under the appender's lock: a plain store serves, as a sink's own count would.
    FDelivered.store(FDelivered.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
  }

 private:
  std::atomic<uint64_t> FDelivered{0};
};
