// KMHost_Embed: KMLog inside a C++ application in a few lines: start a host, load the module,
// build a configuration, log through its loggers, stop with every queued record delivered.
//
//   TKMLogHost host = TKMLogHost::FromFile("kmlog.json");
//   TIntfPtr<ILogger> log = host.Logger();
//   log->Info("served %d in %d us", {id, micros});
//   host.Stop();  // what the stop deadline dropped (nothing by default)
#pragma once
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "log/Kalmora_Log_Logger.h"
#include "platform/host/KMHost_Configuration.h"

inline namespace kmhost {

class TKMHost;

struct TKMLogHostOptions {
  std::string ModulePath;  // the logging module; empty: DefaultModulePath()
  // Further modules, loaded after the logging module and before those the configuration's
  // "modules" list names. A name without '/' is looked for beside the logging module; one
  // whose file name is libKMLog.so is the logging module itself and takes ModulePath's place.
  std::vector<std::string> Modules;
  std::string BaseDirectory;  // empty: the current directory
  // False builds and configures the objects without initializing any (nothing subscribes to
  // the host, so nothing logs): what kmhost check wants.
  bool InitializeObjects = true;
  // How long Stop may take to deliver what the queues hold; at the deadline the records still
  // waiting are dropped and Stop returns their counts. Negative: wait for everything.
  int64_t StopDeadlineMs = -1;
  // A fatal signal or std::terminate delivers what the queues hold first, within
  // CrashFlushDeadlineMs (THostOptions::CrashFlush).
  bool CrashFlush = false;
  int64_t CrashFlushDeadlineMs = 2000;
  // FromFile and Reload refuse a configuration file larger than this.
  size_t MaxConfigSize = kDefaultMaxConfigSize;
};

// Raised when the host cannot start, a module cannot be loaded (or registers no class) or the
// configuration is wrong; Errors holds one line per problem.
class KM_HOST_API EKMLogHostError : public std::runtime_error {
 public:
  EKMLogHostError(const std::string& Msg, std::vector<std::string> Errors = {})
      : std::runtime_error(Msg), Errors(std::move(Errors)) {}
  std::vector<std::string> Errors;
};

class KM_HOST_API TKMLogHost {
 public:
  static TKMLogHost FromFile(const std::string& FileName, const TKMLogHostOptions& Options = {});
  static TKMLogHost FromText(const std::string& Text, const TKMLogHostOptions& Options = {},
                             const std::string& SourceName = "<text>");
  TKMLogHost(TKMLogHost&&) noexcept;
  TKMLogHost& operator=(TKMLogHost&&) noexcept;
  ~TKMLogHost();  // stops

  // The logger of the given id, or of the configuration's "logger" setting; raises when the id
  // names no logger.
  TIntfPtr<ILogger> Logger(const std::string& Id = "") const;
  TKMConfiguration& Configuration() const;
  TKMHost& Host() const;
  // Builds the configuration again from where it came from (the file is read again) and
  // switches to it: files are reopened, and what the old loggers accepted is still delivered
  // by the old objects. When the new one does not build, raises EKMLogHostError with its
  // errors and keeps the running one; so does an Accept that raises EKMLogHostError on the
  // new configuration before the switch. Loggers taken before stay valid; a reference from
  // Configuration() does not.
  void Reload(const std::function<void(TKMConfiguration&)>& Accept = {});
  // Finalizes the objects, releases them (the last logger delivers what its queue holds),
  // unloads the modules (the newest first) and stops the host; returns what the stop deadline
  // dropped: accepted records, and the record-appender pairs they waited as. A logger the
  // application still holds keeps the module mapped and delivers what it is given when released
  // (its files need no host; nothing a host must answer works). Safe to call twice. The second
  // form bounds the stop by DeadlineMs instead of the options' deadline (negative: wait for
  // everything).
  TDroppedRecords Stop();
  TDroppedRecords Stop(int64_t DeadlineMs);

 private:
  struct TState;
  explicit TKMLogHost(std::unique_ptr<TState> State);
  static TKMLogHost Start(const TKMLogHostOptions& Options);
  std::unique_ptr<TKMConfiguration> BuildConfiguration(const std::string& Text,
                                                       const std::string& SourceName) const;
  void Switch(const std::string& Text);
  void LoadConfiguredModules(const std::string& Text, const std::string& SourceName);
  std::unique_ptr<TState> FState;
};

// The configuration of a host given none (kmhost without --config, kmlog::Host::builtIn()):
// the console plus a daily file under ./logs/, through the logger "main" (and "async", the
// same through the queue).
KM_HOST_API const char* BuiltInConfiguration();

// A module the host loaded for a TKMLogHost or for LoadModules.
struct TKMLoadedModule {
  HMODULE Module;
  std::string Path;  // canonical, so that one file is loaded once
};

// Loads the logging module (LoggingModule, empty: DefaultModulePath()) and then Modules, by the
// rules of TKMLogHostOptions::Modules; raises EKMLogHostError naming a module that cannot be
// loaded or registers no class. The logging module comes first in the result.
KM_HOST_API std::vector<TKMLoadedModule> LoadModules(TKMHost& Host,
                                                     const std::string& LoggingModule,
                                                     const std::vector<std::string>& Modules);

// Where the module is looked for when no path is given: the plug-in folder kmlog/ beside the
// loaded libKMHost.so, beside libKMHost.so, beside the program, then the configured install
// path; the first that exists.
KM_HOST_API std::string DefaultModulePath();

}  // namespace kmhost
