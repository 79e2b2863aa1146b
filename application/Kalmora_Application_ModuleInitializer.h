// Kalmora_Application_ModuleInitializer: the module's host references (application, context,
// factory), taken once at start-up from the host's start-up record and read by every other
// unit; class registration with the host factory; the module's handle.
#pragma once
#include "application/Kalmora_Application_Interfaces.h"

namespace Kalmora_Application_ModuleInitializer {
// Sets the run-time flags, takes the start-up record and, when it offers an application,
// installs the exception procedure and stores the three references.
void Initialization();
// Releases the references, puts back the exception procedure it replaced (unless another has
// been installed since) and tells the host the module is finalized; never raises.
void Finalization();
}  // namespace Kalmora_Application_ModuleInitializer

// Each may be empty: without a host the module works with fewer features.
TIntfPtr<IApplication> GetApplication();
TIntfPtr<IApplicationContext> GetApplicationContext();
TIntfPtr<IFactory> GetFactory();

// Registers a creatable class with the host factory; nothing without a factory.
void RegisterClass(TClass ClassRef, TObjectConstructor Constructor);

// The start-up record taken from the host, or none.
const TKMModuleStartupRecord* ModuleStartupRecord();

// The module's handle, recorded by the entry point; until then the object that holds this
// code (so in a test program, the program).
HMODULE ModuleHandle();
void SetModuleHandle(HMODULE Module);

// The exception procedure installed when the host offers none: it only clears ErrorAddr.
void ModuleExceptProc(TObject* ExceptObject, void* ExceptAddr);

// Sets the references from App (its context and factory too); nullptr clears them.
void SetHostReferencesForTesting(IApplication* App);
