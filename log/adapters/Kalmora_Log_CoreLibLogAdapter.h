// Kalmora_Log_CoreLibLogAdapter: logs the host framework's own events (configuration, modules,
// context, factory, thread pool, async invoker), one message per event, on a logger, at a
// level chosen per kind of event and only for the kinds switched on.
#pragma once
#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "application/Kalmora_Application_Interfaces.h"
#include "common/Kalmora_Common_Invokable.h"
#include "log/Kalmora_Log_Logger.h"

enum TCorelibLogType : uint8_t {
  ccConfigFileLoadLog,
  ccConfigStreamLoadLog,
  ccConfigTextLoadLog,
  ccModuleLoadLog,
  ccModuleUnLoadLog,
  ccContextValuesLog,
  ccContextObjectsLog,
  ccContextInterfacesLog,
  ccFactoryErrorLog,
  ccFactoryRegisterClassLog,
  ccFactoryUnRegisterClassLog,
  ccFactoryCreateObjectLog,
  ccFactoryGetObjectLog,
  ccFactoryGetInterfaceLog,
  ccFactoryInJectPropertyLog,
  ccFactoryInJectCollectionLog,
  ccFactoryInJectKMCollectionLog,
  ccFactoryInJectStringListLog,
  ccFactoryInJectObjectListLog,
  ccFactoryInJectInterfaceListLog,
  ccThreadPoolError,
  ccAsyncInvokerError,
};
inline constexpr int kCorelibLogTypeCount = 22;

// Bit n stands for the kind of ordinal n; bits 22 to 31 stay clear.
using TCorelibLogCategorys = TSet<TCorelibLogType, uint32_t>;

// Kinds 0 to 19: the two service errors are left out of a new adapter's set.
inline constexpr TCorelibLogCategorys kDefaultCorelibLogCategorys =
    TCorelibLogCategorys::FromBits(0x000FFFFF);

const TTypeInfo* KMTypeInfo(TCorelibLogType*);
const TTypeInfo* KMTypeInfo(TCorelibLogCategorys*);

// What the host calls after it has configured an object.
struct IInitializable : IKMInterface {
  static constexpr TGUID IID = MakeGUID("{8DEA401B-AF16-4425-A554-D1BB9B980701}");
  static constexpr const char* InterfaceName = "IInitializable";
  virtual bool Initialize() = 0;  // 7
  virtual void Finalize() = 0;    // 8
};

// Threads: handlers run on whichever thread raises the host event and only read the adapter's
// fields, which any thread may write meanwhile (each is read or written whole); Initialize,
// Finalize and destruction run on the thread that configures the host.
// Lifetime: the host's events hold the adapter without counting it, so the adapter keeps the
// list of subscriptions it made and withdraws whatever is still in place when it is destroyed.
class TCoreLibLogAdapter final
    : public TKMImplements<TCoreLibLogAdapter, TKMInvokableInterfacedObject, IInitializable> {
 public:
  TCoreLibLogAdapter();  // sets the defaults
  ~TCoreLibLogAdapter() override;
  static TClass StaticClass();

  bool Initialize() override;
  void Finalize() override;

  TIntfPtr<ILogger> GetLogger() const;
  void SetLogger(TIntfPtr<ILogger> Value);
  TCorelibLogCategorys GetLogCategory() const {
    return TCorelibLogCategorys::FromBits(FLogCategory.load(std::memory_order_relaxed));
  }
  void SetLogCategory(TCorelibLogCategorys Value) {
    FLogCategory.store(Value.Bits, std::memory_order_relaxed);
  }
  // The level property of a kind (ConfigFileLoadLogLevel for ccConfigFileLoadLog, ...).
  TLogLevel GetLevel(TCorelibLogType Kind) const {
    return FLevels[Kind].load(std::memory_order_relaxed);
  }
  void SetLevel(TCorelibLogType Kind, TLogLevel Value) {
    FLevels[Kind].store(Value, std::memory_order_relaxed);
  }

  bool CanLog(TCorelibLogType Kind, TLogLevel Level);
  void LogMessage(TObject* Sender, TLogLevel Level, const std::string& Msg);

  // The handlers, as the host's events call them (through static trampolines).
  void RecordConfigFileLoad(IKMInterface* Sender, const std::string& FileName, bool Encrypt);
  void RecordConfigStreamLoad(IKMInterface* Sender, std::istream* Stream, bool Encrypt);
  void RecordConfigTextLoad(IKMInterface* Sender, const std::string& Text, bool Encrypt);
  void RecordModuleLoad(IKMInterface* Sender, const std::string& ModuleName, uintptr_t Handle);
  void RecordModuleUnLoad(IKMInterface* Sender, const std::string& ModuleName, uintptr_t Handle);
  void RecordContextValue(IKMInterface* Sender, uint8_t Change, const std::string& Key,
                          const std::string& Value);
  void RecordContextValuesClear(IKMInterface* Sender);
  void RecordContextObject(IKMInterface* Sender, uint8_t Change, const std::string& Key,
                           TObject* Obj);
  void RecordContextObjectsClear(IKMInterface* Sender);
  void RecordContextInterface(IKMInterface* Sender, uint8_t Change, const std::string& Key,
                              IInterface* Intf);
  void RecordContextInterfacesClear(IKMInterface* Sender);
  void FactoryError(IKMInterface* Sender, EFactoryError* E);
  void RecordRegisterClass(IKMInterface* Sender, TClass AClass);
  void RecordUnRegisterClass(IKMInterface* Sender, TClass AClass);
  void RecordCreateObject(IKMInterface* Sender, TClass AClass, uint8_t LifeCycle, TObject* Obj);
  void RecordGetObject(IKMInterface* Sender, TClass AClass, uint8_t LifeCycle, TObject* Obj);
  void RecordGetInterface(IKMInterface* Sender, TClass AClass, uint8_t LifeCycle, IInterface* Intf);
  void RecordInjectProperty(IKMInterface* Sender, TObject* Instance, const TPropInfo* PropInfo,
                            const TVariant& Value, TObject* Obj, void* Reserved);
  void RecordInjectCollection(IKMInterface* Sender, TCollectionItem* Item, uint8_t Action);
  void RecordInjectKMCollection(IKMInterface* Sender, TKMCollectionItem* Item, uint8_t Action);
  void RecordInjectStringList(IKMInterface* Sender, TObject* List, uint8_t Action, int32_t Index,
                              const std::string& Value);
  void RecordInjectObjectList(IKMInterface* Sender, TObject* List, uint8_t Action, int32_t Index,
                              TObject* Obj);
  void RecordInjectInterfaceList(IKMInterface* Sender, TObject* List, uint8_t Action, int32_t Index,
                                 IInterface* Intf);
  void ThreadPoolError(IKMInterface* Sender, const std::string& Msg, Exception* E);
  void AsyncInvokerError(IKMInterface* Sender, const std::string& Msg, Exception* E);

  // Subscriptions made and not yet withdrawn (for tests and diagnostics).
  size_t SubscriptionCount() const;

 private:
  struct TSubscription {
    TIntfPtr<IEvent> Event;
    TMethod Handler;
  };
  enum class TWalk { Subscribe, Withdraw };
  void Walk(TWalk Mode);
  void Apply(TWalk Mode, const TIntfPtr<IEvent>& Event, TMethod Handler);
  void WithdrawRemaining();
  // The accessors of one level property, for the class descriptor.
  template <TCorelibLogType Kind>
  TLogLevel GetLevelOf() const {
    return GetLevel(Kind);
  }
  template <TCorelibLogType Kind>
  void SetLevelOf(TLogLevel Value) {
    SetLevel(Kind, Value);
  }
  // The kind's level, read once, and whether a message of that kind and level is written.
  bool CheckKind(TCorelibLogType Kind, TLogLevel& Level) {
    Level = GetLevel(Kind);
    return CanLog(Kind, Level);
  }
  void Write(IKMInterface* Sender, TLogLevel Level, const std::string& Msg);
  void WriteFor(TObject* Sender, TLogLevel Level, const std::string& Msg, Exception* E,
                TMessageForm Form);
  void ServiceError(IKMInterface* Sender, TCorelibLogType Kind, const std::string& Msg,
                    Exception* E, const char* Fallback);

  mutable std::mutex FLoggerLock;  // guards the reference only, never held while logging
  TIntfPtr<ILogger> FLogger;
  std::atomic<uint32_t> FLogCategory;
  // One level per kind, in the order of the kinds.
  std::atomic<TLogLevel> FLevels[kCorelibLogTypeCount];
  mutable std::mutex FSubscriptionsLock;
  std::vector<TSubscription> FSubscriptions;
};

// The host's async invoker, fetched from the factory on first use and held for the process;
// the hold is dropped whenever the context's interface store is cleared. None without a host.
TIntfPtr<IAsyncInvoker> GetAsyncInvoker();

namespace Kalmora_Log_CoreLibLogAdapter {
void Initialization();  // registers TCoreLibLogAdapter with the host factory
void Finalization();    // releases the async-invoker hold and its context-events sink
}  // namespace Kalmora_Log_CoreLibLogAdapter
