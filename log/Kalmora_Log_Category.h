// Kalmora_Log_Category: the five levels and the category (a set of levels) that loggers and
// appenders filter by.
#pragma once
#include <cstdint>
#include <string>

#include "platform/rtl/RtlTypInfo.h"

enum TLogLevel : uint8_t { lgDebug, lgInfo, lgWarn, lgError, lgFatal };

// Bit n stands for the level of ordinal n; bits 5 to 7 stay clear.
using TLogCategory = TSet<TLogLevel, uint8_t>;

inline constexpr TLogCategory kAllLevels = TLogCategory::FromBits(0x1F);

const TTypeInfo* KMTypeInfo(TLogLevel*);
const TTypeInfo* KMTypeInfo(TLogCategory*);

// "Debug", "Info", "Warn", "Error", "Fatal"; empty for a value out of range.
const std::string& LogLevelName(TLogLevel Level);
