// Kalmora_Application_Units: the module's source units in start-up order, each with its
// start counter, and the walks that start them in order and stop them in reverse.
#pragma once
#include <cstdint>
#include <span>
#include <string_view>

// A unit's steps; either may be none. The counter keeps the body of each step to one run
// however often the step is called: start-up runs it when the counter leaves 0, shutdown when
// it comes back to 0.
struct TModuleUnit {
  const char* Name;
  void (*Initialization)();
  void (*Finalization)();
  int32_t StartCount = 0;
};

// True when the body ran. Exceptions of the body reach the caller.
bool StartUnit(TModuleUnit& Unit);
bool StopUnit(TModuleUnit& Unit);

// Every unit of the module, in start-up order.
std::span<TModuleUnit> ModuleUnits();

// The walks of the entry point: every unit in order, and in reverse; an exception of one unit
// is discarded and the walk goes on with the next.
void StartModuleUnits();
void StopModuleUnits();

// One unit's step by name (tests); false when the body did not run or the name is unknown.
bool StartModuleUnit(std::string_view Name);
bool StopModuleUnit(std::string_view Name);
