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
  // Records delivered by every null appender of the process.
  static std::atomic<uint64_t>& Delivered() {
    static std::atomic<uint64_t> count{0};
    return count;
  }

 protected:
  void InternalDoAppend(ILogData* LogData) override {
    TRenderedText rendered(*this, LogData);
    benchmark::DoNotOptimize(rendered.Text().data());
    Delivered().fetch_add(1, std::memory_order_relaxed);
  }
};
