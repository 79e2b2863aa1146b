/*
 * Drives a TKMHost inside the test process and checks what it offers: the shared mappings, the
 * answers of the record's Request function under different options, and the application, services
 * and objects behind it. ReadMapping reads the shared memory back and the tests compare the stored
 * pointer with the host's own record, which works because both sides share one address space.
 * Mapping names are built from the process id and a second Start throws while another host is
 * started, so each host must be stopped or destroyed before the next one starts.
 */
#include "platform/host/KMHost.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>

#include "tests/support/SlotCall.h"

namespace {

// A process that died unstopped leaves its mappings behind, and pids are reused: one of them
// can carry this process's names before any host here has started.
[[maybe_unused]] const bool kStaleMappingsRemoved = [] {
  // The results are ignored because a missing name is the usual case and only makes shm_unlink
  // return -1. Both calls run during static initialization, before gtest runs a test.
  shm_unlink(SharedMappingName(kApplicationSharedPrefix, GetCurrentProcessId()).c_str());
  shm_unlink(SharedMappingName(kFastCodeSharedPrefix, GetCurrentProcessId()).c_str());
  return true;
}();

// Reads the address that a shared mapping holds, checking its mode on the way.
struct TMappingView {
  bool Exists = false;
  mode_t Mode = 0;
  // Null has several causes: no mapping, one shorter than a pointer, a failed mmap, or a mapping
  // that holds a null pointer. Exists separates the first from the rest.
  const void* Address = nullptr;
};

// Opens without O_CREAT, so looking for a name never creates it, and a failed open is reported as
// a view with Exists false.
TMappingView ReadMapping(const std::string& Name) {
  TMappingView view;
  int fd = shm_open(Name.c_str(), O_RDONLY, 0);
  if (fd < 0) return view;
  struct stat st {};
  fstat(fd, &st);
  view.Exists = true;
  view.Mode = st.st_mode & 0777;
  // Reading a mapped page of an empty object would raise SIGBUS, so the size is checked before
  // mapping.
  if (st.st_size >= off_t(sizeof(void*))) {
    void* p = mmap(nullptr, sizeof(void*), PROT_READ, MAP_SHARED, fd, 0);
    if (p != MAP_FAILED) {
      std::memcpy(&view.Address, p, sizeof(void*));
      munmap(p, sizeof(void*));
    }
  }
  close(fd);
  return view;
}

TEST(HostMapping, StartPublishesTheRecordAndStopRemovesIt) {
  TKMHost host;
  std::string name = SharedMappingName(kApplicationSharedPrefix, GetCurrentProcessId());
  EXPECT_EQ(host.MappingName(), name);
  EXPECT_FALSE(ReadMapping(name).Exists);
  host.Start();
  TMappingView view = ReadMapping(name);
  ASSERT_TRUE(view.Exists);
  EXPECT_EQ(view.Mode, 0600u);
  EXPECT_EQ(view.Address, host.HostRecord());
  ASSERT_NE(host.HostRecord()->Request, nullptr);
  host.Stop();
  EXPECT_FALSE(ReadMapping(name).Exists);
}

TEST(HostMapping, StaleMappingIsReplaced) {
  std::string name = SharedMappingName(kApplicationSharedPrefix, GetCurrentProcessId());
  // The planted object asks for mode 0644 and ftruncate fills its 64 bytes with zeros, so an
  // untouched leftover would show a null address. Start has to put the record's address in place
  // even though the name is taken.
  int fd = shm_open(name.c_str(), O_RDWR | O_CREAT, 0644);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(ftruncate(fd, 64), 0);
  close(fd);
  TKMHost host;
  host.Start();
  TMappingView view = ReadMapping(name);
  EXPECT_EQ(view.Mode, 0600u);
  EXPECT_EQ(view.Address, host.HostRecord());
}

TEST(HostMapping, OneStartedHostPerProcess) {
  TKMHost first, second;
  first.Start();
  // The failed Start must leave second usable, because the same object is started again once first
  // has stopped.
  EXPECT_THROW(second.Start(), EInvalidOperation);
  first.Stop();
  EXPECT_NO_THROW(second.Start());
}

// ---------------------------------------------------------------------------------------------
// What the host record answers, per option

void HostExcept(TObject*, void*) {}
void HostFinalized(HMODULE) {}
// The fake manager serves as an address to compare. Its functions allocate nothing, so it must not
// be installed as the manager that real code uses.
void* FakeGetMem(size_t) {
  return nullptr;
}
int FakeFreeMem(void*) {
  return 0;
}
void* FakeReallocMem(void*, size_t) {
  return nullptr;
}
const TMemoryManager kFakeManager{&FakeGetMem, &FakeFreeMem, &FakeReallocMem};
const TMemoryManager* ModuleManagerFor(HMODULE) {
  return &kFakeManager;
}

// Expected answers for one set of options. Without a mapping, or with one that holds a null
// pointer, the test returns early and the flags further down go unread; ApplicationOffered
// likewise counts only when StartupRecord is true.
struct TOfferCase {
  const char* Name;
  void (*Adjust)(THostOptions& Options);
  bool MappingExists;
  bool RecordPublished;
  bool MemoryRecord;
  bool StartupRecord;
  bool ApplicationOffered;
};

class HostOffers : public ::testing::TestWithParam<TOfferCase> {};

TEST_P(HostOffers, RecordAnswersWhatTheOptionsOffer) {
  const TOfferCase& c = GetParam();
  THostOptions options;
  options.ExceptionHandler = &HostExcept;
  options.ModuleFinalized = &HostFinalized;
  c.Adjust(options);
  TKMHost host(options);
  host.Start();
  TMappingView view = ReadMapping(host.MappingName());
  ASSERT_EQ(view.Exists, c.MappingExists);
  if (!c.MappingExists) return;
  if (!c.RecordPublished) {
    EXPECT_EQ(view.Address, nullptr);
    return;
  }
  ASSERT_EQ(view.Address, host.HostRecord());
  THostRequest request = host.HostRecord()->Request;
  // The first argument selects the record: 0 gives the memory manager record and 2 the startup
  // record, while 1 and 3 must give null. static_cast checks nothing here, so each code has to be
  // paired with its own record type.
  auto* memory = static_cast<TKMMemoryManagerRecord*>(request(0, 0, 0));
  auto* startup = static_cast<TKMModuleStartupRecord*>(request(2, 0, 0));
  EXPECT_EQ(request(1, 0, 0), nullptr);
  EXPECT_EQ(request(3, 7, 9), nullptr);
  if (c.MemoryRecord) {
    ASSERT_NE(memory, nullptr);
    EXPECT_EQ(memory->MemoryManager, &kFakeManager);
    EXPECT_EQ(memory->GetModuleMemoryManager, &ModuleManagerFor);
  } else {
    EXPECT_EQ(memory, nullptr);
  }
  if (!c.StartupRecord) {
    EXPECT_EQ(startup, nullptr);
    return;
  }
  ASSERT_NE(startup, nullptr);
  EXPECT_EQ(startup->ExceptionHandler, &HostExcept);
  EXPECT_EQ(startup->ModuleFinalized, &HostFinalized);
  // The startup record still exists when the application is withheld; just its Application field
  // is null, and the two handlers are passed on as before.
  EXPECT_EQ(startup->Application, c.ApplicationOffered ? host.Application() : nullptr);
  // A module keeps the application it was given: it is a live, counted object.
  if (c.ApplicationOffered) {
    EXPECT_EQ(startup->Application->GetClassName(), "TKMApplication");
  }
}

INSTANTIATE_TEST_SUITE_P(
    Options, HostOffers,
    ::testing::Values(TOfferCase{"Defaults", [](THostOptions&) {}, true, true, false, true, true},
                      TOfferCase{"NoMapping", [](THostOptions& o) { o.CreateMapping = false; },
                                 false, false, false, false, false},
                      TOfferCase{"NilRecord", [](THostOptions& o) { o.OfferHostRecord = false; },
                                 true, false, false, false, false},
                      TOfferCase{"NoStartupRecord",
                                 [](THostOptions& o) { o.OfferStartupRecord = false; }, true, true,
                                 false, false, false},
                      TOfferCase{"NoApplication",
                                 [](THostOptions& o) { o.OfferApplication = false; }, true, true,
                                 false, true, false},
                      TOfferCase{"MemoryManagerRecord",
                                 [](THostOptions& o) {
                                   // The other cases leave this flag at its default and expect
                                   // null for code 0. Here the record must carry both pointers,
                                   // the manager and the per-module function, exactly as given.
                                   o.OfferMemoryManagerRecord = true;
                                   o.MemoryManager = &kFakeManager;
                                   o.GetModuleMemoryManager = &ModuleManagerFor;
                                 },
                                 true, true, true, true, true}),
    [](const auto& Info) { return std::string(Info.param.Name); });

TEST(HostOffers, StoppedHostAnswersNothing) {
  TKMHost host;
  host.Start();
  // The function pointer is taken while the host runs and called after Stop. Code 2 gives a record
  // on a started default host, so null is the effect of Stop.
  THostRequest request = host.HostRecord()->Request;
  host.Stop();
  EXPECT_EQ(request(2, 0, 0), nullptr);
}

TEST(HostOffers, FastCodeMappingHoldsTheRecordAddress) {
  // Declared before the host so that it is destroyed after it: the mapping holds the address of
  // this very object, not of a copy.
  TKMFastCodeRecord fast;
  THostOptions options;
  options.FastCode = &fast;
  TKMHost host(options);
  std::string name = SharedMappingName(kFastCodeSharedPrefix, GetCurrentProcessId());
  EXPECT_EQ(host.FastCodeMappingName(), name);
  host.Start();
  TMappingView view = ReadMapping(name);
  ASSERT_TRUE(view.Exists);
  EXPECT_EQ(view.Mode, 0600u);
  EXPECT_EQ(view.Address, &fast);
  host.Stop();
  EXPECT_FALSE(ReadMapping(name).Exists);
}

TEST(HostOffers, NoFastCodeMappingWithoutARecord) {
  TKMHost host;
  host.Start();
  EXPECT_FALSE(ReadMapping(host.FastCodeMappingName()).Exists);
}

// ---------------------------------------------------------------------------------------------
// Application, services, host objects

TEST(HostApplication, BaseDirectoryTitleAndParts) {
  THostOptions options;
  options.BaseDirectory = "/tmp/kmhost-base";
  options.Title = "Probe";
  TKMHost host(options);
  IApplication* app = host.Application();
  // Calling slots by number ties each method to its place in the interface, so a reordered
  // IApplication would fail here. The directory was given without a final slash and comes back
  // with one.
  EXPECT_EQ(CallSlot<std::string>(app, 7), "/tmp/kmhost-base/");
  EXPECT_EQ(CallSlot<std::string>(app, 10), "Probe");
  EXPECT_EQ(CallSlot<TIntfPtr<IFactory>>(app, 8).Get(), host.Factory());
  EXPECT_EQ(CallSlot<TIntfPtr<IApplicationContext>>(app, 9).Get(), host.Context());
  EXPECT_EQ(CallSlot<TIntfPtr<IModuleManager>>(app, 11).Get(), host.ModuleManager());
  EXPECT_EQ(CallSlot<TIntfPtr<IConfigManager>>(app, 12).Get(), host.ConfigManager());
  // Set through slot 13 and read by name, which shows that both reach the same property. A slash
  // is added to /var/tmp but not doubled on /already/.
  CallSlot<void>(app, 13, std::string("/var/tmp"));
  EXPECT_EQ(app->GetBaseDirectory(), "/var/tmp/");
  app->SetBaseDirectory("/already/");
  EXPECT_EQ(app->GetBaseDirectory(), "/already/");
}

TEST(HostApplication, DefaultBaseDirectoryIsTheCurrentOne) {
  TKMHost host;
  EXPECT_EQ(host.Application()->GetBaseDirectory(), GetCurrentDir() + "/");
}

TEST(HostServices, PoolAndInvokerRegisteredByIidWhileStarted) {
  TKMHost host;
  IFactory* factory = host.Factory();
  void* out = nullptr;
  std::string poolName = GUIDToString(IThreadPool::IID);
  EXPECT_EQ(poolName, "{03E350B9-7AFC-4F8C-AD4D-E0963F4E29A0}");
  EXPECT_FALSE(factory->GetService(poolName, IThreadPool::IID, &out));
  host.Start();
  ASSERT_TRUE(CallSlot<bool>(factory, 26, poolName, IThreadPool::IID, &out));
  // Adopt takes over the reference that GetService handed out, so the smart pointer gives it back
  // instead of counting a second one.
  TIntfPtr<IThreadPool> pool = TIntfPtr<IThreadPool>::Adopt(static_cast<IThreadPool*>(out));
  EXPECT_EQ(pool.Get(), host.ThreadPool());
  ASSERT_TRUE(factory->GetService(GUIDToString(IAsyncInvoker::IID), IAsyncInvoker::IID, &out));
  TIntfPtr<IAsyncInvoker> invoker =
      TIntfPtr<IAsyncInvoker>::Adopt(static_cast<IAsyncInvoker*>(out));
  EXPECT_EQ(invoker.Get(), host.AsyncInvoker());
  // Names compare without regard to case; the interface asked for must be supported.
  EXPECT_TRUE(
      factory->GetService("{03e350b9-7afc-4f8c-ad4d-e0963f4e29a0}", IKMInterface::IID, &out));
  TIntfPtr<IKMInterface>::Adopt(static_cast<IKMInterface*>(out));
  // out still holds the pointer of the last successful lookup, so the null check that follows
  // proves that a failed one clears it.
  EXPECT_FALSE(factory->GetService(poolName, IAsyncInvoker::IID, &out));
  EXPECT_EQ(out, nullptr);
  EXPECT_FALSE(
      factory->GetService("{00000000-0000-0000-0000-000000000000}", IThreadPool::IID, &out));
  host.Stop();
  // pool and invoker still hold their objects here, so the lookup fails because Stop withdrew the
  // registration, not because the object is gone.
  EXPECT_FALSE(factory->GetService(poolName, IThreadPool::IID, &out));
}

TEST(HostServices, RegisterReplaceAndWithdraw) {
  TKMHost host;
  IFactory* factory = host.Factory();
  IKMInterface* config = host.ConfigManager();
  IKMInterface* context = host.Context();
  void* out = nullptr;
  CallSlot<void>(factory, 23, std::string("Svc"), static_cast<IInterface*>(config));
  ASSERT_TRUE(factory->GetService("SVC", IConfigManager::IID, &out));
  TIntfPtr<IConfigManager>::Adopt(static_cast<IConfigManager*>(out));
  // Same name in another case, so this replaces the entry instead of adding one: the config
  // manager's interface is no longer found under Svc, while the context's is.
  factory->RegisterService("svc", context);
  EXPECT_FALSE(factory->GetService("Svc", IConfigManager::IID, &out));
  ASSERT_TRUE(factory->GetService("Svc", IApplicationContext::IID, &out));
  TIntfPtr<IApplicationContext>::Adopt(static_cast<IApplicationContext*>(out));
  CallSlot<void>(factory, 24, std::string("Svc"));
  EXPECT_FALSE(factory->GetService("Svc", IKMInterface::IID, &out));
}

struct THostObjectCase {
  const char* Name;
  // Returns a plain pointer without a reference. For entries such as Values the smart pointer dies
  // inside the lambda, so the object must be kept alive by the host.
  IKMInterface* (*Get)(TKMHost& Host);
  const char* ClassName;
  const char* Unit;
};

class HostObjects : public ::testing::TestWithParam<THostObjectCase> {};

TEST_P(HostObjects, CarryClassAndUnit) {
  TKMHost host;
  host.Start();
  IKMInterface* intf = GetParam().Get(host);
  ASSERT_NE(intf, nullptr);
  EXPECT_EQ(CallSlot<std::string>(intf, 5), GetParam().ClassName);
  EXPECT_EQ(intf->GetVersion(), "1.0.0.0");
  TObject* obj = intf->GetObject();
  ASSERT_NE(obj, nullptr);
  EXPECT_EQ(obj->ClassName(), GetParam().ClassName);
  EXPECT_EQ(obj->ClassType()->UnitName, GetParam().Unit);
  EXPECT_TRUE(Supports<IKMInvokable>(intf));
}

INSTANTIATE_TEST_SUITE_P(
    All, HostObjects,
    ::testing::Values(
        THostObjectCase{"Application", [](TKMHost& H) -> IKMInterface* { return H.Application(); },
                        "TKMApplication", "KMHost_Application"},
        THostObjectCase{"Factory", [](TKMHost& H) -> IKMInterface* { return H.Factory(); },
                        "TKMFactory", "KMHost_Factory"},
        THostObjectCase{"Context", [](TKMHost& H) -> IKMInterface* { return H.Context(); },
                        "TKMApplicationContext", "KMHost_Context"},
        THostObjectCase{"Values",
                        [](TKMHost& H) -> IKMInterface* { return H.Context()->GetValues().Get(); },
                        "TKMContextValues", "KMHost_Context"},
        THostObjectCase{"Objects",
                        [](TKMHost& H) -> IKMInterface* { return H.Context()->GetObjects().Get(); },
                        "TKMContextObjects", "KMHost_Context"},
        THostObjectCase{
            "Interfaces",
            [](TKMHost& H) -> IKMInterface* { return H.Context()->GetInterfaces().Get(); },
            "TKMContextInterfaces", "KMHost_Context"},
        THostObjectCase{"Modules", [](TKMHost& H) -> IKMInterface* { return H.ModuleManager(); },
                        "TKMModuleManager", "KMHost_Modules"},
        THostObjectCase{"Config", [](TKMHost& H) -> IKMInterface* { return H.ConfigManager(); },
                        "TKMConfigManager", "KMHost_Config"},
        THostObjectCase{"Pool", [](TKMHost& H) -> IKMInterface* { return H.ThreadPool(); },
                        "TKMThreadPool", "KMHost_ThreadPool"},
        THostObjectCase{"Invoker", [](TKMHost& H) -> IKMInterface* { return H.AsyncInvoker(); },
                        "TKMAsyncInvoker", "KMHost_ThreadPool"},
        THostObjectCase{"Event",
                        [](TKMHost& H) -> IKMInterface* { return H.Factory()->GetOnError().Get(); },
                        "TKMEvent", "KMHost_Events"}),
    [](const auto& Info) { return std::string(Info.param.Name); });

}  // namespace
