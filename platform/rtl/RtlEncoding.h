// RtlEncoding: conversions between the system ANSI code page and Unicode (through iconv).
// Byte strings throughout; nothing is dropped: a byte that is not a character of the source
// becomes U+FFFD (or "?" in a code page that cannot hold it).
#pragma once
#include <string>
#include <string_view>

inline namespace kmrtl {

// The process's ANSI code page, "UTF-8" unless set. Names are iconv's ("CP1252",
// "ISO-8859-15"); a bare Windows number is taken as "CP<number>", 65001 as "UTF-8". Raises
// EConvertError for a name that iconv does not know or that does not keep ASCII as it is.
std::string SystemCodePage();
void SetSystemCodePage(const std::string& Name);
// Whether the code page is UTF-8, under any of its names.
bool SystemCodePageIsUtf8();

std::string AnsiToUtf8(std::string_view S);
// UTF-16 little-endian code units, two bytes each, without a byte-order mark.
std::string AnsiToUtf16LE(std::string_view S);
// Characters that the code page lacks, and invalid UTF-8 bytes, become "?" (U+FFFD when the
// code page is UTF-8).
std::string Utf8ToAnsi(std::string_view S);

}  // namespace kmrtl
