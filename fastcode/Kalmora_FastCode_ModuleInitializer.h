// Kalmora_FastCode_ModuleInitializer: puts the host's fast routines into the module's table at
// start-up; the table keeps them after shutdown has closed the mapping.
#pragma once

namespace Kalmora_FastCode_ModuleInitializer {
void Initialization();
void Finalization();  // closes the mapping; never raises
}  // namespace Kalmora_FastCode_ModuleInitializer
