// Shared-memory objects made by hand, the way a careless or hostile process could: tests use
// them to check that the module trusts only a mapping that is its own user's alone.
#pragma once
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <string>

// Creates Name with Mode (applied past the umask) holding Address; removed on destruction.
class TLooseMapping {
 public:
  TLooseMapping(const std::string& Name, mode_t Mode, const void* Address) : FName(Name) {
    shm_unlink(Name.c_str());
    int fd = shm_open(Name.c_str(), O_RDWR | O_CREAT | O_EXCL, Mode);
    if (fd < 0) return;
    if (fchmod(fd, Mode) == 0 && ftruncate(fd, sizeof(void*)) == 0) {
      void* p = mmap(nullptr, sizeof(void*), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
      if (p != MAP_FAILED) {
        std::memcpy(p, &Address, sizeof Address);
        munmap(p, sizeof(void*));
        FCreated = true;
      }
    }
    close(fd);
  }
  ~TLooseMapping() { shm_unlink(FName.c_str()); }
  TLooseMapping(const TLooseMapping&) = delete;
  TLooseMapping& operator=(const TLooseMapping&) = delete;
  bool Created() const { return FCreated; }

 private:
  std::string FName;
  bool FCreated = false;
};
