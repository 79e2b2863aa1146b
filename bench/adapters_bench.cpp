// The adapters' hot paths: a host event whose kind or level is switched off, a host event
// written through a real logger to a null appender, and the database layer's statement with and
// without its log.
#include <benchmark/benchmark.h>

#include "bench/BenchNullAppender.h"
#include "log/Kalmora_Log_LoggerImpl.h"
#include "log/adapters/Kalmora_Log_CoreLibLogAdapter.h"
#include "log/adapters/Kalmora_Log_DBLogAdapter.h"
#include "log/appenders/Kalmora_Log_AbstractAppender.h"
#include "platform/host/KMHost_Database.h"

namespace {

TIntfPtr<ILogger> NullLogger(TLogCategory Category) {
  TIntfPtr<ILogger> logger = MakeInterfaced<ILogger, TLogger>();
  logger->SetLogCategory(Category);
  TIntfPtr<IAppender> null = MakeInterfaced<IAppender, TNullAppender>();
  logger->AddAppender("null", null.Get());
  return logger;
}

struct TAdapterRig {
  explicit TAdapterRig(TLogCategory LoggerLevels, TCorelibLogCategorys Kinds) {
    Obj().SetLogger(NullLogger(LoggerLevels));
    Obj().SetLogCategory(Kinds);
  }
  TCoreLibLogAdapter& Obj() { return *static_cast<TCoreLibLogAdapter*>(Adapter->GetObject()); }
  TIntfPtr<IInitializable> Adapter = MakeInterfaced<IInitializable, TCoreLibLogAdapter>();
};

// 0: kind switched off; 1: level the logger drops; 2: written to the null appender.
void BM_CoreLibModuleLoad(benchmark::State& State) {
  const int mode = int(State.range(0));
  TAdapterRig rig(mode == 1 ? TLogCategory{lgError, lgFatal} : kAllLevels,
                  mode == 0 ? TCorelibLogCategorys() : kDefaultCorelibLogCategorys);
  const std::string name = "libKMLog.so";
  for (auto _ : State) rig.Obj().RecordModuleLoad(nullptr, name, 42);
}
BENCHMARK(BM_CoreLibModuleLoad)->DenseRange(0, 2);

void BM_DBAdapterSQL(benchmark::State& State) {
  TIntfPtr<IDBLog> log = MakeInterfaced<IDBLog, TDBLogAdapter>();
  static_cast<TDBLogAdapter*>(log->GetObject())
      ->SetLogger(NullLogger(State.range(0) ? kAllLevels : TLogCategory{lgError, lgFatal}));
  const std::string sql = "SELECT name FROM users WHERE id = ?";
  for (auto _ : State) log->RecordSQL(nullptr, sql);
}
BENCHMARK(BM_DBAdapterSQL)->Arg(0)->Arg(1);

// 0: no log; 1: a log whose logger drops the statement level; 2: written to the null appender.
void BM_DatabaseSelect(benchmark::State& State) {
  TIntfPtr<IDBLog> log;
  if (State.range(0) > 0) {
    log = MakeInterfaced<IDBLog, TDBLogAdapter>();
    static_cast<TDBLogAdapter*>(log->GetObject())
        ->SetLogger(NullLogger(State.range(0) == 2 ? kAllLevels : TLogCategory{lgError}));
  }
  TKMDatabase db(log);
  db.Open(":memory:");
  for (auto _ : State) benchmark::DoNotOptimize(db.Query("SELECT ?", {TVariant(int32_t(1))}));
}
BENCHMARK(BM_DatabaseSelect)->DenseRange(0, 2);

}  // namespace

BENCHMARK_MAIN();
