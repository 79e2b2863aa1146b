#include "platform/host/KMHost.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>

#include "tests/support/SlotCall.h"

namespace {

// Reads the address that a shared mapping holds, checking its mode on the way.
struct TMappingView {
  bool Exists = false;
  mode_t Mode = 0;
  const void* Address = nullptr;
};

TMappingView ReadMapping(const std::string& Name) {
  TMappingView view;
  int fd = shm_open(Name.c_str(), O_RDONLY, 0);
  if (fd < 0) return view;
  struct stat st {};
  fstat(fd, &st);
  view.Exists = true;
  view.Mode = st.st_mode & 0777;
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
  EXPECT_THROW(second.Start(), EInvalidOperation);
  first.Stop();
  EXPECT_NO_THROW(second.Start());
}

}  // namespace
