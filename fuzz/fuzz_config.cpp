// The configuration reader and builder: any text either builds its objects or gives one
// error line per problem; nothing else may happen. A real host creates the objects: the
// module's units run in this process and register their classes with it, as at a load.
#include <string>
#include <vector>

#include "application/Kalmora_Application_Units.h"
#include "platform/host/KMHost.h"
#include "platform/host/KMHost_Configuration.h"
#include "platform/host/KMHost_Json.h"

namespace {
TKMHost& Host() {
  static TKMHost host;
  return host;
}
}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  Host().Start();
  StartModuleUnits();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* Data, size_t Size) {
  const std::string text(reinterpret_cast<const char*>(Data), Size);
  try {
    ParseJson(text);
  } catch (const EJsonError&) {
  }
  TKMConfiguration config(Host().Factory());
  std::vector<std::string> errors;
  if (!config.Build(text, "fuzz.json", errors) && errors.empty()) std::abort();  // silent failure
  config.Clear();
  return 0;
}
