// Kalmora_Log_PatternUtils: the percent conversions shared by the pattern layout and the file
// appender's file names: width suffixes, token passes and date-time conversions.
#pragma once
#include <cstdint>
#include <string>
#include <string_view>

#include "platform/rtl/RtlSystem.h"
#include "platform/rtl/RtlVariants.h"

// Widths above this are taken as this: a mistaken pattern must not exhaust memory.
inline constexpr int kMaxPadWidth = 4096;

// Reads and removes a width suffix ("-" and decimal digits) at the 1-based Position, just
// behind a conversion already taken out of Text. Returns the width, or 0 when there is none
// (a hyphen without a digit stays) or the digits do not fit a signed 32-bit number.
int ReadPadWidth(std::string& Text, int Position);
// The same width read at the 0-based Index without removing anything; Length gets the
// suffix's length (0 when there is none).
int PeekPadWidth(std::string_view Text, size_t Index, size_t& Length);

// Bytes a pass writes around each value it inserts (none by default): a caller that must tell
// values from the text around them afterwards, as file names do, marks them.
struct TValueMarks {
  std::string_view Open;
  std::string_view Close;
};

// Replaces every occurrence of Token (ASCII letters in either case) by Value filled on the
// right with blanks to its width suffix (an empty Value removes the token and the suffix and
// inserts nothing). Inserted text is never searched again. Linear in the length of Text.
void ExpandToken(std::string& Text, std::string_view Token, std::string_view Value);
// The same pass for a caller that keeps the ASCII lower-case copy of Text across passes;
// LowerText must equal that copy on entry and still does on return.
void ExpandToken(std::string& Text, std::string& LowerText, std::string_view Token,
                 std::string_view Value, const TValueMarks& Marks = {});

// Replaces every "%d" by Time: the brace form "%d{format}" through FormatDateTime (width
// behind the brace), the plain form through DateTimeToStr (width behind "%d").
void ExpandDateTime(std::string& Text, TDateTime Time);
// The same, keeping the lower-case copy as ExpandToken's second form does.
void ExpandDateTime(std::string& Text, std::string& LowerText, TDateTime Time,
                    const TValueMarks& Marks = {});

// File names mark the values of their conversions, and the value of their bracketed
// variable, so that a value can neither make a name absolute nor be read as a bracket.
inline constexpr TValueMarks kFileNameValueMarks{"\x03", "\x04"};
inline constexpr TValueMarks kFileNameVariableMarks{"\x05", "\x06"};

inline constexpr bool IsFileNameMark(char C) {
  return C >= kFileNameValueMarks.Open[0] && C <= kFileNameVariableMarks.Close[0];
}

// A marked file name without its marks. It stays absolute only when its configured text (not a
// conversion's value) starts it with "/", or a bracketed variable there has a value that does;
// otherwise its leading blanks and separators go, so that it is placed below a base directory.
std::string UnmarkFileName(std::string_view Name);

// Appends Value in decimal digits.
void AppendUnsigned(std::string& Out, uint32_t Value);

// Text with the ASCII letters A to Z folded to lower case, nothing else touched.
std::string AsciiLowerCase(std::string_view Text);
