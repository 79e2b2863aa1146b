#include "sinks/Kalmora_Sinks_RollingFileAppender.h"

#include <cxxabi.h>
#include <zlib.h>

#include <cmath>
#include <vector>

#include "application/Kalmora_Application_ModuleInitializer.h"
#include "platform/rtl/RtlEncoding.h"
#include "utils/Kalmora_Utils_Strings.h"

using namespace Kalmora_Sinks_RollingFileAppender;

namespace {

// Read-write, shared both ways, every write at the end of the file: TFileAppender's open.
constexpr uint32_t kOpenExisting = fmOpenReadWrite | fmShareDenyNone | fmAppendWrites;
constexpr uint32_t kCreate = fmCreate | fmCreateKeepExisting | fmAppendWrites;
constexpr uint32_t kCheckMilliseconds = 1000;  // the name check, the rename retry, the wait
constexpr size_t kGzipChunk = 64 * 1024;
constexpr int64_t kMillisecondsPerDay = 86400000;

std::string BaseDirectory() {
  TIntfPtr<IApplication> app = GetApplication();
  if (!app)
    throw EInvalidOperation("No host application: the log file's base directory is unknown");
  return app->GetBaseDirectory();
}

std::string Resolve(std::string Name, const std::string& Base) {
  for (char& c : Name)
    if (c == '\\') c = '/';
  if (Name.empty() || Name.front() == '/') return Name;
  return Base + Name;
}

bool Elapsed(uint32_t Since, uint32_t Now, uint32_t Milliseconds) {
  return uint32_t(Now - Since) >= Milliseconds;
}

// The first hour or day boundary after Time (local time, as records carry it).
TDateTime NextBoundary(TRollPeriod Period, TDateTime Time) {
  if (Period == rpNone) return 0;
  const int64_t period = Period == rpHourly ? kMillisecondsPerDay / 24 : kMillisecondsPerDay;
  const auto ms = static_cast<int64_t>(std::floor(Time * double(kMillisecondsPerDay) + 0.5));
  const int64_t next = (ms / period + 1) * period;
  return TDateTime(double(next) / double(kMillisecondsPerDay));
}

struct TDeflate {
  z_stream Stream{};
  bool Ready = false;
  TDeflate() {
    // 15 + 16: the gzip wrapper, which gzip -d and zcat read.
    Ready = deflateInit2(&Stream, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 15 + 16, 8,
                         Z_DEFAULT_STRATEGY) == Z_OK;
  }
  ~TDeflate() {
    if (Ready) deflateEnd(&Stream);
  }
  TDeflate(const TDeflate&) = delete;
  TDeflate& operator=(const TDeflate&) = delete;
};

// The whole of Source, gzip-compressed into a new file Target; false when anything fails.
bool GzipInto(TFileStream& Source, const std::string& Target) {
  TDeflate z;
  if (!z.Ready) return false;
  std::unique_ptr<TFileStream, void (*)(TFileStream*)> out(
      NewObject<TFileStream>(Target, fmCreate, 0644), [](TFileStream* S) { S->Free(); });
  std::vector<unsigned char> in(kGzipChunk), packed(kGzipChunk);
  Source.Seek(0, soBeginning);
  int flush = Z_NO_FLUSH;
  while (flush != Z_FINISH) {
    const int64_t n = Source.Read(in.data(), int64_t(in.size()));
    flush = n <= 0 ? Z_FINISH : Z_NO_FLUSH;
    z.Stream.next_in = in.data();
    z.Stream.avail_in = uInt(n > 0 ? n : 0);
    do {
      z.Stream.next_out = packed.data();
      z.Stream.avail_out = uInt(packed.size());
      if (deflate(&z.Stream, flush) == Z_STREAM_ERROR) return false;
      const size_t have = packed.size() - z.Stream.avail_out;
      if (have > 0 && out->Write(packed.data(), int64_t(have)) != int64_t(have)) return false;
    } while (z.Stream.avail_out == 0);
  }
  return true;
}

}  // namespace

namespace Kalmora_Sinks_RollingFileAppender {
const TTypeInfo* KMTypeInfo(TEncodingType*) {
  static const TTypeInfo info =
      MakeEnumTypeInfo("TEncodingType", {"etAnsi", "etUTF8", "etUnicode"});
  return &info;
}
}  // namespace Kalmora_Sinks_RollingFileAppender

const TTypeInfo* KMTypeInfo(TRollPeriod*) {
  static const TTypeInfo info = MakeEnumTypeInfo("TRollPeriod", {"rpNone", "rpHourly", "rpDaily"});
  return &info;
}

TRollingFileAppender::TRollingFileAppender() = default;

TRollingFileAppender::~TRollingFileAppender() {
  // The pool's wait goes first, so that no call of it runs on a dying appender.
  FStopping = true;
  if (FPool) {
    try {
      FPool->UnregisterWait(MakeMethod<TWaitCallbackProc>(&PoolWait, this));
    } catch (...) {
      // discarded on purpose: a stopping host may refuse; its stop withdrew the wait
    }
    FPool = nullptr;
  }
  try {
    CompressWaiting();  // what the pool did not get to; the files are whole either way
  } catch (...) {
    // discarded on purpose: an uncompressed file keeps every record
  }
}

TClass TRollingFileAppender::StaticClass() {
  using T = TRollingFileAppender;
  static const TClassInfo info =
      TClassBuilder<T>("TRollingFileAppender", TAbstractAppender::StaticClass(),
                       "Kalmora_Sinks_RollingFileAppender")
          .Creatable()
          .Property("LogFile", &T::GetLogFile, &T::SetLogFile)
          .Property("EncodingType", &T::GetEncodingType, &T::SetEncodingType)
          .Property("MaxFileSize", &T::GetMaxFileSize, &T::SetMaxFileSize)
          .Property("MaxBackupIndex", &T::GetMaxBackupIndex, &T::SetMaxBackupIndex)
          .Property("RollPeriod", &T::GetRollPeriod, &T::SetRollPeriod)
          .Property("Compress", &T::GetCompress, &T::SetCompress)
          .Build();
  return &info;
}

std::string TRollingFileAppender::GetLogFile() const {
  TKMLockGuard guard(Mutable());
  return FLogFile;
}

void TRollingFileAppender::SetLogFile(const std::string& Value) {
  TKMLockGuard guard(*this);
  if (SameTrimmedText(FLogFile, Value)) return;
  FLogFile = TrimBlank(Value);
  CloseFile();
}

TRollingFileAppender::TEncodingType TRollingFileAppender::GetEncodingType() const {
  TKMLockGuard guard(Mutable());
  return FEncodingType;
}

void TRollingFileAppender::SetEncodingType(TEncodingType Value) {
  TKMLockGuard guard(*this);
  FEncodingType = Value;
}

int64_t TRollingFileAppender::GetMaxFileSize() const {
  TKMLockGuard guard(Mutable());
  return FMaxFileSize;
}

void TRollingFileAppender::SetMaxFileSize(int64_t Value) {
  TKMLockGuard guard(*this);
  FMaxFileSize = Value;
}

int32_t TRollingFileAppender::GetMaxBackupIndex() const {
  TKMLockGuard guard(Mutable());
  return FMaxBackupIndex;
}

void TRollingFileAppender::SetMaxBackupIndex(int32_t Value) {
  TKMLockGuard guard(*this);
  FMaxBackupIndex = Value < 0 ? 0 : Value;
}

TRollPeriod TRollingFileAppender::GetRollPeriod() const {
  TKMLockGuard guard(Mutable());
  return FRollPeriod;
}

void TRollingFileAppender::SetRollPeriod(TRollPeriod Value) {
  TKMLockGuard guard(*this);
  FRollPeriod = Value > rpDaily ? rpNone : Value;
  FNextBoundary = FStream ? NextBoundary(FRollPeriod, Now()) : 0;
}

bool TRollingFileAppender::GetCompress() const {
  TKMLockGuard guard(Mutable());
  return FCompress;
}

void TRollingFileAppender::SetCompress(bool Value) {
  TKMLockGuard guard(*this);
  FCompress = Value;
}

std::string TRollingFileAppender::BackupName(int32_t Index, bool Gz) const {
  return FFileName + "." + std::to_string(Index) + (Gz ? ".gz" : "");
}

void TRollingFileAppender::CloseFile() {
  FStream.reset();
  FFileName.clear();
  FSize = 0;
  FNextBoundary = 0;
}

// Opens the file as TFileAppender does (appending to what is there, creating it and its
// directory when missing); false when there is no file to write to.
bool TRollingFileAppender::EnsureOpen() {
  if (FStream) return true;
  if (FLogFile.empty()) return false;
  const std::string name = Resolve(FLogFile, BaseDirectory());
  TStreamPtr stream;
  if (FileExists(name)) {
    stream.reset(NewObject<TFileStream>(name, kOpenExisting));
  } else {
    const std::string dir = ExtractFileDir(name);
    if (!dir.empty() && !DirectoryExists(dir) && !ForceDirectories(dir)) return false;
    stream.reset(NewObject<TFileStream>(name, kCreate));
  }
  FSize = stream->Seek(0, soEnd);
  GetHandleFileId(stream->Handle(), FFileId);
  FStream = std::move(stream);
  FFileName = name;
  FLastNameCheck = GetTickCount();
  FNextBoundary = NextBoundary(FRollPeriod, Now());
  return true;
}

// At most once a second: a name that no longer leads to the open file (deleted, or renamed by
// someone else) gets a new file.
void TRollingFileAppender::NoticeMovedFile(uint32_t Tick) {
  if (!FStream || !Elapsed(FLastNameCheck, Tick, kCheckMilliseconds)) return;
  FLastNameCheck = Tick;
  TFileId id;
  if (GetFileId(FFileName, id) && id == FFileId) return;
  const TDateTime boundary = FNextBoundary;
  FStream.reset();
  FFileName.clear();
  if (EnsureOpen() && boundary != 0) FNextBoundary = boundary;
}

bool TRollingFileAppender::PeriodDue(TDateTime Time) const {
  return FNextBoundary != 0 && Time >= FNextBoundary;
}

// Moves LogFile.N-1 .. LogFile.1 (and their .gz) up by one, dropping LogFile.N, then renames
// the file to LogFile.1 (with no older files kept, removes it); false when the file stayed.
bool TRollingFileAppender::ShiftBackups() {
  const int32_t keep = FMaxBackupIndex;
  if (keep == 0) return DeleteFile(FFileName);
  for (bool gz : {false, true})
    if (FileExists(BackupName(keep, gz))) DeleteFile(BackupName(keep, gz));
  for (int32_t i = keep - 1; i >= 1; --i)
    for (bool gz : {false, true})
      if (FileExists(BackupName(i, gz))) RenameFile(BackupName(i, gz), BackupName(i + 1, gz));
  for (TPendingGzip& p : FPending) ++p.Index;
  return RenameFile(FFileName, BackupName(1, false));
}

void TRollingFileAppender::RollLocked(uint32_t Tick) {
  if (!FStream) return;
  if (FRenameFailed && !Elapsed(FRenameFailedAt, Tick, kCheckMilliseconds)) return;
  const bool compress = FCompress && FMaxBackupIndex > 0;
  TStreamPtr rolled;
  if (compress) rolled.reset(NewObject<TFileStream>(FFileName, fmOpenRead));
  if (!ShiftBackups()) {
    FRenameFailed = true;
    FRenameFailedAt = Tick;
    FNextBoundary = NextBoundary(FRollPeriod, Now());
    return;
  }
  FRenameFailed = false;
  if (compress) FPending.push_back({1, std::move(rolled), false});
  FStream.reset();
  FFileName.clear();
  EnsureOpen();
  if (compress) {
    if (FPool)
      FWake.SetEvent();
    else
      CompressWaiting();  // no pool to hand it to
  }
}

void TRollingFileAppender::Roll() {
  TKMLockGuard guard(*this);
  if (FSize > 0) RollLocked(GetTickCount());
}

void TRollingFileAppender::Encode(std::string& Text) const {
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

void TRollingFileAppender::InternalDoAppend(ILogData* LogData) {
  if (!LogData) return;
  if (!EnsureOpen()) return;
  StartPoolWait();
  TRenderedText rendered(*this, LogData);
  std::string& bytes = rendered.Text();
  Encode(bytes);
  if (bytes.empty()) return;
  const uint32_t tick = GetTickCount();
  NoticeMovedFile(tick);
  const auto size = int64_t(bytes.size());
  if (FSize > 0 &&
      (PeriodDue(LogData->GetLogTime()) || (FMaxFileSize > 0 && FSize + size > FMaxFileSize)))
    RollLocked(tick);
  if (!FStream) return;
  // One write call per record: with O_APPEND the record lands whole at the end of the file.
  FStream->Write(bytes.data(), size);
  FSize += size;
}

// ---------------------------------------------------------------------------------------------
// The pool's wait: the time boundary without a record, the name check, compression

void TRollingFileAppender::StartPoolWait() {
  if (FPoolWaitTried || (FRollPeriod == rpNone && !FCompress)) return;
  FPoolWaitTried = true;
  try {
    TIntfPtr<IFactory> factory = GetFactory();
    if (!factory) return;
    TIntfPtr<IThreadPool> pool;
    factory->GetService(GUIDToString(IThreadPool::IID), IThreadPool::IID,
                        reinterpret_cast<void**>(pool.Put()));
    if (!pool) return;
    pool->RegisterWait(MakeMethod<TWaitCallbackProc>(&PoolWait, this), &FWake, kCheckMilliseconds,
                       0, 0);
    FPool = std::move(pool);
  } catch (const abi::__forced_unwind&) {
    throw;
  } catch (...) {
    // a refusing pool leaves the time roll to the next record and gzip to the rolling thread
  }
}

void TRollingFileAppender::PoolWait(void* Self, void*, THandle, uint32_t, bool& Stop) {
  auto* self = static_cast<TRollingFileAppender*>(Self);
  if (self->FStopping) {
    Stop = true;
    return;
  }
  try {
    self->Tick();
  } catch (const abi::__forced_unwind&) {
    throw;
  } catch (...) {
    // discarded on purpose: the next call tries again
  }
}

void TRollingFileAppender::Tick() {
  {
    TKMLockGuard guard(*this);
    const uint32_t tick = GetTickCount();
    NoticeMovedFile(tick);
    if (PeriodDue(Now())) {
      if (FSize > 0)
        RollLocked(tick);
      else
        FNextBoundary = NextBoundary(FRollPeriod, Now());
    }
  }
  CompressWaiting();
}

void TRollingFileAppender::CompressWaiting() {
  while (CompressOne()) {
  }
}

// Compresses one waiting file outside the lock; it is renamed into the row under the lock, at
// the place later rolls have moved it to (or dropped when it went past MaxBackupIndex).
bool TRollingFileAppender::CompressOne() {
  TPendingGzip* job = nullptr;
  std::string target;
  {
    TKMLockGuard guard(*this);
    for (TPendingGzip& p : FPending)
      if (!p.Running) {
        job = &p;
        break;
      }
    if (!job) return false;
    job->Running = true;
    target = FFileName + ".gz.part";
  }
  bool packed = false;
  try {
    packed = GzipInto(*job->Source, target);
  } catch (const EStreamError&) {
    packed = false;
  }
  TKMLockGuard guard(*this);
  const int32_t index = job->Index;
  if (packed && index <= FMaxBackupIndex && RenameFile(target, BackupName(index, true)))
    DeleteFile(BackupName(index, false));
  else
    DeleteFile(target);
  FPending.remove_if([job](const TPendingGzip& P) { return &P == job; });
  return true;
}

namespace Kalmora_Sinks_RollingFileAppender {

void Initialization() {
  RegisterClass(TRollingFileAppender::StaticClass(), TRollingFileAppender::StaticClass()->Create);
}

void Finalization() {}

}  // namespace Kalmora_Sinks_RollingFileAppender
