// RtlBlockPool: blocks of the memory manager in a few small sizes, kept for reuse by objects
// built on one thread and freed on another at a high rate (log records and queue pairs). A
// thread takes blocks from its own cache and frees its own into it; a block freed elsewhere
// goes to a list shared by all threads, which a thread takes whole once its cache is empty.
// After a warm-up, a thread that builds what another frees allocates nothing.
#pragma once
#include <cstddef>

inline namespace kmrtl {

// Up to this size a block is pooled (rounded up to a multiple of kPoolGrain); a larger one is
// a block of its own of the memory manager.
constexpr size_t kPoolMaxSize = 512;
constexpr size_t kPoolGrain = 32;

// Size is the same at both calls: the pool keeps no header of its own.
void* PoolGetMem(size_t Size);
void PoolFreeMem(void* P, size_t Size) noexcept;
// While on, the blocks this thread frees go to the shared lists rather than its cache: for a
// thread that frees what others build (a queue's drain).
void PoolGiveFreedBlocks(bool On) noexcept;
// Frees everything the shared lists hold (a change of memory manager does: the pool hands
// out only blocks of the manager now current, and frees others as it meets them).
void PoolFreeShared() noexcept;
// Frees what the shared lists hold beyond a small reserve: a burst's memory goes once the
// burst has been delivered.
void PoolTrim() noexcept;

// Objects of classes whose instances come from the pool take these as their own new/delete.
struct TPooled {
  static void* operator new(size_t Size) { return PoolGetMem(Size); }
  static void operator delete(void* P, size_t Size) noexcept { PoolFreeMem(P, Size); }
};

}  // namespace kmrtl
