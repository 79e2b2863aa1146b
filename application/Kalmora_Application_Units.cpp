#include "application/Kalmora_Application_Units.h"

#include "application/Kalmora_Application_MemoryManagerInitializer.h"
#include "application/Kalmora_Application_ModuleInitializer.h"
#include "application/Kalmora_Application_SharedData.h"
#include "fastcode/Kalmora_FastCode_ModuleInitializer.h"
#include "utils/Kalmora_Utils_DebugTrace.h"
// The class-registering units, in the order of their lines below:
#include "log/Kalmora_Log_LoggerImpl.h"
#include "log/adapters/Kalmora_Log_CoreLibLogAdapter.h"
#include "log/adapters/Kalmora_Log_DBLogAdapter.h"
#include "log/appenders/Kalmora_Log_ConsoleAppender.h"
#include "log/appenders/Kalmora_Log_FileAppender.h"
#include "log/appenders/Kalmora_Log_HttpAppender.h"
#include "log/layouts/Kalmora_Log_JSONLayout.h"
#include "log/layouts/Kalmora_Log_PatternLayout.h"
#include "log/layouts/Kalmora_Log_SimpleLayout.h"

namespace {
// A unit comes after every unit it uses; shutdown runs this list backwards. The host sees the
// class registrations in this order.
// One line per unit, however long.
// clang-format off
constinit TModuleUnit gUnits[] = {
    {"Kalmora_Application_SharedData", &Kalmora_Application_SharedData::Initialization, &Kalmora_Application_SharedData::Finalization},
    {"Kalmora_Application_MemoryManagerInitializer", &Kalmora_Application_MemoryManagerInitializer::Initialization, &Kalmora_Application_MemoryManagerInitializer::Finalization},
    {"Kalmora_FastCode_ModuleInitializer", &Kalmora_FastCode_ModuleInitializer::Initialization, &Kalmora_FastCode_ModuleInitializer::Finalization},
    {"Kalmora_Utils_DebugTrace", &Kalmora_Utils_DebugTrace::Initialization, &Kalmora_Utils_DebugTrace::Finalization},
    {"Kalmora_Application_ModuleInitializer", &Kalmora_Application_ModuleInitializer::Initialization, &Kalmora_Application_ModuleInitializer::Finalization},
    // Each class-registering unit takes its line out of the comment (and its include above)
    // when it lands; the order of the nine is fixed. Their Finalization releases what the unit
    // caches of the host's services; none unregisters its class.
    {"Kalmora_Log_LoggerImpl", &Kalmora_Log_LoggerImpl::Initialization, &Kalmora_Log_LoggerImpl::Finalization},
    {"Kalmora_Log_SimpleLayout", &Kalmora_Log_SimpleLayout::Initialization, &Kalmora_Log_SimpleLayout::Finalization},
    {"Kalmora_Log_FileAppender", &Kalmora_Log_FileAppender::Initialization, &Kalmora_Log_FileAppender::Finalization},
    {"Kalmora_Log_PatternLayout", &Kalmora_Log_PatternLayout::Initialization, &Kalmora_Log_PatternLayout::Finalization},
    {"Kalmora_Log_ConsoleAppender", &Kalmora_Log_ConsoleAppender::Initialization, &Kalmora_Log_ConsoleAppender::Finalization},
    {"Kalmora_Log_CoreLibLogAdapter", &Kalmora_Log_CoreLibLogAdapter::Initialization, &Kalmora_Log_CoreLibLogAdapter::Finalization},
    {"Kalmora_Log_HttpAppender", &Kalmora_Log_HttpAppender::Initialization, &Kalmora_Log_HttpAppender::Finalization},
    {"Kalmora_Log_JSONLayout", &Kalmora_Log_JSONLayout::Initialization, &Kalmora_Log_JSONLayout::Finalization},
    {"Kalmora_Log_DBLogAdapter", &Kalmora_Log_DBLogAdapter::Initialization, &Kalmora_Log_DBLogAdapter::Finalization},
};
// clang-format on

TModuleUnit* FindUnit(std::string_view Name) {
  for (TModuleUnit& unit : gUnits)
    if (Name == unit.Name) return &unit;
  return nullptr;
}
}  // namespace

bool StartUnit(TModuleUnit& Unit) {
  if (Unit.StartCount-- != 0) return false;
  if (Unit.Initialization) Unit.Initialization();
  return true;
}

bool StopUnit(TModuleUnit& Unit) {
  if (++Unit.StartCount != 0) return false;
  if (Unit.Finalization) Unit.Finalization();
  return true;
}

std::span<TModuleUnit> ModuleUnits() {
  return gUnits;
}

void StartModuleUnits() {
  for (TModuleUnit& unit : gUnits) {
    try {
      StartUnit(unit);
    } catch (...) {
      // one unit that fails to start leaves the others working
    }
  }
}

void StopModuleUnits() {
  for (auto it = std::rbegin(gUnits); it != std::rend(gUnits); ++it) {
    try {
      StopUnit(*it);
    } catch (...) {
      // the rest still shut down
    }
  }
}

bool StartModuleUnit(std::string_view Name) {
  TModuleUnit* unit = FindUnit(Name);
  return unit && StartUnit(*unit);
}

bool StopModuleUnit(std::string_view Name) {
  TModuleUnit* unit = FindUnit(Name);
  return unit && StopUnit(*unit);
}
