// Kalmora_Application_SharedData: the rendezvous with the host. Opens the per-process shared
// application mapping, reads the host record's address from it and forwards requests to it.
#pragma once
#include <cstdint>

#include "application/Kalmora_Application_Interfaces.h"

namespace Kalmora_Application_SharedData {
// Opens the mapping and reads the host record; a missing or untrusted mapping leaves none.
void Initialization();
// Unmaps the mapping and forgets the record; never raises.
void Finalization();
}  // namespace Kalmora_Application_SharedData

// The host record read at start-up, or none.
const TKMHostRecord* HostRecord();

// Asks the host record for the record of Kind (0 memory manager, 2 module start-up); none
// without a mapping, a record or a request routine.
void* HostRequest(uintptr_t Kind, uintptr_t A = 0, uintptr_t B = 0);

// Tests that run without a mapping may hand the module a record of their own (nullptr: none).
void SetHostRecordForTesting(const TKMHostRecord* Record);
