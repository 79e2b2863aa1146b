// File names from records: class, unit and exception class names are chosen by whoever logs;
// for each configured name, no such value may change the directory the file goes to.
#include "fuzz/FuzzSupport.h"
#include "log/appenders/Kalmora_Log_FileAppender.h"
#include "platform/rtl/RtlSysUtils.h"

namespace {
// Values sit inside a file name's last part, between literal text, as configurations write them.
const char* kNames[] = {"logs/app-%c-%x.log",         "logs/%p/x%u.y%c.log", "[HOME]-a%cb.log",
                        "logs/%d{yyyy}/%t-%x-%u.log", "logs/x%c-5y.log",     "logs\\x%x%c.log"};

std::string Resolve(const std::string& LogFile, ILogData* Record) {
  auto appender = MakeInterfaced<IAppender, TFileAppender>();
  auto* file = static_cast<TFileAppender*>(appender->GetObject());
  file->SetLogFile(LogFile);
  return file->ResolveFileName(Record);
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* Data, size_t Size) {
  UseFakeHost();
  TFuzzFields in(Data, Size);
  const std::string logFile = kNames[in.Choice(0, std::size(kNames))];
  const std::string exceptionClass = in[3].empty() ? "E" : in[3];
  TIntfPtr<ILogData> chosen =
      FuzzRecord(FuzzClass(in[1], in[2]), lgInfo, "m", exceptionClass, "message");
  TIntfPtr<ILogData> plain = FuzzRecord(FuzzClass("TPlain", "Plain"), lgInfo, "m", "EPlain", "x");
  const std::string got = Resolve(logFile, chosen.Get());
  const std::string want = Resolve(logFile, plain.Get());
  if (ExtractFilePath(got) != ExtractFilePath(want))
    FuzzFailure("record values moved the file from " + want + " to " + got);
  return 0;
}
