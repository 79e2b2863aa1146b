// RtlTypInfo: run-time type information. A class descriptor (TClassInfo) names the class, its
// base, its unit and module, its virtual constructor, the interfaces it answers, its published
// properties (with getters and setters that speak TVariant) and its published methods. Each
// class writes its descriptor once, beside the class, with TClassBuilder.
#pragma once
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "platform/rtl/RtlSystem.h"
#include "platform/rtl/RtlVariants.h"

inline namespace kmrtl {

enum TTypeKind : uint8_t {
  tkUnknown,
  tkInteger,
  tkChar,
  tkEnumeration,
  tkFloat,
  tkString,
  tkSet,
  tkClass,
  tkMethod,
  tkWChar,
  tkLString,
  tkWString,
  tkVariant,
  tkArray,
  tkRecord,
  tkInterface,
  tkInt64,
  tkDynArray,
};

// The platform's name of a type kind ("tkInteger", ...).
std::string TypeKindName(TTypeKind Kind);

struct TTypeInfo {
  TTypeKind Kind = tkUnknown;
  std::string Name;      // as an Object Pascal host shows it: "string", "Integer"
  int64_t MinValue = 0;  // ordinal and set types
  int64_t MaxValue = 0;
  std::vector<std::string> EnumNames;   // enumerations: value names by ordinal
  const TTypeInfo* CompType = nullptr;  // sets: the element enumeration
  TClass ClassRef = nullptr;            // classes
  TGUID Guid{};                         // interfaces
};

// Built-in types.
const TTypeInfo* TypeInfoString();        // string
const TTypeInfo* TypeInfoInteger();       // Integer (signed 32-bit)
const TTypeInfo* TypeInfoCardinal();      // Cardinal (unsigned 32-bit)
const TTypeInfo* TypeInfoByte();          // Byte
const TTypeInfo* TypeInfoInt64();         // Int64
const TTypeInfo* TypeInfoBoolean();       // Boolean (an enumeration False, True)
const TTypeInfo* TypeInfoDouble();        // Double
const TTypeInfo* TypeInfoDateTime();      // TDateTime (a float)
const TTypeInfo* TypeInfoVariant();       // Variant
const TTypeInfo* TypeInfoPointer();       // Pointer
const TTypeInfo* TypeInfoArrayOfConst();  // array of const (the argument list of Format)

// Helpers for a unit that declares an enumeration or a set type.
TTypeInfo MakeEnumTypeInfo(std::string Name, std::vector<std::string> ValueNames);
TTypeInfo MakeSetTypeInfo(std::string Name, const TTypeInfo* Element);

// Enumeration value names, compared without regard to ASCII case; -1 when unknown.
std::string GetEnumName(const TTypeInfo* Type, int64_t Value);
int64_t GetEnumValue(const TTypeInfo* Type, std::string_view Name);
// A set as its value names joined by "," (in brackets when asked), and back; StringToSet
// raises EPropertyError for an unknown name.
std::string SetToString(const TTypeInfo* SetType, int64_t Bits, bool Brackets = false);
int64_t StringToSet(const TTypeInfo* SetType, std::string_view Text);

// A set of an enumeration, held in Storage with bit n for the value of ordinal n.
template <class E, class Storage = uint8_t>
struct TSet {
  Storage Bits = 0;
  constexpr TSet() = default;
  constexpr TSet(std::initializer_list<E> Values) {
    for (E v : Values) Bits = Storage(Bits | Bit(v));
  }
  static constexpr TSet FromBits(Storage B) {
    TSet s;
    s.Bits = B;
    return s;
  }
  static constexpr Storage Bit(E V) { return Storage(Storage(1) << unsigned(V)); }
  constexpr bool Contains(E V) const {
    return unsigned(V) < 8 * sizeof(Storage) && (Bits & Bit(V));
  }
  constexpr void Include(E V) { Bits = Storage(Bits | Bit(V)); }
  constexpr void Exclude(E V) { Bits = Storage(Bits & ~Bit(V)); }
  constexpr bool Empty() const { return Bits == 0; }
  friend constexpr bool operator==(TSet A, TSet B) { return A.Bits == B.Bits; }
};

// ---------------------------------------------------------------------------------------------
// Descriptors

enum TPropAccess : uint8_t { paNone, paField, paMethod };

struct TPropInfo {
  std::string Name;
  const TTypeInfo* PropType = nullptr;
  TPropAccess ReadAccess = paNone;
  TPropAccess WriteAccess = paNone;
  std::function<TVariant(TObject*)> Getter;
  std::function<void(TObject*, const TVariant&)> Setter;
};

struct TParamInfo {
  std::string Name;
  const TTypeInfo* ParamType = nullptr;
  bool ByRef = false;  // var or out parameter
};

struct TMethodInfo {
  std::string Name;
  std::vector<TParamInfo> Params;
  const TTypeInfo* ResultType = nullptr;  // none for a procedure
  bool IsClassMethod = false;
};

struct TInterfaceEntry {
  TGUID IID;
  std::string Name;
  void* (*Get)(TObject* Instance) = nullptr;  // the interface pointer, no reference added
};

struct TClassInfo {
  std::string Name;
  TClass Parent = nullptr;
  std::string UnitName;  // empty for a class without run-time type information
  TObjectConstructor Create = nullptr;
  std::vector<TInterfaceEntry> Interfaces;
  std::vector<TPropInfo> Properties;  // this class's own, in declaration order
  std::vector<TMethodInfo> Methods;   // this class's own, in declaration order
};

// "TObject>TKMObject>...>Name"
std::string ClassPath(TClass Class);
// The module (shared object) whose image holds the descriptor, and its path.
HMODULE ClassModule(TClass Class);
std::string ClassModulePath(TClass Class);

// Properties found by name without regard to ASCII case, through the base classes.
const TPropInfo* GetPropInfo(TClass Class, std::string_view Name);
// Every published property, base classes first.
std::vector<const TPropInfo*> GetPropList(TClass Class);
// The interface entry of a class or its bases; none when not declared.
const TInterfaceEntry* GetInterfaceEntry(TClass Class, const TGUID& IID);

// Reads and writes through the descriptor. SetPropValue accepts value names (text) for
// enumerations and sets; it raises EPropertyError for a read-only property or a value that
// does not fit the type.
TVariant GetPropValue(TObject* Instance, const TPropInfo* Prop);
void SetPropValue(TObject* Instance, const TPropInfo* Prop, const TVariant& Value);
void SetPropValue(TObject* Instance, std::string_view Name, const TVariant& Value);

// ---------------------------------------------------------------------------------------------
// Type info of C++ types

template <class T>
struct TIsIntfPtr : std::false_type {};
template <class I>
struct TIsIntfPtr<TIntfPtr<I>> : std::true_type {
  using Intf = I;
};

const TTypeInfo* MakeClassTypeInfo(TClass Class);                            // cached per class
const TTypeInfo* MakeInterfaceTypeInfo(const char* Name, const TGUID& IID);  // cached per IID

// Enumerations and sets declare `const TTypeInfo* KMTypeInfo(TheType*)` beside the type;
// the lookup below finds it by argument-dependent lookup.
template <class T>
const TTypeInfo* TypeInfoOf() {
  using V = std::remove_cvref_t<T>;
  if constexpr (std::is_same_v<V, std::string>)
    return TypeInfoString();
  else if constexpr (std::is_same_v<V, bool>)
    return TypeInfoBoolean();
  else if constexpr (std::is_same_v<V, int32_t>)
    return TypeInfoInteger();
  else if constexpr (std::is_same_v<V, uint32_t>)
    return TypeInfoCardinal();
  else if constexpr (std::is_same_v<V, uint8_t>)
    return TypeInfoByte();
  else if constexpr (std::is_same_v<V, int64_t>)
    return TypeInfoInt64();
  else if constexpr (std::is_same_v<V, double>)
    return TypeInfoDouble();
  else if constexpr (std::is_same_v<V, TVariant>)
    return TypeInfoVariant();
  else if constexpr (TIsIntfPtr<V>::value) {
    using I = typename TIsIntfPtr<V>::Intf;
    return MakeInterfaceTypeInfo(I::InterfaceName, I::IID);
  } else if constexpr (std::is_pointer_v<V> &&
                       std::is_base_of_v<TObject, std::remove_pointer_t<V>>) {
    return MakeClassTypeInfo(std::remove_pointer_t<V>::StaticClass());
  } else if constexpr (std::is_same_v<V, void*> || std::is_same_v<V, const void*>) {
    return TypeInfoPointer();
  } else {
    return KMTypeInfo(static_cast<V*>(nullptr));
  }
}

// Value conversions between C++ types and TVariant, as property access needs them.
namespace rtl_detail {
[[noreturn]] void RaisePropertyError(const std::string& Msg);
int64_t OrdinalFromVariant(const TVariant& V, const TTypeInfo* Type);

template <class V>
TVariant ToVariant(const V& Value) {
  if constexpr (std::is_same_v<V, std::string> || std::is_same_v<V, bool> ||
                std::is_same_v<V, int32_t> || std::is_same_v<V, int64_t> ||
                std::is_same_v<V, double> || std::is_same_v<V, uint32_t>)
    return TVariant(Value);
  else if constexpr (std::is_same_v<V, TVariant>)
    return Value;
  else if constexpr (std::is_same_v<V, uint8_t>)
    return TVariant(int32_t(Value));
  else if constexpr (std::is_enum_v<V>)
    return TVariant(int32_t(Value));
  else if constexpr (TIsIntfPtr<V>::value)
    return TVariant(TIntfPtr<IInterface>(static_cast<IInterface*>(Value.Get())));
  else if constexpr (std::is_pointer_v<V>)
    return TVariant(static_cast<TObject*>(Value));
  else
    return TVariant(int64_t(Value.Bits));  // TSet
}

template <class V>
V FromVariant(const TVariant& Value) {
  if constexpr (std::is_same_v<V, std::string>)
    return Value.AsString();
  else if constexpr (std::is_same_v<V, TVariant>)
    return Value;
  else if constexpr (std::is_same_v<V, bool>)
    return Value.AsBoolean();
  else if constexpr (std::is_same_v<V, double>)
    return Value.AsDouble();
  else if constexpr (std::is_enum_v<V> || std::is_integral_v<V>)
    return static_cast<V>(OrdinalFromVariant(Value, TypeInfoOf<V>()));
  else if constexpr (TIsIntfPtr<V>::value) {
    using I = typename TIsIntfPtr<V>::Intf;
    TIntfPtr<IInterface> p = Value.IsEmpty() || Value.IsNull() ? nullptr : Value.AsInterface();
    if (!p) return V();
    V r = Supports<I>(p);
    if (!r) RaisePropertyError(std::string("Interface not supported: ") + I::InterfaceName);
    return r;
  } else if constexpr (std::is_pointer_v<V>) {
    TObject* o = Value.IsEmpty() || Value.IsNull() ? nullptr : Value.AsObject();
    if (o && !o->InheritsFrom(std::remove_pointer_t<V>::StaticClass()))
      RaisePropertyError("Invalid class " + o->ClassName());
    return static_cast<V>(o);
  } else {
    V s;
    s.Bits = static_cast<decltype(s.Bits)>(OrdinalFromVariant(Value, TypeInfoOf<V>()));
    return s;
  }
}

template <class M>
struct TMemberTraits;
template <class C, class V>
struct TMemberTraits<V C::*> {
  using Value = std::remove_cvref_t<V>;
  static constexpr TPropAccess Access = paField;
};
template <class C, class R>
struct TMemberTraits<R (C::*)() const> {
  using Value = std::remove_cvref_t<R>;
  static constexpr TPropAccess Access = paMethod;
};
template <class C, class A>
struct TMemberTraits<void (C::*)(A)> {
  using Value = std::remove_cvref_t<A>;
  static constexpr TPropAccess Access = paMethod;
};
}  // namespace rtl_detail

// Writes a class descriptor:
//   static const TClassInfo info = TClassBuilder<TFoo>("TFoo", TBar::StaticClass(), "Unit")
//       .Creatable().Implements<IFoo>()
//       .Property("Name", &TFoo::FName, &TFoo::SetName)
//       .Method("Run", {{"Count", TypeInfoInteger()}}, nullptr)
//       .Build();
template <class T>
class TClassBuilder {
 public:
  TClassBuilder(std::string Name, TClass Parent, std::string UnitName) {
    FInfo.Name = std::move(Name);
    FInfo.Parent = Parent;
    FInfo.UnitName = std::move(UnitName);
  }

  TClassBuilder& Creatable() {
    FInfo.Create = [] { return static_cast<TObject*>(NewObject<T>()); };
    return *this;
  }

  template <class I>
  TClassBuilder& Implements() {
    FInfo.Interfaces.push_back({I::IID, I::InterfaceName, [](TObject* Obj) {
                                  return static_cast<void*>(static_cast<I*>(static_cast<T*>(Obj)));
                                }});
    return *this;
  }

  // Getter: a field or a const member function; Setter: a field, a member function taking
  // the value, or nullptr for a read-only property.
  template <class G, class S>
  TClassBuilder& Property(std::string Name, G Getter, S Setter) {
    using V = typename rtl_detail::TMemberTraits<G>::Value;
    TPropInfo p;
    p.Name = std::move(Name);
    p.PropType = TypeInfoOf<V>();
    p.ReadAccess = rtl_detail::TMemberTraits<G>::Access;
    p.Getter = [Getter](TObject* Obj) -> TVariant {
      T* self = static_cast<T*>(Obj);
      if constexpr (std::is_member_function_pointer_v<G>)
        return rtl_detail::ToVariant<V>((self->*Getter)());
      else
        return rtl_detail::ToVariant<V>(self->*Getter);
    };
    if constexpr (!std::is_same_v<S, std::nullptr_t>) {
      p.WriteAccess = rtl_detail::TMemberTraits<S>::Access;
      p.Setter = [Setter](TObject* Obj, const TVariant& Value) {
        T* self = static_cast<T*>(Obj);
        if constexpr (std::is_member_function_pointer_v<S>)
          (self->*Setter)(rtl_detail::FromVariant<V>(Value));
        else
          self->*Setter = rtl_detail::FromVariant<V>(Value);
      };
    }
    FInfo.Properties.push_back(std::move(p));
    return *this;
  }

  TClassBuilder& Method(std::string Name, std::vector<TParamInfo> Params,
                        const TTypeInfo* Result = nullptr, bool ClassMethod = false) {
    FInfo.Methods.push_back({std::move(Name), std::move(Params), Result, ClassMethod});
    return *this;
  }

  TClassInfo Build() { return std::move(FInfo); }

 private:
  TClassInfo FInfo;
};

}  // namespace kmrtl
