#include "log/appenders/Kalmora_Log_FileAppender.h"

#include <algorithm>

#include "application/Kalmora_Application_ModuleInitializer.h"
#include "log/layouts/Kalmora_Log_PatternUtils.h"
#include "platform/rtl/RtlEncoding.h"
#include "platform/rtl/RtlOS.h"
#include "utils/Kalmora_Utils_DebugTrace.h"
#include "utils/Kalmora_Utils_Path.h"
#include "utils/Kalmora_Utils_Strings.h"

#include <cxxabi.h>

#include <algorithm>
#include <typeinfo>
#include <utility>

namespace {

// Read-write, shared both ways (0x42), and every write at the end of the file.
constexpr uint32_t kOpenExisting = fmOpenReadWrite | fmShareDenyNone | fmAppendWrites;

// Record values stand in for bracket characters until the bracket reference of the configured
// name is expanded: a value may not start or end a reference. Control bytes never reach the
// name, so these cannot come from a value.
constexpr char kValueOpenBracket = '\x01';
constexpr char kValueCloseBracket = '\x02';

// A value from the record as it goes into a file name: it may not choose a directory, so
// separators, control bytes and a name made of dots alone become "_".
std::string FileNameValue(std::string Value) {
  bool dotsOnly = !Value.empty();
  for (char& c : Value) {
    const auto b = static_cast<unsigned char>(c);
    if (c == '/' || c == '\\' || b < 0x20 || b == 0x7F)
      c = '_';
    else if (c == '[')
      c = kValueOpenBracket;
    else if (c == ']')
      c = kValueCloseBracket;
    if (c != '.') dotsOnly = false;
  }
  if (dotsOnly) Value.assign(Value.size(), '_');
  return Value;
}

void RestoreValueBrackets(std::string& Name) {
  for (char& c : Name) {
    if (c == kValueOpenBracket) c = '[';
    if (c == kValueCloseBracket) c = ']';
  }
}

// Backslashes of a configured name separate directories here too.
std::string NativePath(std::string Name) {
  for (char& c : Name)
    if (c == '\\') c = '/';
  return Name;
}

// The first bracket pair that holds no record value is the configured variable, its value
// marked; a pair around a value stays as text.
void ExpandConfiguredBracket(std::string& Name) {
  for (size_t open = Name.find('['); open != std::string::npos; open = Name.find('[', open)) {
    const size_t close = Name.find(']', open + 1);
    if (close == std::string::npos) return;
    if (std::none_of(Name.begin() + long(open), Name.begin() + long(close), IsFileNameMark)) {
      std::string rest = Name.substr(open);
      const size_t tail = rest.size() - (close - open + 1);
      ExpandBracketVariable(rest);
      std::string marked = Name.substr(0, open);
      marked += kFileNameVariableMarks.Open;
      marked.append(rest, 0, rest.size() - tail);
      marked += kFileNameVariableMarks.Close;
      marked.append(rest, rest.size() - tail, tail);
      Name = std::move(marked);
      return;
    }
    open = close + 1;
  }
}

// The last steps of a name, once its conversions and its bracketed variable are expanded.
std::string ResolveExpanded(std::string Name, const std::string& Base) {
  RestoreValueBrackets(Name);
  return NativePath(ResolvePath(Base, UnmarkFileName(Name)));
}

// Whether a lower-case name needs more of the record than its time: the record's other values,
// or a bracketed variable, whose value may change at any moment.
bool UsesRecordValues(std::string_view LowerName) {
  static constexpr std::string_view kRecordTokens[] = {"%u", "%c", "%x", "%l", "%p", "%t"};
  if (LowerName.find('[') != std::string_view::npos) return true;
  for (std::string_view token : kRecordTokens)
    if (LowerName.find(token) != std::string_view::npos) return true;
  return false;
}

std::string BaseDirectory() {
  TIntfPtr<IApplication> app = GetApplication();
  if (!app)
    throw EInvalidOperation("No host application: the log file's base directory is unknown");
  return app->GetBaseDirectory();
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

TFileAppender::TFileAppender() = default;

TFileAppender::~TFileAppender() {
  CloseFiles();
}

TClass TFileAppender::StaticClass() {
  static const TClassInfo info =
      TClassBuilder<TFileAppender>("TFileAppender", TAbstractAppender::StaticClass(),
                                   "Kalmora_Log_FileAppender")
          .Creatable()
          .Implements<IAppenderBlock>()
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
  SetNameConversions();
  CloseFiles();
}

void TFileAppender::SetEncodingType(TEncodingType Value) {
  TKMLockGuard guard(*this);
  if (Value == FEncodingType) return;
  FEncodingType = Value;
  CloseFiles();
}

void TFileAppender::SetMaxOpenFiles(size_t Value) {
  TKMLockGuard guard(*this);
  FMaxOpenFiles = Value < 1 ? 1 : Value;
  while (FFiles.size() > FMaxOpenFiles && CloseLeastRecent()) {
  }
}

void TFileAppender::CloseFiles() {
  WriteBlock();  // set from inside a run's rendering: what is gathered goes first
  FBlock.Stream = nullptr;
  ++FCloses;
  FLastFile = nullptr;
  FLastFileName.clear();
  FFiles.clear();
  FClosedForBound.clear();
  FNameCache.Valid = false;
}

bool TFileAppender::CloseLeastRecent() {
  if (FFiles.empty()) return false;
  auto oldest = FFiles.begin();
  for (auto i = FFiles.begin(); i != FFiles.end(); ++i)
    if (i->second.LastWrite < oldest->second.LastWrite) oldest = i;
  if (&oldest->second == FLastFile) {
    FLastFile = nullptr;
    FLastFileName.clear();
  }
  if (oldest->second.Stream.get() == FBlock.Stream) {
    WriteBlock();
    FBlock.Stream = nullptr;
  }
  ++FCloses;
  // Only overwrite mode needs to know: an appending open continues the file anyway.
  if (FWriteMode == wmOverwrite) FClosedForBound.insert(oldest->first);
  FFiles.erase(oldest);
  return true;
}

std::string TFileAppender::ResolveFileName(ILogData* LogData) {
  std::string name = GetLogFile();
  std::string lower = AsciiLowerCase(name);
  return ExpandFileName(LogData, std::move(name), std::move(lower));
}

// Values are computed only for conversions that occur: finding a class's module costs system
// calls.
std::string TFileAppender::ExpandFileName(ILogData* LogData, std::string Name, std::string Lower) {
  auto pass = [&](std::string_view Token, auto&& Value) {
    if (!Name.empty() && Lower.find(Token) != std::string::npos)
      ExpandToken(Name, Lower, Token, Value(), kFileNameValueMarks);
  };
  const TClass owner = LogData->GetOwnerClass();
  ExpandDateTime(Name, Lower, LogData->GetLogTime(), kFileNameValueMarks);
  pass("%u", [&] { return FileNameValue(ClassUnitName(owner)); });
  pass("%c", [&] { return FileNameValue(owner ? owner->Name : std::string()); });
  pass("%x", [&] {
    // The class name captured with the record: a destroyed exception is never read.
    std::string exceptionClass, exceptionMessage;
    GetExceptionInfo(LogData, exceptionClass, exceptionMessage);
    return FileNameValue(exceptionClass);
  });
  pass("%l", [&] { return FileNameValue(owner ? ClassModuleFileName(owner) : std::string()); });
  pass("%p", [&] { return LogData->GetLogLevelName(); });
  pass("%t", [&] { return UIntToStr(LogData->GetThreadID()); });
  ExpandConfiguredBracket(Name);
  return ResolveExpanded(std::move(Name), BaseDirectory());
}

void TFileAppender::SetNameConversions() {
  FLogFileLower = AsciiLowerCase(FLogFile);
  FNameHasDate = FLogFileLower.find("%d") != std::string::npos;
  FNameUsesRecord = UsesRecordValues(FLogFileLower);
}

// The same name as ResolveFileName's. The base directory is asked for every record: a host
// may change it at any time and tells nobody.
const std::string& TFileAppender::FileNameFor(ILogData* LogData) {
  if (FNameUsesRecord) return FRecordName = ExpandFileName(LogData, FLogFile, FLogFileLower);
  std::string base = BaseDirectory();
  TNameCache& cache = FNameCache;
  const TDateTime time = FNameHasDate ? LogData->GetLogTime() : TDateTime(0);
  if (cache.Valid && cache.Time == time && cache.Base == base) return cache.Resolved;
  std::string name = FLogFile;
  if (FNameHasDate) {
    std::string lower = FLogFileLower;
    ExpandDateTime(name, lower, time, kFileNameValueMarks);
    // A quoted date text may spell a conversion or a bracket: expanded as a whole, per record.
    if (UsesRecordValues(lower)) {
      cache.Valid = false;
      return FRecordName = ExpandFileName(LogData, FLogFile, FLogFileLower);
    }
  }
  if (!cache.Valid || cache.Expanded != name || cache.Base != base) {
    cache.Resolved = ResolveExpanded(name, base);
    cache.Expanded = std::move(name);
    cache.Base = std::move(base);
  }
  cache.Valid = true;
  cache.Time = time;
  return cache.Resolved;
}

// A file reopened after it was closed to keep the bound continues where it was: it is not
// truncated again, whatever the write mode.
TFileStream* TFileAppender::OpenFile(const std::string& FileName, bool Reopen) {
  std::unique_ptr<TFileStream, TFreeObject> stream;
  if (FileExists(FileName)) {
    stream.reset(NewObject<TFileStream>(FileName, kOpenExisting));
    // Truncated after the open: with appending writes the next record starts at offset 0.
    if (FWriteMode == wmOverwrite && !Reopen)
      stream->SetSize(0);
    else
      stream->Seek(0, soEnd);
  } else {
    std::string dir = ExtractFileDir(FileName);
    if (!dir.empty() && !DirectoryExists(dir) && !ForceDirectories(dir)) return nullptr;
    stream.reset(NewObject<TLogFileStream>(FileName));
  }
  return stream.release();
}

// Makes room first; when the process has no descriptor left, the appender's own least recently
// written files make room too, so no record is lost to a low descriptor limit.
TFileStream* TFileAppender::OpenWithinBound(const std::string& FileName, bool Reopen) {
  while (FFiles.size() >= FMaxOpenFiles && CloseLeastRecent()) {
  }
  // Asked first, so that the usual case raises nothing; the catch covers a descriptor that
  // another thread took in between.
  while (DescriptorsExhausted() && CloseLeastRecent()) {
  }
  for (;;) {
    try {
      return OpenFile(FileName, Reopen);
    } catch (const EStreamError&) {
      if (!DescriptorsExhausted() || !CloseLeastRecent()) throw;
    }
  }
}

TFileStream* TFileAppender::StreamFor(const std::string& FileName) {
  // The same name as the last record's, usually byte for byte.
  if (!FLastFile || (FileName != FLastFileName && !SameTextAscii(FileName, FLastFileName))) {
    const std::string key = AsciiLowerCase(FileName);
    auto found = FFiles.find(key);
    if (found == FFiles.end()) {
      const bool reopen = FClosedForBound.erase(key) > 0;
      TFileStream* opened = OpenWithinBound(FileName, reopen);
      if (!opened) {
        if (reopen) FClosedForBound.insert(key);
        return nullptr;
      }
      found = FFiles.emplace(key, TOpenFile{std::unique_ptr<TFileStream, TFreeObject>(opened), 0})
                  .first;
    }
    FLastFileName = FileName;
    FLastFile = &found->second;
  }
  FLastFile->LastWrite = ++FWrites;
  return FLastFile->Stream.get();
}

void TFileAppender::Encode(std::string& Text) const {
  switch (FEncodingType) {
    case etUTF8:
      Text = AnsiToUtf8(Text);
      break;
    case etUnicode:
      Text = AnsiToUtf16LE(Text);
      break;
    default:
      break;
  }
}

void TFileAppender::InternalDoAppend(ILogData* LogData) {
  if (!LogData) return;
  // Appended from inside a run's rendering (a layout that logs here): after what came before.
  if (FBlock.Active) WriteBlock();
  const std::string& fileName = FileNameFor(LogData);
  if (fileName.empty()) return;
  TFileStream* stream = StreamFor(fileName);
  if (!stream) return;
  const uint64_t closes = FCloses;
  TRenderedText rendered(*this, LogData);
  std::string& bytes = rendered.Text();
  Encode(bytes);
  if (bytes.empty()) return;
  // The layout changed a setting that closed the files: the record goes where it now
  // resolves.
  if (FCloses != closes && !(stream = ReopenAfterRendering(LogData))) return;
  // One write call per record: with O_APPEND the record lands whole at the end of the file.
  stream->Write(bytes.data(), int64_t(bytes.size()));
}

TFileStream* TFileAppender::ReopenAfterRendering(ILogData* LogData) {
  const std::string& fileName = FileNameFor(LogData);
  return fileName.empty() ? nullptr : StreamFor(fileName);
}

void TFileAppender::NoteBlockFailure() {
  if (!FBlock.Error) FBlock.Error = std::current_exception();
}

void TFileAppender::DoAppendBlock(ILogData* const* Records, int32_t Count) {
  TKMLockGuard guard(*this);
  // A descendant may write otherwise (InternalDoAppend); a run handed over from inside a
  // run's rendering goes after what that run gathered.
  const bool gather = typeid(*this) == typeid(TFileAppender) && !FBlock.Active;
  if (FBlock.Active) WriteBlock();
  struct TRunScope {
    TBlock& Block;
    bool Was;
    ~TRunScope() {
      Block.Active = Was;
      if (Was) return;
      Block.Broken = false;
      Block.Stream = nullptr;
      Block.Bytes.clear();
      Block.Ends.clear();
    }
  } scope{FBlock, FBlock.Active};
  std::exception_ptr outerError = std::exchange(FBlock.Error, nullptr);
  FBlock.Active = true;
  for (int32_t i = 0; i < Count; ++i) {
    try {
      if (gather)
        AppendToBlock(Records[i]);
      else
        InternalDoAppend(Records[i]);
    } catch (const abi::__forced_unwind&) {
      throw;  // thread cancellation must keep unwinding, or the process aborts
    } catch (...) {
      NoteBlockFailure();  // that record is lost, as through DoAppend; the run goes on
    }
  }
  WriteBlock();
  std::exception_ptr error = std::exchange(FBlock.Error, std::move(outerError));
  if (error) std::rethrow_exception(error);
}

// The steps of InternalDoAppend, with the bytes gathered instead of written.
void TFileAppender::AppendToBlock(ILogData* LogData) {
  if (!LogData) return;
  const std::string& fileName = FileNameFor(LogData);
  if (fileName.empty()) return;
  if (fileName != FBlock.FileName) {
    WriteBlock();
    FBlock.FileName = fileName;
    FBlock.Stream = nullptr;
  }
  if (!FBlock.Stream && !(FBlock.Stream = StreamFor(FBlock.FileName))) return;
  TRenderedText rendered(*this, LogData);
  std::string& bytes = rendered.Text();
  Encode(bytes);
  if (bytes.empty()) return;
  // The rendering may have closed the file (a setting changed from inside the layout): the
  // record goes where it now resolves, as through InternalDoAppend.
  if (!FBlock.Stream) {
    FBlock.Stream = ReopenAfterRendering(LogData);
    if (!FBlock.Stream) return;
    FBlock.FileName = FLastFileName;
  }
  if (FBlock.Broken || bytes.size() > kBlockBytes) {
    WriteBlock();
    WriteAlone(bytes);
    return;
  }
  if (FBlock.Bytes.size() + bytes.size() > kBlockBytes) WriteBlock();
  FBlock.Bytes += bytes;
  FBlock.Ends.push_back(FBlock.Bytes.size());
}

// As InternalDoAppend writes: one write call, continued across short writes.
void TFileAppender::WriteAlone(const std::string& Bytes) {
  FBlock.Stream->Write(Bytes.data(), int64_t(Bytes.size()));
}

void TFileAppender::WriteBlock() {
  if (FBlock.Ends.empty()) return;
  const std::string& bytes = FBlock.Bytes;
  const int64_t written = FBlock.Stream->WriteOnce(bytes.data(), int64_t(bytes.size()));
  if (written != int64_t(bytes.size())) {
    // The record cut off is completed; each one after it has a write of its own.
    FBlock.Broken = true;
    const size_t done = written > 0 ? size_t(written) : 0;
    size_t start = 0;
    for (size_t end : FBlock.Ends) {
      const size_t from = std::max(start, done);
      start = end;
      if (from >= end) continue;
      try {
        FBlock.Stream->Write(bytes.data() + from, int64_t(end - from));
      } catch (const abi::__forced_unwind&) {
        throw;
      } catch (...) {
        NoteBlockFailure();
      }
    }
  }
  FBlock.Bytes.clear();
  FBlock.Ends.clear();
}

namespace Kalmora_Log_FileAppender {

void Initialization() {
  RegisterClass(TFileAppender::StaticClass(), TFileAppender::StaticClass()->Create);
}

void Finalization() {}

}  // namespace Kalmora_Log_FileAppender
