// KMHost_Configuration: builds the objects of a JSON configuration through the factory:
// each object by class name, its properties by their published names, references by id,
// collections item by item. Either everything is built, or nothing stays.
//
//   { "logger": "main",
//     "objects": [
//       { "id": "layout", "class": "TPatternLayout",
//         "properties": { "ConversionPattern": "%d{hh:nn:ss} %p %m" } },
//       { "id": "console", "class": "TConsoleAppender",
//         "properties": { "Layout": { "ref": "layout" } } },
//       { "id": "main", "class": "TLogger",
//         "properties": { "LogCategory": ["lgInfo", "lgWarn", "lgError", "lgFatal"],
//                         "Appenders": [ { "Name": "console", "Appender": { "ref": "console" } } ]
//                         } } ] }
#pragma once
#include <string>
#include <vector>

#include "application/Kalmora_Application_Interfaces.h"

inline namespace kmhost {

#ifndef KM_HOST_API
#define KM_HOST_API __attribute__((visibility("default")))
#endif

// The limit ReadConfigurationFile applies unless told otherwise.
inline constexpr size_t kDefaultMaxConfigSize = size_t(64) << 20;

// Reads a configuration file whole, at most MaxSize bytes, from whatever FileName is (a file, a
// pipe, a FIFO, /dev/fd/N). On failure returns false with Error "FileName: why".
KM_HOST_API bool ReadConfigurationFile(const std::string& FileName, size_t MaxSize,
                                       std::string& Text, std::string& Error);

// One entry of the configuration's top-level "modules" list: the name as written and where.
struct TConfigModule {
  std::string Name;
  int Line = 1;
  int Column = 1;
};

// The "modules" list of Text, the modules the host loads beside the logging module before it
// builds the objects. False with one line per error ("file:line:column: ...") for a list that
// is not an array of non-empty strings; a text that is no JSON object gives an empty list
// (Build reports it).
KM_HOST_API bool ReadModuleList(const std::string& Text, const std::string& FileName,
                                std::vector<TConfigModule>& Modules,
                                std::vector<std::string>& Errors);

struct TConfigObject {
  std::string Id;
  std::string ClassName;
  TIntfPtr<IKMInterface> Instance;
};

class KM_HOST_API TKMConfiguration {
 public:
  explicit TKMConfiguration(IFactory* Factory);
  ~TKMConfiguration();  // finalizes what was initialized and releases every object
  TKMConfiguration(const TKMConfiguration&) = delete;
  TKMConfiguration& operator=(const TKMConfiguration&) = delete;

  // Builds the objects of Text (FileName only names the source in messages). On any error
  // returns false with one line per error ("file:line:column: object 'id': what is wrong"),
  // at most 100 of them and then one line that counts the rest, and keeps nothing it built.
  bool Build(const std::string& Text, const std::string& FileName,
             std::vector<std::string>& Errors);
  // Calls Initialize on every object that supports IInitializable, in file order; Finalize
  // undoes it in reverse order.
  void Initialize();
  void Finalize();
  void Clear();

  const std::vector<TConfigObject>& Objects() const { return FObjects; }
  TIntfPtr<IKMInterface> Find(const std::string& Id) const;
  // The "logger" setting, or the id of the first TLogger when the setting is absent.
  const std::string& LoggerId() const { return FLoggerId; }

 private:
  IFactory* FFactory;
  std::vector<TConfigObject> FObjects;
  std::vector<TIntfPtr<IKMInterface>> FInitialized;
  std::string FLoggerId;
};

}  // namespace kmhost
