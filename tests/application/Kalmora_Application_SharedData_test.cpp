/*
 * Checks how the module finds its host through a shared mapping named after the process id. The
 * mapping holds the address of the host's record: Initialization reads it, HostRecord returns it,
 * and HostRequest calls the routine in it. The tests publish that address under different
 * permissions, or publish a null, and expect a null answer whenever the record may not be used.
 * The mapping has to exist before Initialization runs.
 */
#include "application/Kalmora_Application_SharedData.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>

#include "tests/support/LooseMapping.h"

namespace {

// Starts at a kind that no test requests, so an unchanged value proves the routine was not called.
uintptr_t gLastKind = ~uintptr_t(0);
int gAnswer = 0;

void* CountingRequest(uintptr_t Kind, uintptr_t, uintptr_t) {
  gLastKind = Kind;
  return &gAnswer;
}

const TKMHostRecord kRecord{&CountingRequest};

std::string OwnMappingName() {
  return SharedMappingName(kApplicationSharedPrefix, GetCurrentProcessId());
}

enum TMappingKind { mkNone, mkOwn, mkGroupWritable, mkOthersWritable };

struct TMappingCase {
  const char* Name;
  TMappingKind Kind;
  bool Trusted;
  friend void PrintTo(const TMappingCase& C, std::ostream* Os) { *Os << C.Name; }
};

class SharedDataMapping : public ::testing::TestWithParam<TMappingCase> {
 protected:
  // Also runs when an ASSERT leaves the test early, so a record found in one case does not carry
  // over to the next.
  void TearDown() override { Kalmora_Application_SharedData::Finalization(); }
};

TEST_P(SharedDataMapping, ReachesTheHostOnlyThroughATrustedMapping) {
  // Both owners are declared outside the switch, because a mapping closed at the end of its case
  // would be gone before Initialization looks for it.
  TSharedMapping own;
  std::unique_ptr<TLooseMapping> loose;
  const TKMHostRecord* address = &kRecord;
  switch (GetParam().Kind) {
    case mkNone:
      break;
    case mkOwn:
      ASSERT_TRUE(own.Create(OwnMappingName(), sizeof(void*)));
      // Copies the pointer itself, not the record it points to, which is why the mapping is just
      // sizeof(void*) bytes.
      std::memcpy(own.Data(), &address, sizeof address);
      break;
    case mkGroupWritable:
    case mkOthersWritable:
      // Publishes the same valid address as the mkOwn case. The mode is what differs, so a refusal
      // shows that write access for group or others is enough to reject the mapping.
      loose = std::make_unique<TLooseMapping>(
          OwnMappingName(), GetParam().Kind == mkGroupWritable ? 0660 : 0666, address);
      ASSERT_TRUE(loose->Created());
      break;
  }
  // Reset for each case, since a trusted case leaves 2 behind.
  gLastKind = ~uintptr_t(0);
  Kalmora_Application_SharedData::Initialization();
  void* answer = HostRequest(2, 7, 9);
  if (GetParam().Trusted) {
    EXPECT_EQ(HostRecord(), &kRecord);
    EXPECT_EQ(answer, &gAnswer);
    EXPECT_EQ(gLastKind, 2u);
  } else {
    EXPECT_EQ(HostRecord(), nullptr);
    EXPECT_EQ(answer, nullptr);
    EXPECT_EQ(gLastKind, ~uintptr_t(0));
  }
  Kalmora_Application_SharedData::Finalization();
  // The mapping still exists here, so a null shows that the record itself was forgotten.
  EXPECT_EQ(HostRecord(), nullptr);
  EXPECT_EQ(HostRequest(2), nullptr);
}

INSTANTIATE_TEST_SUITE_P(Mappings, SharedDataMapping,
                         ::testing::Values(TMappingCase{"None", mkNone, false},
                                           TMappingCase{"Own", mkOwn, true},
                                           TMappingCase{"GroupWritable", mkGroupWritable, false},
                                           TMappingCase{"OthersWritable", mkOthersWritable, false}),
                         [](const auto& Info) { return std::string(Info.param.Name); });

TEST(SharedDataMappingName, EightUpperCaseHexDigitsOfThePid) {
  // Padded with zeros to a fixed width: 0x1A becomes 0000001A.
  EXPECT_EQ(SharedMappingName(kApplicationSharedPrefix, 0x1A),
            "/_KalmoraApplicationShared.0000001A");
  EXPECT_EQ(SharedMappingName(kFastCodeSharedPrefix, 0xABCDEF12),
            "/_KalmoraFastCodeShared.ABCDEF12");
}

TEST(SharedDataRequest, NilRequestRoutineGivesNone) {
  // The record exists but its routine is null, so HostRequest has to test the routine as well as
  // the record.
  const TKMHostRecord empty{};
  SetHostRecordForTesting(&empty);
  EXPECT_EQ(HostRequest(0), nullptr);
  SetHostRecordForTesting(nullptr);
}

TEST(SharedDataRequest, MappingHoldingNilGivesNone) {
  TSharedMapping own;
  ASSERT_TRUE(own.Create(OwnMappingName(), sizeof(void*)));  // zero-filled
  Kalmora_Application_SharedData::Initialization();
  EXPECT_EQ(HostRecord(), nullptr);
  EXPECT_EQ(HostRequest(2), nullptr);
  Kalmora_Application_SharedData::Finalization();
}

}  // namespace
