// KMHost_Json: a small JSON reader that keeps the line and column of every value, so that a
// configuration error can point at the place it comes from.
#pragma once
#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

enum class TJsonKind : uint8_t { Null, Bool, Number, String, Array, Object };

struct TJsonValue {
  TJsonKind Kind = TJsonKind::Null;
  int Line = 1;
  int Column = 1;
  bool Bool = false;
  double Number = 0;
  bool IsInteger = false;  // written without fraction or exponent
  int64_t Integer = 0;
  std::string String;                                       // strings; also the number's text
  std::vector<TJsonValue> Items;                            // arrays
  std::vector<std::pair<std::string, TJsonValue>> Members;  // objects, in file order

  // Out of line, where the type is complete: a member vector of pairs that hold the type
  // itself cannot be instantiated inside its definition (clang refuses).
  TJsonValue();
  TJsonValue(const TJsonValue&);
  TJsonValue(TJsonValue&&) noexcept;
  TJsonValue& operator=(const TJsonValue&);
  TJsonValue& operator=(TJsonValue&&) noexcept;
  ~TJsonValue();

  const TJsonValue* Find(const std::string& Key) const;
  const char* KindName() const;
};

// Raised for malformed JSON, with the position of the fault.
class EJsonError : public std::runtime_error {
 public:
  EJsonError(const std::string& Msg, int Line, int Column)
      : std::runtime_error(Msg), Line(Line), Column(Column) {}
  int Line;
  int Column;
};

// Parses a whole text (one value, blanks around it allowed); raises EJsonError.
TJsonValue ParseJson(const std::string& Text);
