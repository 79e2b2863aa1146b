// Appenders for the logging core's tests: one that records what reaches it (and can raise or
// dawdle), built on the real appender base; and a counter of records built and destroyed.
#pragma once
#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "log/appenders/Kalmora_Log_AbstractAppender.h"
#include "platform/rtl/RtlOS.h"

namespace coretest {

// Entries of several appenders in delivery order, "tag:message".
struct TJournal {
  std::mutex Mutex;
  std::vector<std::string> Entries;
  void Add(std::string Entry) {
    std::lock_guard guard(Mutex);
    Entries.push_back(std::move(Entry));
  }
  std::vector<std::string> Get() {
    std::lock_guard guard(Mutex);
    return Entries;
  }
};

struct TSeenRecord {
  std::string Message;
  TLogLevel Level;
  TClass OwnerClass;
  uint32_t ThreadID;        // the thread that built the record
  uint32_t AppendThreadID;  // the thread that delivered it
};

class TRecordingAppender : public TClassOf<TRecordingAppender, TAbstractAppender> {
 public:
  static TClass StaticClass() {
    static const TClassInfo info =
        TClassBuilder<TRecordingAppender>("TRecordingAppender", TAbstractAppender::StaticClass(),
                                          "CoreTest")
            .Creatable()
            .Build();
    return &info;
  }

  std::vector<TSeenRecord> Seen() {
    std::lock_guard guard(FMutex);
    return FSeen;
  }
  std::vector<std::string> Messages() {
    std::vector<std::string> r;
    for (const TSeenRecord& s : Seen()) r.push_back(s.Message);
    return r;
  }
  size_t Count() {
    std::lock_guard guard(FMutex);
    return FSeen.size();
  }
  // Waits (bounded) until N records arrived; true when they did.
  bool WaitFor(size_t N, std::chrono::milliseconds Limit = std::chrono::seconds(20)) {
    auto until = std::chrono::steady_clock::now() + Limit;
    while (Count() < N) {
      if (std::chrono::steady_clock::now() > until) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
  }

  std::atomic<bool> Raise{false};        // every record raises after being recorded
  std::atomic<int> HoldMilliseconds{0};  // each append takes at least this long
  std::atomic<int> InFlight{0};
  std::atomic<int> MaxInFlight{0};
  TJournal* Journal = nullptr;  // set before logging starts
  std::string Tag;

 protected:
  void InternalDoAppend(ILogData* LogData) override {
    int now = ++InFlight;
    int seen = MaxInFlight.load();
    while (now > seen && !MaxInFlight.compare_exchange_weak(seen, now)) {
    }
    if (int ms = HoldMilliseconds.load())
      std::this_thread::sleep_for(std::chrono::milliseconds(ms));
    {
      std::lock_guard guard(FMutex);
      FSeen.push_back({RenderText(LogData), LogData->GetLogLevel(), LogData->GetOwnerClass(),
                       LogData->GetThreadID(), GetCurrentThreadId()});
    }
    if (Journal) Journal->Add(Tag + ":" + LogData->GetMessage());
    --InFlight;
    if (Raise) throw Exception("appender failed");
  }

 private:
  std::mutex FMutex;
  std::vector<TSeenRecord> FSeen;
};

inline TRecordingAppender* AsRecording(const TIntfPtr<IAppender>& A) {
  return static_cast<TRecordingAppender*>(A->GetObject());
}

inline TIntfPtr<IAppender> NewRecordingAppender() {
  return MakeInterfaced<IAppender, TRecordingAppender>();
}

}  // namespace coretest
