// RtlVariants: the small variant that carries property values between the host and the
// objects it configures (and the value of a property-injection event).
#pragma once
#include <cstdint>
#include <string>
#include <variant>

#include "platform/rtl/RtlSystem.h"

inline namespace kmrtl {

using TDateTime = double;  // OLE Automation date: days since 1899-12-30, fraction = time of day

enum TVarType : uint16_t {
  varEmpty = 0,
  varNull = 1,
  varInteger = 3,
  varDouble = 5,
  varDate = 7,
  varBoolean = 11,
  varUnknown = 13,  // an interface reference
  varInt64 = 20,
  varString = 256,
  varObject = 0x4000,  // an object reference (the host's own extension)
};

class TVariant {
 public:
  struct TNull {};
  TVariant() = default;
  static TVariant Null() { return TVariant(TNull{}); }
  TVariant(TNull) : FType(varNull) {}
  TVariant(int32_t V) : FType(varInteger), FValue(int64_t(V)) {}
  TVariant(uint32_t V) : FType(varInt64), FValue(int64_t(V)) {}
  TVariant(int64_t V) : FType(varInt64), FValue(V) {}
  TVariant(double V) : FType(varDouble), FValue(V) {}
  static TVariant FromDate(TDateTime V) {
    TVariant r(V);
    r.FType = varDate;
    return r;
  }
  TVariant(bool V) : FType(varBoolean), FValue(V) {}
  TVariant(const char* V) : FType(varString), FValue(std::string(V)) {}
  TVariant(std::string V) : FType(varString), FValue(std::move(V)) {}
  TVariant(TIntfPtr<IInterface> V) : FType(varUnknown), FValue(std::move(V)) {}
  TVariant(TObject* V) : FType(varObject), FValue(V) {}

  TVarType VarType() const { return FType; }
  bool IsEmpty() const { return FType == varEmpty; }
  bool IsNull() const { return FType == varNull; }
  bool IsOrdinal() const { return FType == varInteger || FType == varInt64 || FType == varBoolean; }

  // Typed reads; each raises EVariantError ("Invalid variant type conversion") when the
  // value cannot be read as asked. Strings convert to numbers and Booleans as the run time
  // does ("True"/"False", decimal digits).
  int64_t AsInt64() const;
  double AsDouble() const;
  bool AsBoolean() const;
  std::string AsString() const;  // VarToStr
  TIntfPtr<IInterface> AsInterface() const;
  TObject* AsObject() const;

 private:
  friend std::string VarToStr(const TVariant& V);
  TVarType FType = varEmpty;
  std::variant<std::monostate, int64_t, double, bool, std::string, TIntfPtr<IInterface>, TObject*>
      FValue;
};

// The run time's standard text of a variant: empty for Empty and Null, decimal numbers,
// FloatToStr for floating point, DateTimeToStr for dates, "True"/"False" for Booleans.
std::string VarToStr(const TVariant& V);

}  // namespace kmrtl
