/*
 * Builds the levels' type descriptions and display names once, on first use.
 */
#include "log/Kalmora_Log_Category.h"

const TTypeInfo* KMTypeInfo(TLogLevel*) {
  static const TTypeInfo info =
      MakeEnumTypeInfo("TLogLevel", {"lgDebug", "lgInfo", "lgWarn", "lgError", "lgFatal"});
  return &info;
}

const TTypeInfo* KMTypeInfo(TLogCategory*) {
  // The null only selects the enum's overload; nothing reads it.
  static const TTypeInfo info =
      MakeSetTypeInfo("TLogCategory", KMTypeInfo(static_cast<TLogLevel*>(nullptr)));
  return &info;
}

const std::string& LogLevelName(TLogLevel Level) {
  static const std::string names[] = {"Debug", "Info", "Warn", "Error", "Fatal", ""};
  // Level 7, past lgFatal (4), gets the empty name at index 5.
  return names[Level <= lgFatal ? Level : 5];
}
