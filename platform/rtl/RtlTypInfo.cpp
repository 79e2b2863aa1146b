/*
 * Builds the type descriptors that property access relies on and turns property values into text
 * or ordinals and back. Built-in types sit in function-local statics, while class and interface
 * types are made on demand in mutex-guarded caches. Lookups climb the Parent links of a class
 * descriptor. A write by name finds the property from the instance's actual class, then goes
 * through its setter, and setters made by TClassBuilder come back to OrdinalFromVariant for the
 * range check. Callers receive bare pointers into these descriptors, so a descriptor must outlive
 * whatever was looked up in it.
 */
#include "platform/rtl/RtlTypInfo.h"

#include <map>
#include <memory>
#include <mutex>

#include "platform/rtl/RtlOS.h"
#include "platform/rtl/RtlSysUtils.h"

inline namespace kmrtl {

namespace {
// Kinds without an ordinal range keep 0 for both limits.
TTypeInfo Simple(TTypeKind Kind, const char* Name, int64_t Min = 0, int64_t Max = 0) {
  TTypeInfo t;
  t.Kind = Kind;
  t.Name = Name;
  t.MinValue = Min;
  t.MaxValue = Max;
  return t;
}
}  // namespace

std::string TypeKindName(TTypeKind Kind) {
  // Indexed by the enumerator's value, so the order must match TTypeKind; a kind past the end
  // reads as tkUnknown.
  static const char* const kNames[] = {
      "tkUnknown", "tkInteger", "tkChar",   "tkEnumeration", "tkFloat",   "tkString",
      "tkSet",     "tkClass",   "tkMethod", "tkWChar",       "tkLString", "tkWString",
      "tkVariant", "tkArray",   "tkRecord", "tkInterface",   "tkInt64",   "tkDynArray"};
  return unsigned(Kind) < std::size(kNames) ? kNames[Kind] : "tkUnknown";
}

const TTypeInfo* TypeInfoString() {
  static const TTypeInfo t = Simple(tkLString, "string");
  return &t;
}
const TTypeInfo* TypeInfoInteger() {
  static const TTypeInfo t = Simple(tkInteger, "Integer", INT32_MIN, INT32_MAX);
  return &t;
}
const TTypeInfo* TypeInfoCardinal() {
  static const TTypeInfo t = Simple(tkInteger, "Cardinal", 0, UINT32_MAX);
  return &t;
}
const TTypeInfo* TypeInfoByte() {
  static const TTypeInfo t = Simple(tkInteger, "Byte", 0, 255);
  return &t;
}
const TTypeInfo* TypeInfoInt64() {
  static const TTypeInfo t = Simple(tkInt64, "Int64", INT64_MIN, INT64_MAX);
  return &t;
}
const TTypeInfo* TypeInfoBoolean() {
  static const TTypeInfo t = MakeEnumTypeInfo("Boolean", {"False", "True"});
  return &t;
}
const TTypeInfo* TypeInfoDouble() {
  static const TTypeInfo t = Simple(tkFloat, "Double");
  return &t;
}
const TTypeInfo* TypeInfoDateTime() {
  static const TTypeInfo t = Simple(tkFloat, "TDateTime");
  return &t;
}
const TTypeInfo* TypeInfoVariant() {
  static const TTypeInfo t = Simple(tkVariant, "Variant");
  return &t;
}
const TTypeInfo* TypeInfoPointer() {
  static const TTypeInfo t = Simple(tkUnknown, "Pointer");
  return &t;
}
const TTypeInfo* TypeInfoArrayOfConst() {
  static const TTypeInfo t = Simple(tkArray, "array of const");
  return &t;
}

TTypeInfo MakeEnumTypeInfo(std::string Name, std::vector<std::string> ValueNames) {
  TTypeInfo t;
  t.Kind = tkEnumeration;
  t.Name = std::move(Name);
  t.MinValue = 0;
  // Must be read before ValueNames is moved from below. Two names give the range 0 to 1; an empty
  // list gives -1, so no ordinal fits.
  t.MaxValue = int64_t(ValueNames.size()) - 1;
  t.EnumNames = std::move(ValueNames);
  return t;
}

// Keeps the Element pointer, which must therefore outlive the result. MaxValue is the highest
// element ordinal, not the largest bit mask.
TTypeInfo MakeSetTypeInfo(std::string Name, const TTypeInfo* Element) {
  TTypeInfo t;
  t.Kind = tkSet;
  t.Name = std::move(Name);
  t.CompType = Element;
  t.MinValue = 0;
  t.MaxValue = Element ? Element->MaxValue : 0;
  return t;
}

const TTypeInfo* MakeClassTypeInfo(TClass Class) {
  static std::mutex m;
  static std::map<TClass, std::unique_ptr<TTypeInfo>> cache;
  std::lock_guard<std::mutex> g(m);
  // Keyed by descriptor address, so two copies of a class with the same name get separate entries.
  // The unique_ptr keeps each result at a fixed address while the map grows.
  auto& slot = cache[Class];
  if (!slot) {
    slot = std::make_unique<TTypeInfo>();
    slot->Kind = tkClass;
    slot->Name = Class ? Class->Name : "TObject";
    slot->ClassRef = Class;
  }
  return slot.get();
}

const TTypeInfo* MakeInterfaceTypeInfo(const char* Name, const TGUID& IID) {
  static std::mutex m;
  static std::map<std::string, std::unique_ptr<TTypeInfo>> cache;
  std::lock_guard<std::mutex> g(m);
  // The text form serves as the key because TGUID defines no ordering. The first Name given for an
  // IID stays; later ones are ignored.
  auto& slot = cache[GUIDToString(IID)];
  if (!slot) {
    slot = std::make_unique<TTypeInfo>();
    slot->Kind = tkInterface;
    slot->Name = Name;
    slot->Guid = IID;
  }
  return slot.get();
}

std::string GetEnumName(const TTypeInfo* Type, int64_t Value) {
  if (!Type || Value < 0 || Value >= int64_t(Type->EnumNames.size())) return "";
  return Type->EnumNames[size_t(Value)];
}

int64_t GetEnumValue(const TTypeInfo* Type, std::string_view Name) {
  if (!Type) return -1;
  for (size_t i = 0; i < Type->EnumNames.size(); ++i)
    if (SameText(Type->EnumNames[i], Name)) return int64_t(i);
  return -1;
}

// Names come out in ordinal order: bits 5 over the names A, B, C gives "A,C". Bits that have no
// name are left out without an error.
std::string SetToString(const TTypeInfo* SetType, int64_t Bits, bool Brackets) {
  std::string r;
  const TTypeInfo* e = SetType ? SetType->CompType : nullptr;
  for (int i = 0; e && i < int(e->EnumNames.size()); ++i)
    if (Bits & (int64_t(1) << i)) {
      if (!r.empty()) r += ',';
      r += e->EnumNames[size_t(i)];
    }
  return Brackets ? "[" + r + "]" : r;
}

// Brackets are optional, blank items are skipped and repeated names merge, so "[A, C, A]" over A,
// B, C gives 1 | 4 = 5. Empty text is the empty set.
int64_t StringToSet(const TTypeInfo* SetType, std::string_view Text) {
  std::string s = Trim(Text);
  if (!s.empty() && s.front() == '[') s.erase(0, 1);
  if (!s.empty() && s.back() == ']') s.pop_back();
  int64_t bits = 0;
  size_t start = 0;
  // A trailing comma leaves start equal to the size, which substr still accepts; it yields one
  // blank item and the loop ends.
  while (start <= s.size()) {
    size_t comma = s.find(',', start);
    std::string name = Trim(std::string_view(s).substr(start, comma - start));
    if (!name.empty()) {
      int64_t v = GetEnumValue(SetType ? SetType->CompType : nullptr, name);
      if (v < 0) throw EPropertyError("Invalid property element: " + name);
      bits |= int64_t(1) << v;
    }
    if (comma == std::string::npos) break;
    start = comma + 1;
  }
  return bits;
}

// Prepends each base while climbing, so TFoo under TBar gives "TObject>TBar>TFoo". The root is
// added by hand at the end, hence the loop stops before it.
std::string ClassPath(TClass Class) {
  if (!Class) return "";
  std::string r = Class->Name;
  for (TClass c = Class->Parent; c && c->Name != "TObject"; c = c->Parent) r = c->Name + ">" + r;
  return Class->Name == "TObject" ? r : "TObject>" + r;
}

// Resolves the address of the descriptor itself, so this relies on descriptors being static
// objects in the module's image.
HMODULE ClassModule(TClass Class) {
  return Class ? ModuleOfAddress(Class) : nullptr;
}

std::string ClassModulePath(TClass Class) {
  return Class ? ModulePathOfAddress(Class) : std::string();
}

// Searches the class before its bases, so a redeclared property hides the inherited one.
const TPropInfo* GetPropInfo(TClass Class, std::string_view Name) {
  for (TClass c = Class; c; c = c->Parent)
    for (const TPropInfo& p : c->Properties)
      if (SameText(p.Name, Name)) return &p;
  return nullptr;
}

// Collects the chain upwards, then walks it backwards to put base classes first. A redeclared
// property is listed once for each class that declares it.
std::vector<const TPropInfo*> GetPropList(TClass Class) {
  std::vector<TClass> chain;
  for (TClass c = Class; c; c = c->Parent) chain.push_back(c);
  std::vector<const TPropInfo*> r;
  for (auto it = chain.rbegin(); it != chain.rend(); ++it)
    for (const TPropInfo& p : (*it)->Properties) r.push_back(&p);
  return r;
}

const TInterfaceEntry* GetInterfaceEntry(TClass Class, const TGUID& IID) {
  for (TClass c = Class; c; c = c->Parent)
    for (const TInterfaceEntry& e : c->Interfaces)
      if (e.IID == IID) return &e;
  return nullptr;
}

TVariant GetPropValue(TObject* Instance, const TPropInfo* Prop) {
  if (!Prop->Getter) throw EPropertyError("Property " + Prop->Name + " is write-only");
  return Prop->Getter(Instance);
}

void SetPropValue(TObject* Instance, const TPropInfo* Prop, const TVariant& Value) {
  if (!Prop->Setter) throw EPropertyError("Property " + Prop->Name + " is read-only");
  const TTypeInfo* t = Prop->PropType;
  // Text for a set is turned into bits here, so the setter receives a number.
  if (Value.VarType() == varString && t && t->Kind == tkSet) {
    Prop->Setter(Instance, TVariant(StringToSet(t, Value.AsString())));
    return;
  }
  Prop->Setter(Instance, Value);
}

// Instance must not be null: its virtual ClassType picks the descriptor to search.
void SetPropValue(TObject* Instance, std::string_view Name, const TVariant& Value) {
  const TPropInfo* p = GetPropInfo(Instance->ClassType(), Name);
  if (!p) throw EPropertyError("Unknown property: " + std::string(Name));
  SetPropValue(Instance, p, Value);
}

namespace rtl_detail {
void RaisePropertyError(const std::string& Msg) {
  throw EPropertyError(Msg);
}

// Checks the value at 64 bits before FromVariant narrows it, so 256 for a Byte raises instead of
// wrapping to 0. Without a Type there is no range check.
int64_t OrdinalFromVariant(const TVariant& V, const TTypeInfo* Type) {
  int64_t v;
  // Enumeration text must be a value name; digits such as "1" are not read as an ordinal.
  if (V.VarType() == varString && Type && Type->Kind == tkEnumeration) {
    v = GetEnumValue(Type, Trim(V.AsString()));
    if (v < 0) throw EPropertyError("Invalid value '" + V.AsString() + "' for " + Type->Name);
    return v;
  }
  if (V.VarType() == varString && Type && Type->Kind == tkSet)
    return StringToSet(Type, V.AsString());
  v = V.AsInt64();
  if (Type && Type->Kind == tkSet) {
    // The mask has one bit per element: a highest ordinal of 2 gives (1 << 3) - 1 = 7, so 5 passes
    // and 8 raises. Without an element type only 0 passes.
    int64_t maxBits = Type->CompType ? (int64_t(1) << (Type->CompType->MaxValue + 1)) - 1 : 0;
    if (v < 0 || (v & ~maxBits)) throw EPropertyError("Set value out of range for " + Type->Name);
    return v;
  }
  if (Type && (v < Type->MinValue || v > Type->MaxValue))
    throw EPropertyError(IntToStr(v) + " is out of range for " + Type->Name);
  return v;
}
}  // namespace rtl_detail

}  // namespace kmrtl
