// Kalmora_Common_ThreadSafe: an invokable object that owns one TKMLock. Descendants bracket
// their critical work with Lock and Unlock (or TKMLockGuard), so an exception inside never
// leaves the lock held.
#pragma once
#include <atomic>
#include <cstdint>
#include <memory>
#include <thread>
#include <utility>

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
// alive while they hold it; a writer replaces it and waits only for readers caught between
// finding the old value and counting themselves on it (a few instructions, never the time a
// reader spends using it), so a reader may itself publish without deadlocking.
template <class T>
class TPublished {
  struct TNode {
    explicit TNode(T V) : Value(std::move(V)) {}
    std::atomic<int32_t> Refs{1};
    const T Value;
  };

 public:
  class THold {
   public:
    THold(const THold&) = delete;
    THold& operator=(const THold&) = delete;
    THold(THold&& Other) noexcept : FNode(std::exchange(Other.FNode, nullptr)) {}
    ~THold() { Release(FNode); }
    const T& operator*() const { return FNode->Value; }
    const T* operator->() const { return &FNode->Value; }

   private:
    friend class TPublished;
    explicit THold(TNode* Node) : FNode(Node) {}
    TNode* FNode;
  };

  explicit TPublished(T Value = T()) : FNode(NewNode(std::move(Value))) {}
  ~TPublished() { Release(FNode.load()); }
  TPublished(const TPublished&) = delete;
  TPublished& operator=(const TPublished&) = delete;

  THold Load() const {
    FEntering.fetch_add(1);
    TNode* node = FNode.load();
    node->Refs.fetch_add(1, std::memory_order_relaxed);
    FEntering.fetch_sub(1);
    return THold(node);
  }

  void Store(T Value) {
    TNode* old = FNode.exchange(NewNode(std::move(Value)));
    // A reader that found the old node has counted itself on it once none is entering.
    while (FEntering.load() != 0) std::this_thread::yield();
    Release(old);
  }

 private:
  static TNode* NewNode(T Value) { return std::make_unique<TNode>(std::move(Value)).release(); }
  static void Release(TNode* Node) {
    if (Node && Node->Refs.fetch_sub(1, std::memory_order_acq_rel) == 1)
      std::unique_ptr<TNode> last(Node);
  }

  std::atomic<TNode*> FNode;
  mutable std::atomic<int32_t> FEntering{0};
};
