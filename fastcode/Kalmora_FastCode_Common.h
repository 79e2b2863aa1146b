// Kalmora_FastCode_Common: the table of fifteen run-time routines through which the module
// makes every call of them, so that a host may put faster ones in at start-up. The table
// starts out with the run time's own routines; the wrappers below are the only way the module
// reaches them.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "application/Kalmora_Application_Interfaces.h"

// One slot per routine, in the order of the host's record; never none.
using TFastCodeTable = TKMFastCodeRecord;

// The module's table. Written only by the fast-code start-up step, before any object exists.
TFastCodeTable& FastCodeTable();

// The host's record behind the fast-code mapping, or none; Mapping keeps the view open.
// The mapping only counts when it is ours alone (owner, not writable by others).
const TKMFastCodeRecord* OpenFastCodeRecord(TSharedMapping& Mapping);

// Takes every field of Record that is set; the others keep their current routine.
void ApplyFastCodeRecord(const TKMFastCodeRecord& Record);
// Puts the run time's own routines back in every slot (tests).
void ResetFastCodeTable();

namespace FastCode {
inline void Move(const void* Source, void* Dest, int64_t Count) {
  FastCodeTable().Move(Source, Dest, Count);
}
inline std::string StringReplace(std::string_view S, std::string_view OldPattern,
                                 std::string_view NewPattern, unsigned Flags) {
  return FastCodeTable().StringReplace(S, OldPattern, NewPattern, Flags);
}
inline bool CompareMem(const void* P1, const void* P2, int64_t Length) {
  return FastCodeTable().CompareMem(P1, P2, Length);
}
inline int CompareStr(std::string_view S1, std::string_view S2) {
  return FastCodeTable().CompareStr(S1, S2);
}
inline int CompareText(std::string_view S1, std::string_view S2) {
  return FastCodeTable().CompareText(S1, S2);
}
inline void FillChar(void* Dest, int64_t Count, uint8_t Value) {
  FastCodeTable().FillChar(Dest, Count, Value);
}
inline std::string LowerCase(std::string_view S) {
  return FastCodeTable().LowerCase(S);
}
inline std::string UpperCase(std::string_view S) {
  return FastCodeTable().UpperCase(S);
}
inline int Pos(std::string_view SubStr, std::string_view S) {
  return FastCodeTable().Pos(SubStr, S);
}
inline int PosEx(std::string_view SubStr, std::string_view S, int Offset = 1) {
  return FastCodeTable().PosEx(SubStr, S, Offset);
}
inline int StrComp(const char* S1, const char* S2) {
  return FastCodeTable().StrComp(S1, S2);
}
inline char* StrCopy(char* Dest, const char* Source) {
  return FastCodeTable().StrCopy(Dest, Source);
}
inline int StrIComp(const char* S1, const char* S2) {
  return FastCodeTable().StrIComp(S1, S2);
}
inline size_t StrLen(const char* S) {
  return FastCodeTable().StrLen(S);
}
inline int32_t StrToInt(std::string_view S) {
  return FastCodeTable().StrToInt(S);
}
}  // namespace FastCode
