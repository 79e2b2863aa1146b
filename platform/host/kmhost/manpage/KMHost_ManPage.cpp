// Writes kmhost(1) to the file named by the one argument; the build runs it, so the page
// always lists the options kmhost parses.
#include <cstdio>
#include <string>

#include "platform/host/kmhost/KMHost_Options.h"

int main(int Argc, char** Argv) {
  if (Argc != 2) {
    std::fprintf(stderr, "usage: %s OUTPUT\n", Argc > 0 ? Argv[0] : "kmhost_manpage");
    return kExitUsage;
  }
  const std::string page = ManualPage(KMLOG_VERSION);
  FILE* out = std::fopen(Argv[1], "wb");
  if (!out) {
    std::perror(Argv[1]);
    return kExitFailure;
  }
  bool written = std::fwrite(page.data(), 1, page.size(), out) == page.size();
  if (std::fclose(out) != 0 || !written) {
    std::perror(Argv[1]);
    return kExitFailure;
  }
  return kExitOk;
}
