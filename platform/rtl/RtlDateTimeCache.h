// FormatDateTime for a stream of times that mostly fall in the same second, as log records'
// do: the text of the current second is formatted once per thread and reused, with the
// milliseconds written into it where the format shows them as three digits.
#pragma once
#include <cstdint>
#include <string>
#include <string_view>

#include "platform/rtl/RtlSysUtils.h"

inline namespace kmrtl {

// Whether Value is a time of the calendar's years (finite, from 0 to 9999-12-31).
inline bool InCalendar(TDateTime Value) {
  return Value >= 0 && Value <= 2958465;  // false for NaN too
}

// Milliseconds since 1899-12-30, rounded as the decoding rounds: far cheaper than decoding,
// it tells a time of one second from one of the next. -1 outside the calendar and for a time
// halfway between two milliseconds (within 1e-6 ms), where the run time's way of breaking the
// tie decides.
int64_t DateTimeMSecs(TDateTime Value);

// Same bytes as FormatDateTime(Fmt, Value) with the current format settings; a change of the
// settings reaches this thread's cached text at the next second.
std::string FormatDateTimeCached(std::string_view Fmt, TDateTime Value);
// The same bytes appended to Out, for a caller that builds one text from several values.
// True when every byte appended is of 0x20 to 0x7F other than the quote and the backslash,
// which a JSON or C string takes as it is: known once per second, where a caller would test
// the text of every time.
bool AppendDateTimeCached(std::string& Out, std::string_view Fmt, TDateTime Value);

}  // namespace kmrtl
