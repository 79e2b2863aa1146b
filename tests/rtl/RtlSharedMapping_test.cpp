// The trust rule of per-process shared mappings: a mapping is only read when it belongs to the
// process's effective user, nobody else may write it, and it was made since the process
// started.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <ctime>
#include <string>

#include "platform/rtl/RtlOS.h"

namespace {

struct TTrustCase {
  const char* Name;
  mode_t Mode;
  bool OtherOwner;  // handed to another user after creation (needs root)
  bool Trusted;
};

class SharedMappingTrust : public ::testing::TestWithParam<TTrustCase> {
 protected:
  void TearDown() override { shm_unlink(FName.c_str()); }
  std::string FName = "/KMLogTrustTest." + std::to_string(getpid());
};

TEST_P(SharedMappingTrust, OpensOnlyWhatTheOwnUserAloneMayWrite) {
  const TTrustCase& c = GetParam();
  if (c.OtherOwner && geteuid() != 0)
    GTEST_SKIP() << "handing a mapping to another user needs root";
  int fd = shm_open(FName.c_str(), O_RDWR | O_CREAT | O_EXCL, 0600);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(ftruncate(fd, 8), 0);
  uint64_t address = 0x1234;
  ASSERT_EQ(write(fd, &address, sizeof address), ssize_t(sizeof address));
  ASSERT_EQ(fchmod(fd, c.Mode), 0);
  if (c.OtherOwner) {
    ASSERT_EQ(fchown(fd, 65534, 65534), 0);
  }
  close(fd);

  TSharedMapping mapping;
  EXPECT_EQ(mapping.OpenReadOnly(FName), c.Trusted);
  if (c.Trusted) {
    uint64_t read = 0;
    std::memcpy(&read, mapping.Data(), sizeof read);
    EXPECT_EQ(read, address);
  }
}

INSTANTIATE_TEST_SUITE_P(Modes, SharedMappingTrust,
                         ::testing::Values(TTrustCase{"OwnPrivate", 0600, false, true},
                                           TTrustCase{"OwnReadableByOthers", 0644, false, true},
                                           TTrustCase{"GroupWritable", 0620, false, false},
                                           TTrustCase{"OthersWritable", 0606, false, false},
                                           TTrustCase{"AnotherUsers", 0600, true, false}),
                         [](const auto& Info) { return std::string(Info.param.Name); });

// The start time the run time is told: 0 the real one, else seconds from now.
int gStartOffset = 0;
bool StartedAtOffset(timespec& Start) {
  clock_gettime(CLOCK_REALTIME, &Start);
  Start.tv_sec += gStartOffset;
  return true;
}

// A mapping of our own user, mode 0600, that this process does not keep mapped.
class TLetGoMapping {
 public:
  explicit TLetGoMapping(const std::string& Name) : FName(Name) {
    int fd = shm_open(Name.c_str(), O_RDWR | O_CREAT | O_EXCL, 0600);
    EXPECT_GE(fd, 0);
    EXPECT_EQ(ftruncate(fd, 8), 0);
    close(fd);
  }
  ~TLetGoMapping() { shm_unlink(FName.c_str()); }

 private:
  std::string FName;
};

TEST(SharedMappingAge, OnlyOneMadeSinceTheProcessStartedIsTrusted) {
  const std::string name = "/KMLogAgeTest." + std::to_string(getpid());
  TLetGoMapping made(name);
  struct Row {
    int Offset;
    bool Trusted;
  };
  // Started a minute ago, or just now (within the coarse clock's lag): trusted. Started a
  // second or a minute after the mapping was made (a crashed process's left-over): ignored.
  for (Row r : {Row{-60, true}, Row{0, true}, Row{1, false}, Row{60, false}}) {
    gStartOffset = r.Offset;
    SetProcessStartHook(&StartedAtOffset);
    TSharedMapping opened;
    EXPECT_EQ(opened.OpenReadOnly(name), r.Trusted) << "started " << r.Offset << " s from now";
    EXPECT_EQ(opened.IsOpen(), r.Trusted);
  }
  SetProcessStartHook(nullptr);
  TSharedMapping real;
  EXPECT_TRUE(real.OpenReadOnly(name)) << "made by this very process";
}

TEST(SharedMappingAge, AnUnknownStartTimeTrustsNothingButWhatIsMappedHere) {
  const std::string name = "/KMLogAgeUnknown." + std::to_string(getpid());
  TLetGoMapping made(name);
  SetProcessStartHook([](timespec&) { return false; });
  TSharedMapping opened;
  EXPECT_FALSE(opened.OpenReadOnly(name));
  SetProcessStartHook(nullptr);
}

TEST(SharedMappingAge, OneMappedHereIsTrustedWhateverTheClockSays) {
  // The host keeps its mapping mapped: a step of the wall clock since it was made (the start
  // time then seems later than the change time) does not cost the module its host.
  const std::string name = "/KMLogAgeMapped." + std::to_string(getpid());
  TSharedMapping created;
  ASSERT_TRUE(created.Create(name, 8));
  gStartOffset = 3600;
  SetProcessStartHook(&StartedAtOffset);
  TSharedMapping opened;
  EXPECT_TRUE(opened.OpenReadOnly(name));
  SetProcessStartHook(nullptr);
}

TEST(SharedMapping, NameHasEightUpperCaseHexDigitsOfThePid) {
  EXPECT_EQ(SharedMappingName("/_KalmoraApplicationShared", 0x2Au),
            "/_KalmoraApplicationShared.0000002A");
  EXPECT_EQ(SharedMappingName("/_KalmoraFastCodeShared", 0xDEADBEEFu),
            "/_KalmoraFastCodeShared.DEADBEEF");
}

TEST(SharedMapping, CreatorReplacesAStaleOneAndRemovesItsOwnAtClose) {
  std::string name = "/KMLogStaleTest." + std::to_string(getpid());
  int fd = shm_open(name.c_str(), O_RDWR | O_CREAT, 0666);
  ASSERT_GE(fd, 0);
  close(fd);
  {
    TSharedMapping created;
    ASSERT_TRUE(created.Create(name, 8));
    struct stat st;
    int again = shm_open(name.c_str(), O_RDONLY, 0);
    ASSERT_GE(again, 0);
    ASSERT_EQ(fstat(again, &st), 0);
    close(again);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
  }
  EXPECT_LT(shm_open(name.c_str(), O_RDONLY, 0), 0);
}

}  // namespace
