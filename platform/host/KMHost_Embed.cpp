/*
 * Runs a logging host inside an application: it starts the host, loads modules, builds a
 * configuration through the host's factory and switches to it. FromFile and FromText share that
 * path and differ in where the text comes from; Reload repeats it from the module list on, with
 * the same host. What must survive between calls sits in TState, and a non-empty FileName there
 * marks a file source. The order matters: modules register the classes a configuration is built
 * from, so they load before the build and are unloaded after the configuration is gone.
 */
#include "platform/host/KMHost_Embed.h"

#include <filesystem>

#include "platform/host/KMHost.h"
#include "platform/host/KMHost_Config.h"
#include "platform/rtl/RtlOS.h"

inline namespace kmhost {

#ifndef KMLOG_INSTALL_LIBDIR
#define KMLOG_INSTALL_LIBDIR ""
#endif
#ifndef KMLOG_RELATIVE_LIBDIR
// Must stay a string literal, because DefaultModulePath joins it to the neighbouring literals at
// compile time.
#define KMLOG_RELATIVE_LIBDIR "lib"
#endif

namespace {

constexpr const char* kLoggingModuleName = "libKMLog.so";

// Compares the file name alone, so "libKMLog.so" and "/opt/x/libKMLog.so" both count as the
// logging module.
bool IsLoggingModule(const std::string& Name) {
  return ExtractFileName(Name) == kLoggingModuleName;
}

// Gives two spellings of one file, such as a symbolic link and its target, the same text to
// compare. When the path cannot be resolved it is returned as given.
std::string CanonicalPath(const std::string& Path) {
  std::error_code error;
  std::filesystem::path canonical = std::filesystem::weakly_canonical(Path, error);
  return error ? Path : canonical.string();
}

// An absolute name as it is, a relative path below BaseDir, a bare file name in the plug-in
// folder (beside the logging module).
std::string ResolveModuleName(const std::string& Name, const std::string& BaseDir,
                              const std::string& PluginDir) {
  // Name must not be empty, since front() needs a character; LoadModules drops empty names before
  // it calls.
  if (Name.front() == '/') return Name;
  // Plain concatenation, so BaseDir and PluginDir must be empty or end in '/': "plugins/a.so"
  // below "/etc/app/" becomes "/etc/app/plugins/a.so".
  if (Name.find('/') != std::string::npos) return BaseDir + Name;
  return PluginDir + Name;
}

// Loads Path unless it is loaded already; raises with the reason when it cannot be loaded or
// registers no class with the host factory (it is unloaded again then).
void LoadOnce(TKMHost& Host, std::vector<TKMLoadedModule>& Modules, const std::string& Path) {
  // The canonical form serves for comparing and recording; the load itself uses Path as the caller
  // gave it.
  const std::string canonical = CanonicalPath(Path);
  for (const auto& m : Modules)
    if (m.Path == canonical) return;
  // Registration is recognised by the class count growing during the load: 5 before and 5 after
  // means the module added nothing and is unloaded.
  const int32_t before = Host.Factory()->GetClassCount();
  HMODULE module = Host.LoadModule(Path);
  if (Host.Factory()->GetClassCount() == before) {
    Host.UnloadModule(module);
    throw std::runtime_error("it registers no class");
  }
  // Recorded only after the check, so Stop does not unload a rejected module a second time.
  Modules.push_back({module, canonical});
}
}  // namespace

struct TKMLogHost::TState {
  TKMLogHostOptions Options;
  std::unique_ptr<TKMHost> Host;
  std::vector<TKMLoadedModule> Modules;  // the logging module first
  std::unique_ptr<TKMConfiguration> Config;
  std::string FileName;    // empty: built from Text
  std::string Text;        // the text given to FromText
  std::string SourceName;  // names the source in messages
};

// An installed tree keeps the module in the plug-in folder beside libKMHost.so, wherever the
// tree was moved to; a build tree keeps it beside libKMHost.so or beside the program.
std::string DefaultModulePath() {
  // The address of this very function tells which loaded binary contains it, and so its folder.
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
  // With no candidate present the first is still returned, so the load that follows fails with a
  // path in its message.
  return candidates[0];
}

namespace {
std::unique_ptr<TKMHost> StartHost(const TKMLogHostOptions& Options) {
  THostOptions opts;
  // An empty directory leaves the default of THostOptions in place.
  if (!Options.BaseDirectory.empty())
    opts.BaseDirectory = IncludeTrailingPathDelimiter(Options.BaseDirectory);
  opts.StopDeadlineMs = Options.StopDeadlineMs;
  opts.CrashFlush = Options.CrashFlush;
  opts.CrashFlushDeadlineMs = Options.CrashFlushDeadlineMs;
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
  // Read before the host starts, so a file that cannot be read or exceeds MaxConfigSize raises
  // without a host to take down.
  std::string text = ReadOrRaise(FileName, Options.MaxConfigSize);
  TKMLogHost host = Start(Options);
  // Set before the next calls: LoadConfiguredModules takes its base folder from FileName, and
  // Switch chooses by it how the manager gets the text.
  host.FState->FileName = host.FState->SourceName = FileName;
  host.LoadConfiguredModules(text, FileName);
  host.FState->Config = host.BuildConfiguration(text, FileName);
  host.Switch(text);
  return host;
}

const char* BuiltInConfiguration() {
  // Both loggers refer to the same "console" and "daily" objects by id; they differ in "Async"
  // alone.
  static constexpr const char* kText = R"({
  "logger": "main",
  "objects": [
    { "id": "consoleLayout", "class": "TPatternLayout",
      "properties": { "ConversionPattern": "%d{hh:nn:ss.zzz} %p-5 %m" } },
    { "id": "fileLayout", "class": "TPatternLayout",
      "properties": { "ConversionPattern": "%d{yyyy-mm-dd hh:nn:ss.zzz} [%t] %p-5 %m" } },
    { "id": "console", "class": "TConsoleAppender",
      "properties": { "Layout": { "ref": "consoleLayout" } } },
    { "id": "daily", "class": "TFileAppender",
      "properties": { "LogFile": "logs/kmhost-%d{yyyy-mm-dd}.log",
                      "Layout": { "ref": "fileLayout" } } },
    { "id": "main", "class": "TLogger",
      "properties": {
        "LogCategory": ["lgDebug", "lgInfo", "lgWarn", "lgError", "lgFatal"],
        "Appenders": [ { "Name": "console", "Appender": { "ref": "console" } },
                       { "Name": "daily", "Appender": { "ref": "daily" } } ] } },
    { "id": "async", "class": "TLogger",
      "properties": {
        "LogCategory": ["lgDebug", "lgInfo", "lgWarn", "lgError", "lgFatal"],
        "Async": true,
        "Appenders": [ { "Name": "console", "Appender": { "ref": "console" } },
                       { "Name": "daily", "Appender": { "ref": "daily" } } ] } }
  ]
})";
  return kText;
}

TKMLogHost TKMLogHost::FromText(const std::string& Text, const TKMLogHostOptions& Options,
                                const std::string& SourceName) {
  TKMLogHost host = Start(Options);
  // Kept for Reload, which builds from this copy while FileName is empty.
  host.FState->Text = Text;
  host.FState->SourceName = SourceName;
  host.LoadConfiguredModules(Text, SourceName);
  host.FState->Config = host.BuildConfiguration(Text, SourceName);
  host.Switch(Text);
  return host;
}

void TKMLogHost::Reload(const std::function<void(TKMConfiguration&)>& Accept) {
  TState& s = *FState;
  std::string text = s.FileName.empty() ? s.Text : ReadOrRaise(s.FileName, s.Options.MaxConfigSize);
  LoadConfiguredModules(text, s.SourceName);
  std::unique_ptr<TKMConfiguration> next = BuildConfiguration(text, s.SourceName);
  // Accept sees the new objects built but not yet initialized. If it raises, next is destroyed and
  // s.Config is still the running configuration.
  if (Accept) Accept(*next);
  // The old objects go first: their adapters stop recording, their loggers release the queue
  // entries they own only once those are delivered.
  std::swap(s.Config, next);
  // After the swap next holds the old configuration; without this reset it would live on past the
  // initialization in Switch.
  next.reset();
  Switch(text);
}

std::vector<TKMLoadedModule> LoadModules(TKMHost& Host, const std::string& LoggingModule,
                                         const std::vector<std::string>& Modules) {
  std::string logging = LoggingModule.empty() ? DefaultModulePath() : LoggingModule;
  // When several names match, the last one wins.
  for (const std::string& name : Modules)
    if (IsLoggingModule(name)) logging = name;
  const std::string pluginDir = ExtractFilePath(logging);
  std::vector<std::string> paths{logging};
  // The empty base folder leaves a name with a '/' as it is, so "plugins/a.so" is relative to the
  // current directory here, not to a configuration file.
  for (const std::string& name : Modules)
    if (!name.empty() && !IsLoggingModule(name))
      paths.push_back(ResolveModuleName(name, "", pluginDir));
  std::vector<TKMLoadedModule> loaded;
  for (const std::string& path : paths) {
    try {
      LoadOnce(Host, loaded, path);
    } catch (const std::exception& e) {
      throw EKMLogHostError("cannot load module " + path + ": " + e.what());
    }
  }
  return loaded;
}

TKMLogHost TKMLogHost::Start(const TKMLogHostOptions& Options) {
  auto state = std::make_unique<TState>();
  state->Options = Options;
  // Wrapped before the host starts, so that when LoadModules raises, the destructor of result
  // stops the host.
  TKMLogHost result(std::move(state));
  TState& s = *result.FState;
  s.Host = StartHost(Options);
  s.Modules = LoadModules(*s.Host, Options.ModulePath, Options.Modules);
  return result;
}

// The configuration's own modules, each error with where the file names it. Loaded modules
// stay loaded until the host stops, also when a reload no longer lists them.
void TKMLogHost::LoadConfiguredModules(const std::string& Text, const std::string& SourceName) {
  TState& s = *FState;
  std::vector<TConfigModule> modules;
  std::vector<std::string> errors;
  if (!ReadModuleList(Text, SourceName, modules, errors))
    throw EKMLogHostError(errors.front(), errors);
  // For "/etc/app/kmlog.json" this is "/etc/app/"; a configuration given as text has no folder.
  const std::string baseDir = s.FileName.empty() ? "" : ExtractFilePath(s.FileName);
  // Relies on Start having put the logging module first in the list.
  const std::string pluginDir = ExtractFilePath(s.Modules.front().Path);
  for (const TConfigModule& m : modules) {
    if (IsLoggingModule(m.Name)) continue;  // always loaded
    const std::string path = ResolveModuleName(m.Name, baseDir, pluginDir);
    try {
      LoadOnce(*s.Host, s.Modules, path);
    } catch (const std::exception& e) {
      // Collected rather than raised, so one pass reports every module that fails, for example
      // "kmlog.json:4:7: cannot load module 'a.so' (/opt/kmlog/a.so): it registers no class".
      errors.push_back(SourceName + ":" + std::to_string(m.Line) + ":" + std::to_string(m.Column) +
                       ": cannot load module '" + m.Name + "'" +
                       (path == m.Name ? "" : " (" + path + ")") + ": " + e.what());
    }
  }
  if (!errors.empty()) throw EKMLogHostError(errors.front(), errors);
}

std::unique_ptr<TKMConfiguration> TKMLogHost::BuildConfiguration(
    const std::string& Text, const std::string& SourceName) const {
  // Held locally until Build succeeds, so a failed build leaves FState->Config untouched.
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
  // A file source hands over the text already read, so the manager and the objects work from the
  // same content even if the file has changed since. That needs TKMConfigManager's own method; a
  // manager of another class is given nothing.
  if (s.FileName.empty())
    manager->LoadFromText(Text, false);
  else if (object->InheritsFrom(TKMConfigManager::StaticClass()))
    static_cast<TKMConfigManager*>(object)->LoadFileText(s.FileName, Text, false);
}

// Needs a live configuration, so it must not be called after Stop. An id that is unknown and one
// that names an object without ILogger raise the same error.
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
  // The -1 is only a filler: without a host the other form returns before it looks at the
  // deadline.
  return Stop(FState && FState->Host ? FState->Host->Options().StopDeadlineMs : -1);
}

TDroppedRecords TKMLogHost::Stop(int64_t DeadlineMs) {
  if (!FState || !FState->Host) return {};
  TState& s = *FState;
  // The teardown is passed to the host as a callback, so objects and modules go while the host
  // still exists.
  const TDroppedRecords dropped = s.Host->Stop(
      [&s] {
        if (s.Config) s.Config->Clear();
        s.Config.reset();
        // Backwards, so the logging module, loaded first, is unloaded last.
        for (auto it = s.Modules.rbegin(); it != s.Modules.rend(); ++it)
          s.Host->UnloadModule(it->Module);
        s.Modules.clear();
      },
      DeadlineMs);
  // An empty Host is what makes a second Stop, or the destructor after an explicit one, return
  // zero counts at once.
  s.Host.reset();
  return dropped;
}

}  // namespace kmhost
