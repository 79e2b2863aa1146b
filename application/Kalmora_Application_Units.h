// Kalmora_Application_Units: the module's source units in start-up order, each with its
// start counter, and the walks that start them in order and stop them in reverse.
#pragma once
#include <array>
#include <cstdint>
#include <span>
#include <string_view>

#include "application/Kalmora_Application_MemoryManagerInitializer.h"
#include "application/Kalmora_Application_ModuleInitializer.h"
#include "application/Kalmora_Application_SharedData.h"
#include "fastcode/Kalmora_FastCode_ModuleInitializer.h"
#include "utils/Kalmora_Utils_DebugTrace.h"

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

// The start-up frame every module of this kind shares: the units that find the host and take
// its references, in this order, before any unit of the module's own.
// clang-format off
constexpr std::array<TModuleUnit, 5> kFrameUnits{{
    {"Kalmora_Application_SharedData", &Kalmora_Application_SharedData::Initialization, &Kalmora_Application_SharedData::Finalization},
    {"Kalmora_Application_MemoryManagerInitializer", &Kalmora_Application_MemoryManagerInitializer::Initialization, &Kalmora_Application_MemoryManagerInitializer::Finalization},
    {"Kalmora_FastCode_ModuleInitializer", &Kalmora_FastCode_ModuleInitializer::Initialization, &Kalmora_FastCode_ModuleInitializer::Finalization},
    {"Kalmora_Utils_DebugTrace", &Kalmora_Utils_DebugTrace::Initialization, &Kalmora_Utils_DebugTrace::Finalization},
    {"Kalmora_Application_ModuleInitializer", &Kalmora_Application_ModuleInitializer::Initialization, &Kalmora_Application_ModuleInitializer::Finalization},
}};
// clang-format on

// A module's whole list: the frame, then its own units in their order.
template <size_t N>
constexpr std::array<TModuleUnit, kFrameUnits.size() + N> WithFrameUnits(
    const std::array<TModuleUnit, N>& Own) {
  std::array<TModuleUnit, kFrameUnits.size() + N> all{};
  for (size_t i = 0; i < kFrameUnits.size(); ++i) all[i] = kFrameUnits[i];
  for (size_t i = 0; i < N; ++i) all[kFrameUnits.size() + i] = Own[i];
  return all;
}

// Every unit of the module, in start-up order; each module defines it over its own list.
std::span<TModuleUnit> ModuleUnits();

// The walks of the entry point: every unit in order, and in reverse; an exception of one unit
// is discarded and the walk goes on with the next.
void StartModuleUnits();
void StopModuleUnits();

// One unit's step by name (tests); false when the body did not run or the name is unknown.
bool StartModuleUnit(std::string_view Name);
bool StopModuleUnit(std::string_view Name);
