#include "platform/host/KMHost_Config.h"

#include <cerrno>
#include <cstring>
#include <fstream>
#include <iterator>
#include <nlohmann/json.hpp>
#include <sstream>

namespace {

void CheckJson(const std::string& Text) {
  try {
    nlohmann::json parsed = nlohmann::json::parse(Text);
    (void)parsed;
  } catch (const nlohmann::json::exception& e) {
    throw EConvertError(std::string("Invalid configuration: ") + e.what());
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
  CheckJson(Text);
  std::lock_guard<std::mutex> lock(FMutex);
  FText = Text;
  FFileName = FileName;
}

void TKMConfigManager::LoadFromFile(const std::string& FileName, bool Encrypt) {
  std::ifstream in(FileName, std::ios::binary);
  if (!in) throw EFOpenError(SFOpenErrorEx, {FileName, std::string(std::strerror(errno))});
  Keep(ReadAll(in), FileName);
  RaiseEvent<TConfigLoadFileProc>(FOnLoadFile, Sender(), FileName, Encrypt);
}

void TKMConfigManager::LoadFromStream(std::istream& Stream, bool Encrypt) {
  Keep(ReadAll(Stream), "");
  RaiseEvent<TConfigLoadStreamProc>(FOnLoadStream, Sender(), &Stream, Encrypt);
}

void TKMConfigManager::LoadFromText(const std::string& Text, bool Encrypt) {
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
