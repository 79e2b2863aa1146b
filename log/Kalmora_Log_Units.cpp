// The logging module's unit list: the start-up frame, then its nine class-registering units.
#include "application/Kalmora_Application_Units.h"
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
// class registrations in this order, which is fixed. Their Finalization releases what the unit
// caches of the host's services; none unregisters its class.
// One line per unit, however long.
// clang-format off
constinit auto gUnits = WithFrameUnits(std::array<TModuleUnit, 9>{{
    {"Kalmora_Log_LoggerImpl", &Kalmora_Log_LoggerImpl::Initialization, &Kalmora_Log_LoggerImpl::Finalization},
    {"Kalmora_Log_SimpleLayout", &Kalmora_Log_SimpleLayout::Initialization, &Kalmora_Log_SimpleLayout::Finalization},
    {"Kalmora_Log_FileAppender", &Kalmora_Log_FileAppender::Initialization, &Kalmora_Log_FileAppender::Finalization},
    {"Kalmora_Log_PatternLayout", &Kalmora_Log_PatternLayout::Initialization, &Kalmora_Log_PatternLayout::Finalization},
    {"Kalmora_Log_ConsoleAppender", &Kalmora_Log_ConsoleAppender::Initialization, &Kalmora_Log_ConsoleAppender::Finalization},
    {"Kalmora_Log_CoreLibLogAdapter", &Kalmora_Log_CoreLibLogAdapter::Initialization, &Kalmora_Log_CoreLibLogAdapter::Finalization},
    {"Kalmora_Log_HttpAppender", &Kalmora_Log_HttpAppender::Initialization, &Kalmora_Log_HttpAppender::Finalization},
    {"Kalmora_Log_JSONLayout", &Kalmora_Log_JSONLayout::Initialization, &Kalmora_Log_JSONLayout::Finalization},
    {"Kalmora_Log_DBLogAdapter", &Kalmora_Log_DBLogAdapter::Initialization, &Kalmora_Log_DBLogAdapter::Finalization},
}});
// clang-format on
}  // namespace

std::span<TModuleUnit> ModuleUnits() {
  return gUnits;
}
