// Kalmora_Application_ModuleInitializer: the module-wide host references, set once at
// start-up (each may be empty), and class registration with the host factory.
#pragma once
#include "application/Kalmora_Application_Interfaces.h"

TIntfPtr<IApplication> GetApplication();
TIntfPtr<IApplicationContext> GetApplicationContext();
TIntfPtr<IFactory> GetFactory();

// Forwards to the host factory when one is known; nothing otherwise.
void RegisterClass(TClass ClassRef, TObjectConstructor Constructor);

// Tests set the references directly: context and factory come from App; nullptr clears.
void SetHostReferencesForTesting(IApplication* App);
