/*
 * Takes configuration text from a file, a stream or a string, keeps the latest one and tells
 * subscribers about it. Loads from these sources check the JSON first, so a text that fails raises
 * an error and leaves the earlier one in place. The text is stored before the event is raised, so
 * handlers can already read it back.
 */
#include "platform/host/KMHost_Config.h"

#include <sstream>

#include "platform/host/KMHost_Configuration.h"
#include "platform/host/KMHost_Json.h"

inline namespace kmhost {

namespace {

// The same strict reader the configuration builder uses, so the two never disagree.
void CheckJson(const std::string& Text) {
  try {
    ParseJson(Text);
  } catch (const EJsonError& e) {
    throw EConvertError("Invalid configuration: " + std::to_string(e.Line) + ":" +
                        std::to_string(e.Column) + ": " + e.what());
  }
}

std::string ReadAll(std::istream& Stream) {
  std::ostringstream out;
  out << Stream.rdbuf();
  return out.str();
}

}  // namespace

TKMConfigManager::TKMConfigManager()
    : FOnLoadFile(NewEvent()), FOnLoadStream(NewEvent()), FOnLoadText(NewEvent()) {}

TKMConfigManager::~TKMConfigManager() = default;

TClass TKMConfigManager::StaticClass() {
  static const TClassInfo info =
      TClassBuilder<TKMConfigManager>("TKMConfigManager",
                                      TKMInvokableInterfacedObject::StaticClass(), "KMHost_Config")
          .Creatable()
          .Implements<IConfigManager>()
          .Build();
  return &info;
}

void TKMConfigManager::Keep(const std::string& Text, const std::string& FileName) {
  std::lock_guard<std::mutex> lock(FMutex);
  FText = Text;
  FFileName = FileName;
}

void TKMConfigManager::LoadFromFile(const std::string& FileName, bool Encrypt) {
  std::string text, error;
  // The error text must begin with the file name and two more characters, which are cut off
  // because the exception carries the name separately.
  if (!ReadConfigurationFile(FileName, kDefaultMaxConfigSize, text, error))
    throw EFOpenError(SFOpenErrorEx, {FileName, error.substr(FileName.size() + 2)});
  CheckJson(text);
  LoadFileText(FileName, text, Encrypt);
}

// Does no JSON check of its own, so the caller must pass text that has been checked.
void TKMConfigManager::LoadFileText(const std::string& FileName, const std::string& Text,
                                    bool Encrypt) {
  // Keep releases the mutex before the handlers run; a handler calling GetText would otherwise
  // deadlock.
  Keep(Text, FileName);
  RaiseEvent<TConfigLoadFileProc>(FOnLoadFile, Sender(), FileName, Encrypt);
}

void TKMConfigManager::LoadFromStream(std::istream& Stream, bool Encrypt) {
  const std::string text = ReadAll(Stream);
  CheckJson(text);
  Keep(text, "");
  // Handlers get a stream that has already been read; the content is available through GetText.
  RaiseEvent<TConfigLoadStreamProc>(FOnLoadStream, Sender(), &Stream, Encrypt);
}

void TKMConfigManager::LoadFromText(const std::string& Text, bool Encrypt) {
  CheckJson(Text);
  Keep(Text, "");
  RaiseEvent<TConfigLoadTextProc>(FOnLoadText, Sender(), Text, Encrypt);
}

std::string TKMConfigManager::GetText() {
  std::lock_guard<std::mutex> lock(FMutex);
  return FText;
}

std::string TKMConfigManager::GetFileName() {
  std::lock_guard<std::mutex> lock(FMutex);
  return FFileName;
}

}  // namespace kmhost
