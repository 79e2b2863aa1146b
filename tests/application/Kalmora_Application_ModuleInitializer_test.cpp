/*
 * Checks what the module initializer takes from the host at start-up and gives back at shutdown. A
 * fake host answers with gStartup, which a test fills before Initialization; the initializer then
 * holds references to the application, its context and its factory, and may install an exception
 * procedure. Finalization must release those references, put the earlier procedure back and report
 * to the host. The remaining tests cover the exception procedure, class registration and the
 * module handle on their own.
 */
#include "application/Kalmora_Application_ModuleInitializer.h"

#include <gtest/gtest.h>

#include "application/Kalmora_Application_SharedData.h"
#include "tests/support/FakeHost.h"

namespace {

TObject* MakeNothing() {
  return nullptr;
}

TKMModuleStartupRecord gStartup;
TKMHostRecord gHost;
int gFinalized = 0;
HMODULE gFinalizedModule = nullptr;

// Start-up data is request kind 2; other kinds get null, so the initializer sees a host that
// offers nothing else.
void* Request(uintptr_t Kind, uintptr_t, uintptr_t) {
  return Kind == 2 ? &gStartup : nullptr;
}
void Finalized(HMODULE Module) {
  ++gFinalized;
  gFinalizedModule = Module;
}
void HostHandler(TObject*, void*) {}
void EarlierHandler(TObject*, void*) {}
void LaterHandler(TObject*, void*) {}

class ModuleInitializer : public ::testing::Test {
 protected:
  void SetUp() override {
    gStartup = {};
    gHost.Request = &Request;
    gFinalized = 0;
    // Stands for a procedure installed before the module started, which Finalization is expected
    // to bring back.
    ExceptProc = &EarlierHandler;
    SetHostRecordForTesting(&gHost);
  }
  void TearDown() override {
    // Drops references that a failed test may have left. FApp is a member of the fixture and is
    // destroyed after TearDown, so a reference kept longer would dangle.
    SetHostReferencesForTesting(nullptr);
    SetHostRecordForTesting(nullptr);
    ExceptProc = nullptr;
  }
  TFakeApplication FApp;
};

TEST_F(ModuleInitializer, TakesApplicationContextAndFactory) {
  gStartup.Application = &FApp;
  Kalmora_Application_ModuleInitializer::Initialization();
  EXPECT_EQ(GetApplication().Get(), &FApp);
  EXPECT_EQ(GetApplicationContext().Get(), &FApp.Context);
  EXPECT_EQ(GetFactory().Get(), &FApp.Factory);
  EXPECT_EQ(ModuleStartupRecord(), &gStartup);
  EXPECT_TRUE(NoErrMsg.load());
  EXPECT_TRUE(IsMultiThread.load());
  Kalmora_Application_ModuleInitializer::Finalization();
  EXPECT_FALSE(GetApplication());
  EXPECT_FALSE(GetApplicationContext());
  EXPECT_FALSE(GetFactory());
  EXPECT_EQ(ModuleStartupRecord(), nullptr);
  // A count above 1 here would mean that a reference taken at start-up was not released.
  EXPECT_EQ(FApp.GetRefCount(), 1);
  EXPECT_EQ(FApp.Context.GetRefCount(), 1);
  EXPECT_EQ(FApp.Factory.GetRefCount(), 1);
}

// The host offers a handler but no application, and the handler is then not installed. The
// finalized callback does not depend on the application: it runs once, with this module's handle.
TEST_F(ModuleInitializer, WithoutApplicationInstallsNothingButStillReportsFinalized) {
  gStartup.ExceptionHandler = &HostHandler;
  gStartup.ModuleFinalized = &Finalized;
  Kalmora_Application_ModuleInitializer::Initialization();
  EXPECT_FALSE(GetApplication());
  EXPECT_EQ(ExceptProc.load(), &EarlierHandler);
  Kalmora_Application_ModuleInitializer::Finalization();
  EXPECT_EQ(gFinalized, 1);
  EXPECT_EQ(gFinalizedModule, ModuleHandle());
  EXPECT_EQ(ExceptProc.load(), &EarlierHandler);
}

struct TExceptCase {
  const char* Name;
  // Null means the host offers no procedure, in which case the module's own is expected.
  TExceptProc Offered;
  TExceptProc Expected;  // while started
  bool InstallLater;     // someone installs another procedure after start-up
  TExceptProc After;
  friend void PrintTo(const TExceptCase& C, std::ostream* Os) { *Os << C.Name; }
};

class ModuleInitializerExceptProc : public ModuleInitializer,
                                    public ::testing::WithParamInterface<TExceptCase> {};

TEST_P(ModuleInitializerExceptProc, InstallsAndHandsBack) {
  gStartup.Application = &FApp;
  gStartup.ExceptionHandler = GetParam().Offered;
  Kalmora_Application_ModuleInitializer::Initialization();
  EXPECT_EQ(ExceptProc.load(), GetParam().Expected);
  // Replaces the installed procedure behind the initializer's back. Finalization may put the
  // earlier one back only while its own is still in place; otherwise it would throw out the newer
  // one.
  if (GetParam().InstallLater) ExceptProc = &LaterHandler;
  Kalmora_Application_ModuleInitializer::Finalization();
  EXPECT_EQ(ExceptProc.load(), GetParam().After);
}

// The first two cases end with EarlierHandler, since nobody interfered. The last two end with
// LaterHandler, whether the host's or the module's procedure was installed first.
INSTANTIATE_TEST_SUITE_P(
    Procedures, ModuleInitializerExceptProc,
    ::testing::Values(
        TExceptCase{"HostsHandler", &HostHandler, &HostHandler, false, &EarlierHandler},
        TExceptCase{"ModulesOwn", nullptr, &ModuleExceptProc, false, &EarlierHandler},
        TExceptCase{"LaterOneKept", nullptr, &ModuleExceptProc, true, &LaterHandler},
        TExceptCase{"LaterOneKeptOverHosts", &HostHandler, &HostHandler, true, &LaterHandler}),
    [](const auto& Info) { return std::string(Info.param.Name); });

TEST(ModuleExceptProcedure, OnlyClearsTheErrorAddress) {
  int somewhere = 0;
  ErrorAddr = &somewhere;
  // A null object is passed, so the procedure must not touch it.
  ModuleExceptProc(nullptr, &somewhere);
  EXPECT_EQ(ErrorAddr.load(), nullptr);
}

TEST(ModuleRegisterClass, ForwardsOnlyWhenAFactoryIsKnown) {
  TFakeApplication app;
  // Without host references there is no factory, so the registration below goes nowhere and is not
  // kept for later: after the second call the factory holds one class, not two.
  SetHostReferencesForTesting(nullptr);
  RegisterClass(TObject::StaticClass(), &MakeNothing);
  EXPECT_EQ(app.Factory.Registered, 0);
  SetHostReferencesForTesting(&app);
  RegisterClass(TObject::StaticClass(), &MakeNothing);
  ASSERT_EQ(app.Factory.Classes.size(), 1u);
  EXPECT_EQ(app.Factory.Classes[0].first, TObject::StaticClass());
  EXPECT_EQ(app.Factory.Classes[0].second, &MakeNothing);
  SetHostReferencesForTesting(nullptr);
  EXPECT_FALSE(GetFactory());
  EXPECT_EQ(app.Factory.GetRefCount(), 1);
}

TEST(ModuleHandle, IsTheObjectHoldingTheCodeUntilRecorded) {
  // With no handle recorded, the answer is the binary that contains this test's code, found from
  // the address of one of its functions.
  EXPECT_EQ(ModuleHandle(), ModuleOfAddress(reinterpret_cast<const void*>(&MakeNothing)));
  int marker = 0;
  SetModuleHandle(&marker);
  EXPECT_EQ(ModuleHandle(), &marker);
  // Clears the recorded handle, which would otherwise keep pointing at a local variable after the
  // test ends.
  SetModuleHandle(nullptr);
}

}  // namespace
