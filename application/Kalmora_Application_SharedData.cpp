#include "application/Kalmora_Application_SharedData.h"

#include <cstring>

namespace {
// Constant-initialised: nothing runs before the unit list does; and never destroyed by the C++
// run time, so the unload hook finds it intact also at process exit, after static destructors.
constinit TUnitStatic<TSharedMapping> gMapping;
constinit const TKMHostRecord* gHostRecord = nullptr;

const TKMHostRecord* ReadRecordAddress(const TSharedMapping& Mapping) {
  if (!Mapping.IsOpen() || Mapping.Size() < sizeof(void*)) return nullptr;
  const TKMHostRecord* record = nullptr;
  std::memcpy(&record, Mapping.Data(), sizeof(record));
  return record;
}
}  // namespace

namespace Kalmora_Application_SharedData {
void Initialization() {
  std::string name = SharedMappingName(kApplicationSharedPrefix, GetCurrentProcessId());
  if (!gMapping.Get().OpenReadOnly(name)) return;
  gHostRecord = ReadRecordAddress(gMapping.Get());
}

void Finalization() {
  try {
    gHostRecord = nullptr;
    gMapping.Reset();  // unmaps
  } catch (...) {
    // shutdown goes on whatever the unmapping did
  }
}
}  // namespace Kalmora_Application_SharedData

const TKMHostRecord* HostRecord() {
  return gHostRecord;
}

void* HostRequest(uintptr_t Kind, uintptr_t A, uintptr_t B) {
  const TKMHostRecord* record = gHostRecord;
  if (!record || !record->Request) return nullptr;
  return record->Request(Kind, A, B);
}

void SetHostRecordForTesting(const TKMHostRecord* Record) {
  gHostRecord = Record;
}
