// RtlClasses: collections whose items carry published properties of their own (configured by
// the host item by item), and the file stream.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "platform/rtl/RtlSysUtils.h"
#include "platform/rtl/RtlTypInfo.h"

inline namespace kmrtl {

class TCollection;

// An item of a TCollection. The collection owns its items; destroying an item takes it out of
// its collection first.
class TCollectionItem : public TClassOf<TCollectionItem, TObject> {
 public:
  TCollectionItem() = default;
  ~TCollectionItem() override;
  static TClass StaticClass();

  TCollection* GetCollection() const { return FCollection; }
  void SetCollection(TCollection* Value);
  int GetIndex() const;  // position in the collection from 0, or -1 without one
  int GetID() const { return FID; }

 protected:
  void Changed();  // tells the collection that a property of this item changed

 private:
  friend class TCollection;
  TCollection* FCollection = nullptr;
  int FID = 0;
};

// An ordered list of items of one item class. Add and Insert create items through the item
// class's virtual constructor.
class TCollection : public TClassOf<TCollection, TObject> {
 public:
  explicit TCollection(TClass ItemClass);
  ~TCollection() override;
  static TClass StaticClass();

  TClass ItemClass() const { return FItemClass; }
  TCollectionItem* Add();
  TCollectionItem* Insert(int Index);  // raises EListError outside 0..Count
  void Delete(int Index);              // raises EListError outside 0..Count-1
  void Clear();
  int Count() const { return int(FItems.size()); }
  TCollectionItem* GetItem(int Index) const;  // raises EListError outside 0..Count-1
  int IndexOf(const TCollectionItem* Item) const;

 protected:
  // After an item was added or removed (Item none) or an item reported a change.
  virtual void Update(TCollectionItem* Item);

 private:
  friend class TCollectionItem;
  void InsertItem(TCollectionItem* Item, int Index);
  void RemoveItem(TCollectionItem* Item);
  TClass FItemClass;
  std::vector<TCollectionItem*> FItems;
  int FNextID = 0;
};

// ---------------------------------------------------------------------------------------------
// File stream

constexpr uint32_t fmOpenRead = 0x0000;
constexpr uint32_t fmOpenWrite = 0x0001;
constexpr uint32_t fmOpenReadWrite = 0x0002;
constexpr uint32_t fmShareExclusive = 0x0010;
constexpr uint32_t fmShareDenyWrite = 0x0020;
constexpr uint32_t fmShareDenyNone = 0x0040;
constexpr uint32_t fmCreate = 0xFFFF;  // create or truncate, read-write
// Our own addition: every write lands at the end of the file (O_APPEND), whoever else writes.
constexpr uint32_t fmAppendWrites = 0x10000;
// With fmCreate: a file that exists by the time of the open is kept as it is, not truncated.
constexpr uint32_t fmCreateKeepExisting = 0x20000;

enum TSeekOrigin : uint8_t { soBeginning, soCurrent, soEnd };

// Test hook for the file streams' writes (nullptr: none): given the handle and the bytes a
// write(2) is about to be asked for, it answers how many that call may write; fewer makes a
// short write, -1 a failed one (errno EIO).
using TWriteFaultHook = int64_t (*)(int Handle, int64_t Count);
void SetWriteFaultHook(TWriteFaultHook Hook);

// A file opened by name; raises EFOpenError or EFCreateError with the path and the system's
// text. Share modes are accepted for compatibility (POSIX files are always shared). Writes
// are completed across short writes; a failed write raises EWriteError.
class TFileStream : public TClassOf<TFileStream, TObject> {
 public:
  TFileStream(const std::string& FileName, uint32_t Mode, uint32_t Rights = 0666);
  ~TFileStream() override;
  static TClass StaticClass();

  int64_t Write(const void* Buffer, int64_t Count);
  // One write(2) (retried only when interrupted before writing): the bytes it wrote, or -1
  // with errno. A caller that keeps records whole across writers needs to see a short write.
  [[nodiscard]] int64_t WriteOnce(const void* Buffer, int64_t Count);
  int64_t Read(void* Buffer, int64_t Count);
  int64_t Seek(int64_t Offset, TSeekOrigin Origin);
  int64_t Position();
  int64_t Size();
  void SetSize(int64_t NewSize);
  const std::string& FileName() const { return FFileName; }
  int Handle() const { return FHandle; }

 private:
  std::string FFileName;
  int FHandle = -1;
};

}  // namespace kmrtl
