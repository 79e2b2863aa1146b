// KMHost_Json: a strict JSON reader (RFC 8259: UTF-8 only, a leading BOM skipped, no leading
// zeros, no lone surrogates, no member name twice) that keeps the line and column of every
// value, so that a configuration error can point at the place it comes from.
#pragma once
#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

inline namespace kmhost {

#ifndef KM_HOST_API
#define KM_HOST_API __attribute__((visibility("default")))
#endif

enum class TJsonKind : uint8_t { Null, Bool, Number, String, Array, Object };

struct TJsonChildren;

// One value. Kept small (64 bytes): a configuration may hold millions of them, so the items
// and members live in a block of their own that only non-empty arrays and objects have.
struct KM_HOST_API TJsonValue {
  TJsonKind Kind = TJsonKind::Null;
  bool Bool = false;
  bool IsInteger = false;  // written without fraction or exponent, and fits Integer
  int Line = 1;
  int Column = 1;
  union {
    double Number = 0;  // numbers that are not IsInteger
    int64_t Integer;    // numbers that are
  };
  std::string String;  // strings; also the number's text
  std::unique_ptr<TJsonChildren> Children;

  TJsonValue();
  ~TJsonValue();
  TJsonValue(TJsonValue&&) noexcept;
  TJsonValue& operator=(TJsonValue&&) noexcept;

  const std::vector<TJsonValue>& Items() const;                            // arrays
  const std::vector<std::pair<std::string, TJsonValue>>& Members() const;  // objects, in order
  const TJsonValue* Find(const std::string& Key) const;
  const char* KindName() const;
};

struct TJsonChildren {
  std::vector<TJsonValue> Items;
  std::vector<std::pair<std::string, TJsonValue>> Members;
};

// Raised for malformed JSON, with the position of the fault.
class KM_HOST_API EJsonError : public std::runtime_error {
 public:
  EJsonError(const std::string& Msg, int Line, int Column)
      : std::runtime_error(Msg), Line(Line), Column(Column) {}
  int Line;
  int Column;
};

// Parses a whole text (one value, blanks around it allowed); raises EJsonError. Columns count
// characters, not bytes.
KM_HOST_API TJsonValue ParseJson(const std::string& Text);

}  // namespace kmhost
