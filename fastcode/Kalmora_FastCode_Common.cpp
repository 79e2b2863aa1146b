/*
 * Holds the process-wide table of routine pointers and lets a host's record replace entries in it.
 * OpenFastCodeRecord finds the record, ApplyFastCodeRecord copies its set fields, and
 * ResetFastCodeTable undoes that. Table writes are plain assignments without a lock, so no other
 * thread may be calling through it meanwhile.
 */
#include "fastcode/Kalmora_FastCode_Common.h"

#include <cstring>

namespace {
constexpr TFastCodeTable kRuntimeRoutines{
    &::Move,     &::StringReplace, &::CompareMem, &::CompareStr, &::CompareText,
    &::FillChar, &::LowerCase,     &::UpperCase,  &::Pos,        &::PosEx,
    &::StrComp,  &::StrCopy,       &::StrIComp,   &::StrLen,     &::StrToInt,
};

// Filled at compile time, so even constructors of static objects can call through it.
constinit TFastCodeTable gTable = kRuntimeRoutines;

template <class F>
void Take(F& Slot, F Offered) {
  // A null offer leaves the slot as it was, which keeps every slot callable.
  if (Offered) Slot = Offered;
}
}  // namespace

TFastCodeTable& FastCodeTable() {
  return gTable;
}

const TKMFastCodeRecord* OpenFastCodeRecord(TSharedMapping& Mapping) {
  std::string name = SharedMappingName(kFastCodeSharedPrefix, GetCurrentProcessId());
  if (!Mapping.OpenReadOnly(name) || Mapping.Size() < sizeof(void*)) return nullptr;
  const TKMFastCodeRecord* record = nullptr;
  // The mapping holds the record's address, not the record itself. That address means something
  // only inside this process, hence the process id in the name.
  std::memcpy(&record, Mapping.Data(), sizeof(record));
  return record;
}

void ApplyFastCodeRecord(const TKMFastCodeRecord& Record) {
  Take(gTable.Move, Record.Move);
  Take(gTable.StringReplace, Record.StringReplace);
  Take(gTable.CompareMem, Record.CompareMem);
  Take(gTable.CompareStr, Record.CompareStr);
  Take(gTable.CompareText, Record.CompareText);
  Take(gTable.FillChar, Record.FillChar);
  Take(gTable.LowerCase, Record.LowerCase);
  Take(gTable.UpperCase, Record.UpperCase);
  Take(gTable.Pos, Record.Pos);
  Take(gTable.PosEx, Record.PosEx);
  Take(gTable.StrComp, Record.StrComp);
  Take(gTable.StrCopy, Record.StrCopy);
  Take(gTable.StrIComp, Record.StrIComp);
  Take(gTable.StrLen, Record.StrLen);
  Take(gTable.StrToInt, Record.StrToInt);
}

void ResetFastCodeTable() {
  gTable = kRuntimeRoutines;
}
