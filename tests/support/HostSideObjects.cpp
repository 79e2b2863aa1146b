#include "tests/support/HostSideObjects.h"

#include <cstdio>
#include <cstdlib>

namespace {

constexpr size_t kTraps = 16;

// Whatever the slot's signature, the call never returns into it.
void Trap() {
  std::fputs("a slot beyond the object's table was called\n", stderr);
  std::abort();
}

}  // namespace

// Itanium C++ ABI: the object's first word points at slot 0, behind the offset to the top
// and the type information, which are copied too.
TTrappedTable::TTrappedTable(void* Obj, size_t Slots) {
  void** table = *static_cast<void***>(Obj);
  FEntries.assign(table - 2, table + Slots);
  FEntries.insert(FEntries.end(), kTraps, reinterpret_cast<void*>(&Trap));
  *static_cast<void***>(Obj) = FEntries.data() + 2;
}

THostLogData::THostLogData(TClass OwnerClass, TLogLevel Level, std::string Message, Exception* E)
    : FOwnerClass(OwnerClass), FLevel(Level), FMessage(std::move(Message)), FException(E) {}

THostLogger::THostLogger() = default;

std::vector<THostLogger::TCall> THostLogger::Calls() {
  std::lock_guard lock(FLock);
  return FCalls;
}

TClass THostLogger::GetOwnerClass() {
  std::lock_guard lock(FLock);
  return FOwnerClass;
}

void THostLogger::SetOwnerClass(TClass Value) {
  std::lock_guard lock(FLock);
  FOwnerClass = Value;
  FCalls.push_back({"SetOwnerClass", Value, {}, nullptr});
}

void THostLogger::Add(std::string Operation, const std::string& Msg, Exception* E) {
  std::lock_guard lock(FLock);
  FCalls.push_back({std::move(Operation), FOwnerClass, Msg, E});
}
