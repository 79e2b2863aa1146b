// FormatDateTime for a stream of times that mostly fall in the same second, as log records'
// do: the text of the current second is formatted once per thread and reused, with the
// milliseconds written into it where the format shows them as three digits.
#pragma once
#include <string>
#include <string_view>

#include "platform/rtl/RtlSysUtils.h"

inline namespace kmrtl {

// Same bytes as FormatDateTime(Fmt, Value) with the current format settings; a change of the
// settings reaches this thread's cached text at the next second.
std::string FormatDateTimeCached(std::string_view Fmt, TDateTime Value);
// The same bytes appended to Out, for a caller that builds one text from several values.
void AppendDateTimeCached(std::string& Out, std::string_view Fmt, TDateTime Value);

}  // namespace kmrtl
