// Kalmora_Common_ThreadSafe: an invokable object that owns one TKMLock. Descendants bracket
// their critical work with Lock and Unlock (or TKMLockGuard), so an exception inside never
// leaves the lock held.
#pragma once
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "common/Kalmora_Common_Invokable.h"
#include "common/Kalmora_Common_Lock.h"

class TKMThreadSafeInvokableInterfacedObject
    : public TClassOf<TKMThreadSafeInvokableInterfacedObject, TKMInvokableInterfacedObject> {
 public:
  TKMThreadSafeInvokableInterfacedObject();
  ~TKMThreadSafeInvokableInterfacedObject() override;
  static TClass StaticClass();
  void Lock() { FLock->Enter(); }
  void Unlock() { FLock->Leave(); }

 private:
  TKMLock* FLock;
};

class TKMLockGuard {
 public:
  explicit TKMLockGuard(TKMThreadSafeInvokableInterfacedObject& Owner) : FOwner(Owner) {
    FOwner.Lock();
  }
  ~TKMLockGuard() { FOwner.Unlock(); }
  TKMLockGuard(const TKMLockGuard&) = delete;
  TKMLockGuard& operator=(const TKMLockGuard&) = delete;

 private:
  TKMThreadSafeInvokableInterfacedObject& FOwner;
};

// A value published whole: readers take the current one without a lock or a wait and keep it
// alive while they hold it; a writer never waits for a reader using a value, so a reader may
// itself publish. A reader shows the value it took in a free slot (one compare-and-swap on a
// line of its own, where a count on the value takes four on a shared one); a replaced value
// is freed once no slot shows it, by the next writer or by a reader leaving it. A reader that
// finds no free slot counts itself on the value; the writer waits only for readers caught
// between finding the old value and counting themselves on it (a few instructions).
template <class T>
class TPublished {
  struct TNode {
    explicit TNode(T V) : Value(std::move(V)) {}
    std::atomic<int32_t> Refs{1};  // the publisher's, and one for each counted reader
    const T Value;
  };
  struct TSlot {
    char Pad[56];  // one slot to a cache line: threads do not contend for them
    std::atomic<TNode*> Node{nullptr};
  };
  static constexpr size_t kSlots = 8;

 public:
  class THold {
   public:
    THold(const THold&) = delete;
    THold& operator=(const THold&) = delete;
    THold(THold&& Other) noexcept
        : FOwner(Other.FOwner),
          FNode(std::exchange(Other.FNode, nullptr)),
          FSlot(std::exchange(Other.FSlot, nullptr)) {}
    ~THold() {
      if (FNode) FOwner->Leave(FNode, FSlot);
    }
    const T& operator*() const { return FNode->Value; }
    const T* operator->() const { return &FNode->Value; }

   private:
    friend class TPublished;
    THold(const TPublished* Owner, TNode* Node, TSlot* Slot)
        : FOwner(Owner), FNode(Node), FSlot(Slot) {}
    const TPublished* FOwner;
    TNode* FNode;
    TSlot* FSlot;  // none for a counted hold
  };

  explicit TPublished(T Value = T()) : FNode(NewNode(std::move(Value))) {}
  ~TPublished() {
    Release(FNode.load());
    for (TNode* node : FRetired) Release(node);
  }
  TPublished(const TPublished&) = delete;
  TPublished& operator=(const TPublished&) = delete;

  THold Load() const {
    const uint32_t first = SlotHint();
    for (size_t probe = 0; probe < kSlots; ++probe) {
      TSlot& slot = FSlots[(first + probe) % kSlots];
      TNode* node = FNode.load();
      TNode* free = nullptr;
      if (!slot.Node.compare_exchange_strong(free, node)) continue;  // in use: the next one
      // Shown before checked: a writer that replaced it meanwhile sees the slot, or this
      // reader sees the new value.
      for (TNode* now; (now = FNode.load()) != node; slot.Node.store(node)) node = now;
      return THold(this, node, &slot);
    }
    return LoadCounted();
  }

  void Store(T Value) {
    TNode* old = FNode.exchange(NewNode(std::move(Value)));
    // A counted reader that found the old node has counted itself on it once none is entering.
    while (FEntering.load() != 0) std::this_thread::yield();
    std::vector<TNode*> unshown;
    {
      std::lock_guard guard(FRetireLock);
      FRetired.push_back(old);
      unshown = TakeUnshown();
    }
    // Outside the lock: a value's destructor may run host code that publishes again.
    for (TNode* node : unshown) Release(node);
  }

 private:
  static TNode* NewNode(T Value) { return std::make_unique<TNode>(std::move(Value)).release(); }
  static void Release(TNode* Node) {
    if (Node && Node->Refs.fetch_sub(1, std::memory_order_acq_rel) == 1)
      std::unique_ptr<TNode> last(Node);
  }

  // Threads start at different slots.
  static uint32_t SlotHint() {
    static std::atomic<uint32_t> next{0};
    static thread_local uint32_t hint = UINT32_MAX;
    if (hint == UINT32_MAX) hint = next.fetch_add(1, std::memory_order_relaxed) % kSlots;
    return hint;
  }

  THold LoadCounted() const {
    FEntering.fetch_add(1);
    TNode* node = FNode.load();
    node->Refs.fetch_add(1, std::memory_order_relaxed);
    FEntering.fetch_sub(1);
    return THold(this, node, nullptr);
  }

  void Leave(TNode* Node, TSlot* Slot) const {
    if (!Slot) return Release(Node);
    Slot->Node.store(nullptr, std::memory_order_release);
    if (FNode.load(std::memory_order_relaxed) == Node) return;
    // The last reader of a replaced value frees it, unless a writer is sweeping just now.
    std::vector<TNode*> unshown;
    {
      std::unique_lock guard(FRetireLock, std::try_to_lock);
      if (!guard) return;
      unshown = TakeUnshown();
    }
    for (TNode* node : unshown) Release(node);
  }

  // Under FRetireLock. A retired node no slot shows now can be taken by no reader any more:
  // a reader shows a node before it checks that the node is still current.
  std::vector<TNode*> TakeUnshown() const {
    std::vector<TNode*> unshown;
    std::erase_if(FRetired, [&](TNode* Node) {
      for (const TSlot& slot : FSlots)
        if (slot.Node.load() == Node) return false;
      unshown.push_back(Node);
      return true;
    });
    return unshown;
  }

  std::atomic<TNode*> FNode;
  mutable std::atomic<int32_t> FEntering{0};
  mutable TSlot FSlots[kSlots];
  mutable std::mutex FRetireLock;        // the writers, and a reader leaving a replaced value
  mutable std::vector<TNode*> FRetired;  // replaced, still shown in a slot
};
