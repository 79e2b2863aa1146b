#include "platform/rtl/RtlBlockPool.h"

#include <atomic>
#include <cstdint>

#include "platform/rtl/RtlSystem.h"

inline namespace kmrtl {

namespace {

constexpr size_t kClasses = kPoolMaxSize / kPoolGrain;
// Bounds, per size class, of what a thread's cache and the shared list keep; beyond them a
// block goes back to the memory manager.
constexpr int32_t kCacheMost = 4096;
constexpr int32_t kSharedMost = 8192;
constexpr int32_t kTrimKeeps = 4096;

struct TFreeBlock {
  TFreeBlock* Next;
};

// Pushed by any thread; only ever taken whole, so no taker can see a block popped and pushed
// again under it.
struct TSharedList {
  std::atomic<TFreeBlock*> Head{nullptr};
  std::atomic<int32_t> Count{0};

  bool Push(TFreeBlock* Block) {
    if (Count.load(std::memory_order_relaxed) >= kSharedMost) return false;
    Count.fetch_add(1, std::memory_order_relaxed);
    Block->Next = Head.load(std::memory_order_relaxed);
    while (!Head.compare_exchange_weak(Block->Next, Block, std::memory_order_release,
                                       std::memory_order_relaxed)) {
    }
    return true;
  }
  // The list, and about its length (a push counts itself before it links): the counts are
  // bounds, not a census, so nothing walks a list to count it.
  TFreeBlock* TakeAll(int32_t& Taken) {
    Taken = Count.exchange(0, std::memory_order_relaxed);
    return Head.exchange(nullptr, std::memory_order_acquire);
  }
};

TSharedList gShared[kClasses];

// Trivially destructible, so reading it costs no guard; its blocks go back through TCacheOwner
// when the thread ends.
struct TThreadCache {
  TFreeBlock* Head[kClasses];
  int32_t Count[kClasses];
  bool Registered;
  bool Closed;  // the thread is ending: nothing is kept here any more
  bool Giving;  // frees go to the shared lists
};
thread_local TThreadCache tCache;

void Release(size_t Class, TFreeBlock* Block) {
  if (!gShared[Class].Push(Block)) FreeMem(Block);
}

struct TCacheOwner {
  ~TCacheOwner() {
    tCache.Closed = true;
    for (size_t c = 0; c < kClasses; ++c) {
      while (TFreeBlock* b = tCache.Head[c]) {
        tCache.Head[c] = b->Next;
        Release(c, b);
      }
      tCache.Count[c] = 0;
    }
  }
};

// The thread's cache, with its owner registered the first time; none once the thread ends.
TThreadCache* Cache() noexcept {
  TThreadCache& cache = ThreadLocalOnce(tCache);
  if (cache.Closed) return nullptr;
  if (!cache.Registered) {
    thread_local TCacheOwner owner;
    (void)owner;
    cache.Registered = true;
  }
  return &cache;
}

size_t ClassOf(size_t Size) {
  return (Size + kPoolGrain - 1) / kPoolGrain - 1;
}
size_t ClassSize(size_t Class) {
  return (Class + 1) * kPoolGrain;
}

}  // namespace

void* PoolGetMem(size_t Size) {
  if (Size == 0 || Size > kPoolMaxSize) return GetMem(Size);
  const size_t c = ClassOf(Size);
  TThreadCache* cache = Cache();
  if (!cache) return GetMem(ClassSize(c));
  if (!cache->Head[c]) {
    int32_t taken = 0;
    cache->Head[c] = gShared[c].TakeAll(taken);
    cache->Count[c] = taken;
  }
  while (TFreeBlock* b = cache->Head[c]) {
    cache->Head[c] = b->Next;
    if (cache->Count[c] > 0) --cache->Count[c];
    if (IsCurrentManagersBlock(b)) return b;
    FreeMem(b);
  }
  return GetMem(ClassSize(c));
}

void PoolFreeMem(void* P, size_t Size) noexcept {
  if (!P) return;
  if (Size == 0 || Size > kPoolMaxSize) return FreeMem(P);
  if (!IsCurrentManagersBlock(P)) return FreeMem(P);
  const size_t c = ClassOf(Size);
  auto* block = static_cast<TFreeBlock*>(P);
  TThreadCache* cache = Cache();
  if (!cache || cache->Giving || cache->Count[c] >= kCacheMost) return Release(c, block);
  block->Next = cache->Head[c];
  cache->Head[c] = block;
  ++cache->Count[c];
}

void PoolGiveFreedBlocks(bool On) noexcept {
  tCache.Giving = On;
}

namespace {
void FreeSharedBeyond(int32_t Keep) {
  for (size_t c = 0; c < kClasses; ++c) {
    if (Keep > 0 && gShared[c].Count.load(std::memory_order_relaxed) <= Keep) continue;
    int32_t taken = 0;
    TFreeBlock* b = gShared[c].TakeAll(taken);
    for (int32_t kept = 0; b; ++kept) {
      TFreeBlock* next = b->Next;
      if (kept < Keep)
        Release(c, b);
      else
        FreeMem(b);
      b = next;
    }
  }
}

}  // namespace

void PoolTrim() noexcept {
  FreeSharedBeyond(kTrimKeeps);
}

void PoolFreeShared() noexcept {
  FreeSharedBeyond(0);
}

}  // namespace kmrtl
