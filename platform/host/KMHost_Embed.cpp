#include "platform/host/KMHost_Embed.h"

#include <fstream>
#include <sstream>

#include "platform/host/KMHost.h"
#include "platform/rtl/RtlOS.h"

#ifndef KMLOG_INSTALL_LIBDIR
#define KMLOG_INSTALL_LIBDIR ""
#endif
#ifndef KMLOG_RELATIVE_LIBDIR
#define KMLOG_RELATIVE_LIBDIR "lib"
#endif

struct TKMLogHost::TState {
  std::unique_ptr<TKMHost> Host;
  HMODULE Module = nullptr;
  std::unique_ptr<TKMConfiguration> Config;
};

std::string DefaultModulePath() {
  const std::string dir = ExtractFilePath(ExecutablePath());
  const std::string candidates[] = {
      dir + "libKMLog.so",
      dir + "../lib/libKMLog.so",
      dir + "../" KMLOG_RELATIVE_LIBDIR "/libKMLog.so",
      std::string(KMLOG_INSTALL_LIBDIR) + "/libKMLog.so",
  };
  for (const std::string& c : candidates)
    if (FileExists(c)) return c;
  return candidates[0];
}

namespace {
std::unique_ptr<TKMHost> StartHost(const TKMLogHostOptions& Options) {
  THostOptions opts;
  if (!Options.BaseDirectory.empty())
    opts.BaseDirectory = IncludeTrailingPathDelimiter(Options.BaseDirectory);
  opts.StopDeadlineMs = Options.StopDeadlineMs;
  auto host = std::make_unique<TKMHost>(opts);
  host->Start();
  return host;
}
}  // namespace

TKMLogHost::TKMLogHost(std::unique_ptr<TState> State) : FState(std::move(State)) {}
TKMLogHost::TKMLogHost(TKMLogHost&&) noexcept = default;
TKMLogHost& TKMLogHost::operator=(TKMLogHost&&) noexcept = default;
TKMLogHost::~TKMLogHost() {
  Stop();
}

TKMLogHost TKMLogHost::FromFile(const std::string& FileName, const TKMLogHostOptions& Options) {
  std::ifstream in(FileName, std::ios::binary);
  if (!in) throw EKMLogHostError("cannot read configuration " + FileName);
  std::stringstream text;
  text << in.rdbuf();
  TKMLogHost host = Build(text.str(), Options, FileName);
  if (TIntfPtr<IConfigManager> config = host.Host().Application()->GetConfigManager())
    config->LoadFromFile(FileName, false);
  return host;
}

TKMLogHost TKMLogHost::FromText(const std::string& Text, const TKMLogHostOptions& Options,
                                const std::string& SourceName) {
  TKMLogHost host = Build(Text, Options, SourceName);
  if (TIntfPtr<IConfigManager> config = host.Host().Application()->GetConfigManager())
    config->LoadFromText(Text, false);
  return host;
}

// Objects are built and initialized before the configuration manager takes the text, so that
// an adapter of the configuration already records the load.
TKMLogHost TKMLogHost::Build(const std::string& Text, const TKMLogHostOptions& Options,
                             const std::string& SourceName) {
  auto state = std::make_unique<TState>();
  TKMLogHost result(std::move(state));
  TState& s = *result.FState;
  s.Host = StartHost(Options);
  std::string module = Options.ModulePath.empty() ? DefaultModulePath() : Options.ModulePath;
  try {
    s.Module = s.Host->LoadModule(module);
  } catch (const std::exception& e) {
    throw EKMLogHostError("cannot load " + module + ": " + e.what());
  }
  s.Config = std::make_unique<TKMConfiguration>(s.Host->Factory());
  std::vector<std::string> errors;
  if (!s.Config->Build(Text, SourceName, errors))
    throw EKMLogHostError(errors.empty() ? "configuration error" : errors.front(), errors);
  if (Options.InitializeObjects) s.Config->Initialize();
  return result;
}

TIntfPtr<ILogger> TKMLogHost::Logger(const std::string& Id) const {
  const std::string& id = Id.empty() ? FState->Config->LoggerId() : Id;
  TIntfPtr<ILogger> logger = Supports<ILogger>(FState->Config->Find(id));
  if (!logger) throw EKMLogHostError("no logger with id '" + id + "'");
  return logger;
}

TKMConfiguration& TKMLogHost::Configuration() const {
  return *FState->Config;
}

TKMHost& TKMLogHost::Host() const {
  return *FState->Host;
}

uint64_t TKMLogHost::Stop() {
  if (!FState || !FState->Host) return 0;
  TState& s = *FState;
  const uint64_t dropped = s.Host->Stop([&s] {
    if (s.Config) s.Config->Clear();
    s.Config.reset();
    if (s.Module) s.Host->UnloadModule(s.Module);
    s.Module = nullptr;
  });
  s.Host.reset();
  return dropped;
}
