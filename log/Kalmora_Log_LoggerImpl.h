// Kalmora_Log_LoggerImpl: the logger with its named appenders, and the process-wide queue
// through which asynchronous loggers hand records to the host thread pool.
#pragma once
#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "application/Kalmora_Application_Interfaces.h"
#include "common/Kalmora_Common_ThreadSafe.h"
#include "log/Kalmora_Log_LogDataImpl.h"
#include "log/Kalmora_Log_Logger.h"
#include "platform/rtl/RtlBlockPool.h"
#include "platform/rtl/RtlClasses.h"

// ---------------------------------------------------------------------------------------------
// Appender collection

// One named appender; the item holds one reference to it. Writing either property tells the
// collection, which publishes a new list.
class TAppenderItem : public TClassOf<TAppenderItem, TCollectionItem> {
 public:
  TAppenderItem() = default;
  ~TAppenderItem() override;
  static TClass StaticClass();

  // Published properties, in declaration order.
  const std::string& GetName() const { return FName; }
  void SetName(const std::string& Value);
  TIntfPtr<IAppender> GetAppender() const { return FAppender; }
  void SetAppender(TIntfPtr<IAppender> Value);

 private:
  std::string FName;
  TIntfPtr<IAppender> FAppender;
};

// What a dispatch runs over: the appenders in collection order with their names, never
// changed once published.
struct TAppenderList {
  std::vector<std::string> Names;
  std::vector<TIntfPtr<IAppender>> Appenders;
};

// Names match with surrounding blanks and control bytes ignored and ASCII case folded.
// Threading: every change (its own operations, the host's Add and Delete, an item's property)
// publishes a new TAppenderList atomically; readers take the current list without a lock and
// keep it, with its appenders, alive for as long as they use it. Changes are serialised.
class TAppenderCollection : public TClassOf<TAppenderCollection, TCollection> {
 public:
  TAppenderCollection();
  ~TAppenderCollection() override;
  static TClass StaticClass();

  TPublished<TAppenderList>::THold List() const { return FList.Load(); }
  void RemoveAll();

  // Published methods, in declaration order. Indexes outside 0..Count-1 raise EListError.
  TIntfPtr<IAppender> GetAppender(int32_t Index);
  void SetAppender(int32_t Index, IAppender* Value);
  TIntfPtr<IAppender> GetAppenderByName(const std::string& Name);     // the first match
  void SetAppenderByName(const std::string& Name, IAppender* Value);  // every match
  void AddAppender(const std::string& Name, IAppender* Appender);     // no checks at all
  void RemoveAppender(const std::string& AName);                      // the first match only

 protected:
  void Update(TCollectionItem* Item) override;

 private:
  TAppenderItem* Item(int32_t Index) const;

  std::recursive_mutex FChangeLock;
  TPublished<TAppenderList> FList;
};

// ---------------------------------------------------------------------------------------------
// Asynchronous queue

// What a logger with a queue limit has waiting: the records it queued under the limit and not
// yet delivered. Shared by the logger and its waiting records, so either may go first.
struct TQueueBudget {
  std::atomic<int32_t> Waiting{0};
  std::atomic<uint64_t> Delivered{0};
  std::atomic<int32_t> Sleepers{0};
  // A caller that had to wait goes on once the waiting records are down to this: waking it
  // for every record delivered would cost a wake-up per record.
  std::atomic<int32_t> ResumeAt{0};
  std::mutex Mutex;
  std::condition_variable Room;
  void Release(int32_t Records = 1);  // records delivered or discarded
};

// A waiting pair allocated apart from its record (a record queued for a second appender, by
// a logger with a limit, or made by the host), freed once delivered.
struct TLogDataItem : TQueueLink, TPooled {
  TIntfPtr<IAppender> Target;
  TIntfPtr<ILogData> LogData;
  std::shared_ptr<TQueueBudget> Budget;  // none: the logger had no limit
  bool LastOfRecord = true;              // false: more pairs of its record follow
};

// A pair taken off the queue: finishing it drops its references (and frees it when it was
// allocated apart), and makes room in its logger's budget.
struct TQueueLinkDone {
  void operator()(TQueueLink* Link) const;
  // Without the appender's reference of a link inside its record (its holder drops it).
  static void Finish(TQueueLink* Link);
};
using TTakenLink = std::unique_ptr<TQueueLink, TQueueLinkDone>;

// References to one appender that finished pairs still hold, dropped together: when the queue
// is found empty, when another appender's pairs come, or once many have gathered. The
// appender's count then changes hands with the logging threads, which take a reference for
// each record, that rarely. Holding them longer only keeps the appender alive longer.
class TOwedReleases {
 public:
  TOwedReleases() = default;
  TOwedReleases(const TOwedReleases&) = delete;
  TOwedReleases& operator=(const TOwedReleases&) = delete;
  ~TOwedReleases() { Settle(); }
  void Add(IAppender* Appender);
  void Settle() noexcept;  // may release an appender's last reference, and what it held

 private:
  IAppender* FAppender = nullptr;
  uint32_t FCount = 0;
};

// A run of pairs for one appender that takes them whole (IAppenderBlock), delivered together.
struct TRun : std::vector<TTakenLink> {
  TOwedReleases Owed;
  void Finish();  // drops the pairs, owing their appender references
};

struct ILogDataItemQueue : IKMInterface {
  static constexpr TGUID IID = MakeGUID("{82BA5B3A-62C1-401E-B6C8-17A22959C895}");
  static constexpr const char* InterfaceName = "ILogDataItemQueue";
  virtual void Push(IAppender* Appender, ILogData* LogData) = 0;                     // 7
  virtual bool Pop(TIntfPtr<IAppender>& Appender, TIntfPtr<ILogData>& LogData) = 0;  // 8
};

// The one queue of the process, shared by every logger; it lives from the first logger to
// the last. Threading: Push takes no lock: it links its pair onto a list with one atomic
// exchange, and only a push onto an empty list while the drain sleeps wakes it. The consumer
// side (Pop, the drain) takes that list whole under its own lock and turns it into push
// order. Drain runs on one pool thread at a time and never holds a lock while an appender
// runs, so an appender that logs again cannot deadlock against its own queue. Destruction
// withdraws the drain procedure and then delivers what still waits on the destroying thread,
// so records logged just before the last logger goes are not lost.
class TLogDataItemQueue
    : public TKMImplements<TLogDataItemQueue, TKMThreadSafeInvokableInterfacedObject,
                           ILogDataItemQueue> {
 public:
  TLogDataItemQueue();
  ~TLogDataItemQueue() override;
  static TClass StaticClass();

  // Its own count: the last release and the queue accessor serialise on one process-wide
  // mutex, so the accessor never hands out a queue whose destruction has begun.
  int32_t AddRef() override;
  int32_t Release() override;
  int32_t GetRefCount() override;

  // Published methods, in declaration order.
  void Push(IAppender* Appender, ILogData* LogData) override;
  bool Pop(TIntfPtr<IAppender>& Appender, TIntfPtr<ILogData>& LogData) override;
  void Clear();  // discards the waiting pairs undelivered

  // Queues a pair counted against Budget: while Limit (above 0) of its records wait, the
  // caller waits for the drain to deliver one. It does not wait on a thread that delivers
  // records itself (that would wait on itself), nor while no drain runs (no pool: records
  // wait for destruction as ever), nor once the drain has delivered nothing of the logger's
  // for a second (a stopped pool), nor once the bounds are lifted (QueueBoundsLifted).
  // LastOfRecord: no other pair of its record follows.
  void Push(IAppender* Appender, ILogData* LogData, const std::shared_ptr<TQueueBudget>& Budget,
            int32_t Limit, bool LastOfRecord);
  // Queues a record the caller has just built through the link inside it, which must be
  // unused; no limit applies.
  void PushRecord(IAppender* Appender, TLogData* Record);

  // True once every pair linked before the call has been delivered (or dropped past the stop
  // deadline); false at the deadline, and at once on a thread that delivers pairs.
  static bool WaitDelivered(std::chrono::milliseconds Deadline);

  // The most pairs the drain hands to an appender as one run: the appender's lock is held
  // that long, and its logger's waiting callers get room only after it.
  static constexpr size_t kMaxRun = 1024;

  // Inspection for tests and benchmarks.
  size_t SlotCount();  // pairs waiting
  bool IsRunning();    // the drain procedure was handed to the pool

  // The crash flush: wakes the drain (or delivers on this thread when none runs) and waits
  // until the pairs queued when it was called are finished or Deadline (CLOCK_MONOTONIC
  // nanoseconds) has passed; moves each pair it sees finished from Left to Delivered.
  void FlushForCrash(int64_t Deadline, std::atomic<uint64_t>& Delivered,
                     std::atomic<uint64_t>& Left);

 private:
  static void Drain(void* Self, void* Param1, THandle Event, uint32_t Param3, bool& Stop);
  TMethod DrainMethod();
  void Link(TQueueLink* Node);  // the queue owns Node from here
  void Reserve(TQueueBudget& Budget, int32_t Limit);
  TTakenLink TakeNext();      // in push order; none when nothing waits
  void MoveReadyUnderLock();  // the pushed list onto the ready one, in push order
  // Runs of pairs for one appender that takes them whole (IAppenderBlock): only what already
  // waits, never waited for.
  void TakeRun(TRun& Run);  // behind Run's first pair, those for its appender
  // Delivers the next pair, or the run it heads; the pairs delivered (0: none waited). The
  // queue may be gone once it returns (an appender released there took the last logger).
  size_t DeliverNext(TRun& Run);
  static void DeliverRun(TRun& Run, IAppenderBlock& Block);
  // Outside the lock: the host is never called while the queue's lock is held.
  void StartDrain();
  bool TryStartDrain();  // true: this call handed the procedure to the pool
  void DeliverWaiting();
  static void Deliver(TTakenLink Item);
  static bool DeliversPairs();  // the calling thread is a drain or a final delivery
  size_t CountLinked() const;   // under the object's lock

  std::atomic<TQueueLink*> FPushed{nullptr};  // newest first
  TQueueLink* FReady = nullptr;               // oldest first; under the object's lock
  std::atomic<bool> FRunning{false};
  std::atomic<bool> FDrainIdle{true};  // a push onto an empty list wakes the drain
  bool FStarting = false;              // one push at a time hands the procedure to the pool
  uint64_t FDeliveredSinceTrim = 0;    // drain thread only
  TRtlEvent FEvent{false, false};
  std::atomic<int32_t> FRefs{0};
  // The pool that took the drain procedure: withdrawn from that one, whatever the cache holds.
  TIntfPtr<IThreadPool> FPool;
  // Set by a running drain: destruction on the drain's own thread (an appender dropped the
  // last logger) clears the flag, so the drain stops touching the queue.
  std::atomic<bool*> FDrainAlive{nullptr};
  std::atomic<uint32_t> FDrainThread{0};
};

// The process-wide queue: the current one with a reference added, or a new one.
TIntfPtr<ILogDataItemQueue> GetLogDataItemQueue();
// The current queue without creating one or adding a reference (none between queues).
TLogDataItemQueue* PeekLogDataItemQueue();

// The host thread pool, fetched from the factory on first use and cached until the host
// clears its context's interfaces; none without a host.
TIntfPtr<IThreadPool> GetThreadPool();

// ---------------------------------------------------------------------------------------------
// Logger

// Threading: any thread may log, several at once, while others change the settings and the
// appenders: dispatch reads the category and Async atomically and runs over the appender list
// published when it starts, so each record reaches the appenders of the old list or of the new
// one. The logger's lock guards the owner class and its name. Appenders raising during
// dispatch are skipped silently; a Format error reaches the caller.
class TLogger
    : public TKMImplements<TLogger, TKMThreadSafeInvokableInterfacedObject, ILogger, ILoggerFor,
                           ILoggerCategoryMirror, ILogQueueFlush, ILoggerDeferred> {
 public:
  TLogger();  // lgError and lgFatal, synchronous, no owner class, no appenders
  ~TLogger() override;
  static TClass StaticClass();

  // ILogger
  TLogCategory GetLogCategory() override;
  void SetLogCategory(TLogCategory Value) override;
  bool IsDebugEnabled() override;
  bool IsInfoEnabled() override;
  bool IsWarnEnabled() override;
  bool IsErrorEnabled() override;
  bool IsFatalEnabled() override;
  TClass GetOwnerClass() override;
  void SetOwnerClass(TClass Value) override;
  int32_t GetAppenderCount() override;
  TIntfPtr<IAppender> GetAppender(int32_t Index) override;
  void SetAppender(int32_t Index, IAppender* Value) override;  // forwarded to the collection
  TIntfPtr<IAppender> GetAppenderByName(const std::string& Name) override;
  void SetAppenderByName(const std::string& Name, IAppender* Value) override;  // forwarded
  void Debug(const std::string& Msg) override;
  void Debug(const std::string& Msg, Exception* e) override;
  void Debug(const std::string& Fmt, TVarRecs Args) override;
  void Debug(const std::string& Fmt, TVarRecs Args, Exception* e) override;
  void Info(const std::string& Msg) override;
  void Info(const std::string& Msg, Exception* e) override;
  void Info(const std::string& Fmt, TVarRecs Args) override;
  void Info(const std::string& Fmt, TVarRecs Args, Exception* e) override;
  void Warn(const std::string& Msg) override;
  void Warn(const std::string& Msg, Exception* e) override;
  void Warn(const std::string& Fmt, TVarRecs Args) override;
  void Warn(const std::string& Fmt, TVarRecs Args, Exception* e) override;
  void Error(const std::string& Msg) override;
  void Error(const std::string& Msg, Exception* e) override;
  void Error(const std::string& Fmt, TVarRecs Args) override;
  void Error(const std::string& Fmt, TVarRecs Args, Exception* e) override;
  void Fatal(const std::string& Msg) override;
  void Fatal(const std::string& Msg, Exception* e) override;
  void Fatal(const std::string& Fmt, TVarRecs Args) override;
  void Fatal(const std::string& Fmt, TVarRecs Args, Exception* e) override;
  void AddAppender(const std::string& Name, IAppender* Appender) override;
  void RemoveAppender(const std::string& Name) override;
  void RemoveAllAppenders() override;
  // ILoggerCategoryMirror
  void AddCategoryMirror(std::atomic<uint8_t>* Word) override;
  void RemoveCategoryMirror(std::atomic<uint8_t>* Word) override;
  // ILogQueueFlush
  bool FlushQueued(int64_t DeadlineMs) override;
  // ILoggerDeferred
  void LogDeferred(TLogLevel Level, const TDeferredMessage& Message, Exception* e) override;
  // ILoggerFor
  void LogFor(TClass OwnerClass, TLogLevel Level, const std::string& Msg, Exception* e) override;

  // Published, not part of ILogger. A plain message (no arguments) is never formatted, so a
  // '%' in it stays as it is.
  void Log(ILogData* LogData);
  void Log(TLogLevel Level, const std::string& Msg);
  void Log(TLogLevel Level, const std::string& Msg, Exception* e);
  void Log(TLogLevel Level, const std::string& Fmt, TVarRecs Args);
  void Log(TLogLevel Level, const std::string& Fmt, TVarRecs Args, Exception* e);

  // Published properties.
  TAppenderCollection* GetAppenders() const { return FAppenders; }
  std::string GetOwnerClassName() const;
  // Looks the name up with the host factory, then the run time's class registry; raises
  // EClassNotFound when neither knows it. Empty text clears the owner class and keeps the
  // name. The current name (ASCII case ignored) is a no-op only while an owner class is set.
  void SetOwnerClassName(const std::string& Value);
  bool GetAsync() const { return FAsync.load(std::memory_order_relaxed); }
  void SetAsync(bool Value) { FAsync.store(Value, std::memory_order_relaxed); }
  // The most of this logger's records (one per appender) that may wait in the queue; a
  // caller beyond it waits until the drain has delivered one. 0: no limit.
  int32_t GetQueueLimit() const { return FQueueLimit.load(std::memory_order_relaxed); }
  void SetQueueLimit(int32_t Value);

  // The queue this logger holds (every logger holds one, asynchronous or not).
  TIntfPtr<ILogDataItemQueue> Queue() const { return FQueue; }

 private:
  template <class F>
  void LogBuilt(TLogLevel Level, F&& Build);  // Build makes the record
  void LogRecord(TClass OwnerClass, TLogLevel Level, const std::string& Fmt, TVarRecs Args,
                 Exception* e);
  // Own: LogData when this call built it, so its queue link is free for the first pair.
  void Dispatch(const TAppenderList& List, ILogData* LogData, TLogData* Own = nullptr);
  void Enqueue(IAppender* Appender, ILogData* LogData, TLogData* Own, bool LastOfRecord);
  TLogCategory GetCategoryValue() const {
    return TLogCategory::FromBits(FLogCategory.load(std::memory_order_relaxed));
  }
  // Refused from the start of a crash flush, as after a stop: the flush then has an end.
  bool Enabled(TLogLevel Level) const {
    return !LogCallsRefused.load(std::memory_order_relaxed) && GetCategoryValue().Contains(Level);
  }
  void StoreOwnerClass(TClass Value, const std::string* Name);

  std::atomic<TClass> FOwnerClass{nullptr};
  std::string FOwnerClassName;  // under the logger's lock
  std::atomic<bool> FAsync{false};
  TAppenderCollection* FAppenders;
  // The category's bits; the five level flags are its bits 0 to 4.
  std::atomic<uint8_t> FLogCategory;
  std::vector<std::atomic<uint8_t>*> FCategoryMirrors;  // under the logger's lock
  TIntfPtr<ILogDataItemQueue> FQueue;
  std::atomic<int32_t> FQueueLimit{0};
  std::shared_ptr<TQueueBudget> FQueueBudget = std::make_shared<TQueueBudget>();
};

namespace Kalmora_Log_LoggerImpl {
void Initialization();  // registers TLogger with the host factory
void Finalization();    // unsubscribes from the host and drops the thread-pool cache
}  // namespace Kalmora_Log_LoggerImpl
