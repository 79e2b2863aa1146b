#include <dlfcn.h>
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "platform/host/KMHost.h"
#include "platform/host/KMHost_Modules.h"
#include "tests/support/SlotCall.h"

namespace {

struct TModuleLog {
  std::vector<std::string> Lines;
  std::vector<uintptr_t> Handles;
  IKMInterface* Sender = nullptr;
  std::string Path;
  static void Record(void* Self, IKMInterface* S, const std::string& Name, uintptr_t Handle,
                     const char* What) {
    auto* l = static_cast<TModuleLog*>(Self);
    // Whether the loader still has the module while the event runs.
    void* again = dlopen(l->Path.c_str(), RTLD_NOW | RTLD_NOLOAD);
    if (again) dlclose(again);
    l->Lines.push_back(std::string(What) + (Name == l->Path ? " path" : " ?" + Name) +
                       (again ? " loaded" : " gone") + (S == l->Sender ? "" : " wrong sender"));
    l->Handles.push_back(Handle);
  }
  static void Load1(void* Self, IKMInterface* S, const std::string& N, uintptr_t H) {
    Record(Self, S, N, H, "load1");
  }
  static void Load2(void* Self, IKMInterface* S, const std::string& N, uintptr_t H) {
    Record(Self, S, N, H, "load2");
  }
  static void Unload1(void* Self, IKMInterface* S, const std::string& N, uintptr_t H) {
    Record(Self, S, N, H, "unload1");
  }
  static void Unload2(void* Self, IKMInterface* S, const std::string& N, uintptr_t H) {
    Record(Self, S, N, H, "unload2");
  }
};

class HostModules : public ::testing::Test {
 protected:
  void SetUp() override {
    Host.Start();
    Log.Sender = Modules;
    Log.Path = KMHOST_TEST_MODULE_PATH;
    CallSlot<TIntfPtr<IEvent>>(Modules, 7)
        ->Add(MakeMethod<TModuleEventProc>(&TModuleLog::Load1, &Log));
    CallSlot<TIntfPtr<IEvent>>(Modules, 8)
        ->Add(MakeMethod<TModuleEventProc>(&TModuleLog::Unload1, &Log));
    CallSlot<TIntfPtr<IEvent>>(Modules, 9)
        ->Add(MakeMethod<TModuleEventProc>(&TModuleLog::Load2, &Log));
    CallSlot<TIntfPtr<IEvent>>(Modules, 10)
        ->Add(MakeMethod<TModuleEventProc>(&TModuleLog::Unload2, &Log));
  }
  TKMHost Host;
  IModuleManager* Modules = Host.ModuleManager();
  TModuleLog Log;
};

TEST_F(HostModules, LoadAndUnloadRaiseTheirEventsWithPathAndLoadAddress) {
  HMODULE module = CallSlot<HMODULE>(Modules, 11, std::string(KMHOST_TEST_MODULE_PATH));
  ASSERT_NE(module, nullptr);
  EXPECT_EQ(CallSlot<int32_t>(Modules, 13), 1);
  void* handle = dlopen(KMHOST_TEST_MODULE_PATH, RTLD_NOW | RTLD_NOLOAD);
  ASSERT_NE(handle, nullptr);
  void* symbol = dlsym(handle, "KMHostTestModuleFoundHost");
  ASSERT_NE(symbol, nullptr);
  EXPECT_EQ(module, ModuleOfAddress(symbol));
  EXPECT_TRUE(reinterpret_cast<bool (*)()>(symbol)());
  dlclose(handle);
  CallSlot<void>(Modules, 12, static_cast<HMODULE>(module));
  EXPECT_EQ(Modules->GetModuleCount(), 0);
  EXPECT_EQ(Log.Lines, (std::vector<std::string>{"load1 path loaded", "unload1 path loaded"}));
  EXPECT_EQ(Log.Handles, std::vector<uintptr_t>(2, uintptr_t(module)));
  handle = dlopen(KMHOST_TEST_MODULE_PATH, RTLD_NOW | RTLD_NOLOAD);
  EXPECT_EQ(handle, nullptr);
  if (handle) dlclose(handle);
}

// One event per load and unload: the first pair brings the module in and takes it out, the
// second pair counts the loads in between.
TEST_F(HostModules, ALoadOfAModuleAlreadyLoadedRaisesTheSecondPair) {
  HMODULE first = Host.LoadModule(KMHOST_TEST_MODULE_PATH);
  HMODULE again = Host.LoadModule(KMHOST_TEST_MODULE_PATH);
  EXPECT_EQ(first, again);
  Host.UnloadModule(again);
  Host.UnloadModule(first);
  EXPECT_EQ(Log.Lines, (std::vector<std::string>{"load1 path loaded", "load2 path loaded",
                                                 "unload2 path loaded", "unload1 path loaded"}));
}

TEST_F(HostModules, AModuleFindsTheHostAndItsTracesGoWithIt) {
  IFactory* factory = Host.Factory();
  TIntfPtr<IEvent> onChange = Host.Context()->GetValues()->GetOnChange();
  HMODULE module = Host.LoadModule(KMHOST_TEST_MODULE_PATH);
  TClass thing = factory->FindRegisteredClass("TTestModuleThing", 0);
  ASSERT_NE(thing, nullptr);
  EXPECT_EQ(ClassModule(thing), module);
  EXPECT_EQ(thing->UnitName, "KMHost_TestModule");
  ReleaseCreatedObject(factory->CreateObject("TTestModuleThing"));
  EXPECT_EQ(onChange->GetCount(), 1);
  Host.Context()->GetValues()->Put("k", "v");
  Host.UnloadModule(module);
  // The module registered a class and left a handler behind; neither outlives its code.
  EXPECT_EQ(factory->FindRegisteredClass("TTestModuleThing", 0), nullptr);
  EXPECT_EQ(onChange->GetCount(), 0);
  Host.Context()->GetValues()->Put("k", "w");
}

TEST_F(HostModules, AModuleThatStaysLoadedElsewhereKeepsItsClasses) {
  HMODULE module = Host.LoadModule(KMHOST_TEST_MODULE_PATH);
  void* other = dlopen(KMHOST_TEST_MODULE_PATH, RTLD_NOW | RTLD_LOCAL);
  ASSERT_NE(other, nullptr);
  Host.UnloadModule(module);
  TClass thing = Host.Factory()->FindRegisteredClass("TTestModuleThing", 0);
  EXPECT_NE(thing, nullptr);
  EXPECT_EQ(Host.Context()->GetValues()->GetOnChange()->GetCount(), 1);
  // What the host kept must go before the last holder unloads the module.
  Host.Factory()->UnRegisterClass(thing);
  TIntfPtr<IEvent> onChange = Host.Context()->GetValues()->GetOnChange();
  for (const TMethod& m : EventHandlers(onChange.Get())) onChange->Remove(m);
  dlclose(other);
}

TEST_F(HostModules, HostStopUnloadsWhatIsStillLoaded) {
  Host.LoadModule(KMHOST_TEST_MODULE_PATH);
  Host.Stop();
  EXPECT_EQ(Modules->GetModuleCount(), 0);
  EXPECT_EQ(Log.Lines.size(), 2u);
}

TEST_F(HostModules, AModuleThatCannotBeLoadedRaisesOSErrorWithTheLoadersText) {
  std::string missing = "/nonexistent/libKMNothing.so";
  try {
    Modules->LoadModule(missing);
    FAIL() << "no exception";
  } catch (const EOSError& e) {
    EXPECT_NE(e.Message().find(missing), std::string::npos) << e.Message();
  }
  EXPECT_TRUE(Log.Lines.empty());
  EXPECT_EQ(Modules->GetModuleCount(), 0);
}

TEST_F(HostModules, UnloadingAnUnknownHandleDoesNothing) {
  Modules->UnloadModule(reinterpret_cast<HMODULE>(0x1000));
  Modules->UnloadModule(nullptr);
  EXPECT_TRUE(Log.Lines.empty());
}

}  // namespace

namespace {

bool StillMapped(const std::string& Path) {
  void* again = dlopen(Path.c_str(), RTLD_NOW | RTLD_NOLOAD);
  if (again) dlclose(again);
  return again != nullptr;
}

// The logging module's objects outlive their unload: the module stays until the last goes.
TEST(HostModuleObjects, UnloadWaitsForTheLastObjectAndRefusesAReloadMeanwhile) {
  TKMHost host;
  host.Start();
  const std::string path = KMLOG_MODULE_PATH;
  HMODULE module = host.LoadModule(path);
  TIntfPtr<IInterface> logger = ObjectAsInterface(host.Factory()->CreateObject("TLogger"));
  ASSERT_TRUE(logger);
  host.UnloadModule(module);
  EXPECT_EQ(host.ModuleManager()->GetModuleCount(), 0);
  EXPECT_TRUE(StillMapped(path));
  EXPECT_EQ(DeferredUnloadCount(), 1u);
  EXPECT_THROW(host.LoadModule(path), EOSError);
  logger = nullptr;
  for (int i = 0; i < 300 && DeferredUnloadCount() > 0; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(DeferredUnloadCount(), 0u);
  EXPECT_FALSE(StillMapped(path));
  EXPECT_NO_THROW(host.UnloadModule(host.LoadModule(path)));  // a fresh load works again
}

}  // namespace
