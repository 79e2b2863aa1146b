/*
 * Checks which memory manager is in force after the initializer starts and after it finalizes. A
 * fake host record hands out gRecord, whose fields each test fills before calling Initialization,
 * and the outcome is read back with GetMemoryManager and compared by function addresses. The
 * manager in force, the host record and the module registry are process-wide state, so the fixture
 * saves and restores the first two and the package tests unregister what they register.
 */
#include "application/Kalmora_Application_MemoryManagerInitializer.h"

#include <gtest/gtest.h>

#include <cstdlib>

#include "application/Kalmora_Application_ModuleInitializer.h"
#include "application/Kalmora_Application_SharedData.h"

namespace {

int gHostGets = 0;
int gHostFrees = 0;
int gOtherGets = 0;
void* HostGet(size_t Size) {
  ++gHostGets;
  return std::malloc(Size);
}
int HostFree(void* P) {
  ++gHostFrees;
  std::free(P);
  return 0;
}
// Used by both fake managers, which therefore differ in GetMem and FreeMem alone; that is enough
// for SameManager to tell them apart.
void* HostRealloc(void* P, size_t Size) {
  return std::realloc(P, Size);
}
void* OtherGet(size_t Size) {
  ++gOtherGets;
  return std::malloc(Size);
}
int OtherFree(void* P) {
  std::free(P);
  return 0;
}

const TMemoryManager kHostManager{&HostGet, &HostFree, &HostRealloc};
const TMemoryManager kOtherManager{&OtherGet, &OtherFree, &HostRealloc};

// Records the handle the initializer passes, so a test can check that it asked on behalf of its
// own module.
HMODULE gAskedFor = nullptr;
const TMemoryManager* gModuleManager = nullptr;
const TMemoryManager* ModuleManager(HMODULE Module) {
  gAskedFor = Module;
  return gModuleManager;
}

TKMMemoryManagerRecord gRecord;
// Answers request kind 0 with the memory manager record and other kinds with null, as a host that
// offers nothing else.
TKMHostRecord gHost{
    [](uintptr_t Kind, uintptr_t, uintptr_t) -> void* { return Kind == 0 ? &gRecord : nullptr; }};

bool SameManager(const TMemoryManager& A, const TMemoryManager& B) {
  return A.GetMem == B.GetMem && A.FreeMem == B.FreeMem && A.ReallocMem == B.ReallocMem;
}

TMemoryManager Current() {
  TMemoryManager m;
  GetMemoryManager(m);
  return m;
}

class MemoryManagerSharing : public ::testing::Test {
 protected:
  void SetUp() override {
    // Must come before a test installs a fake, since TearDown puts this copy back.
    GetMemoryManager(FOriginal);
    gRecord = {};
    gModuleManager = nullptr;
    gAskedFor = nullptr;
    SetHostRecordForTesting(&gHost);
  }
  void TearDown() override {
    // For tests that already finalized, this is a second call, so Finalization has to tolerate
    // being repeated. It runs before the original manager is set, so whatever it restores cannot
    // outlast the test.
    Kalmora_Application_MemoryManagerInitializer::Finalization();
    SetMemoryManager(FOriginal);
    SetHostRecordForTesting(nullptr);
  }
  TMemoryManager FOriginal;
};

TEST_F(MemoryManagerSharing, ModuleManagerPreferredAndSavedOneRestored) {
  // Both sources are filled with different managers, so the result shows which one wins.
  gRecord.MemoryManager = &kOtherManager;
  gRecord.GetModuleMemoryManager = &ModuleManager;
  gModuleManager = &kHostManager;
  Kalmora_Application_MemoryManagerInitializer::Initialization();
  EXPECT_EQ(gAskedFor, ModuleHandle());
  EXPECT_TRUE(SameManager(Current(), kHostManager));
  // Zeroed here so that frees made while starting up do not count; the single free expected below
  // is that of the block.
  gHostFrees = 0;
  void* block = GetMem(24);
  Kalmora_Application_MemoryManagerInitializer::Finalization();
  EXPECT_TRUE(SameManager(Current(), FOriginal));
  // The saved manager is already back in force at this point, yet the count of 1 shows the block
  // going to HostFree. A block must not reach a manager that did not allocate it.
  FreeMem(block);  // by the manager that gave it out
  EXPECT_EQ(gHostFrees, 1);
}

TEST_F(MemoryManagerSharing, NilFromModuleManagerFallsBackToPlain) {
  gRecord.MemoryManager = &kOtherManager;
  // The callback is present but returns null, because SetUp cleared gModuleManager. That makes the
  // initializer go on to the plain MemoryManager field.
  gRecord.GetModuleMemoryManager = &ModuleManager;
  Kalmora_Application_MemoryManagerInitializer::Initialization();
  EXPECT_TRUE(SameManager(Current(), kOtherManager));
  Kalmora_Application_MemoryManagerInitializer::Finalization();
  EXPECT_TRUE(SameManager(Current(), FOriginal));
}

TEST_F(MemoryManagerSharing, NothingOfferedChangesNothing) {
  Kalmora_Application_MemoryManagerInitializer::Initialization();
  EXPECT_TRUE(SameManager(Current(), FOriginal));
  // Initialization took nothing, so there is no saved manager to put back. Restoring one
  // regardless would undo this later change.
  SetMemoryManager(kOtherManager);  // someone else's change survives our shutdown
  Kalmora_Application_MemoryManagerInitializer::Finalization();
  EXPECT_TRUE(SameManager(Current(), kOtherManager));
}

TEST_F(MemoryManagerSharing, NoHostRecordChangesNothing) {
  SetHostRecordForTesting(nullptr);
  Kalmora_Application_MemoryManagerInitializer::Initialization();
  EXPECT_TRUE(SameManager(Current(), FOriginal));
}

// A shared run-time package brings its own manager: once that is set, the host's is not
// taken; while the default one is in force it still is.
struct TPackageCase {
  const char* Name;
  const char* ModuleName;
  bool IsPackage;
  friend void PrintTo(const TPackageCase& C, std::ostream* Os) { *Os << C.Name; }
};

class MemoryManagerPackage : public MemoryManagerSharing,
                             public ::testing::WithParamInterface<TPackageCase> {};

TEST_P(MemoryManagerPackage, SetManagerOfAPackageIsKept) {
  int marker = 0;
  // The address of the local serves as a unique module handle; the registered name decides whether
  // the module counts as a package.
  RegisterModule(&marker, GetParam().ModuleName);
  EXPECT_EQ(SharedPackageLoaded(), GetParam().IsPackage);
  gRecord.MemoryManager = &kHostManager;
  SetMemoryManager(kOtherManager);  // the package's manager
  Kalmora_Application_MemoryManagerInitializer::Initialization();
  EXPECT_TRUE(SameManager(Current(), GetParam().IsPackage ? kOtherManager : kHostManager));
  Kalmora_Application_MemoryManagerInitializer::Finalization();
  // Both kinds of module end with the same manager by different routes: with a package it was
  // never replaced, otherwise it was saved at start and is now restored.
  EXPECT_TRUE(SameManager(Current(), kOtherManager));
  UnregisterModule(&marker);
}

// No manager is set before Initialization here, so the default is in force and the host's is taken
// even when a package is registered.
TEST_P(MemoryManagerPackage, DefaultManagerIsReplacedAnyway) {
  int marker = 0;
  RegisterModule(&marker, GetParam().ModuleName);
  gRecord.MemoryManager = &kHostManager;
  Kalmora_Application_MemoryManagerInitializer::Initialization();
  EXPECT_TRUE(SameManager(Current(), kHostManager));
  // The registry outlives the test, and a package left in it would change the outcome of later
  // tests.
  UnregisterModule(&marker);
}

// The last three characters decide, without regard to case. The dot is not needed, so "xbpl"
// counts, while "rtl.bpl.so" does not because "bpl" is not at the end.
INSTANTIATE_TEST_SUITE_P(ModuleNames, MemoryManagerPackage,
                         ::testing::Values(TPackageCase{"LowerBpl", "/opt/app/KMrtl70.bpl", true},
                                           TPackageCase{"UpperBpl", "C:\\App\\KMRTL70.BPL", true},
                                           TPackageCase{"MixedBpl", "rtl.BpL", true},
                                           TPackageCase{"EndsInBplWithoutDot", "xbpl", true},
                                           TPackageCase{"Bp", "rtl.bp", false},
                                           TPackageCase{"SharedObject", "/usr/lib/libKMrtl.so.1",
                                                        false},
                                           TPackageCase{"BplInTheMiddle", "rtl.bpl.so", false}),
                         [](const auto& Info) { return std::string(Info.param.Name); });

TEST(MemoryManagerPackageName, OnlyTheFirst260CharactersCount) {
  int marker = 0;
  // 257 + 4 gives 261 characters; cut to 260 the name ends in ".bp" and no longer matches. The
  // name below, 256 + 4, fits exactly and keeps its ending.
  RegisterModule(&marker, std::string(257, 'a') + ".bpl");  // "bpl" beyond 260 characters
  EXPECT_FALSE(SharedPackageLoaded());
  UnregisterModule(&marker);
  RegisterModule(&marker, std::string(256, 'a') + ".bpl");
  EXPECT_TRUE(SharedPackageLoaded());
  UnregisterModule(&marker);
}

}  // namespace
