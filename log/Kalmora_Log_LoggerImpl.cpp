#include "log/Kalmora_Log_LoggerImpl.h"

#include <cxxabi.h>
#include <malloc.h>

#include <algorithm>
#include <chrono>
#include <mutex>
#include <thread>
#include <utility>

#include "application/Kalmora_Application_ModuleInitializer.h"
#include "log/Kalmora_Log_LogDataImpl.h"
#include "platform/rtl/RtlSysUtils.h"
#include "utils/Kalmora_Utils_Strings.h"

namespace {

const TTypeInfo* TypeInfoIAppender() {
  return TypeInfoOf<TIntfPtr<IAppender>>();
}
const TTypeInfo* TypeInfoILogData() {
  return TypeInfoOf<TIntfPtr<ILogData>>();
}
const TTypeInfo* TypeInfoLevel() {
  return TypeInfoOf<TLogLevel>();
}
const TTypeInfo* TypeInfoException() {
  return MakeClassTypeInfo(Exception::StaticClass());
}

// ---------------------------------------------------------------------------------------------
// Process-wide state of the queue and the thread-pool cache

// Guards the current-queue pointer together with each queue's last release.
std::mutex gQueueMutex;
TLogDataItemQueue* gCurrentQueue = nullptr;

// Pairs linked and pairs finished (delivered, dropped or discarded), over every queue of the
// process: a flush waits until the second reaches what the first was when it began. A pair is
// counted before it is linked, so every pair ahead of it in the list is counted too.
// The linked pairs are counted in shards, a cache line each, picked by the thread: logging
// threads then do not contend for one word, nor with the drain, which counts the finished.
struct alignas(64) TPairShard {
  std::atomic<uint64_t> Count{0};
};
constexpr size_t kPairShards = 16;
TPairShard gLinkedPairs[kPairShards];
alignas(64) std::atomic<uint64_t> gFinishedPairs{0};

void CountLinkedPair() {
  gLinkedPairs[GetCurrentThreadId() % kPairShards].Count.fetch_add(1, std::memory_order_seq_cst);
}
uint64_t LinkedPairs() {
  uint64_t sum = 0;
  for (const TPairShard& shard : gLinkedPairs) sum += shard.Count.load(std::memory_order_seq_cst);
  return sum;
}
// The thread delivering what a destroyed queue left (the drain's thread is the queue's own).
// Not thread_local: the module is unloaded while pool threads live on, and a thread-local
// block of an unloaded library is what LeakSanitizer trips over at exit.
std::atomic<uint32_t> gFinalDeliveryThread{0};

struct TFinalDeliveryScope {
  uint32_t Saved = gFinalDeliveryThread.exchange(GetCurrentThreadId());
  ~TFinalDeliveryScope() { gFinalDeliveryThread.store(Saved); }
};

// Records delivered before an emptied queue returns freed memory to the system.
constexpr uint64_t kTrimAfterRecords = 1 << 16;

// Guards the cache only; never held while the host is called, so a host that raises its
// clear notification under its own lock cannot deadlock against a fetch.
std::mutex gPoolMutex;
// Guards the sink's creation and removal (which do call the host).
std::mutex gSinkMutex;
TIntfPtr<IThreadPool> gThreadPool;

void DropThreadPool() {
  TIntfPtr<IThreadPool> dropped;  // released after the mutex: it may be the host's last
  std::lock_guard guard(gPoolMutex);
  dropped.Swap(gThreadPool);
}

// Drops the cached thread pool whenever the host clears its context's interfaces.
class TApplicationContextEvents : public TClassOf<TApplicationContextEvents, TObject> {
 public:
  TApplicationContextEvents() = default;
  ~TApplicationContextEvents() override;
  static TClass StaticClass();
  static void OnClear(void* Self, IKMInterface* Sender);
  TIntfPtr<IEvent> FSubscribedTo;
};

TApplicationContextEvents* gContextEvents = nullptr;

TApplicationContextEvents::~TApplicationContextEvents() {
  DropThreadPool();
}

TClass TApplicationContextEvents::StaticClass() {
  static const TClassInfo info = TClassBuilder<TApplicationContextEvents>(
                                     "TApplicationContextEvents", TObject::StaticClass(), "")
                                     .Build();
  return &info;
}

void TApplicationContextEvents::OnClear(void*, IKMInterface*) {
  DropThreadPool();
}

void SubscribeContextEvents(IApplication& App) {
  gContextEvents = NewObject<TApplicationContextEvents>();
  TIntfPtr<IApplicationContext> context = App.GetContext();
  TIntfPtr<IContextInterfaces> interfaces = context ? context->GetInterfaces() : nullptr;
  TIntfPtr<IEvent> onClear = interfaces ? interfaces->GetOnClear() : nullptr;
  if (!onClear) return;
  onClear->Add(MakeMethod<TNotifyEventProc>(&TApplicationContextEvents::OnClear, gContextEvents));
  gContextEvents->FSubscribedTo = onClear;
}

void ReleaseContextEvents() {
  std::lock_guard guard(gSinkMutex);
  if (TApplicationContextEvents* sink = std::exchange(gContextEvents, nullptr)) {
    if (sink->FSubscribedTo) {
      try {
        sink->FSubscribedTo->Remove(
            MakeMethod<TNotifyEventProc>(&TApplicationContextEvents::OnClear, sink));
      } catch (...) {
        // discarded on purpose: the module is stopping and the host may already be gone
      }
    }
    sink->Free();
  }
  DropThreadPool();
}

template <class F>
void Guarded(F&& Body) {
  try {
    Body();
  } catch (const abi::__forced_unwind&) {
    throw;  // thread cancellation must keep unwinding, or the process aborts
  } catch (...) {
    // discarded on purpose: one failing appender must not stop the others or the caller
  }
}

// The records the drain releases leave their blocks in the pool for the logging threads; what
// a burst left there beyond a reserve goes once the drain stops.
struct TReturningBlocks {
  TReturningBlocks() { PoolGiveFreedBlocks(true); }
  ~TReturningBlocks() {
    PoolGiveFreedBlocks(false);
    PoolTrim();
  }
  TReturningBlocks(const TReturningBlocks&) = delete;
  TReturningBlocks& operator=(const TReturningBlocks&) = delete;
};
}  // namespace

TIntfPtr<IThreadPool> GetThreadPool() {
  {
    std::lock_guard guard(gPoolMutex);
    if (gThreadPool) return gThreadPool;
  }
  TIntfPtr<IApplication> app = GetApplication();
  if (!app) return nullptr;
  {
    std::lock_guard guard(gSinkMutex);
    if (!gContextEvents) SubscribeContextEvents(*app);
  }
  TIntfPtr<IFactory> factory = GetFactory();
  if (!factory) return nullptr;
  TIntfPtr<IThreadPool> pool;
  factory->GetService(GUIDToString(IThreadPool::IID), IThreadPool::IID,
                      reinterpret_cast<void**>(pool.Put()));
  std::lock_guard guard(gPoolMutex);
  if (!gThreadPool) gThreadPool = std::move(pool);
  return gThreadPool;
}

// ---------------------------------------------------------------------------------------------
// TAppenderItem, TAppenderCollection

TAppenderItem::~TAppenderItem() = default;

void TAppenderItem::SetName(const std::string& Value) {
  FName = Value;
  Changed();
}

void TAppenderItem::SetAppender(TIntfPtr<IAppender> Value) {
  FAppender = std::move(Value);
  Changed();
}

TClass TAppenderItem::StaticClass() {
  static const TClassInfo info =
      TClassBuilder<TAppenderItem>("TAppenderItem", TCollectionItem::StaticClass(),
                                   "Kalmora_Log_LoggerImpl")
          .Creatable()
          .Property("Name", &TAppenderItem::GetName, &TAppenderItem::SetName)
          .Property("Appender", &TAppenderItem::GetAppender, &TAppenderItem::SetAppender)
          .Build();
  return &info;
}

TAppenderCollection::TAppenderCollection()
    : TClassOf<TAppenderCollection, TCollection>(TAppenderItem::StaticClass()) {}

TAppenderCollection::~TAppenderCollection() = default;

TClass TAppenderCollection::StaticClass() {
  static const TClassInfo info =
      TClassBuilder<TAppenderCollection>("TAppenderCollection", TCollection::StaticClass(),
                                         "Kalmora_Log_LoggerImpl")
          .Method("GetAppender", {{"Index", TypeInfoInteger()}}, TypeInfoIAppender())
          .Method("SetAppender", {{"Index", TypeInfoInteger()}, {"Value", TypeInfoIAppender()}})
          .Method("GetAppenderByName", {{"Name", TypeInfoString()}}, TypeInfoIAppender())
          .Method("SetAppenderByName", {{"Name", TypeInfoString()}, {"Value", TypeInfoIAppender()}})
          .Method("AddAppender", {{"Name", TypeInfoString()}, {"Appender", TypeInfoIAppender()}})
          .Method("RemoveAppender", {{"AName", TypeInfoString()}})
          .Build();
  return &info;
}

TAppenderItem* TAppenderCollection::Item(int32_t Index) const {
  return static_cast<TAppenderItem*>(GetItem(Index));
}

void TAppenderCollection::Update(TCollectionItem*) {
  std::lock_guard guard(FChangeLock);
  TAppenderList list;
  for (int32_t i = 0; i < Count(); ++i) {
    list.Names.push_back(Item(i)->GetName());
    list.Appenders.push_back(Item(i)->GetAppender());
  }
  // The list replaced goes with the last dispatch that still runs over it.
  FList.Store(std::move(list));
}

// Reads go to the published list, so they never meet a change half done.
TIntfPtr<IAppender> TAppenderCollection::GetAppender(int32_t Index) {
  auto list = List();
  if (Index < 0 || size_t(Index) >= list->Appenders.size())
    throw EListError(SListIndexError, {Index});
  return list->Appenders[size_t(Index)];
}

void TAppenderCollection::SetAppender(int32_t Index, IAppender* Value) {
  std::lock_guard guard(FChangeLock);
  Item(Index)->SetAppender(Value);
}

TIntfPtr<IAppender> TAppenderCollection::GetAppenderByName(const std::string& Name) {
  auto list = List();
  for (size_t i = 0; i < list->Names.size(); ++i)
    if (SameTrimmedText(list->Names[i], Name)) return list->Appenders[i];
  return nullptr;
}

void TAppenderCollection::SetAppenderByName(const std::string& Name, IAppender* Value) {
  std::lock_guard guard(FChangeLock);
  for (int32_t i = 0; i < Count(); ++i)
    if (SameTrimmedText(Item(i)->GetName(), Name)) Item(i)->SetAppender(Value);
}

void TAppenderCollection::AddAppender(const std::string& Name, IAppender* Appender) {
  std::lock_guard guard(FChangeLock);
  auto* item = static_cast<TAppenderItem*>(Add());
  item->SetAppender(Appender);
  item->SetName(Name);
}

void TAppenderCollection::RemoveAppender(const std::string& AName) {
  std::lock_guard guard(FChangeLock);
  for (int32_t i = 0; i < Count(); ++i) {
    if (SameTrimmedText(Item(i)->GetName(), AName)) {
      Delete(i);
      return;
    }
  }
}

void TAppenderCollection::RemoveAll() {
  std::lock_guard guard(FChangeLock);
  Clear();
}

// ---------------------------------------------------------------------------------------------
// TLogDataItemQueue

TLogDataItemQueue::TLogDataItemQueue() = default;

TLogDataItemQueue::~TLogDataItemQueue() {
  {
    std::lock_guard guard(gQueueMutex);
    if (gCurrentQueue == this) gCurrentQueue = nullptr;
  }
  if (bool* alive = FDrainAlive.load(); alive && FDrainThread.load() == GetCurrentThreadId())
    *alive = false;
  FEvent.SetEvent();
  if (FRunning.load()) {
    // Returns only once no drain call is running (unless this is that call), so the pairs
    // delivered below keep their order.
    Guarded([&] {
      TIntfPtr<IThreadPool> pool = FPool ? FPool : GetThreadPool();
      if (pool) pool->UnregisterWait(DrainMethod());
    });
  }
  DeliverWaiting();
  Clear();
  FPool = nullptr;
}

TClass TLogDataItemQueue::StaticClass() {
  static const TClassInfo info =
      TClassBuilder<TLogDataItemQueue>("TLogDataItemQueue",
                                       TKMThreadSafeInvokableInterfacedObject::StaticClass(),
                                       "Kalmora_Log_LoggerImpl")
          .Implements<ILogDataItemQueue>()
          .Method("Push", {{"Appender", TypeInfoIAppender()}, {"LogData", TypeInfoILogData()}})
          .Method("Pop",
                  {{"Appender", TypeInfoIAppender(), true}, {"LogData", TypeInfoILogData(), true}},
                  TypeInfoBoolean())
          .Method("Clear", {})
          .Build();
  return &info;
}

int32_t TLogDataItemQueue::AddRef() {
  return FRefs.fetch_add(1, std::memory_order_relaxed) + 1;
}

int32_t TLogDataItemQueue::Release() {
  int32_t count = FRefs.load(std::memory_order_relaxed);
  while (count > 1)
    if (FRefs.compare_exchange_weak(count, count - 1, std::memory_order_acq_rel)) return count - 1;
  {
    // Possibly the last reference: the accessor must not take one while the count reaches 0.
    std::lock_guard guard(gQueueMutex);
    count = FRefs.fetch_sub(1, std::memory_order_acq_rel) - 1;
    if (count != 0) return count;
    if (gCurrentQueue == this) gCurrentQueue = nullptr;
  }
  if (!IsDestroying()) {
    try {
      Free();
    } catch (...) {
      // discarded on purpose: a destructor's failure must not reach the last logger
    }
  }
  return 0;
}

int32_t TLogDataItemQueue::GetRefCount() {
  return FRefs.load(std::memory_order_relaxed);
}

void TQueueBudget::Release(int32_t Records) {
  const int32_t waiting = Waiting.fetch_sub(Records, std::memory_order_seq_cst) - Records;
  Delivered.fetch_add(uint64_t(Records), std::memory_order_relaxed);
  if (Sleepers.load(std::memory_order_seq_cst) == 0) return;
  if (waiting > ResumeAt.load(std::memory_order_relaxed)) return;
  std::lock_guard guard(Mutex);
  Room.notify_all();
}

void TQueueLinkDone::operator()(TQueueLink* Link) const {
  if (Link->Appender) Link->Appender->Release();
  Finish(Link);
  gFinishedPairs.fetch_add(1, std::memory_order_release);
}

void TQueueLinkDone::Finish(TQueueLink* Link) {
  if (Link->Appender) {
    // The link inside its record: the record's reference goes last, and the link with it.
    static_cast<ILogData*>(static_cast<TLogData*>(Link))->Release();
    return;
  }
  std::unique_ptr<TLogDataItem> item(static_cast<TLogDataItem*>(Link));
  if (item->Budget) item->Budget->Release();  // a discarded record makes room too
}

namespace {
TLogDataItem* ApartPair(const TTakenLink& Item) {
  return Item->Appender ? nullptr : static_cast<TLogDataItem*>(Item.get());
}

// The room a run makes in its loggers' budgets: one update for each stretch of one budget.
void ReleaseBudgets(const std::vector<TTakenLink>& Run) {
  TQueueBudget* budget = nullptr;
  int32_t records = 0;
  for (const TTakenLink& item : Run) {
    TLogDataItem* pair = ApartPair(item);
    TQueueBudget* its = pair ? pair->Budget.get() : nullptr;
    if (its != budget) {
      if (budget) budget->Release(records);
      budget = its;
      records = 0;
    }
    ++records;
  }
  if (budget) budget->Release(records);
}
}  // namespace

void TOwedReleases::Add(IAppender* Appender) {
  constexpr uint32_t kMostOwed = 1 << 16;
  if (Appender != FAppender) Settle();
  FAppender = Appender;
  if (++FCount >= kMostOwed) Settle();
}

void TOwedReleases::Settle() noexcept {
  IAppender* appender = std::exchange(FAppender, nullptr);
  for (uint32_t n = std::exchange(FCount, 0); n; --n) appender->Release();
}

void TRun::Finish() {
  // What the logging threads also write for each record (the appender's reference count, a
  // budget and the reference to it) goes a kind at a time, so that each of those cache lines
  // changes hands with the logging threads once a run, not once a pair.
  for (const TTakenLink& item : *this)
    if (IAppender* appender = item->Appender) Owed.Add(appender);
  ReleaseBudgets(*this);
  for (const TTakenLink& item : *this)
    if (TLogDataItem* pair = ApartPair(item)) pair->Budget.reset();
  for (const TTakenLink& item : *this)
    if (TLogDataItem* pair = ApartPair(item)) pair->Target = nullptr;
  for (TTakenLink& item : *this) TQueueLinkDone::Finish(item.release());
  gFinishedPairs.fetch_add(size(), std::memory_order_release);
  clear();
}

namespace {
IAppender* LinkedAppender(TQueueLink* Link) {
  return Link->Appender ? Link->Appender : static_cast<TLogDataItem*>(Link)->Target.Get();
}
ILogData* LinkedData(TQueueLink* Link) {
  return Link->Appender ? static_cast<TLogData*>(Link)
                        : static_cast<TLogDataItem*>(Link)->LogData.Get();
}
// A record's own link carries its last pair.
bool LinkedLastOfRecord(TQueueLink* Link) {
  return Link->Appender || static_cast<TLogDataItem*>(Link)->LastOfRecord;
}

bool KeepsPastDeadline(IAppender* Appender) {
  try {
    TIntfPtr<IAppenderKeeper> keeper = Supports<IAppenderKeeper>(Appender);
    return keeper && keeper->KeepsPastDeadline();
  } catch (const abi::__forced_unwind&) {
    throw;
  } catch (...) {
    return false;  // dropped, as any record past the deadline
  }
}
}  // namespace

void TLogDataItemQueue::Push(IAppender* Appender, ILogData* LogData) {
  Push(Appender, LogData, nullptr, 0, true);
}

void TLogDataItemQueue::Push(IAppender* Appender, ILogData* LogData,
                             const std::shared_ptr<TQueueBudget>& Budget, int32_t Limit,
                             bool LastOfRecord) {
  if (!Appender || !LogData) return;  // nothing to deliver, or no one to deliver it to
  auto item = std::make_unique<TLogDataItem>();
  if (Budget && Limit > 0) {
    Reserve(*Budget, Limit);
    item->Budget = Budget;
  }
  item->Target = Appender;
  item->LogData = LogData;
  item->LastOfRecord = LastOfRecord;
  Link(item.release());
}

void TLogDataItemQueue::PushRecord(IAppender* Appender, TLogData* Record) {
  Appender->AddRef();
  static_cast<ILogData*>(Record)->AddRef();
  Record->Appender = Appender;
  Link(Record);
}

void TLogDataItemQueue::Link(TQueueLink* Node) {
  CountLinkedPair();
  TQueueLink* node = Node;
  TQueueLink* head = FPushed.load(std::memory_order_relaxed);
  do {
    node->Next = head;
  } while (!FPushed.compare_exchange_weak(head, node, std::memory_order_seq_cst,
                                          std::memory_order_relaxed));
  bool started = !FRunning.load(std::memory_order_acquire) && TryStartDrain();
  // A pair behind another was announced with that one; an idle drain reads the list after
  // marking itself idle, so one of the two sides always sees the other.
  if (started || (!head && FDrainIdle.load(std::memory_order_seq_cst))) FEvent.SetEvent();
}

bool TLogDataItemQueue::TryStartDrain() {
  {
    TKMLockGuard guard(*this);
    if (FRunning.load(std::memory_order_relaxed) || FStarting) return false;
    FStarting = true;
  }
  StartDrain();
  return FRunning.load(std::memory_order_acquire);
}

void TLogDataItemQueue::Reserve(TQueueBudget& Budget, int32_t Limit) {
  using namespace std::chrono;
  auto lastProgress = steady_clock::now();
  uint64_t delivered = Budget.Delivered.load(std::memory_order_relaxed);
  for (;;) {
    int32_t waiting = Budget.Waiting.load(std::memory_order_relaxed);
    // On the drain's thread (an appender logging again) a caller would wait on itself.
    if (waiting < Limit || FDrainThread.load(std::memory_order_relaxed) == GetCurrentThreadId() ||
        !FRunning.load(std::memory_order_acquire) || QueueBoundsLifted()) {
      if (Budget.Waiting.compare_exchange_weak(waiting, waiting + 1)) return;
      continue;
    }
    const int32_t resumeAt = Limit - 1 - Limit / 8;
    Budget.ResumeAt.store(resumeAt, std::memory_order_relaxed);
    Budget.Sleepers.fetch_add(1, std::memory_order_seq_cst);
    {
      std::unique_lock lock(Budget.Mutex);
      Budget.Room.wait_for(lock, milliseconds(10), [&] {
        return Budget.Waiting.load(std::memory_order_seq_cst) <= resumeAt || QueueBoundsLifted();
      });
    }
    Budget.Sleepers.fetch_sub(1, std::memory_order_relaxed);
    uint64_t now = Budget.Delivered.load(std::memory_order_relaxed);
    if (now != delivered) {
      delivered = now;
      lastProgress = steady_clock::now();
    } else if (steady_clock::now() - lastProgress > seconds(1)) {
      Budget.Waiting.fetch_add(1);  // the drain has stalled: queue rather than wait for ever
      return;
    }
  }
}

void TLogDataItemQueue::StartDrain() {
  TIntfPtr<IThreadPool> pool;
  bool registered = false;
  Guarded([&] {
    pool = GetThreadPool();
    if (!pool) return;  // the pairs wait: a later push tries again, destruction delivers them
    pool->RegisterWait(DrainMethod(), &FEvent, 1000, 0, 0);
    registered = true;
  });
  TKMLockGuard guard(*this);
  FStarting = false;
  if (!registered) return;  // a refusal leaves the next push to retry
  FPool = std::move(pool);
  FRunning.store(true, std::memory_order_release);
}

void TLogDataItemQueue::MoveReadyUnderLock() {
  // The list as pushed, newest first, turned into push order.
  TQueueLink* node = FPushed.exchange(nullptr, std::memory_order_acquire);
  while (node) {
    TQueueLink* next = node->Next;
    node->Next = FReady;
    FReady = node;
    node = next;
  }
}

TTakenLink TLogDataItemQueue::TakeNext() {
  TKMLockGuard guard(*this);
  if (!FReady) MoveReadyUnderLock();
  TTakenLink item(FReady);
  if (FReady) FReady = FReady->Next;
  return item;
}

bool TLogDataItemQueue::Pop(TIntfPtr<IAppender>& Appender, TIntfPtr<ILogData>& LogData) {
  TTakenLink item = TakeNext();
  if (!item) return false;
  // The previous pair is released here, outside the lock: its appender may be destroyed.
  Appender = LinkedAppender(item.get());
  LogData = LinkedData(item.get());
  return true;
}

void TLogDataItemQueue::Clear() {
  while (TakeNext()) {
  }
}

size_t TLogDataItemQueue::SlotCount() {
  TKMLockGuard guard(*this);
  return CountLinked();
}

// Pairs on the pushed list stay there until the consumer side, which holds the lock, takes
// them.
size_t TLogDataItemQueue::CountLinked() const {
  size_t n = 0;
  for (TQueueLink* node = FPushed.load(std::memory_order_acquire); node; node = node->Next) ++n;
  for (TQueueLink* node = FReady; node; node = node->Next) ++n;
  return n;
}

void TLogDataItemQueue::FlushForCrash(int64_t Deadline, std::atomic<uint64_t>& Delivered,
                                      std::atomic<uint64_t>& Left) {
  using namespace std::chrono;
  // Counted, not walked: millions of pairs may wait, and a walk under the lock would hold the
  // drain up for much of the deadline.
  const uint64_t target = LinkedPairs();
  uint64_t seen = std::min(gFinishedPairs.load(std::memory_order_acquire), target);
  Left.fetch_add(target - seen);
  const auto passed = [Deadline] {
    return duration_cast<nanoseconds>(steady_clock::now().time_since_epoch()).count() >= Deadline;
  };
  const auto done = [&] {
    const uint64_t finished = std::min(gFinishedPairs.load(std::memory_order_acquire), target);
    Delivered.fetch_add(finished - seen);
    Left.fetch_sub(finished - seen);
    seen = finished;
    return finished >= target;
  };
  if (FRunning.load(std::memory_order_acquire)) {
    FEvent.SetEvent();
  } else {
    // No drain: what waits would go only at destruction, which a crash never reaches.
    TRun run;
    while (!done() && !passed() && DeliverNext(run) != 0) {
    }
  }
  // The drain may be the crashed thread, or wait for a lock that thread holds: only the
  // deadline ends that.
  while (!done() && !passed()) std::this_thread::sleep_for(milliseconds(1));
}

bool TLogDataItemQueue::IsRunning() {
  return FRunning.load(std::memory_order_acquire);
}

TMethod TLogDataItemQueue::DrainMethod() {
  return MakeMethod<TWaitCallbackProc>(&Drain, this);
}

void TLogDataItemQueue::Deliver(TTakenLink Item) {
  // Past the host's stop deadline what still waits is counted and dropped, not written.
  // An appender that keeps records without delivering them (a spool) still gets them.
  if (DrainDeadlinePassed() && !KeepsPastDeadline(LinkedAppender(Item.get())))
    AddDroppedPair(LinkedLastOfRecord(Item.get()));
  else
    Guarded([&] { LinkedAppender(Item.get())->DoAppend(LinkedData(Item.get())); });
}

bool TLogDataItemQueue::DeliversPairs() {
  const uint32_t me = GetCurrentThreadId();
  if (gFinalDeliveryThread.load() == me) return true;
  std::lock_guard guard(gQueueMutex);  // a queue still current is not being destroyed
  return gCurrentQueue && gCurrentQueue->FDrainAlive.load() &&
         gCurrentQueue->FDrainThread.load() == me;
}

bool TLogDataItemQueue::WaitDelivered(std::chrono::milliseconds Deadline) {
  const uint64_t target = LinkedPairs();
  // A century stands for "for ever": milliseconds::max() would overflow the clock.
  const auto until = std::chrono::steady_clock::now() +
                     std::min<std::chrono::milliseconds>(Deadline, std::chrono::hours(24 * 36525));
  for (;;) {
    // Finished counts only what was counted as linked, so it reaches target exactly when the
    // pairs linked before the call (ahead of any linked since) are finished.
    if (gFinishedPairs.load(std::memory_order_acquire) >= target) return true;
    if (DeliversPairs() || std::chrono::steady_clock::now() >= until) return false;
    Sleep(1);
  }
}

void TLogDataItemQueue::TakeRun(TRun& Run) {
  IAppender* appender = LinkedAppender(Run.front().get());
  TKMLockGuard guard(*this);
  while (Run.size() < kMaxRun) {
    if (!FReady) MoveReadyUnderLock();
    if (!FReady || LinkedAppender(FReady) != appender) return;
    TQueueLink* node = FReady;
    FReady = node->Next;
    Run.emplace_back(node);
  }
}

void TLogDataItemQueue::DeliverRun(TRun& Run, IAppenderBlock& Block) {
  if (DrainDeadlinePassed()) {
    for (const TTakenLink& item : Run) AddDroppedPair(LinkedLastOfRecord(item.get()));
    return;
  }
  std::vector<ILogData*> records;
  records.reserve(Run.size());
  for (const TTakenLink& item : Run) records.push_back(LinkedData(item.get()));
  Guarded([&] { Block.DoAppendBlock(records.data(), int32_t(records.size())); });
}

size_t TLogDataItemQueue::DeliverNext(TRun& Run) {
  TTakenLink first = TakeNext();
  if (!first) {
    Run.Owed.Settle();  // the queue may be gone after this
    return 0;
  }
  TIntfPtr<IAppenderBlock> block;
  Guarded([&] { block = Supports<IAppenderBlock>(LinkedAppender(first.get())); });
  if (!block) {
    Deliver(std::move(first));
    return 1;
  }
  Run.clear();
  Run.push_back(std::move(first));
  TakeRun(Run);
  DeliverRun(Run, *block);
  const size_t delivered = Run.size();
  block = nullptr;
  Run.Finish();  // may release the last logger, and this queue with it
  return delivered;
}

void TLogDataItemQueue::DeliverWaiting() {
  TFinalDeliveryScope delivering;
  TRun run;
  while (DeliverNext(run) != 0) {
  }
}

void TLogDataItemQueue::Drain(void* Self, void*, THandle Event, uint32_t, bool& Stop) {
  auto* queue = static_cast<TLogDataItemQueue*>(Self);
  Stop = queue->IsDestroying();
  if (Stop) return;  // its destruction delivers what waits
  bool alive = true;
  queue->FDrainThread.store(GetCurrentThreadId());
  queue->FDrainAlive.store(&alive);
  queue->FDrainIdle.store(false, std::memory_order_seq_cst);
  // Reset before the final look at the list: a pair linked after that look signals again.
  if (Event) Event->ResetEvent();
  {
    TReturningBlocks returning;
    TRun run;
    for (;;) {
      while (!queue->IsDestroying()) {
        // Freed there, while the flag is watched: the last reference to an appender may take
        // the last logger, and with it this queue.
        const size_t delivered = queue->DeliverNext(run);
        if (!alive) {
          Stop = true;
          return;
        }
        if (delivered == 0) break;
        queue->FDeliveredSinceTrim += delivered;
      }
      queue->FDrainIdle.store(true, std::memory_order_seq_cst);
      if (queue->IsDestroying() || !queue->FPushed.load(std::memory_order_seq_cst)) break;
      queue->FDrainIdle.store(false, std::memory_order_seq_cst);
    }
  }
  // A burst's records were allocated in the callers' arenas; hand the pages back once the
  // queue is empty again.
  if (queue->FDeliveredSinceTrim >= kTrimAfterRecords) {
    queue->FDeliveredSinceTrim = 0;
    malloc_trim(0);
  }
  queue->FDrainAlive.store(nullptr);
}

TIntfPtr<ILogDataItemQueue> GetLogDataItemQueue() {
  std::lock_guard guard(gQueueMutex);
  // A queue still in the pointer has a count above 0: its last release clears the pointer
  // under this mutex before destruction begins.
  if (gCurrentQueue) return TIntfPtr<ILogDataItemQueue>(gCurrentQueue);
  auto queue = MakeInterfaced<ILogDataItemQueue, TLogDataItemQueue>();
  gCurrentQueue = static_cast<TLogDataItemQueue*>(queue.Get());
  return queue;
}

TLogDataItemQueue* PeekLogDataItemQueue() {
  std::lock_guard guard(gQueueMutex);
  return gCurrentQueue;
}

namespace {
// Registered with the run time for the host's crash flush; a reference keeps the queue for
// the length of the flush.
void CrashFlushQueue(int64_t Deadline, std::atomic<uint64_t>& Delivered,
                     std::atomic<uint64_t>& Left) {
  TIntfPtr<ILogDataItemQueue> queue;
  {
    std::lock_guard guard(gQueueMutex);
    if (gCurrentQueue) queue = TIntfPtr<ILogDataItemQueue>(gCurrentQueue);
  }
  if (queue)
    static_cast<TLogDataItemQueue*>(queue->GetObject())->FlushForCrash(Deadline, Delivered, Left);
}
}  // namespace

// ---------------------------------------------------------------------------------------------
// TLogger

TLogger::TLogger()
    : FAppenders(NewObject<TAppenderCollection>()),
      FLogCategory(TLogCategory({lgError, lgFatal}).Bits) {
  FQueue = GetLogDataItemQueue();
}

TLogger::~TLogger() {
  if (TAppenderCollection* appenders = std::exchange(FAppenders, nullptr)) appenders->Free();
  FQueue = nullptr;
}

TClass TLogger::StaticClass() {
  static const TClassInfo info = [] {
    const TParamInfo level{"Level", TypeInfoLevel()};
    const TParamInfo msg{"Msg", TypeInfoString()};
    const TParamInfo fmt{"Fmt", TypeInfoString()};
    const TParamInfo args{"Args", TypeInfoArrayOfConst()};
    const TParamInfo e{"e", TypeInfoException()};
    TClassBuilder<TLogger> b("TLogger", TKMThreadSafeInvokableInterfacedObject::StaticClass(),
                             "Kalmora_Log_LoggerImpl");
    b.Creatable()
        .Implements<ILogger>()
        .Implements<ILoggerFor>()
        .Implements<ILoggerCategoryMirror>()
        .Implements<ILogQueueFlush>()
        .Implements<ILoggerDeferred>()
        .Property("Appenders", &TLogger::GetAppenders, nullptr)
        .Property("LogCategory", &TLogger::GetCategoryValue, &TLogger::SetLogCategory)
        .Property("OwnerClassName", &TLogger::GetOwnerClassName, &TLogger::SetOwnerClassName)
        .Property("Async", &TLogger::GetAsync, &TLogger::SetAsync)
        .Property("QueueLimit", &TLogger::GetQueueLimit, &TLogger::SetQueueLimit)
        .Method("AddAppender", {{"Name", TypeInfoString()}, {"Appender", TypeInfoIAppender()}})
        .Method("RemoveAppender", {{"Name", TypeInfoString()}})
        .Method("RemoveAllAppenders", {})
        .Method("Log", {{"LogData", TypeInfoILogData()}})
        .Method("Log", {level, msg})
        .Method("Log", {level, msg, e})
        .Method("Log", {level, fmt, args})
        .Method("Log", {level, fmt, args, e});
    for (const char* name : {"Debug", "Info", "Warn", "Error", "Fatal"}) {
      b.Method(name, {msg}).Method(name, {msg, e}).Method(name, {fmt, args});
      b.Method(name, {fmt, args, e});
    }
    return b.Build();
  }();
  return &info;
}

TLogCategory TLogger::GetLogCategory() {
  return GetCategoryValue();
}

// Bits 5 to 7 are no level: they are dropped, so the category reads back as a set of levels.
void TLogger::SetLogCategory(TLogCategory Value) {
  const uint8_t bits = uint8_t(Value.Bits & kAllLevels.Bits);
  TKMLockGuard guard(*this);
  FLogCategory.store(bits, std::memory_order_relaxed);
  for (std::atomic<uint8_t>* word : FCategoryMirrors) word->store(bits, std::memory_order_relaxed);
}

bool TLogger::FlushQueued(int64_t DeadlineMs) {
  return TLogDataItemQueue::WaitDelivered(
      std::chrono::milliseconds(std::max<int64_t>(DeadlineMs, 0)));
}

void TLogger::AddCategoryMirror(std::atomic<uint8_t>* Word) {
  if (!Word) return;
  TKMLockGuard guard(*this);
  Word->store(FLogCategory.load(std::memory_order_relaxed), std::memory_order_relaxed);
  FCategoryMirrors.push_back(Word);
}

void TLogger::RemoveCategoryMirror(std::atomic<uint8_t>* Word) {
  TKMLockGuard guard(*this);
  std::erase(FCategoryMirrors, Word);
}

bool TLogger::IsDebugEnabled() {
  return Enabled(lgDebug);
}
bool TLogger::IsInfoEnabled() {
  return Enabled(lgInfo);
}
bool TLogger::IsWarnEnabled() {
  return Enabled(lgWarn);
}
bool TLogger::IsErrorEnabled() {
  return Enabled(lgError);
}
bool TLogger::IsFatalEnabled() {
  return Enabled(lgFatal);
}

TClass TLogger::GetOwnerClass() {
  return FOwnerClass.load(std::memory_order_relaxed);
}

void TLogger::SetOwnerClass(TClass Value) {
  TKMLockGuard guard(*this);
  if (Value == FOwnerClass.load(std::memory_order_relaxed)) return;
  FOwnerClass.store(Value, std::memory_order_relaxed);
  if (Value) FOwnerClassName = Value->Name;
}

std::string TLogger::GetOwnerClassName() const {
  auto& self = const_cast<TLogger&>(*this);
  TKMLockGuard guard(self);
  return FOwnerClassName;
}

// The class and the name are stored together under the lock; Name none keeps the name.
void TLogger::StoreOwnerClass(TClass Value, const std::string* Name) {
  TKMLockGuard guard(*this);
  FOwnerClass.store(Value, std::memory_order_relaxed);
  if (Name) FOwnerClassName = *Name;
}

// The look-ups run outside the lock: the host factory may take locks of its own.
void TLogger::SetOwnerClassName(const std::string& Value) {
  if (GetOwnerClass() && SameText(Value, GetOwnerClassName())) return;
  if (Value.empty()) {
    StoreOwnerClass(nullptr, nullptr);
    return;
  }
  TClass found = nullptr;
  if (TIntfPtr<IFactory> factory = GetFactory()) found = factory->FindRegisteredClass(Value, 0);
  if (!found) found = GetClass(Value);
  StoreOwnerClass(found, found ? &Value : nullptr);
  if (!found) throw EClassNotFound(SClassNotFound, {Value});
}

int32_t TLogger::GetAppenderCount() {
  return int32_t(FAppenders->List()->Appenders.size());
}

TIntfPtr<IAppender> TLogger::GetAppender(int32_t Index) {
  return FAppenders->GetAppender(Index);
}

void TLogger::SetAppender(int32_t Index, IAppender* Value) {
  FAppenders->SetAppender(Index, Value);
}

TIntfPtr<IAppender> TLogger::GetAppenderByName(const std::string& Name) {
  return FAppenders->GetAppenderByName(Name);
}

void TLogger::SetAppenderByName(const std::string& Name, IAppender* Value) {
  FAppenders->SetAppenderByName(Name, Value);
}

void TLogger::Debug(const std::string& Msg) {
  Log(lgDebug, Msg, {}, nullptr);
}
void TLogger::Debug(const std::string& Msg, Exception* e) {
  Log(lgDebug, Msg, {}, e);
}
void TLogger::Debug(const std::string& Fmt, TVarRecs Args) {
  Log(lgDebug, Fmt, Args, nullptr);
}
void TLogger::Debug(const std::string& Fmt, TVarRecs Args, Exception* e) {
  Log(lgDebug, Fmt, Args, e);
}
void TLogger::Info(const std::string& Msg) {
  Log(lgInfo, Msg, {}, nullptr);
}
void TLogger::Info(const std::string& Msg, Exception* e) {
  Log(lgInfo, Msg, {}, e);
}
void TLogger::Info(const std::string& Fmt, TVarRecs Args) {
  Log(lgInfo, Fmt, Args, nullptr);
}
void TLogger::Info(const std::string& Fmt, TVarRecs Args, Exception* e) {
  Log(lgInfo, Fmt, Args, e);
}
void TLogger::Warn(const std::string& Msg) {
  Log(lgWarn, Msg, {}, nullptr);
}
void TLogger::Warn(const std::string& Msg, Exception* e) {
  Log(lgWarn, Msg, {}, e);
}
void TLogger::Warn(const std::string& Fmt, TVarRecs Args) {
  Log(lgWarn, Fmt, Args, nullptr);
}
void TLogger::Warn(const std::string& Fmt, TVarRecs Args, Exception* e) {
  Log(lgWarn, Fmt, Args, e);
}
void TLogger::Error(const std::string& Msg) {
  Log(lgError, Msg, {}, nullptr);
}
void TLogger::Error(const std::string& Msg, Exception* e) {
  Log(lgError, Msg, {}, e);
}
void TLogger::Error(const std::string& Fmt, TVarRecs Args) {
  Log(lgError, Fmt, Args, nullptr);
}
void TLogger::Error(const std::string& Fmt, TVarRecs Args, Exception* e) {
  Log(lgError, Fmt, Args, e);
}
void TLogger::Fatal(const std::string& Msg) {
  Log(lgFatal, Msg, {}, nullptr);
}
void TLogger::Fatal(const std::string& Msg, Exception* e) {
  Log(lgFatal, Msg, {}, e);
}
void TLogger::Fatal(const std::string& Fmt, TVarRecs Args) {
  Log(lgFatal, Fmt, Args, nullptr);
}
void TLogger::Fatal(const std::string& Fmt, TVarRecs Args, Exception* e) {
  Log(lgFatal, Fmt, Args, e);
}

void TLogger::AddAppender(const std::string& Name, IAppender* Appender) {
  FAppenders->AddAppender(Name, Appender);
}

void TLogger::RemoveAppender(const std::string& Name) {
  FAppenders->RemoveAppender(Name);
}

void TLogger::RemoveAllAppenders() {
  FAppenders->RemoveAll();
}

void TLogger::LogFor(TClass OwnerClass, TLogLevel Level, const std::string& Msg, Exception* e) {
  LogRecord(OwnerClass, Level, Msg, {}, e);
}

void TLogger::Log(TLogLevel Level, const std::string& Msg) {
  Log(Level, Msg, {}, nullptr);
}

void TLogger::Log(TLogLevel Level, const std::string& Msg, Exception* e) {
  Log(Level, Msg, {}, e);
}

void TLogger::Log(TLogLevel Level, const std::string& Fmt, TVarRecs Args) {
  Log(Level, Fmt, Args, nullptr);
}

void TLogger::Log(TLogLevel Level, const std::string& Fmt, TVarRecs Args, Exception* e) {
  LogRecord(GetOwnerClass(), Level, Fmt, Args, e);
}

// A record is built only for a level the logger takes and while it has appenders.
template <class F>
void TLogger::LogBuilt(TLogLevel Level, F&& Build) {
  if (!Enabled(Level)) return;
  auto list = FAppenders->List();
  if (list->Appenders.empty()) return;
  TIntfPtr<ILogData> record = Build();
  if (!IsDestroying()) Dispatch(*list, record.Get(), static_cast<TLogData*>(record.Get()));
}

void TLogger::LogRecord(TClass OwnerClass, TLogLevel Level, const std::string& Fmt, TVarRecs Args,
                        Exception* e) {
  LogBuilt(Level, [&] {
    if (Args.empty()) return TLogData::Create(OwnerClass, Level, Fmt, e);
    // Formatted into the thread's reused text: the record's block is the one copy.
    TFormatText formatted;
    AppendFormat(formatted.Text(), Fmt, Args);
    return TLogData::Create(OwnerClass, Level, formatted.Text(), e);
  });
}

void TLogger::LogDeferred(TLogLevel Level, const TDeferredMessage& Message, Exception* e) {
  if (!Message.Render) return;
  LogBuilt(Level, [&] {
    if (GetAsync()) return TLogData::Create(GetOwnerClass(), Level, Message, e);
    // Delivered before the call returns: nothing gains from waiting to format.
    TFormatText formatted;
    Message.Render(Message.Packed, Message.Format, &formatted.Text(),
                   [](void* Out, const char* Text, size_t Size) noexcept {
                     try {
                       static_cast<std::string*>(Out)->append(Text, Size);
                     } catch (...) {
                     }
                   });
    return TLogData::Create(GetOwnerClass(), Level, formatted.Text(), e);
  });
}

void TLogger::Log(ILogData* LogData) {
  if (IsDestroying() || !LogData) return;
  if (!Enabled(LogData->GetLogLevel())) return;
  Dispatch(*FAppenders->List(), LogData);
}

// The list is held by the caller for the whole loop: appenders removed meanwhile stay alive
// until it ends. Queued pairs go out one behind, so that the last of a record is known and
// marked: a stop deadline counts each record it drops once.
void TLogger::Dispatch(const TAppenderList& List, ILogData* LogData, TLogData* Own) {
  const TLogLevel level = LogData->GetLogLevel();
  const bool async = GetAsync();
  IAppender* pending = nullptr;
  for (const TIntfPtr<IAppender>& appender : List.Appenders) {
    Guarded([&] {
      if (!appender || !appender->GetLogCategory().Contains(level)) return;
      if (!async) return appender->DoAppend(LogData);
      if (IAppender* earlier = std::exchange(pending, appender.Get()))
        Enqueue(earlier, LogData, nullptr, false);
    });
  }
  if (pending) Guarded([&] { Enqueue(pending, LogData, Own, true); });
}

// A record this logger built goes through its own link, with its last pair, unless a limit
// counts it.
void TLogger::Enqueue(IAppender* Appender, ILogData* LogData, TLogData* Own, bool LastOfRecord) {
  auto* queue = static_cast<TLogDataItemQueue*>(FQueue->GetObject());
  const int32_t limit = GetQueueLimit();
  if (Own && limit == 0)
    queue->PushRecord(Appender, Own);
  else
    queue->Push(Appender, LogData, FQueueBudget, limit, LastOfRecord);
}

void TLogger::SetQueueLimit(int32_t Value) {
  if (Value < 0) throw EPropertyError("QueueLimit must be 0 (no limit) or more");
  FQueueLimit.store(Value, std::memory_order_relaxed);
}

namespace Kalmora_Log_LoggerImpl {

void Initialization() {
  RegisterClass(TLogger::StaticClass(), TLogger::StaticClass()->Create);
  AddCrashFlush(&CrashFlushQueue);
}

void Finalization() {
  RemoveCrashFlush(&CrashFlushQueue);
  ReleaseContextEvents();
}

}  // namespace Kalmora_Log_LoggerImpl
