#include "platform/host/KMHost_Embed.h"

#include "platform/host/KMHost.h"
#include "platform/host/KMHost_Config.h"
#include "platform/rtl/RtlOS.h"

inline namespace kmhost {

#ifndef KMLOG_INSTALL_LIBDIR
#define KMLOG_INSTALL_LIBDIR ""
#endif
#ifndef KMLOG_RELATIVE_LIBDIR
#define KMLOG_RELATIVE_LIBDIR "lib"
#endif

struct TKMLogHost::TState {
  TKMLogHostOptions Options;
  std::unique_ptr<TKMHost> Host;
  HMODULE Module = nullptr;
  std::unique_ptr<TKMConfiguration> Config;
  std::string FileName;    // empty: built from Text
  std::string Text;        // the text given to FromText
  std::string SourceName;  // names the source in messages
};

// An installed tree keeps the module in the plug-in folder beside libKMHost.so, wherever the
// tree was moved to; a build tree keeps it beside libKMHost.so or beside the program.
std::string DefaultModulePath() {
  const std::string lib =
      ExtractFilePath(ModulePathOfAddress(reinterpret_cast<const void*>(&DefaultModulePath)));
  const std::string dir = ExtractFilePath(ExecutablePath());
  const std::string candidates[] = {
      lib + "kmlog/libKMLog.so",
      lib + "libKMLog.so",
      dir + "libKMLog.so",
      dir + "../lib/libKMLog.so",
      dir + "../" KMLOG_RELATIVE_LIBDIR "/libKMLog.so",
      std::string(KMLOG_INSTALL_LIBDIR) + "/kmlog/libKMLog.so",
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

namespace {

std::string ReadOrRaise(const std::string& FileName, size_t MaxSize) {
  std::string text, error;
  if (!ReadConfigurationFile(FileName, MaxSize, text, error)) throw EKMLogHostError(error, {error});
  return text;
}

}  // namespace

TKMLogHost TKMLogHost::FromFile(const std::string& FileName, const TKMLogHostOptions& Options) {
  std::string text = ReadOrRaise(FileName, Options.MaxConfigSize);
  TKMLogHost host = Start(Options);
  host.FState->FileName = host.FState->SourceName = FileName;
  host.FState->Config = host.BuildConfiguration(text, FileName);
  host.Switch(text);
  return host;
}

TKMLogHost TKMLogHost::FromText(const std::string& Text, const TKMLogHostOptions& Options,
                                const std::string& SourceName) {
  TKMLogHost host = Start(Options);
  host.FState->Text = Text;
  host.FState->SourceName = SourceName;
  host.FState->Config = host.BuildConfiguration(Text, SourceName);
  host.Switch(Text);
  return host;
}

void TKMLogHost::Reload(const std::function<void(TKMConfiguration&)>& Accept) {
  TState& s = *FState;
  std::string text = s.FileName.empty() ? s.Text : ReadOrRaise(s.FileName, s.Options.MaxConfigSize);
  std::unique_ptr<TKMConfiguration> next = BuildConfiguration(text, s.SourceName);
  if (Accept) Accept(*next);
  // The old objects go first: their adapters stop recording, their loggers release the queue
  // entries they own only once those are delivered.
  std::swap(s.Config, next);
  next.reset();
  Switch(text);
}

TKMLogHost TKMLogHost::Start(const TKMLogHostOptions& Options) {
  auto state = std::make_unique<TState>();
  state->Options = Options;
  TKMLogHost result(std::move(state));
  TState& s = *result.FState;
  s.Host = StartHost(Options);
  std::string module = Options.ModulePath.empty() ? DefaultModulePath() : Options.ModulePath;
  try {
    s.Module = s.Host->LoadModule(module);
  } catch (const std::exception& e) {
    throw EKMLogHostError("cannot load " + module + ": " + e.what());
  }
  return result;
}

std::unique_ptr<TKMConfiguration> TKMLogHost::BuildConfiguration(
    const std::string& Text, const std::string& SourceName) const {
  auto config = std::make_unique<TKMConfiguration>(FState->Host->Factory());
  std::vector<std::string> errors;
  if (!config->Build(Text, SourceName, errors))
    throw EKMLogHostError(errors.empty() ? "configuration error" : errors.front(), errors);
  return config;
}

// Objects are initialized before the configuration manager takes the text, so that an adapter
// of the configuration already records the load.
void TKMLogHost::Switch(const std::string& Text) {
  TState& s = *FState;
  if (s.Options.InitializeObjects) s.Config->Initialize();
  IConfigManager* manager = s.Host->ConfigManager();
  TObject* object = manager ? manager->GetObject() : nullptr;
  if (!object) return;
  if (s.FileName.empty())
    manager->LoadFromText(Text, false);
  else if (object->InheritsFrom(TKMConfigManager::StaticClass()))
    static_cast<TKMConfigManager*>(object)->LoadFileText(s.FileName, Text, false);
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

TDroppedRecords TKMLogHost::Stop() {
  return Stop(FState && FState->Host ? FState->Host->Options().StopDeadlineMs : -1);
}

TDroppedRecords TKMLogHost::Stop(int64_t DeadlineMs) {
  if (!FState || !FState->Host) return {};
  TState& s = *FState;
  const TDroppedRecords dropped = s.Host->Stop(
      [&s] {
        if (s.Config) s.Config->Clear();
        s.Config.reset();
        if (s.Module) s.Host->UnloadModule(s.Module);
        s.Module = nullptr;
      },
      DeadlineMs);
  s.Host.reset();
  return dropped;
}

}  // namespace kmhost
