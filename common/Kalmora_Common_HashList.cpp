/*
 * Keeps key/value entries in chained buckets, then adds string keys and object values in derived
 * classes through virtual calls. An add hashes the key, searches one chain for duplicates, links a
 * single-block entry at the chain head and, with KeepOrder, also puts it into the FList array. Key
 * lookups walk the buckets, while index lookups read FList. Both hold pointers to the same entries
 * and share FCount, so FList can have empty slots when KeepOrder was off for some adds. Settings
 * that affect hashing or order belong before the first add.
 */
#include "common/Kalmora_Common_HashList.h"

#include <cxxabi.h>

#include <algorithm>
#include <cstring>

#include "platform/rtl/RtlSysUtils.h"
#include "utils/Kalmora_Utils_Strings.h"

namespace {

constexpr const char* kUnitName = "Kalmora_Common_HashList";

// An empty key is stored by address; it must outlive every caller's string.
constexpr const char* kEmptyKey = "";

uint32_t ThresholdFor(uint32_t BucketCount) {
  // Seven tenths of the buckets: 97 gives 67, and a single bucket gives 0, so its first add
  // already rehashes. The product needs 64 bits because the largest sizes times 7 overflow 32.
  return uint32_t(uint64_t(BucketCount) * 7 / 10);
}

// 0 when the table already has the largest size.
uint32_t NextBucketCount(uint32_t Current) {
  if (Current < kHashListPrimes[0]) return kHashListPrimes[0];
  // A table created with an odd size joins the series at its first growth: 100 goes to 193.
  for (uint32_t prime : kHashListPrimes)
    if (prime > Current) return prime;
  return 0;
}

// The value area starts on a pointer boundary so that callers may keep records in it.
size_t AlignUp(size_t N) {
  constexpr size_t kAlign = alignof(void*);
  // Works because kAlign is a power of two: with 8-byte pointers, 37 becomes (37 + 7) & ~7 = 40.
  return (N + kAlign - 1) & ~(kAlign - 1);
}

THashEntry* NewEntry(const void* Key, const void* Value, int KeySize, int ValueSize,
                     uint32_t Hash) {
  size_t keyBytes = KeySize > 0 ? size_t(KeySize) + 1 : 0;
  // With a 32-byte header, a 5-byte key takes 6 bytes and ends at 38; a copied value then starts
  // at 40. The closing 0 bytes are never written here: they rely on AllocMem returning zeroed
  // memory.
  size_t valueOffset = sizeof(THashEntry) + keyBytes;
  if (ValueSize > 0) valueOffset = AlignUp(valueOffset);
  size_t valueBytes = ValueSize > 0 ? size_t(ValueSize) + 1 : 0;
  auto* block = static_cast<unsigned char*>(AllocMem(valueOffset + valueBytes));
  auto* entry = reinterpret_cast<THashEntry*>(block);
  if (KeySize > 0) {
    MoveBytes(Key, block + sizeof(THashEntry), KeySize);
    entry->Key = block + sizeof(THashEntry);
  } else {
    entry->Key = Key;
  }
  if (ValueSize > 0) {
    if (Value) MoveBytes(Value, block + valueOffset, ValueSize);
    entry->Value = block + valueOffset;
  } else {
    entry->Value = const_cast<void*>(Value);
  }
  entry->Hash = Hash;
  return entry;
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// TAbstractHashList

TAbstractHashList::TAbstractHashList(uint32_t BucketCount) {
  // At least one bucket, since every lookup takes the hash modulo the bucket count.
  SetBuckets(TBucketArray(std::max<uint32_t>(BucketCount, 1), nullptr));
}

TAbstractHashList::~TAbstractHashList() {
  // Virtual calls made here reach this class's empty disposal methods, so a descendant's values
  // must already be disposed of, by BeforeDestruction or by its own destructor.
  ClearEntries();
  // ClearEntries returns early on an empty table and then leaves a reserved FList in place.
  FreeMem(FList);
}

// The descriptor is built once, on the first call, and its address stays the same afterwards, so
// it can serve as the class's identity.
TClass TAbstractHashList::StaticClass() {
  static const TClassInfo info =
      TClassBuilder<TAbstractHashList>("TAbstractHashList", TKMObject::StaticClass(), kUnitName)
          .Build();
  return &info;
}

void TAbstractHashList::BeforeDestruction() {
  ClearEntries();
  TKMObject::BeforeDestruction();
}

void TAbstractHashList::DisposeKey(const void*) {}

void TAbstractHashList::DisposeValue(void*) {}

// Makes all keys equal; a descendant must override it before Sorted can give a real order.
int TAbstractHashList::CompareKeys(const void*, const void*) {
  return 0;
}

void TAbstractHashList::ClearEntries() {
  if (FCount < 1) return;
  for (THashEntry*& head : FBuckets) {
    // The table stays consistent after every entry, so a cancelled thread that unwinds out of
    // a disposal leaves a list that can still be cleared.
    while (THashEntry* entry = head) {
      head = entry->Next;
      --FCount;
      try {
        DisposeKey(entry->Key);
        if (entry->Value) DisposeValue(entry->Value);
      } catch (const abi::__forced_unwind&) {
        // The entry is already unlinked, so nothing else could free it. The unwind must go on: the
        // C++ runtime aborts the process when a thread cancellation is swallowed.
        FreeMem(entry);
        throw;
      } catch (...) {
        // discarded on purpose: one failing disposal must not keep the others alive
      }
      FreeMem(entry);
    }
  }
  FCount = 0;
  SetCapacity(0);
}

THashEntry* TAbstractHashList::AddEntry(const void* Key, const void* Value, int KeySize,
                                        int ValueSize, int& Index) {
  if (!Key) {
    Index = -1;
    return nullptr;
  }
  if (AutoRehash && uint32_t(FCount) >= FRehashThreshold) Rehash();
  const uint32_t hash = HashOf(Key);
  // A reference into FBuckets, which Rehash replaces; that is why growing comes first.
  THashEntry*& head = FBuckets[hash % FBucketCount];
  if (Duplicates != kDupAccept) {
    for (THashEntry* e = head; e; e = e->Next) {
      // Comparing stored hashes first spares most key comparisons, and requires that keys equal
      // under SameKey also hash equal.
      if (e->Hash != hash || !SameKey(Key, e->Key)) continue;
      if (Duplicates == kDupError) throw Exception(SHashListDuplicateKey);
      Index = -1;
      return nullptr;
    }
  }
  // A failure here (no memory for the entry or the ordered list) takes the entry out again
  // and reaches the caller: it must not read as a duplicate refused by rule.
  THashEntry* entry = nullptr;
  try {
    entry = NewEntry(Key, Value, KeySize, ValueSize, hash);
    entry->Next = head;
    head = entry;
    if (KeepOrder) InsertOrdered(entry, Index);
  } catch (...) {
    if (entry) {
      // The new entry is still the chain head, and InsertOrdered can fail only before it touches a
      // slot, so unlinking here restores the table. FCount has not been raised yet.
      head = entry->Next;
      FreeMem(entry);
    }
    Index = -1;
    throw;
  }
  ++FCount;
  return entry;
}

void TAbstractHashList::InsertOrdered(THashEntry* Entry, int& Index) {
  // Normally one step (Count = Capacity); more when KeepOrder was switched on after entries
  // had been added, which would otherwise write past the ordered list.
  while (FCount >= FCapacity) Grow();
  if (Sorted) Index = FindInsertPosition(Entry);
  if (Index >= 0 && Index < FCount) {
    // Opens a gap: with 5 entries and Index 2, slots 2 to 4 move to 3 to 5. The loop above
    // guarantees the extra slot.
    MoveBytes(FList + Index, FList + Index + 1, int64_t(FCount - Index) * int64_t(sizeof *FList));
    FList[Index] = Entry;
  } else {
    FList[FCount] = Entry;
    Index = FCount;
  }
}

// Binary search for the slot after the last smaller key. For E among B, D, F: D at 1 is smaller,
// so candidate is 1; F at 2 is larger, so candidate stays 1 and the result is 2. An equal key ends
// the search at once, so the new entry lands next to one equal key, not necessarily after all of
// them.
int TAbstractHashList::FindInsertPosition(THashEntry* Entry) {
  if (!Sorted || FCount <= 0) return -1;
  try {
    int low = 0, high = FCount - 1, candidate = -1;
    while (low <= high) {
      int middle = low + (high - low) / 2;
      int c = CompareKeys(Entry->Key, KeyOf(GetEntry(middle)));
      if (c == 0) return middle + 1;
      if (c < 0) {
        high = middle - 1;
        candidate = middle - 1;
      } else {
        low = middle + 1;
        candidate = middle;
      }
    }
    return std::max(candidate + 1, 0);
  } catch (const abi::__forced_unwind&) {
    throw;
  } catch (...) {
    return -1;
  }
}

THashEntry* TAbstractHashList::FindEntry(const void* Key) {
  if (!Key) return nullptr;
  const uint32_t hash = HashOf(Key);
  // With kDupAccept, which of several equal keys is found is not fixed: an add puts the newest
  // first, and a rehash reverses them.
  for (THashEntry* e = FBuckets[hash % FBucketCount]; e; e = e->Next)
    if (e->Hash == hash && SameKey(Key, e->Key)) return e;
  return nullptr;
}

void* TAbstractHashList::FindValue(const void* Key) {
  THashEntry* e = FindEntry(Key);
  // A null result means either no such key or an entry whose value is null; FindEntry tells them
  // apart.
  return e ? e->Value : nullptr;
}

int TAbstractHashList::IndexOfKey(const void* Key) {
  if (!Key) return -1;
  const int slots = std::min(FCount, FCapacity);
  if (Sorted) {
    int low = 0, high = slots - 1;
    while (low <= high) {
      int middle = low + (high - low) / 2;
      THashEntry* e = FList[middle];
      int c = CompareKeys(Key, KeyOf(e));
      // The default CompareKeys answers 0 even for an empty slot, which must not pass as a match.
      if (c == 0) return e ? middle : -1;
      if (c < 0)
        high = middle - 1;
      else
        low = middle + 1;
    }
    return -1;
  }
  for (int i = 0; i < slots; ++i)
    if (FList[i] && SameKey(FList[i]->Key, Key)) return i;
  return -1;
}

THashEntry* TAbstractHashList::GetEntry(int Index) {
  if (Index < 0 || Index >= FCount) throw EListError(SListIndexError, {Index});
  return Slot(Index);
}

THashEntry* TAbstractHashList::Slot(int Index) const {
  // Count can exceed Capacity: three adds without KeepOrder leave Count 3 and Capacity 0, so
  // GetEntry(0) returns null instead of raising.
  return Index < FCapacity ? FList[Index] : nullptr;
}

void TAbstractHashList::Grow() {
  // From empty the capacity runs 4, 8, 12, 28, 44, 60, 76, 95, growing by a quarter once past 64.
  int delta = FCapacity > 64 ? FCapacity / 4 : FCapacity > 8 ? 16 : 4;
  if (FCapacity < 0 || int64_t(FCapacity) + delta > INT32_MAX)
    throw EListError(SListCountError, {FCapacity});
  SetCapacity(FCapacity + delta);
}

void TAbstractHashList::SetCapacity(int NewCapacity) {
  if (NewCapacity == FCapacity) return;
  if (NewCapacity < 0) throw EListError(SListCapacityError, {NewCapacity});
  THashEntry** list = nullptr;
  if (NewCapacity > 0) {
    // Zeroed: the slots from Count on hold no entry.
    list = static_cast<THashEntry**>(AllocMem(size_t(NewCapacity) * sizeof *list));
    // Shrinking below Count drops slots only; the entries stay in their buckets and can still be
    // found by key.
    int keep = std::min({FCount, FCapacity, NewCapacity});
    if (keep > 0) MoveBytes(FList, list, int64_t(keep) * int64_t(sizeof *list));
  }
  // The old array goes only after the new one exists, so a failed allocation leaves the list
  // usable.
  FreeMem(FList);
  FList = list;
  FCapacity = NewCapacity;
}

void TAbstractHashList::Rehash() {
  const uint32_t size = NextBucketCount(FBucketCount);
  if (size == 0) return;
  // Allocated before any link changes, so running out of memory here leaves the old chains intact.
  TBucketArray buckets(size, nullptr);
  // Each chain is taken from its head and pushed onto the new heads, which reverses the order
  // of entries that land in the same bucket again.
  for (THashEntry* head : FBuckets) {
    for (THashEntry* e = head; e;) {
      THashEntry* next = e->Next;
      // Uses the hash stored at the add; HashOf is not called again.
      THashEntry*& target = buckets[e->Hash % size];
      e->Next = target;
      target = e;
      e = next;
    }
  }
  SetBuckets(std::move(buckets));
}

void TAbstractHashList::SetBuckets(TBucketArray&& Buckets) {
  // The bucket count is the modulus for every lookup, so array, count and threshold change
  // together here.
  FBuckets = std::move(Buckets);
  FBucketCount = uint32_t(FBuckets.size());
  FRehashThreshold = ThresholdFor(FBucketCount);
}

// ---------------------------------------------------------------------------------------------
// TStringKeyHashList

TStringKeyHashList::~TStringKeyHashList() = default;

TClass TStringKeyHashList::StaticClass() {
  static const TClassInfo info =
      TClassBuilder<TStringKeyHashList>("TStringKeyHashList", TAbstractHashList::StaticClass(),
                                        kUnitName)
          .Build();
  return &info;
}

uint32_t TStringKeyHashList::HashOf(const void* Key) {
  if (!Key) return 0;
  uint32_t h = 0;
  const auto* p = static_cast<const unsigned char*>(Key);
  // Case-sensitive "ab" gives 97 * 33 + 98 = 3299, folded 65 * 33 + 66 = 2211. Switching
  // CaseSensitive with entries present would therefore make stored hashes miss.
  if (CaseSensitive)
    for (; *p; ++p) h = h * 33 + *p;
  else
    for (; *p; ++p) h = h * 33 + kAsciiUpperCase[*p];
  return h;
}

bool TStringKeyHashList::SameKey(const void* Key1, const void* Key2) {
  if (!Key1 || !Key2) return false;
  auto* a = static_cast<const char*>(Key1);
  auto* b = static_cast<const char*>(Key2);
  return CaseSensitive ? SamePChar(a, b) : SameTextPChar(a, b);
}

int TStringKeyHashList::CompareKeys(const void* Key1, const void* Key2) {
  // An empty slot counts as smaller than the key sought, so binary searches move on to its right.
  if (!Key1 || !Key2) return 1;
  std::string_view a(static_cast<const char*>(Key1)), b(static_cast<const char*>(Key2));
  return CaseSensitive ? CompareStr(a, b) : CompareTextAscii(a, b);
}

THashEntry* TStringKeyHashList::AddString(const std::string& Key, const void* Value, int ValueSize,
                                          int& Index) {
  const char* key = Key.empty() ? kEmptyKey : Key.c_str();
  return AddEntry(key, Value, int(Key.size()), ValueSize, Index);
}

THashEntry* TStringKeyHashList::AddString(const std::string& Key, const void* Value,
                                          int ValueSize) {
  int index = -1;
  return AddString(Key, Value, ValueSize, index);
}

int TStringKeyHashList::IndexOfString(const std::string& Key) {
  return IndexOfKey(Key.c_str());
}

// ---------------------------------------------------------------------------------------------
// THashStringObjectList

THashStringObjectList::~THashStringObjectList() {
  // Destroyed without Free: clear here, while DisposeValue is still this class's.
  ClearEntries();
}

TClass THashStringObjectList::StaticClass() {
  static const TClassInfo info =
      TClassBuilder<THashStringObjectList>("THashStringObjectList",
                                           TStringKeyHashList::StaticClass(), kUnitName)
          .Build();
  return &info;
}

void THashStringObjectList::DisposeValue(void* Value) {
  if (!Value) return;
  auto* obj = static_cast<TObject*>(Value);
  bool freeIt = OwnsObjects;
  // The handler may change freeIt either way, so it can keep an owned object or free one that is
  // not owned.
  if (OnFreeObject) OnFreeObject.Code(OnFreeObject.Data, this, obj, freeIt);
  if (freeIt) obj->Free();
}

THashEntry* THashStringObjectList::AddObject(const std::string& Key, TObject* Obj) {
  // Size 0 stores the pointer itself. A null result means the key was refused as a duplicate, and
  // Obj then stays with the caller.
  return AddString(Key, Obj, 0);
}

TObject* THashStringObjectList::FindObject(const std::string& Key) {
  return static_cast<TObject*>(FindValue(Key.c_str()));
}
