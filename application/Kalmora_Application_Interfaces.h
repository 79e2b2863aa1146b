// Kalmora_Application_Interfaces: the host framework as both sides see it: the records behind
// the per-process shared mappings, the host's interfaces in slot order, the event handler
// signatures and the method pointers that events and the thread pool take. Header only.
#pragma once
#include <cstdint>
#include <istream>
#include <string>

#include "common/Kalmora_Common_Interface.h"
#include "platform/rtl/RtlClasses.h"
#include "platform/rtl/RtlOS.h"
#include "platform/rtl/RtlSysUtils.h"
#include "platform/rtl/RtlTypInfo.h"

class TStringKeyHashList;

// ---------------------------------------------------------------------------------------------
// Shared mappings and host records (pointer-sized fields, in the order of the Windows form)

inline constexpr const char* kApplicationSharedPrefix = "/_KalmoraApplicationShared";
inline constexpr const char* kFastCodeSharedPrefix = "/_KalmoraFastCodeShared";

struct IApplication;

// The first field of the host record; Kind 0 gives a TKMMemoryManagerRecord, Kind 2 a
// TKMModuleStartupRecord, anything else none.
using THostRequest = void* (*)(uintptr_t Kind, uintptr_t A, uintptr_t B);
struct TKMHostRecord {
  THostRequest Request = nullptr;
};

struct TKMMemoryManagerRecord {
  const TMemoryManager* MemoryManager = nullptr;
  const TMemoryManager* (*GetModuleMemoryManager)(HMODULE Module) = nullptr;
};

struct TKMModuleStartupRecord {
  TExceptProc ExceptionHandler = nullptr;
  void (*ModuleFinalized)(HMODULE Module) = nullptr;
  void* Reserved1 = nullptr;
  void* Reserved2 = nullptr;
  IApplication* Application = nullptr;
};

// Fifteen run-time routines that a host may offer in place of the module's own; each field is
// none or a routine with exactly the run time's signature.
struct TKMFastCodeRecord {
  decltype(&::Move) Move = nullptr;
  decltype(&::StringReplace) StringReplace = nullptr;
  decltype(&::CompareMem) CompareMem = nullptr;
  decltype(&::CompareStr) CompareStr = nullptr;
  decltype(&::CompareText) CompareText = nullptr;
  decltype(&::FillChar) FillChar = nullptr;
  decltype(&::LowerCase) LowerCase = nullptr;
  decltype(&::UpperCase) UpperCase = nullptr;
  decltype(&::Pos) Pos = nullptr;
  decltype(&::PosEx) PosEx = nullptr;
  decltype(&::StrComp) StrComp = nullptr;
  decltype(&::StrCopy) StrCopy = nullptr;
  decltype(&::StrIComp) StrIComp = nullptr;
  decltype(&::StrLen) StrLen = nullptr;
  decltype(&::StrToInt) StrToInt = nullptr;
};

// ---------------------------------------------------------------------------------------------
// Method pointers and events

// A handler: Code is a plain function whose first parameter receives Data (the object).
// Subscriptions are compared by both fields.
struct TMethod {
  void* Code = nullptr;
  void* Data = nullptr;
  friend bool operator==(const TMethod& A, const TMethod& B) {
    return A.Code == B.Code && A.Data == B.Data;
  }
  explicit operator bool() const { return Code != nullptr; }
};

// Builds a TMethod from a function of the given handler type.
template <class F>
TMethod MakeMethod(F Code, void* Data) {
  return TMethod{reinterpret_cast<void*>(Code), Data};
}

// A multicast event: Add and Remove take a handler by value; the host calls its handlers in
// the order they were added. Adding the same handler twice calls it twice.
struct IEvent : IKMInterface {
  static constexpr TGUID IID = MakeGUID("{5A3B6F21-8C4E-4D2A-9E17-3B0C2D4F6A81}");
  static constexpr const char* InterfaceName = "IEvent";
  virtual void Add(TMethod Handler) = 0;     // 7
  virtual void Remove(TMethod Handler) = 0;  // 8: the first equal subscription
  virtual int32_t GetCount() = 0;            // 9
};

// Handler signatures: Self is TMethod::Data, Sender the host object that raises the event.
class EFactoryError;
class TKMCollectionItem;
using TNotifyEventProc = void (*)(void* Self, IKMInterface* Sender);
using TConfigLoadFileProc = void (*)(void* Self, IKMInterface* Sender, const std::string& FileName,
                                     bool Encrypt);
using TConfigLoadStreamProc = void (*)(void* Self, IKMInterface* Sender, std::istream* Stream,
                                       bool Encrypt);
using TConfigLoadTextProc = void (*)(void* Self, IKMInterface* Sender, const std::string& Text,
                                     bool Encrypt);
using TModuleEventProc = void (*)(void* Self, IKMInterface* Sender, const std::string& ModuleName,
                                  uintptr_t Handle);
// Change: 0 added, 1 modified, 2 deleting.
using TContextValueProc = void (*)(void* Self, IKMInterface* Sender, uint8_t Change,
                                   const std::string& Key, const std::string& Value);
using TContextObjectProc = void (*)(void* Self, IKMInterface* Sender, uint8_t Change,
                                    const std::string& Key, TObject* Obj);
using TContextInterfaceProc = void (*)(void* Self, IKMInterface* Sender, uint8_t Change,
                                       const std::string& Key, IInterface* Intf);
using TFactoryErrorProc = void (*)(void* Self, IKMInterface* Sender, EFactoryError* E);
using TFactoryClassProc = void (*)(void* Self, IKMInterface* Sender, TClass AClass);
// LifeCycle: 0 ProtoType, 1 Singleton, 2 SingletonByID.
using TFactoryObjectProc = void (*)(void* Self, IKMInterface* Sender, TClass AClass,
                                    uint8_t LifeCycle, TObject* Obj);
using TFactoryInterfaceProc = void (*)(void* Self, IKMInterface* Sender, TClass AClass,
                                       uint8_t LifeCycle, IInterface* Intf);
// Instance: the object whose property is set; Obj: the object value of a class property.
using TFactoryInjectPropertyProc = void (*)(void* Self, IKMInterface* Sender, TObject* Instance,
                                            const TPropInfo* PropInfo, const TVariant& Value,
                                            TObject* Obj, void* Reserved);
// Action: 0 add, 1 insert.
using TFactoryInjectCollectionProc = void (*)(void* Self, IKMInterface* Sender,
                                              TCollectionItem* Item, uint8_t Action);
using TFactoryInjectKMCollectionProc = void (*)(void* Self, IKMInterface* Sender,
                                                TKMCollectionItem* Item, uint8_t Action);
// Action: 1 add, 2 insert.
using TFactoryInjectStringListProc = void (*)(void* Self, IKMInterface* Sender, TObject* List,
                                              uint8_t Action, int32_t Index,
                                              const std::string& Value);
using TFactoryInjectObjectListProc = void (*)(void* Self, IKMInterface* Sender, TObject* List,
                                              uint8_t Action, int32_t Index, TObject* Obj);
using TFactoryInjectInterfaceListProc = void (*)(void* Self, IKMInterface* Sender, TObject* List,
                                                 uint8_t Action, int32_t Index, IInterface* Intf);
using TServiceErrorProc = void (*)(void* Self, IKMInterface* Sender, const std::string& Msg,
                                   Exception* E);

// The thread pool's wait callback: Param1 and Param3 carry nothing the module reads; Event is
// the handle that was waited on; setting Stop ends the registration.
using TWaitCallbackProc = void (*)(void* Self, void* Param1, THandle Event, uint32_t Param3,
                                   bool& Stop);
// Work queued on the pool or the async invoker.
using TWorkProc = void (*)(void* Self);

// ---------------------------------------------------------------------------------------------
// Host objects the events carry

// The factory's exception: a message and an error code.
class EFactoryError : public TExceptionClass<EFactoryError, Exception> {
 public:
  EFactoryError(std::string Msg, int32_t Code)
      : TClassOf<EFactoryError, Exception>(std::move(Msg)), ErrorCode(Code) {}
  static TClass StaticClass() {
    static const TClassInfo info{
        "EFactoryError", Exception::StaticClass(), "", nullptr, {}, {}, {}};
    return &info;
  }
  int32_t ErrorCode = 0;
};

class TKMCollection;
// An item of a keyed (KM) collection: it knows its collection and its key text.
class TKMCollectionItem : public TObject {
 public:
  virtual TKMCollection* GetKMCollection() const = 0;
  virtual std::string GetKey() const = 0;
};
// A keyed collection: it keeps a hash list of its items' keys.
class TKMCollection : public TObject {
 public:
  virtual TStringKeyHashList* GetKeyList() const = 0;
};

// ---------------------------------------------------------------------------------------------
// Host interfaces, in slot order (0 to 6 are IKMInterface's)

struct IFactory;
struct IApplicationContext;
struct IModuleManager;
struct IConfigManager;

struct IApplication : IKMInterface {
  static constexpr TGUID IID = MakeGUID("{7C2E5A10-4B3D-4F6E-8A19-2D5C7E9B0F13}");
  static constexpr const char* InterfaceName = "IApplication";
  virtual std::string GetBaseDirectory() = 0;                 // 7: ends with a separator
  virtual TIntfPtr<IFactory> GetFactory() = 0;                // 8
  virtual TIntfPtr<IApplicationContext> GetContext() = 0;     // 9
  virtual std::string GetTitle() = 0;                         // 10
  virtual TIntfPtr<IModuleManager> GetModuleManager() = 0;    // 11
  virtual TIntfPtr<IConfigManager> GetConfigManager() = 0;    // 12
  virtual void SetBaseDirectory(const std::string& Dir) = 0;  // 13
};

struct IFactory : IKMInterface {
  static constexpr TGUID IID = MakeGUID("{9E4B2C71-0A5D-4E38-B6F2-7C1D3A8E5B24}");
  static constexpr const char* InterfaceName = "IFactory";
  virtual int32_t GetClassCount() = 0;                      // 7
  virtual TIntfPtr<IEvent> GetOnError() = 0;                // 8
  virtual TIntfPtr<IEvent> GetOnRegisterClass() = 0;        // 9
  virtual TIntfPtr<IEvent> GetOnUnRegisterClass() = 0;      // 10
  virtual TIntfPtr<IEvent> GetOnCreateObject() = 0;         // 11
  virtual TIntfPtr<IEvent> GetOnGetObject() = 0;            // 12
  virtual TIntfPtr<IEvent> GetOnGetInterface() = 0;         // 13
  virtual TIntfPtr<IEvent> GetOnInjectProperty() = 0;       // 14
  virtual TIntfPtr<IEvent> GetOnInjectCollection() = 0;     // 15
  virtual TIntfPtr<IEvent> GetOnInjectKMCollection() = 0;   // 16
  virtual TIntfPtr<IEvent> GetOnInjectStringList() = 0;     // 17
  virtual TIntfPtr<IEvent> GetOnInjectObjectList() = 0;     // 18
  virtual TIntfPtr<IEvent> GetOnInjectInterfaceList() = 0;  // 19
  // Creates an instance of a registered class (raises EClassNotFound); ProtoType life cycle.
  virtual TObject* CreateObject(const std::string& ClassName) = 0;  // 20
  // Creates an instance and asks it for IID; false when the object lacks it.
  virtual bool CreateInterface(const std::string& ClassName, const TGUID& IID,
                               void** Intf) = 0;  // 21
  // Sets a published property by name through the run-time type information.
  virtual void InjectProperty(TObject* Instance, const std::string& PropName,
                              const TVariant& Value) = 0;                          // 22
  virtual void RegisterService(const std::string& Name, IInterface* Service) = 0;  // 23
  virtual void UnRegisterService(const std::string& Name) = 0;                     // 24
  virtual TClass GetClassByIndex(int32_t Index) = 0;                               // 25
  // Service by name (an IID as braced upper-case text), asked for IID; false when none.
  virtual bool GetService(const std::string& Name, const TGUID& IID, void** Service) = 0;  // 26
  virtual void UnRegisterClass(TClass AClass) = 0;                                         // 27
  virtual TObjectConstructor GetClassConstructor(TClass AClass) = 0;                       // 28
  // Adds (Index -1) or inserts an item into a collection of an object being configured.
  virtual TCollectionItem* AddCollectionItem(TCollection* Collection, int32_t Index) = 0;  // 29
  virtual void Reserved30() = 0;                                                           // 30
  virtual void Reserved31() = 0;                                                           // 31
  virtual void Reserved32() = 0;                                                           // 32
  virtual void Reserved33() = 0;                                                           // 33
  virtual TClass FindRegisteredClass(const std::string& ClassName, int32_t Reserved) = 0;  // 34
  virtual void Reserved35() = 0;                                                           // 35
  virtual void RegisterClass(TClass ClassRef, TObjectConstructor Constructor) = 0;         // 36
};

// The three stores of the context share one shape: slots 7 to 12 are the store's own
// operations, 13 and 14 its events.
struct IContextValues : IKMInterface {
  static constexpr TGUID IID = MakeGUID("{2F6A8D13-5E7B-4C90-A1D4-6B3E9F0C2A57}");
  static constexpr const char* InterfaceName = "IContextValues";
  virtual int32_t GetCount() = 0;                                          // 7
  virtual bool Contains(const std::string& Key) = 0;                       // 8
  virtual std::string Get(const std::string& Key) = 0;                     // 9
  virtual void Put(const std::string& Key, const std::string& Value) = 0;  // 10
  virtual void Remove(const std::string& Key) = 0;                         // 11
  virtual void Clear() = 0;                                                // 12
  virtual TIntfPtr<IEvent> GetOnChange() = 0;                              // 13
  virtual TIntfPtr<IEvent> GetOnClear() = 0;                               // 14
};

struct IContextObjects : IKMInterface {
  static constexpr TGUID IID = MakeGUID("{4B7C9E25-6F8A-4DA1-B2E5-7C4F0A1D3B68}");
  static constexpr const char* InterfaceName = "IContextObjects";
  virtual int32_t GetCount() = 0;                              // 7
  virtual bool Contains(const std::string& Key) = 0;           // 8
  virtual TObject* Get(const std::string& Key) = 0;            // 9
  virtual void Put(const std::string& Key, TObject* Obj) = 0;  // 10: not owned
  virtual void Remove(const std::string& Key) = 0;             // 11
  virtual void Clear() = 0;                                    // 12
  virtual TIntfPtr<IEvent> GetOnChange() = 0;                  // 13
  virtual TIntfPtr<IEvent> GetOnClear() = 0;                   // 14
};

struct IContextInterfaces : IKMInterface {
  static constexpr TGUID IID = MakeGUID("{6D8E0F37-7A9B-4EB2-C3F6-8D5A1B2E4C79}");
  static constexpr const char* InterfaceName = "IContextInterfaces";
  virtual int32_t GetCount() = 0;                                  // 7
  virtual bool Contains(const std::string& Key) = 0;               // 8
  virtual TIntfPtr<IInterface> Get(const std::string& Key) = 0;    // 9
  virtual void Put(const std::string& Key, IInterface* Intf) = 0;  // 10: counted
  virtual void Remove(const std::string& Key) = 0;                 // 11
  virtual void Clear() = 0;                                        // 12
  virtual TIntfPtr<IEvent> GetOnChange() = 0;                      // 13
  virtual TIntfPtr<IEvent> GetOnClear() = 0;                       // 14
};

struct IApplicationContext : IKMInterface {
  static constexpr TGUID IID = MakeGUID("{8F0A2B49-9CAD-4FC3-D4A7-9E6B2C3F5D8A}");
  static constexpr const char* InterfaceName = "IApplicationContext";
  virtual TIntfPtr<IContextValues> GetValues() = 0;          // 7
  virtual TIntfPtr<IContextObjects> GetObjects() = 0;        // 8
  virtual TIntfPtr<IContextInterfaces> GetInterfaces() = 0;  // 9
};

struct IModuleManager : IKMInterface {
  static constexpr TGUID IID = MakeGUID("{A1B3C5D7-E9F1-4A2B-8C3D-4E5F6A7B8C9D}");
  static constexpr const char* InterfaceName = "IModuleManager";
  virtual TIntfPtr<IEvent> GetOnLoad1() = 0;    // 7
  virtual TIntfPtr<IEvent> GetOnUnload1() = 0;  // 8
  virtual TIntfPtr<IEvent> GetOnLoad2() = 0;    // 9
  virtual TIntfPtr<IEvent> GetOnUnload2() = 0;  // 10
  // dlopen; raises EOSError with dlerror's text when the module cannot be loaded.
  virtual HMODULE LoadModule(const std::string& FileName) = 0;  // 11
  virtual void UnloadModule(HMODULE Module) = 0;                // 12
  virtual int32_t GetModuleCount() = 0;                         // 13
};

struct IConfigManager : IKMInterface {
  static constexpr TGUID IID = MakeGUID("{B2C4D6E8-FA02-4B3C-9D4E-5F6A7B8C9DAE}");
  static constexpr const char* InterfaceName = "IConfigManager";
  virtual void LoadFromFile(const std::string& FileName, bool Encrypt) = 0;  // 7
  virtual void LoadFromStream(std::istream& Stream, bool Encrypt) = 0;       // 8
  virtual void LoadFromText(const std::string& Text, bool Encrypt) = 0;      // 9
  virtual std::string GetText() = 0;                                         // 10: loaded text
  virtual std::string GetFileName() = 0;                                     // 11
  virtual void Reserved12() = 0;                                             // 12
  virtual TIntfPtr<IEvent> GetOnLoadFile() = 0;                              // 13
  virtual TIntfPtr<IEvent> GetOnLoadStream() = 0;                            // 14
  virtual TIntfPtr<IEvent> GetOnLoadText() = 0;                              // 15
};

struct IThreadPool : IKMInterface {
  static constexpr TGUID IID = MakeGUID("{03E350B9-7AFC-4F8C-AD4D-E0963F4E29A0}");
  static constexpr const char* InterfaceName = "IThreadPool";
  virtual int32_t GetThreadCount() = 0;       // 7
  virtual TIntfPtr<IEvent> GetOnError() = 0;  // 8
  virtual void QueueWork(TMethod Work) = 0;   // 9: Code is a TWorkProc
  virtual void Reserved10() = 0;              // 10
  virtual void Reserved11() = 0;              // 11
  virtual void Reserved12() = 0;              // 12
  // Calls Callback (a TWaitCallbackProc) on a worker each time Event is set, or when
  // Milliseconds pass without it, until the callback sets Stop or the wait is withdrawn.
  virtual void RegisterWait(TMethod Callback, THandle Event, uint32_t Milliseconds, uint32_t Flags,
                            uint32_t Reserved) = 0;  // 13
  virtual void Reserved14() = 0;                     // 14
  virtual void Reserved15() = 0;                     // 15
  virtual void Reserved16() = 0;                     // 16
  virtual void Reserved17() = 0;                     // 17
  virtual void Reserved18() = 0;                     // 18
  virtual void Reserved19() = 0;                     // 19
  virtual void Reserved20() = 0;                     // 20
  // Withdraws a registration; returns only when no call of it is running (unless called
  // from inside that very call).
  virtual void UnregisterWait(TMethod Callback) = 0;  // 21
};

struct IAsyncInvoker : IKMInterface {
  static constexpr TGUID IID = MakeGUID("{6EEB902F-D2EE-4816-BF03-21A56BF83A3C}");
  static constexpr const char* InterfaceName = "IAsyncInvoker";
  virtual TIntfPtr<IEvent> GetOnError() = 0;  // 7
  virtual void Invoke(TMethod Work) = 0;      // 8: Code is a TWorkProc, run on a pool thread
};
