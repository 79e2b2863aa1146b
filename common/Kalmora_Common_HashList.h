// Kalmora_Common_HashList: separate-chaining hash tables with a prime-sized bucket array that
// grows by itself, optional duplicate control and an optional ordered list of the entries.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "common/Kalmora_Common_Object.h"

// One allocation per entry: this header, then the copied key bytes and a 0 byte, then the
// copied value bytes and a 0 byte (each only when it was copied).
struct THashEntry {
  const void* Key;
  void* Value;
  uint32_t Hash;
  THashEntry* Next;
};
using PHashEntry = THashEntry*;
using TBucketArray = std::vector<PHashEntry>;

// What AddEntry does with a key that is already in the table.
inline constexpr uint8_t kDupIgnore = 0;  // nothing added
inline constexpr uint8_t kDupAccept = 1;  // equal keys coexist
inline constexpr uint8_t kDupError = 2;   // raises "The key is not unique in the list"

inline constexpr const char* SHashListDuplicateKey = "The key is not unique in the list";

// The bucket counts a growing table goes through.
inline constexpr uint32_t kHashListPrimes[] = {
    97,       193,      389,       769,       1543,      3079,      6151,       12289,     24593,
    49157,    98317,    196613,    393241,    786433,    1572869,   3145739,    6291469,   12582917,
    25165843, 50331653, 100663319, 201326611, 402653189, 805306457, 1610612741, 2147483647};

// The generic table of (key, value) entries; a derived class says how keys hash and compare.
// No lock: the owner serialises every call. The Boolean settings and Duplicates are set
// directly after construction.
class TAbstractHashList : public TClassOf<TAbstractHashList, TKMObject> {
 public:
  explicit TAbstractHashList(uint32_t BucketCount);  // 0 counts as 1
  ~TAbstractHashList() override;
  static TClass StaticClass();

  virtual uint32_t HashOf(const void* Key) = 0;
  virtual bool SameKey(const void* Key1, const void* Key2) = 0;
  virtual void DisposeKey(const void* Key);
  virtual void DisposeValue(void* Value);
  virtual int CompareKeys(const void* Key1, const void* Key2);
  // Disposes of and releases every entry; the bucket count stays.
  virtual void ClearEntries();

  // KeySize > 0 copies that many key bytes into the entry, else the caller's Key is stored and
  // must outlive the entry; the same for the value (ValueSize > 0 with a null Value gives a
  // zeroed value area). Index: in, where the ordered list takes the entry (-1: append; ignored
  // when Sorted); out, the slot used, or -1 when nothing was added; without KeepOrder it is
  // left as it came. A failure after the duplicate check (no memory) leaves the table as it
  // was, sets Index to -1 and reaches the caller, as the duplicate error of kDupError does.
  THashEntry* AddEntry(const void* Key, const void* Value, int KeySize, int ValueSize, int& Index);
  THashEntry* FindEntry(const void* Key);
  void* FindValue(const void* Key);
  // The slot of Key in the ordered list (KeepOrder), or -1.
  int IndexOfKey(const void* Key);
  // The entry at Index of the ordered list; raises EListError outside 0 to Count - 1.
  THashEntry* GetEntry(int Index);

  void Grow();
  void SetCapacity(int NewCapacity);

  uint32_t BucketCount() const { return FBucketCount; }
  int Count() const { return FCount; }
  uint32_t RehashThreshold() const { return FRehashThreshold; }
  int Capacity() const { return FCapacity; }

  // Clears while the most derived class is still whole, so its Dispose overrides run.
  void BeforeDestruction() override;

  uint8_t Duplicates = kDupIgnore;
  bool AutoRehash = true;
  bool Sorted = false;     // with KeepOrder: the ordered list is held in key order
  bool KeepOrder = false;  // every added entry also goes into the ordered list

 private:
  void Rehash();
  void SetBuckets(TBucketArray&& Buckets);
  void InsertOrdered(THashEntry* Entry, int& Index);
  int FindInsertPosition(THashEntry* Entry);
  // The slot's entry, or nullptr for a slot the ordered list never got.
  THashEntry* Slot(int Index) const;
  static const void* KeyOf(const THashEntry* Entry) { return Entry ? Entry->Key : nullptr; }

  TBucketArray FBuckets;
  THashEntry** FList = nullptr;
  uint32_t FBucketCount = 0;
  int FCount = 0;
  uint32_t FRehashThreshold = 0;
  int FCapacity = 0;
};

// Keys are zero-terminated byte strings; without CaseSensitive the ASCII letters fold.
class TStringKeyHashList : public TClassOf<TStringKeyHashList, TAbstractHashList> {
 public:
  using TClassOf::TClassOf;
  ~TStringKeyHashList() override;
  static TClass StaticClass();

  uint32_t HashOf(const void* Key) override;
  bool SameKey(const void* Key1, const void* Key2) override;
  int CompareKeys(const void* Key1, const void* Key2) override;

  // The key is copied up to its first 0 byte; an empty key is a valid key.
  THashEntry* AddString(const std::string& Key, const void* Value, int ValueSize, int& Index);
  THashEntry* AddString(const std::string& Key, const void* Value, int ValueSize);
  int IndexOfString(const std::string& Key);

  bool CaseSensitive = false;
};

class THashStringObjectList;

// Asked before an object of the list is disposed of; FreeIt comes in as OwnsObjects.
using TFreeObjectProc = void (*)(void* Self, THashStringObjectList* Sender, TObject* Obj,
                                 bool& FreeIt);
struct TFreeObjectEvent {
  TFreeObjectProc Code = nullptr;
  void* Data = nullptr;
  explicit operator bool() const { return Code != nullptr; }
};

// Objects by string key, held by reference; with OwnsObjects they are freed with the entry.
class THashStringObjectList : public TClassOf<THashStringObjectList, TStringKeyHashList> {
 public:
  using TClassOf::TClassOf;
  ~THashStringObjectList() override;
  static TClass StaticClass();

  void DisposeValue(void* Value) override;

  THashEntry* AddObject(const std::string& Key, TObject* Obj);
  TObject* FindObject(const std::string& Key);

  bool OwnsObjects = false;
  TFreeObjectEvent OnFreeObject;
};
