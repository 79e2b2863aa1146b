// Kalmora_Application_MemoryManagerInitializer: makes the module allocate through the host's
// memory manager, so that both sides use one heap; shutdown puts the replaced manager back.
#pragma once

namespace Kalmora_Application_MemoryManagerInitializer {
void Initialization();
void Finalization();  // never raises
}  // namespace Kalmora_Application_MemoryManagerInitializer

// True when a module of the run time's list is a shared run-time package (its file name ends
// in "bpl", any case), which brings a memory manager of its own.
bool SharedPackageLoaded();
