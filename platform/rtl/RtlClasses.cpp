/*
 * Keeps ordered lists of owned items, and reads and writes files through a POSIX descriptor. The
 * list and each item's back pointer change together in InsertItem and RemoveItem, and both end in
 * Update, which a derived collection can override. Deleting goes through the item: its destructor
 * unlinks it, so the collection frees items without erasing them itself. Stream writes pass
 * through one helper, where a process-wide hook can shorten or fail them.
 */
#include "platform/rtl/RtlClasses.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>

inline namespace kmrtl {

// ---------------------------------------------------------------------------------------------
// Collections

TCollectionItem::~TCollectionItem() {
  if (FCollection) FCollection->RemoveItem(this);
}

TClass TCollectionItem::StaticClass() {
  static const TClassInfo info =
      TClassBuilder<TCollectionItem>("TCollectionItem", TObject::StaticClass(), "Classes")
          .Creatable()
          .Build();
  return &info;
}

void TCollectionItem::SetCollection(TCollection* Value) {
  // Setting the same collection again keeps the item's position and ID; a real move appends it at
  // the end with a new ID.
  if (Value == FCollection) return;
  if (FCollection) FCollection->RemoveItem(this);
  if (Value) Value->InsertItem(this, Value->Count());
}

void TCollectionItem::Changed() {
  if (FCollection) FCollection->Update(this);
}

int TCollectionItem::GetIndex() const {
  return FCollection ? FCollection->IndexOf(this) : -1;
}

TCollection::TCollection(TClass ItemClass) : FItemClass(ItemClass) {}

TCollection::~TCollection() {
  // Derived parts are already gone here, so the removals reach TCollection's own empty Update, not
  // an override.
  Clear();
}

TClass TCollection::StaticClass() {
  static const TClassInfo info =
      TClassBuilder<TCollection>("TCollection", TObject::StaticClass(), "Classes").Build();
  return &info;
}

TCollectionItem* TCollection::Add() {
  return Insert(Count());
}

TCollectionItem* TCollection::Insert(int Index) {
  if (Index < 0 || Index > Count()) throw EListError(SListIndexError, {Index});
  if (!FItemClass || !FItemClass->Create)
    throw EInvalidOperation("Collection item class cannot be created");
  TObject* obj = FItemClass->Create();
  // The cast is unchecked, so the item class must descend from TCollectionItem.
  auto* item = static_cast<TCollectionItem*>(obj);
  InsertItem(item, Index);
  return item;
}

void TCollection::Delete(int Index) {
  TCollectionItem* item = GetItem(Index);
  item->Free();
}

void TCollection::Clear() {
  while (!FItems.empty()) FItems.back()->Free();
}

TCollectionItem* TCollection::GetItem(int Index) const {
  if (Index < 0 || Index >= Count()) throw EListError(SListIndexError, {Index});
  return FItems[size_t(Index)];
}

int TCollection::IndexOf(const TCollectionItem* Item) const {
  auto it = std::find(FItems.begin(), FItems.end(), Item);
  return it == FItems.end() ? -1 : int(it - FItems.begin());
}

// Index is not checked here: callers pass 0 to Count. IDs are not reused: after items 0, 1 and 2,
// deleting 2 gives the next item 3.
void TCollection::InsertItem(TCollectionItem* Item, int Index) {
  FItems.insert(FItems.begin() + Index, Item);
  Item->FCollection = this;
  Item->FID = FNextID++;
  Update(nullptr);
}

// Unlinks without freeing, since the item may be moving to another collection or already be in its
// destructor.
void TCollection::RemoveItem(TCollectionItem* Item) {
  auto it = std::find(FItems.begin(), FItems.end(), Item);
  if (it != FItems.end()) FItems.erase(it);
  Item->FCollection = nullptr;
  Update(nullptr);
}

void TCollection::Update(TCollectionItem*) {}

// ---------------------------------------------------------------------------------------------
// File stream

TFileStream::TFileStream(const std::string& FileName, uint32_t Mode, uint32_t Rights)
    : FFileName(FileName) {
  int flags = O_CLOEXEC;
  // The mask drops flags above the low word: fmCreate with fmAppendWrites is 0x1FFFF and still
  // matches 0xFFFF.
  if (Mode == fmCreate || (Mode & 0xFFFF) == fmCreate) {
    flags |= O_RDWR | O_CREAT | ((Mode & fmCreateKeepExisting) ? 0 : O_TRUNC);
  } else {
    // Only the low two bits choose the access, so share bits fall away: 0x22 (read-write, deny
    // write) gives 2.
    switch (Mode & 3) {
      case fmOpenWrite:
        flags |= O_WRONLY;
        break;
      case fmOpenReadWrite:
        flags |= O_RDWR;
        break;
      default:
        flags |= O_RDONLY;
    }
  }
  if (Mode & fmAppendWrites) flags |= O_APPEND;
  FHandle = open(FileName.c_str(), flags, mode_t(Rights));
  if (FHandle < 0) {
    // Saved at once, because building the message may change errno.
    int err = errno;
    if ((Mode & 0xFFFF) == fmCreate)
      throw EFCreateError(SFCreateErrorEx, {FileName, SysErrorMessage(err)});
    throw EFOpenError(SFOpenErrorEx, {FileName, SysErrorMessage(err)});
  }
}

TFileStream::~TFileStream() {
  if (FHandle >= 0) close(FHandle);
}

TClass TFileStream::StaticClass() {
  static const TClassInfo info =
      TClassBuilder<TFileStream>("TFileStream", TObject::StaticClass(), "").Build();
  return &info;
}

namespace {
std::atomic<TWriteFaultHook> gWriteFaultHook{nullptr};

ssize_t WriteSome(int Handle, const char* Data, size_t Count) {
  if (TWriteFaultHook hook = gWriteFaultHook.load(std::memory_order_relaxed)) {
    const int64_t allowed = hook(Handle, int64_t(Count));
    if (allowed < 0) {
      errno = EIO;
      return -1;
    }
    // A hook can only lower the count, never raise it.
    Count = std::min(Count, size_t(allowed));
  }
  return ::write(Handle, Data, Count);
}
}  // namespace

void SetWriteFaultHook(TWriteFaultHook Hook) {
  gWriteFaultHook.store(Hook, std::memory_order_relaxed);
}

// After a short write of 4 of 10 bytes, the loop asks for the other 6 from p + 4. If a later call
// fails, the bytes already written stay in the file.
int64_t TFileStream::Write(const void* Buffer, int64_t Count) {
  const char* p = static_cast<const char*>(Buffer);
  int64_t left = Count;
  while (left > 0) {
    ssize_t n = WriteSome(FHandle, p, size_t(left));
    if (n < 0) {
      if (errno == EINTR) continue;
      throw EWriteError("Stream write error: " + SysErrorMessage(errno));
    }
    p += n;
    left -= n;
  }
  return Count;
}

int64_t TFileStream::WriteOnce(const void* Buffer, int64_t Count) {
  ssize_t n;
  do n = WriteSome(FHandle, static_cast<const char*>(Buffer), size_t(Count));
  while (n < 0 && errno == EINTR);
  return n;
}

// Does not loop to fill the buffer: the result may be less than Count, and is 0 at the end of the
// file.
int64_t TFileStream::Read(void* Buffer, int64_t Count) {
  ssize_t n;
  do n = ::read(FHandle, Buffer, size_t(Count));
  while (n < 0 && errno == EINTR);
  if (n < 0) throw EReadError("Stream read error: " + SysErrorMessage(errno));
  return n;
}

int64_t TFileStream::Seek(int64_t Offset, TSeekOrigin Origin) {
  int whence = Origin == soBeginning ? SEEK_SET : Origin == soCurrent ? SEEK_CUR : SEEK_END;
  off_t r = lseek(FHandle, off_t(Offset), whence);
  return r < 0 ? -1 : int64_t(r);
}

int64_t TFileStream::Position() {
  return Seek(0, soCurrent);
}

int64_t TFileStream::Size() {
  struct stat st;
  return fstat(FHandle, &st) == 0 ? int64_t(st.st_size) : -1;
}

void TFileStream::SetSize(int64_t NewSize) {
  if (ftruncate(FHandle, off_t(NewSize)) != 0)
    throw EStreamError("Stream size error: " + SysErrorMessage(errno));
  // ftruncate leaves the offset alone. Cut to 40 bytes with the position at 100, the stream moves
  // back to 40; otherwise the next write could leave a gap of zeros.
  if (Position() > NewSize) Seek(NewSize, soBeginning);
}

}  // namespace kmrtl
