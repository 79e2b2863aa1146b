#include "log/adapters/Kalmora_Log_CoreLibLogAdapter.h"

#include <cxxabi.h>

#include <algorithm>
#include <type_traits>
#include <utility>

#include "application/Kalmora_Application_ModuleInitializer.h"
#include "common/Kalmora_Common_HashList.h"
#include "log/Kalmora_Log_LoggerImpl.h"
#include "utils/Kalmora_Utils_DebugTrace.h"
#include "utils/Kalmora_Utils_Strings.h"

namespace {

using T = TCoreLibLogAdapter;

// Indexed by the value of TCorelibLogType, so the order must follow the enumeration. An entry left
// out would still compile and leave a null pointer at the end, from which KMTypeInfo cannot build
// a std::string.
const char* const kKindNames[kCorelibLogTypeCount] = {
    "ccConfigFileLoadLog",
    "ccConfigStreamLoadLog",
    "ccConfigTextLoadLog",
    "ccModuleLoadLog",
    "ccModuleUnLoadLog",
    "ccContextValuesLog",
    "ccContextObjectsLog",
    "ccContextInterfacesLog",
    "ccFactoryErrorLog",
    "ccFactoryRegisterClassLog",
    "ccFactoryUnRegisterClassLog",
    "ccFactoryCreateObjectLog",
    "ccFactoryGetObjectLog",
    "ccFactoryGetInterfaceLog",
    "ccFactoryInJectPropertyLog",
    "ccFactoryInJectCollectionLog",
    "ccFactoryInJectKMCollectionLog",
    "ccFactoryInJectStringListLog",
    "ccFactoryInJectObjectListLog",
    "ccFactoryInJectInterfaceListLog",
    "ccThreadPoolError",
    "ccAsyncInvokerError",
};

// Same order as kKindNames: StaticClass pairs entry N with the accessors of kind N, so swapping
// two names here would make each property change the other's level.
const char* const kLevelPropertyNames[kCorelibLogTypeCount] = {
    "ConfigFileLoadLogLevel",
    "ConfigStreamLoadLogLevel",
    "ConfigTextLoadLogLevel",
    "ModuleLoadLogLevel",
    "ModuleUnLoadLogLevel",
    "ContextValuesLogLevel",
    "ContextObjectsLogLevel",
    "ContextInterfacesLogLevel",
    "FactoryErrorLogLevel",
    "FactoryRegisterClassLogLevel",
    "FactoryUnRegisterClassLogLevel",
    "FactoryCreateObjectLogLevel",
    "FactoryGetObjectLogLevel",
    "FactoryGetInterfaceLogLevel",
    "FactoryInJectPropertyLogLevel",
    "FactoryInJectCollectionLogLevel",
    "FactoryInJectKMCollectionLogLevel",
    "FactoryInJectStringListLogLevel",
    "FactoryInJectObjectListLogLevel",
    "FactoryInJectInterfaceListLogLevel",
    "ThreadPoolErrorLogLevel",
    "AsyncInvokerErrorLogLevel",
};

// A handler as the host's events call it: a plain function whose first parameter is the
// adapter (the subscription's data), forwarding to the member function.
template <auto Member>
struct THandler;
// Matches member functions of the adapter whose first parameter is the sender, and deduces the
// remaining parameters from the member's own type.
template <class... A, void (T::*Member)(IKMInterface*, A...)>
struct THandler<Member> {
  // Self must be the very T pointer that Subscription stored, because the cast back from void*
  // checks nothing.
  static void Call(void* Self, IKMInterface* Sender, A... Args) {
    (static_cast<T*>(Self)->*Member)(Sender, Args...);
  }
};

// The subscription of one handler; the signature check keeps the trampoline in step with the
// host's handler type.
template <class Proc, auto Member>
TMethod Subscription(T* Self) {
  static_assert(std::is_same_v<decltype(&THandler<Member>::Call), Proc>);
  // The same member and adapter give the same code and data pointers each time, which is how a
  // withdrawing walk can name a subscription made by an earlier one.
  return MakeMethod(&THandler<Member>::Call, static_cast<void*>(Self));
}

// A null sender gives a null object, which WriteFor later turns into a record without an owner
// class.
TObject* SenderObject(IKMInterface* Sender) {
  return Sender ? Sender->GetObject() : nullptr;
}

std::string ShortClassName(const TObject* Obj) {
  return Obj ? Obj->ClassName() : std::string();
}

// Codes above 2 give an empty name, so the message then reads "Life cycle: " followed directly by
// its closing mark.
std::string LifeCycleName(uint8_t LifeCycle) {
  switch (LifeCycle) {
    case 0:
      return "ProtoType";
    case 1:
      return "Singleton";
    case 2:
      return "SingletonByID";
    default:
      return {};
  }
}

// "Context value added. Key: " and its siblings; empty for a change code outside the three.
std::string ChangeFront(const char* What, uint8_t Change) {
  static const char* const kVerbs[] = {" added. Key: ", " modified. Key: ", " deleting. Key: "};
  // The code is unsigned, so this one test keeps the index within the three verbs. For example,
  // "object" with code 2 gives "Context object deleting. Key: ", and code 3 gives an empty text,
  // on which the callers log nothing.
  if (Change > 2) return {};
  return std::string("Context ") + What + kVerbs[Change];
}

// -1 stands for a missing item and appears as such in the message.
int32_t CollectionIndex(const TCollectionItem* Item) {
  return Item ? Item->GetIndex() : -1;
}

// The position is found by looking up the item's key in its collection's key list. An item that is
// null, belongs to no collection, or whose collection has no key list gives -1.
int32_t KMCollectionIndex(const TKMCollectionItem* Item) {
  TKMCollection* collection = Item ? Item->GetKMCollection() : nullptr;
  if (!collection) return -1;
  TStringKeyHashList* keys = collection->GetKeyList();
  return keys ? keys->IndexOfString(Item->GetKey()) : -1;
}

// Kinds of property type whose value the injection message shows.
bool ShowsValue(TTypeKind Kind) {
  // Kinds not listed, such as classes, fall to the default; RecordInjectProperty handles tkClass
  // itself by naming the object's class.
  switch (Kind) {
    case tkInteger:
    case tkChar:
    case tkEnumeration:
    case tkFloat:
    case tkString:
    case tkSet:
    case tkWChar:
    case tkLString:
    case tkWString:
    case tkVariant:
    case tkInt64:
      return true;
    default:
      return false;
  }
}

// ---------------------------------------------------------------------------------------------
// The async-invoker hold and its context-events sink

class TApplicationContextEvents : public TClassOf<TApplicationContextEvents, TObject> {
 public:
  ~TApplicationContextEvents() override;
  static TClass StaticClass() {
    static const TClassInfo info =
        TClassBuilder<TApplicationContextEvents>(
            "TApplicationContextEvents", TObject::StaticClass(), "Kalmora_Log_CoreLibLogAdapter")
            .Build();
    return &info;
  }
  // Static, because the host calls a plain function with the sink as its data pointer.
  static void InterfacesCleared(void* Self, IKMInterface* Sender);
};

// The hold is read and written by Initialize, Finalize and the host's clear event, which may
// run on different threads.
struct TAsyncInvokerHold {
  // Guards both fields below. It is not recursive, so nothing that might come back to the hold may
  // run while it is held.
  std::mutex Lock;
  // Empty until the first successful fetch, and again after each drop; GetAsyncInvoker then asks
  // the factory anew.
  TIntfPtr<IAsyncInvoker> Invoker;
  // Created by the first GetAsyncInvoker call that finds a host, and owned here until Finalization
  // takes it out and frees it.
  TApplicationContextEvents* Sink = nullptr;
};

// A function-local static is built on first use, under the language's own guard against two
// threads building it at once.
TAsyncInvokerHold& Hold() {
  static TAsyncInvokerHold hold;
  return hold;
}

void DropAsyncInvoker() {
  // Declared outside the block so that the reference is released after the lock. Releasing it may
  // destroy the invoker, and code run by that could come back to the hold and block on its lock.
  TIntfPtr<IAsyncInvoker> dropped;
  {
    std::lock_guard lock(Hold().Lock);
    dropped = std::move(Hold().Invoker);
  }
}

TApplicationContextEvents::~TApplicationContextEvents() {
  DropAsyncInvoker();
}

// Neither argument is needed, as the hold is shared by the whole process. The sink itself stays
// subscribed, so later clears are noticed too.
void TApplicationContextEvents::InterfacesCleared(void*, IKMInterface*) {
  DropAsyncInvoker();
}

// Stops the build if the host's notification type and this function's signature drift apart.
static_assert(
    std::is_same_v<decltype(&TApplicationContextEvents::InterfacesCleared), TNotifyEventProc>);

// Walks from application to context to interfaces to the clear event; a null at any step gives a
// null event, so callers need a single test.
TIntfPtr<IEvent> InterfacesClearedEvent(IApplication* App) {
  TIntfPtr<IApplicationContext> context = App ? App->GetContext() : nullptr;
  TIntfPtr<IContextInterfaces> interfaces = context ? context->GetInterfaces() : nullptr;
  return interfaces ? interfaces->GetOnClear() : nullptr;
}

}  // namespace

// The unnamed pointer only selects the overload by type and is never read, so callers may pass
// null.
const TTypeInfo* KMTypeInfo(TCorelibLogType*) {
  static const TTypeInfo info = MakeEnumTypeInfo(
      "TCorelibLogType", std::vector<std::string>(std::begin(kKindNames), std::end(kKindNames)));
  return &info;
}

const TTypeInfo* KMTypeInfo(TCorelibLogCategorys*) {
  static const TTypeInfo info =
      MakeSetTypeInfo("TCorelibLogCategorys", KMTypeInfo(static_cast<TCorelibLogType*>(nullptr)));
  return &info;
}

// The hold's lock is never held while the host is called: the host may raise the clear event,
// whose handler takes the lock, from inside any of its operations.
TIntfPtr<IAsyncInvoker> GetAsyncInvoker() {
  // Quick path: a cached invoker is returned as a new reference taken under the lock, so a clear
  // on another thread cannot release it in between.
  TAsyncInvokerHold& hold = Hold();
  {
    std::lock_guard lock(hold.Lock);
    if (hold.Invoker) return hold.Invoker;
  }
  TIntfPtr<IApplication> app = GetApplication();
  TIntfPtr<IFactory> factory = GetFactory();
  // Without a host nothing is created or cached, so a later call can still succeed.
  if (!app || !factory) return nullptr;
  TApplicationContextEvents* newSink = nullptr;
  {
    std::lock_guard lock(hold.Lock);
    // Only the thread that creates the sink has newSink set, so just that thread subscribes it
    // below and the clear event gets one subscription per sink.
    if (!hold.Sink) newSink = hold.Sink = NewObject<TApplicationContextEvents>();
  }
  if (newSink)
    if (TIntfPtr<IEvent> cleared = InterfacesClearedEvent(app.Get()))
      cleared->Add(MakeMethod(&TApplicationContextEvents::InterfacesCleared, newSink));
  TIntfPtr<IAsyncInvoker> fetched;
  // The result is judged by the pointer alone. If it stays null the hold stays empty, this call
  // returns null, and the next one tries again.
  factory->GetService(GUIDToString(IAsyncInvoker::IID), IAsyncInvoker::IID,
                      reinterpret_cast<void**>(fetched.Put()));
  std::lock_guard lock(hold.Lock);
  // Two threads may both have fetched by now; the first to store wins and both return its invoker.
  // The loser's reference in fetched is released after the lock, since fetched was declared before
  // it.
  if (!hold.Invoker) hold.Invoker = std::move(fetched);
  return hold.Invoker;
}

// ---------------------------------------------------------------------------------------------
// TCoreLibLogAdapter

TCoreLibLogAdapter::TCoreLibLogAdapter() : FLogCategory(kDefaultCorelibLogCategorys.Bits) {
  // Gives each kind a level first; the three error kinds are then raised, so these lines must stay
  // after the loop.
  for (int kind = 0; kind < kCorelibLogTypeCount; ++kind) SetLevel(TCorelibLogType(kind), lgDebug);
  SetLevel(ccFactoryErrorLog, lgError);
  SetLevel(ccThreadPoolError, lgError);
  SetLevel(ccAsyncInvokerError, lgError);
}

TCoreLibLogAdapter::~TCoreLibLogAdapter() {
  // A destructor must not throw; whatever a host object or the logger raises here is dropped.
  try {
    // Subscriptions go first, so the host's events let go of this object before its logger does.
    // The separate try blocks let the later steps run even if this one throws.
    WithdrawRemaining();
  } catch (...) {
  }
  try {
    if (TIntfPtr<ILogger> logger = GetLogger()) logger->SetOwnerClass(nullptr);
  } catch (...) {
  }
  SetLogger(nullptr);
}

TClass TCoreLibLogAdapter::StaticClass() {
  static const TClassInfo info = [] {
    TClassBuilder<T> builder("TCoreLibLogAdapter", TKMInvokableInterfacedObject::StaticClass(),
                             "Kalmora_Log_CoreLibLogAdapter");
    builder.Creatable()
        .Implements<IInitializable>()
        .Property("Logger", &T::GetLogger, &T::SetLogger)
        .Property("LogCategory", &T::GetLogCategory, &T::SetLogCategory);
    // Expands to one Property call per kind, with the kind as a template argument. Kind 0, for
    // instance, pairs "ConfigFileLoadLogLevel" with GetLevelOf and SetLevelOf for the
    // enumeration's value 0.
    [&]<size_t... Kind>(std::index_sequence<Kind...>) {
      (builder.Property(kLevelPropertyNames[Kind], &T::GetLevelOf<TCorelibLogType(Kind)>,
                        &T::SetLevelOf<TCorelibLogType(Kind)>),
       ...);
    }
    (std::make_index_sequence<kCorelibLogTypeCount>());
    builder.Method("Initialize", {}, TypeInfoBoolean()).Method("Finalize", {});
    return builder.Build();
  }();
  return &info;
}

// Returns a counted reference, so the caller can go on using the logger after the lock is
// released, even if SetLogger replaces it meanwhile.
TIntfPtr<ILogger> TCoreLibLogAdapter::GetLogger() const {
  std::lock_guard lock(FLoggerLock);
  return FLogger;
}

// The logger replaced is released after the lock: it may be its last reference.
void TCoreLibLogAdapter::SetLogger(TIntfPtr<ILogger> Value) {
  std::lock_guard lock(FLoggerLock);
  if (Value != FLogger) FLogger.Swap(Value);
}

// Returns true whatever the walk managed, including when there is no application and nothing was
// subscribed. Calling it twice adds a second record of each pair, and one Finalize takes away one
// of them.
bool TCoreLibLogAdapter::Initialize() {
  Walk(TWalk::Subscribe);
  return true;
}

// The logger is kept, so a later Initialize can use it again. Subscriptions whose service can no
// longer be reached stay in the list for the destructor.
void TCoreLibLogAdapter::Finalize() {
  if (TIntfPtr<ILogger> logger = GetLogger()) logger->SetOwnerClass(nullptr);
  Walk(TWalk::Withdraw);
}

// Counts the pairs still noted as subscribed, which after a full Finalize shows whether something
// could not be withdrawn.
size_t TCoreLibLogAdapter::SubscriptionCount() const {
  std::lock_guard lock(FSubscriptionsLock);
  return FSubscriptions.size();
}

// Both modes share this one list of events, so an event added here is subscribed and withdrawn
// alike. A service or event that is null is skipped without ending the walk.
void TCoreLibLogAdapter::Walk(TWalk Mode) {
  TIntfPtr<IApplication> app = GetApplication();
  if (!app) return;
  try {
    if (TIntfPtr<IConfigManager> config = app->GetConfigManager()) {
      Apply(Mode, config->GetOnLoadFile(),
            Subscription<TConfigLoadFileProc, &T::RecordConfigFileLoad>(this));
      Apply(Mode, config->GetOnLoadStream(),
            Subscription<TConfigLoadStreamProc, &T::RecordConfigStreamLoad>(this));
      Apply(Mode, config->GetOnLoadText(),
            Subscription<TConfigLoadTextProc, &T::RecordConfigTextLoad>(this));
    }
    if (TIntfPtr<IModuleManager> modules = app->GetModuleManager()) {
      // One handler serves both load events and one both unload events; the noted pairs still
      // differ, because they are matched by event as well as by handler.
      const TMethod load = Subscription<TModuleEventProc, &T::RecordModuleLoad>(this);
      const TMethod unload = Subscription<TModuleEventProc, &T::RecordModuleUnLoad>(this);
      Apply(Mode, modules->GetOnLoad1(), load);
      Apply(Mode, modules->GetOnUnload1(), unload);
      Apply(Mode, modules->GetOnLoad2(), load);
      Apply(Mode, modules->GetOnUnload2(), unload);
    }
    if (TIntfPtr<IApplicationContext> context = GetApplicationContext()) {
      if (TIntfPtr<IContextValues> values = context->GetValues()) {
        Apply(Mode, values->GetOnChange(),
              Subscription<TContextValueProc, &T::RecordContextValue>(this));
        Apply(Mode, values->GetOnClear(),
              Subscription<TNotifyEventProc, &T::RecordContextValuesClear>(this));
      }
      if (TIntfPtr<IContextObjects> objects = context->GetObjects()) {
        Apply(Mode, objects->GetOnChange(),
              Subscription<TContextObjectProc, &T::RecordContextObject>(this));
        Apply(Mode, objects->GetOnClear(),
              Subscription<TNotifyEventProc, &T::RecordContextObjectsClear>(this));
      }
      if (TIntfPtr<IContextInterfaces> interfaces = context->GetInterfaces()) {
        Apply(Mode, interfaces->GetOnChange(),
              Subscription<TContextInterfaceProc, &T::RecordContextInterface>(this));
        Apply(Mode, interfaces->GetOnClear(),
              Subscription<TNotifyEventProc, &T::RecordContextInterfacesClear>(this));
      }
    }
    if (TIntfPtr<IFactory> factory = GetFactory()) {
      Apply(Mode, factory->GetOnError(), Subscription<TFactoryErrorProc, &T::FactoryError>(this));
      Apply(Mode, factory->GetOnRegisterClass(),
            Subscription<TFactoryClassProc, &T::RecordRegisterClass>(this));
      Apply(Mode, factory->GetOnUnRegisterClass(),
            Subscription<TFactoryClassProc, &T::RecordUnRegisterClass>(this));
      Apply(Mode, factory->GetOnCreateObject(),
            Subscription<TFactoryObjectProc, &T::RecordCreateObject>(this));
      Apply(Mode, factory->GetOnGetObject(),
            Subscription<TFactoryObjectProc, &T::RecordGetObject>(this));
      Apply(Mode, factory->GetOnGetInterface(),
            Subscription<TFactoryInterfaceProc, &T::RecordGetInterface>(this));
      Apply(Mode, factory->GetOnInjectProperty(),
            Subscription<TFactoryInjectPropertyProc, &T::RecordInjectProperty>(this));
      Apply(Mode, factory->GetOnInjectCollection(),
            Subscription<TFactoryInjectCollectionProc, &T::RecordInjectCollection>(this));
      Apply(Mode, factory->GetOnInjectKMCollection(),
            Subscription<TFactoryInjectKMCollectionProc, &T::RecordInjectKMCollection>(this));
      Apply(Mode, factory->GetOnInjectStringList(),
            Subscription<TFactoryInjectStringListProc, &T::RecordInjectStringList>(this));
      Apply(Mode, factory->GetOnInjectObjectList(),
            Subscription<TFactoryInjectObjectListProc, &T::RecordInjectObjectList>(this));
      Apply(Mode, factory->GetOnInjectInterfaceList(),
            Subscription<TFactoryInjectInterfaceListProc, &T::RecordInjectInterfaceList>(this));
    }
    if (TIntfPtr<IThreadPool> pool = GetThreadPool())
      Apply(Mode, pool->GetOnError(), Subscription<TServiceErrorProc, &T::ThreadPoolError>(this));
    if (TIntfPtr<IAsyncInvoker> invoker = GetAsyncInvoker())
      Apply(Mode, invoker->GetOnError(),
            Subscription<TServiceErrorProc, &T::AsyncInvokerError>(this));
  } catch (const abi::__forced_unwind&) {
    // The C++ run time uses this exception to unwind a cancelled thread, and the GNU C library
    // ends the process if a catch-all swallows it, so it must pass through before the next clause.
    throw;
  } catch (...) {
    // discarded on purpose: the walk ends here and the subscriptions made so far stay
  }
}

void TCoreLibLogAdapter::Apply(TWalk Mode, const TIntfPtr<IEvent>& Event, TMethod Handler) {
  if (!Event) return;
  // Held across the host call and the change to the list, so a withdrawal on another thread cannot
  // fall between an Add and its record.
  std::lock_guard lock(FSubscriptionsLock);
  if (Mode == TWalk::Subscribe) {
    // Recorded only after Add returns: if it throws, the list does not claim a subscription that
    // was never made.
    Event->Add(Handler);
    FSubscriptions.push_back({Event, Handler});
    return;
  }
  // Called even when no matching pair is noted. If it throws, the pair stays in the list and
  // WithdrawRemaining tries it again.
  Event->Remove(Handler);
  auto held = std::find_if(FSubscriptions.begin(), FSubscriptions.end(), [&](const auto& S) {
    // Matches the event by address, so a service replaced since Initialize finds no match here and
    // the pair for the old event is kept.
    return S.Event.Get() == Event.Get() && S.Handler == Handler;
  });
  // Erases a single pair, mirroring the single Add made for each subscribing call.
  if (held != FSubscriptions.end()) FSubscriptions.erase(held);
}

void TCoreLibLogAdapter::WithdrawRemaining() {
  std::vector<TSubscription> remaining;
  {
    std::lock_guard lock(FSubscriptionsLock);
    // Taking the whole list at once lets the host be called without the lock and leaves nothing
    // for a second call. The local copy keeps the events alive until the loop is done.
    remaining.swap(FSubscriptions);
  }
  for (const TSubscription& s : remaining) {
    try {
      s.Event->Remove(s.Handler);
    } catch (...) {
      // the other events must still let go of this adapter
    }
  }
}

// Three gates: a logger is set, the kind is in the adapter's category, and the level is in the
// logger's. With a fresh TLogger, which takes only lgError and lgFatal, a config load at its
// default lgDebug stops at the third gate, while a factory error at lgError passes it.
bool TCoreLibLogAdapter::CanLog(TCorelibLogType Kind, TLogLevel Level) {
  TIntfPtr<ILogger> logger = GetLogger();
  if (!logger) return false;
  if (!GetLogCategory().Contains(Kind)) return false;
  return logger->GetLogCategory().Contains(Level);
}

void TCoreLibLogAdapter::LogMessage(TObject* Sender, TLogLevel Level, const std::string& Msg) {
  WriteFor(Sender, Level, Msg, nullptr, TMessageForm::Alone);
}

// The owner class is left set on the logger as before, but the record is built with the
// sender's class directly: another thread may set the owner class between the two calls.
void TCoreLibLogAdapter::WriteFor(TObject* Sender, TLogLevel Level, const std::string& Msg,
                                  Exception* E, TMessageForm Form) {
  TIntfPtr<ILogger> logger = GetLogger();
  if (!logger) return;
  TClass owner = Sender ? Sender->ClassType() : nullptr;
  LogAs(logger.Get(), owner, Level, Msg, E, Form);
}

// The usual way out for handlers that have no exception to attach.
void TCoreLibLogAdapter::Write(IKMInterface* Sender, TLogLevel Level, const std::string& Msg) {
  LogMessage(SenderObject(Sender), Level, Msg);
}

// ---------------------------------------------------------------------------------------------
// Handlers

void TCoreLibLogAdapter::RecordConfigFileLoad(IKMInterface* Sender, const std::string& FileName,
                                              bool Encrypt) {
  // The handlers below follow this pattern: level has no value until CheckKind sets it, so it may
  // be used only after a true result, and no text is built for a kind that is switched off.
  TLogLevel level;
  if (!CheckKind(ccConfigFileLoadLog, level)) return;
  Write(Sender, level,
        "Load config file \"" + FileName + "\"; Encrypt: " + BoolToText(Encrypt, true) + ".");
}

// The stream is left untouched, since reading it would move its position for whoever loads from
// it.
void TCoreLibLogAdapter::RecordConfigStreamLoad(IKMInterface* Sender, std::istream*, bool Encrypt) {
  TLogLevel level;
  if (!CheckKind(ccConfigStreamLoadLog, level)) return;
  Write(Sender, level, "Load config stream; Encrypt: " + BoolToText(Encrypt, true) + ".");
}

void TCoreLibLogAdapter::RecordConfigTextLoad(IKMInterface* Sender, const std::string&,
                                              bool Encrypt) {
  TLogLevel level;
  if (!CheckKind(ccConfigTextLoadLog, level)) return;
  Write(Sender, level, "Load config text; Encrypt: " + BoolToText(Encrypt, true) + ".");
}

void TCoreLibLogAdapter::RecordModuleLoad(IKMInterface* Sender, const std::string& ModuleName,
                                          uintptr_t Handle) {
  TLogLevel level;
  if (!CheckKind(ccModuleLoadLog, level)) return;
  Write(Sender, level, "Load module \"" + ModuleName + "\"; Handle: " + UIntToStr(Handle) + ".");
}

void TCoreLibLogAdapter::RecordModuleUnLoad(IKMInterface* Sender, const std::string& ModuleName,
                                            uintptr_t Handle) {
  TLogLevel level;
  if (!CheckKind(ccModuleUnLoadLog, level)) return;
  Write(Sender, level, "Unload module \"" + ModuleName + "\"; Handle: " + UIntToStr(Handle) + ".");
}

void TCoreLibLogAdapter::RecordContextValue(IKMInterface* Sender, uint8_t Change,
                                            const std::string& Key, const std::string& Value) {
  TLogLevel level;
  if (!CheckKind(ccContextValuesLog, level)) return;
  const std::string front = ChangeFront("value", Change);
  if (front.empty()) return;
  // Code 1 with key "Lang" and value "en" gives "Context value modified. Key: Lang; Value: en;".
  // The value goes into the log in full.
  Write(Sender, level, front + Key + "; Value: " + Value + ";");
}

// Shares its kind with the change handler above, so one switch and one level govern both.
void TCoreLibLogAdapter::RecordContextValuesClear(IKMInterface* Sender) {
  TLogLevel level;
  if (!CheckKind(ccContextValuesLog, level)) return;
  Write(Sender, level, "Context value cleared.");
}

void TCoreLibLogAdapter::RecordContextObject(IKMInterface* Sender, uint8_t Change,
                                             const std::string& Key, TObject* Obj) {
  TLogLevel level;
  if (!CheckKind(ccContextObjectsLog, level)) return;
  const std::string front = ChangeFront("object", Change);
  if (front.empty()) return;
  // Names the object's class, not its content; a null object leaves the name empty.
  Write(Sender, level, front + Key + "; object: " + ShortClassName(Obj) + ";");
}

void TCoreLibLogAdapter::RecordContextObjectsClear(IKMInterface* Sender) {
  TLogLevel level;
  if (!CheckKind(ccContextObjectsLog, level)) return;
  Write(Sender, level, "Context object cleared.");
}

void TCoreLibLogAdapter::RecordContextInterface(IKMInterface* Sender, uint8_t Change,
                                                const std::string& Key, IInterface*) {
  TLogLevel level;
  if (!CheckKind(ccContextInterfacesLog, level)) return;
  const std::string front = ChangeFront("interface", Change);
  if (front.empty()) return;
  Write(Sender, level, front + Key + ";");
}

void TCoreLibLogAdapter::RecordContextInterfacesClear(IKMInterface* Sender) {
  TLogLevel level;
  if (!CheckKind(ccContextInterfacesLog, level)) return;
  Write(Sender, level, "Context interface cleared.");
}

void TCoreLibLogAdapter::FactoryError(IKMInterface* Sender, EFactoryError* E) {
  const TLogLevel level = GetLevel(ccFactoryErrorLog);
  if (!CanLog(ccFactoryErrorLog, level)) return;
  std::string msg = "Factory error;";
  if (E)
    msg += " Exception class: " + E->ClassName() + "; Epception code: " + IntToStr(E->ErrorCode) +
           "; Exception message: " + E->Message();
  // Below lgError the record carries the exception's text only, not the exception; from
  // lgError up the form with an exception is called, with none if none came.
  if (level >= lgError)
    WriteFor(SenderObject(Sender), level, msg, E, TMessageForm::WithException);
  else
    WriteFor(SenderObject(Sender), level, msg, nullptr, TMessageForm::Alone);
}

void TCoreLibLogAdapter::RecordRegisterClass(IKMInterface* Sender, TClass AClass) {
  TLogLevel level;
  // The null test comes first, so QualifiedClassName never gets a null class. The other class
  // handlers below do the same.
  if (!AClass || !CheckKind(ccFactoryRegisterClassLog, level)) return;
  Write(Sender, level,
        "Register class into the factory, class name: " + QualifiedClassName(AClass));
}

void TCoreLibLogAdapter::RecordUnRegisterClass(IKMInterface* Sender, TClass AClass) {
  TLogLevel level;
  if (!AClass || !CheckKind(ccFactoryUnRegisterClassLog, level)) return;
  Write(Sender, level,
        "Unregister class from the factory, class name: " + QualifiedClassName(AClass) + ".");
}

// The created object arrives unnamed and is not touched; the message comes from its class and life
// cycle alone.
void TCoreLibLogAdapter::RecordCreateObject(IKMInterface* Sender, TClass AClass, uint8_t LifeCycle,
                                            TObject*) {
  TLogLevel level;
  if (!AClass || !CheckKind(ccFactoryCreateObjectLog, level)) return;
  Write(Sender, level,
        "Factory create a object; Class name: " + QualifiedClassName(AClass) +
            "; Life cycle: " + LifeCycleName(LifeCycle) + ";");
}

void TCoreLibLogAdapter::RecordGetObject(IKMInterface* Sender, TClass AClass, uint8_t LifeCycle,
                                         TObject*) {
  TLogLevel level;
  if (!AClass || !CheckKind(ccFactoryGetObjectLog, level)) return;
  Write(Sender, level,
        "Get a object from factory; Class name: " + QualifiedClassName(AClass) +
            "; Life cycle: " + LifeCycleName(LifeCycle) + ".");
}

void TCoreLibLogAdapter::RecordGetInterface(IKMInterface* Sender, TClass AClass, uint8_t LifeCycle,
                                            IInterface*) {
  TLogLevel level;
  if (!AClass || !CheckKind(ccFactoryGetInterfaceLog, level)) return;
  Write(Sender, level,
        "Get a interface from factory; Class name: " + QualifiedClassName(AClass) +
            "; Life cycle: " + LifeCycleName(LifeCycle) + ".");
}

void TCoreLibLogAdapter::RecordInjectProperty(IKMInterface* Sender, TObject*,
                                              const TPropInfo* PropInfo, const TVariant& Value,
                                              TObject* Obj, void*) {
  TLogLevel level;
  if (!CheckKind(ccFactoryInJectPropertyLog, level)) return;
  std::string msg = "Factory inject a property.";
  if (PropInfo) {
    const TTypeInfo* type = PropInfo->PropType;
    msg += " Name: " + PropInfo->Name + "; Type: " + (type ? type->Name : std::string());
    // A property without type information counts as tkUnknown, so neither its value nor a class is
    // added.
    const TTypeKind kind = type ? type->Kind : tkUnknown;
    // An integer property "Port" of type "Integer" with value 80 ends in "Name: Port; Type:
    // Integer; Value: 80."; with a null value it ends after the type. Kinds that are neither shown
    // nor tkClass add nothing here.
    if (ShowsValue(kind))
      msg += Value.IsNull() ? std::string(".") : "; Value: " + VarToStr(Value) + ".";
    else if (kind == tkClass)
      msg += Obj ? "; Clasee: " + QualifiedClassName(Obj->ClassType()) + "." : std::string(".");
  }
  Write(Sender, level, msg);
}

void TCoreLibLogAdapter::RecordInjectCollection(IKMInterface* Sender, TCollectionItem* Item,
                                                uint8_t Action) {
  TLogLevel level;
  if (!CheckKind(ccFactoryInJectCollectionLog, level)) return;
  static const char* const kFronts[] = {"Factory add a item into Collection. Index: ",
                                        "Factory insert a item into Collection. Index: "};
  // Here 0 means add and 1 means insert, unlike the list handlers below, which count from 1. Other
  // codes log nothing.
  if (Action > 1) return;
  Write(Sender, level, kFronts[Action] + IntToStr(CollectionIndex(Item)) + ".");
}

void TCoreLibLogAdapter::RecordInjectKMCollection(IKMInterface* Sender, TKMCollectionItem* Item,
                                                  uint8_t Action) {
  TLogLevel level;
  if (!CheckKind(ccFactoryInJectKMCollectionLog, level)) return;
  static const char* const kFronts[] = {"Factory add a item into KMCollection. Index: ",
                                        "Factory insert a item into KMCollection. Index: "};
  if (Action > 1) return;
  Write(Sender, level, kFronts[Action] + IntToStr(KMCollectionIndex(Item)) + ".");
}

void TCoreLibLogAdapter::RecordInjectStringList(IKMInterface* Sender, TObject*, uint8_t Action,
                                                int32_t Index, const std::string& Value) {
  TLogLevel level;
  if (!CheckKind(ccFactoryInJectStringListLog, level)) return;
  static const char* const kFronts[] = {"Factory add a string item into list. Index: ",
                                        "Factory insert a string item into list. Index: "};
  // List actions are 1 for add and 2 for insert. Code 0 has to be refused as well, since Action -
  // 1 would index before the array. Code 2 at index 4 with value "x" gives "Factory insert a
  // string item into list. Index: 4; Value: x."
  if (Action < 1 || Action > 2) return;
  Write(Sender, level, kFronts[Action - 1] + IntToStr(Index) + "; Value: " + Value + ".");
}

void TCoreLibLogAdapter::RecordInjectObjectList(IKMInterface* Sender, TObject*, uint8_t Action,
                                                int32_t Index, TObject* Obj) {
  TLogLevel level;
  if (!CheckKind(ccFactoryInJectObjectListLog, level)) return;
  static const char* const kFronts[] = {"Factory add a object item into list. Index: ",
                                        "Factory insert a object item into list. Index: "};
  if (Action < 1 || Action > 2) return;
  Write(Sender, level,
        kFronts[Action - 1] + IntToStr(Index) + "; Class name: " + ShortClassName(Obj) + ".");
}

// The interface is ignored, so unlike the object list the message carries no class name, only the
// index.
void TCoreLibLogAdapter::RecordInjectInterfaceList(IKMInterface* Sender, TObject*, uint8_t Action,
                                                   int32_t Index, IInterface*) {
  TLogLevel level;
  if (!CheckKind(ccFactoryInJectInterfaceListLog, level)) return;
  static const char* const kFronts[] = {"Factory add a interface item into list. Index: ",
                                        "Factory insert a interface item into list. Index: "};
  if (Action < 1 || Action > 2) return;
  Write(Sender, level, kFronts[Action - 1] + IntToStr(Index) + ".");
}

// Differs from AsyncInvokerError only in the kind, which selects switch and level, and in the
// fallback text.
void TCoreLibLogAdapter::ThreadPoolError(IKMInterface* Sender, const std::string& Msg,
                                         Exception* E) {
  ServiceError(Sender, ccThreadPoolError, Msg, E, "ThreadPool error.");
}

void TCoreLibLogAdapter::AsyncInvokerError(IKMInterface* Sender, const std::string& Msg,
                                           Exception* E) {
  ServiceError(Sender, ccAsyncInvokerError, Msg, E, "AsyncInvoker error.");
}

void TCoreLibLogAdapter::ServiceError(IKMInterface* Sender, TCorelibLogType Kind,
                                      const std::string& Msg, Exception* E, const char* Fallback) {
  const TLogLevel level = GetLevel(Kind);
  if (!CanLog(Kind, level)) return;
  const std::string text = !Msg.empty() ? Msg : E ? E->Message() : std::string(Fallback);
  WriteFor(SenderObject(Sender), level, text, E, TMessageForm::WithException);
}

// ---------------------------------------------------------------------------------------------
// Unit start and stop

namespace Kalmora_Log_CoreLibLogAdapter {

// Makes the class known together with its Create function. No event is subscribed until an
// adapter's Initialize runs.
void Initialization() {
  RegisterClass(TCoreLibLogAdapter::StaticClass(), TCoreLibLogAdapter::StaticClass()->Create);
}

void Finalization() {
  TApplicationContextEvents* sink;
  {
    std::lock_guard lock(Hold().Lock);
    // Taking the sink out under the lock makes this call its sole owner. A GetAsyncInvoker call
    // after this point would create and subscribe a new one.
    sink = std::exchange(Hold().Sink, nullptr);
  }
  if (sink) {
    try {
      // The sink must leave the event before it is freed, because the event holds a plain pointer
      // to it. Without an application the event is null and there is nothing to remove.
      if (TIntfPtr<IEvent> cleared = InterfacesClearedEvent(GetApplication().Get()))
        cleared->Remove(MakeMethod(&TApplicationContextEvents::InterfacesCleared, sink));
    } catch (...) {
      // the host may already be going; the hold is released all the same
    }
  }
  // Needed on its own because there may be no sink; when there is one, its destructor drops the
  // hold once more, which does nothing if it is already empty.
  DropAsyncInvoker();
  if (sink) sink->Free();
}

}  // namespace Kalmora_Log_CoreLibLogAdapter
