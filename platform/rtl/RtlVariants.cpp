/*
 * Reads a variant's stored value as the type the caller asks for. Each typed read switches on the
 * type tag and takes the matching alternative out of the std::variant, so tag and alternative must
 * agree, or std::get throws its own exception instead of EVariantError. Strings are parsed, and a
 * pairing without a conversion ends in BadCast. VarToStr formats numbers through the same typed
 * reads, and AsString forwards to it.
 */
#include "platform/rtl/RtlVariants.h"

#include "platform/rtl/RtlSysUtils.h"

inline namespace kmrtl {

namespace {
[[noreturn]] void BadCast() {
  throw EVariantError(SInvalidVarCast);
}
}  // namespace

int64_t TVariant::AsInt64() const {
  switch (FType) {
    case varInteger:
    case varInt64:
      return std::get<int64_t>(FValue);
    case varBoolean:
      // True reads as -1, not 1, here and in AsDouble; compare with 0 rather than with 1.
      return std::get<bool>(FValue) ? -1 : 0;
    case varDouble:
    case varDate:
      // The cast drops the fraction toward zero: 2.9 gives 2 and -2.9 gives -2. A date loses its
      // time of day.
      return int64_t(std::get<double>(FValue));
    case varString: {
      int64_t v;
      if (!TryStrToInt64(std::get<std::string>(FValue), v)) BadCast();
      return v;
    }
    default:
      BadCast();
  }
}

double TVariant::AsDouble() const {
  switch (FType) {
    case varDouble:
    case varDate:
      return std::get<double>(FValue);
    case varInteger:
    case varInt64:
      return double(std::get<int64_t>(FValue));
    case varBoolean:
      return std::get<bool>(FValue) ? -1 : 0;
    case varString: {
      double v;
      if (!TryStrToFloat(std::get<std::string>(FValue), v)) BadCast();
      return v;
    }
    default:
      BadCast();
  }
}

bool TVariant::AsBoolean() const {
  switch (FType) {
    case varBoolean:
      return std::get<bool>(FValue);
    case varInteger:
    case varInt64:
      return std::get<int64_t>(FValue) != 0;
    case varString: {
      const std::string& s = std::get<std::string>(FValue);
      // The words are tried before digits, so "true" matches in any case and "-1" is still
      // accepted as a number.
      if (SameText(s, "True")) return true;
      if (SameText(s, "False")) return false;
      int64_t v;
      if (TryStrToInt64(s, v)) return v != 0;
      BadCast();
    }
    default:
      BadCast();
  }
}

std::string TVariant::AsString() const {
  return VarToStr(*this);
}

TIntfPtr<IInterface> TVariant::AsInterface() const {
  if (FType == varUnknown) return std::get<TIntfPtr<IInterface>>(FValue);
  // Empty reads as no interface, while Null falls through to BadCast.
  if (FType == varEmpty) return nullptr;
  BadCast();
}

TObject* TVariant::AsObject() const {
  if (FType == varObject) return std::get<TObject*>(FValue);
  if (FType == varEmpty) return nullptr;
  BadCast();
}

std::string VarToStr(const TVariant& V) {
  switch (V.VarType()) {
    case varEmpty:
    case varNull:
      return "";
    case varInteger:
    case varInt64:
      return IntToStr(V.AsInt64());
    case varDouble:
      return FloatToStr(V.AsDouble());
    case varDate:
      return DateTimeToStr(V.AsDouble());
    case varBoolean:
      return V.AsBoolean() ? "True" : "False";
    case varString:
      // Reads the field directly as a friend; going through AsString would call back into this
      // function without end.
      return std::get<std::string>(V.FValue);
    default:
      BadCast();
  }
}

}  // namespace kmrtl
