// What the fuzz targets share: the input cut into fields, records whose every text comes from
// the input (class and unit names included), and a host application that gives a base
// directory.
#pragma once
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "application/Kalmora_Application_ModuleInitializer.h"
#include "log/Kalmora_Log_LogDataImpl.h"
#include "platform/rtl/RtlOS.h"
#include "tests/support/FakeHost.h"

// The input as fields separated by NUL bytes; missing fields are empty.
class TFuzzFields {
 public:
  TFuzzFields(const uint8_t* Data, size_t Size) {
    std::string_view all(reinterpret_cast<const char*>(Data), Size);
    for (;;) {
      size_t end = all.find('\0');
      FFields.emplace_back(all.substr(0, end));
      if (end == std::string_view::npos) break;
      all.remove_prefix(end + 1);
    }
  }
  std::string operator[](size_t I) const { return I < FFields.size() ? FFields[I] : std::string(); }
  // A small number taken from the first byte of field I.
  unsigned Choice(size_t I, unsigned Count) const {
    std::string f = (*this)[I];
    return f.empty() ? 0 : uint8_t(f[0]) % Count;
  }

 private:
  std::vector<std::string> FFields;
};

// A class descriptor with any name and unit, as a host or another module could register.
inline TClass FuzzClass(const std::string& Name, const std::string& Unit) {
  // Kept for a while: records of the current input point at them.
  static std::vector<std::unique_ptr<TClassInfo>> keep;
  if (keep.size() >= 64) keep.erase(keep.begin());
  auto info = std::make_unique<TClassInfo>();
  info->Name = Name;
  info->Parent = TObject::StaticClass();
  info->UnitName = Unit;
  keep.push_back(std::move(info));
  return keep.back().get();
}

// An exception of any class name.
class TFuzzException : public Exception {
 public:
  TFuzzException(TClass Class, std::string Msg) : Exception(std::move(Msg)), FClass(Class) {}
  TClass ClassType() const override { return FClass; }

 private:
  TClass FClass;
};

inline const TDateTime kFuzzTime = EncodeDateTime(2026, 12, 22, 9, 5, 3, 7);
inline TDateTime FuzzNow() {
  return kFuzzTime;
}

// A record at a fixed time; without exception when ExceptionClass is empty.
inline TIntfPtr<ILogData> FuzzRecord(TClass Owner, TLogLevel Level, const std::string& Message,
                                     const std::string& ExceptionClass = "",
                                     const std::string& ExceptionMessage = "") {
  SetNowHook(&FuzzNow);
  TIntfPtr<ILogData> record;
  if (ExceptionClass.empty()) {
    record = MakeInterfaced<ILogData, TLogData>(Owner, Level, Message);
  } else {
    TFuzzException e(FuzzClass(ExceptionClass, ""), ExceptionMessage);
    record = MakeInterfaced<ILogData, TLogData>(Owner, Level, Message, &e);
  }
  SetNowHook(nullptr);
  return record;
}

// The host references the module's units read: an application whose base directory is /tmp/.
inline void UseFakeHost() {
  static TFakeApplication app;
  static const bool set = (SetHostReferencesForTesting(&app), true);
  (void)set;
}

// A broken promise: libFuzzer reports the input that led here.
[[noreturn]] inline void FuzzFailure(const std::string& What) {
  std::fprintf(stderr, "fuzz failure: %s\n", What.c_str());
  std::abort();
}
