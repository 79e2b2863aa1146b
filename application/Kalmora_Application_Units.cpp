#include "application/Kalmora_Application_Units.h"

namespace {
TModuleUnit* FindUnit(std::string_view Name) {
  for (TModuleUnit& unit : ModuleUnits())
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

void StartModuleUnits() {
  for (TModuleUnit& unit : ModuleUnits()) {
    try {
      StartUnit(unit);
    } catch (...) {
      // one unit that fails to start leaves the others working
    }
  }
}

void StopModuleUnits() {
  std::span<TModuleUnit> units = ModuleUnits();
  for (auto it = units.rbegin(); it != units.rend(); ++it) {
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
