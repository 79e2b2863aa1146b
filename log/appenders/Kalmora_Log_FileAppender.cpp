#include "log/appenders/Kalmora_Log_FileAppender.h"

#include "application/Kalmora_Application_ModuleInitializer.h"
#include "log/layouts/Kalmora_Log_PatternUtils.h"
#include "platform/rtl/RtlEncoding.h"
#include "platform/rtl/RtlOS.h"
#include "utils/Kalmora_Utils_DebugTrace.h"
#include "utils/Kalmora_Utils_Path.h"
#include "utils/Kalmora_Utils_Strings.h"

namespace {

constexpr uint32_t kFileBuckets = 97;
// Read-write, shared both ways (0x42), and every write at the end of the file.
constexpr uint32_t kOpenExisting = fmOpenReadWrite | fmShareDenyNone | fmAppendWrites;

// Backslashes of a configured name separate directories here too.
std::string NativePath(std::string Name) {
  for (char& c : Name)
    if (c == '\\') c = '/';
  return Name;
}

}  // namespace

const TTypeInfo* KMTypeInfo(TEncodingType*) {
  static const TTypeInfo info =
      MakeEnumTypeInfo("TEncodingType", {"etAnsi", "etUTF8", "etUnicode"});
  return &info;
}

const TTypeInfo* KMTypeInfo(TWriteMode*) {
  static const TTypeInfo info = MakeEnumTypeInfo("TWriteMode", {"wmOverwrite", "wmAppend"});
  return &info;
}

TLogFileStream::TLogFileStream(const std::string& FileName)
    : TClassOf(FileName, fmCreate | fmCreateKeepExisting | fmAppendWrites) {}

TLogFileStream::~TLogFileStream() = default;

TClass TLogFileStream::StaticClass() {
  static const TClassInfo info =
      TClassBuilder<TLogFileStream>("TLogFileStream", TFileStream::StaticClass(),
                                    "Kalmora_Log_FileAppender")
          .Build();
  return &info;
}

TFileAppender::TFileAppender() : FFiles(NewObject<THashStringObjectList>(kFileBuckets)) {
  FFiles->CaseSensitive = false;
  FFiles->OwnsObjects = true;
}

TFileAppender::~TFileAppender() {
  FLastFile = nullptr;
  FFiles.reset();
}

TClass TFileAppender::StaticClass() {
  static const TClassInfo info =
      TClassBuilder<TFileAppender>("TFileAppender", TAbstractAppender::StaticClass(),
                                   "Kalmora_Log_FileAppender")
          .Creatable()
          .Property("LogFile", &TFileAppender::GetLogFile, &TFileAppender::SetLogFile)
          .Property("EncodingType", &TFileAppender::GetEncodingType,
                    &TFileAppender::SetEncodingType)
          .Property("MaxFileSize", &TFileAppender::GetMaxFileSize, &TFileAppender::SetMaxFileSize)
          .Property("WriteMode", &TFileAppender::GetWriteMode, &TFileAppender::SetWriteMode)
          .Build();
  return &info;
}

std::string TFileAppender::GetLogFile() const {
  TKMLockGuard guard(Mutable());
  return FLogFile;
}

TEncodingType TFileAppender::GetEncodingType() const {
  TKMLockGuard guard(Mutable());
  return FEncodingType;
}

int32_t TFileAppender::GetMaxFileSize() const {
  TKMLockGuard guard(Mutable());
  return FMaxFileSize;
}

void TFileAppender::SetMaxFileSize(int32_t Value) {
  TKMLockGuard guard(*this);
  FMaxFileSize = Value;
}

TWriteMode TFileAppender::GetWriteMode() const {
  TKMLockGuard guard(Mutable());
  return FWriteMode;
}

void TFileAppender::SetWriteMode(TWriteMode Value) {
  TKMLockGuard guard(*this);
  FWriteMode = Value;
}

void TFileAppender::SetLogFile(const std::string& Value) {
  TKMLockGuard guard(*this);
  if (SameTrimmedText(FLogFile, Value)) return;
  FLogFile = TrimBlank(Value);
  CloseFiles();
}

void TFileAppender::SetEncodingType(TEncodingType Value) {
  TKMLockGuard guard(*this);
  if (Value == FEncodingType) return;
  FEncodingType = Value;
  CloseFiles();
}

void TFileAppender::CloseFiles() {
  FLastFile = nullptr;
  FLastFileName.clear();
  FFiles->ClearEntries();
}

// Values are computed only for conversions that occur: finding a class's module costs system
// calls, and the name is expanded for every record.
std::string TFileAppender::ResolveFileName(ILogData* LogData) {
  std::string name = GetLogFile();
  std::string lower = AsciiLowerCase(name);
  auto pass = [&](std::string_view Token, auto&& Value) {
    if (!name.empty() && lower.find(Token) != std::string::npos)
      ExpandToken(name, lower, Token, Value());
  };
  const TClass owner = LogData->GetOwnerClass();
  ExpandDateTime(name, lower, LogData->GetLogTime());
  pass("%u", [&] { return ClassUnitName(owner); });
  pass("%c", [&] { return owner ? owner->Name : std::string(); });
  pass("%x", [&] {
    // The class name captured with the record: a destroyed exception is never read.
    std::string exceptionClass, exceptionMessage;
    GetExceptionInfo(LogData, exceptionClass, exceptionMessage);
    return exceptionClass;
  });
  pass("%l", [&] { return owner ? ClassModuleFileName(owner) : std::string(); });
  pass("%p", [&] { return LogData->GetLogLevelName(); });
  pass("%t", [&] { return UIntToStr(LogData->GetThreadID()); });
  ExpandBracketVariable(name);
  TIntfPtr<IApplication> app = GetApplication();
  if (!app)
    throw EInvalidOperation("No host application: the log file's base directory is unknown");
  return NativePath(ResolvePath(app->GetBaseDirectory(), name));
}

TFileStream* TFileAppender::OpenFile(const std::string& FileName) {
  std::unique_ptr<TFileStream, TFreeObject> stream;
  if (FileExists(FileName)) {
    stream.reset(NewObject<TFileStream>(FileName, kOpenExisting));
    // Truncated after the open: with appending writes the next record starts at offset 0.
    if (FWriteMode == wmOverwrite)
      stream->SetSize(0);
    else
      stream->Seek(0, soEnd);
  } else {
    std::string dir = ExtractFileDir(FileName);
    if (!dir.empty() && !DirectoryExists(dir) && !ForceDirectories(dir)) return nullptr;
    stream.reset(NewObject<TLogFileStream>(FileName));
  }
  if (!FFiles->AddObject(FileName, stream.get())) return nullptr;
  return stream.release();
}

TFileStream* TFileAppender::StreamFor(const std::string& FileName) {
  if (FLastFile && SameTextAscii(FileName, FLastFileName)) return FLastFile;
  auto* stream = static_cast<TFileStream*>(FFiles->FindObject(FileName));
  if (!stream) stream = OpenFile(FileName);
  if (!stream) return nullptr;
  FLastFileName = FileName;
  FLastFile = stream;
  return stream;
}

std::string TFileAppender::Encode(const std::string& Text) const {
  switch (FEncodingType) {
    case etUTF8:
      return AnsiToUtf8(Text);
    case etUnicode:
      return AnsiToUtf16LE(Text);
    default:
      return Text;
  }
}

void TFileAppender::InternalDoAppend(ILogData* LogData) {
  if (!LogData) return;
  std::string fileName = ResolveFileName(LogData);
  if (fileName.empty()) return;
  TFileStream* stream = StreamFor(fileName);
  if (!stream) return;
  std::string bytes = Encode(RenderText(LogData));
  // One write call per record: with O_APPEND the record lands whole at the end of the file.
  if (!bytes.empty()) stream->Write(bytes.data(), int64_t(bytes.size()));
}

namespace Kalmora_Log_FileAppender {

void Initialization() {
  RegisterClass(TFileAppender::StaticClass(), TFileAppender::StaticClass()->Create);
}

void Finalization() {}

}  // namespace Kalmora_Log_FileAppender
