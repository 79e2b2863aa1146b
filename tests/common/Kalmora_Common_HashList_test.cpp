/*
 * Checks the hash lists: a bucket table for lookup by key, plus an optional ordered array of the
 * same entries that gives them an index. The tests follow an entry through its life: the key is
 * hashed, a due rehash enlarges the table, duplicates are refused or accepted, the entry is linked
 * and placed in order, and clearing disposes of it. Settings such as CaseSensitive, KeepOrder and
 * Sorted are set right after construction, since most of them affect how later entries are stored.
 * TProbeList replaces the virtual operations to count calls and provoke failures.
 */
#include "common/Kalmora_Common_HashList.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "platform/rtl/RtlSysUtils.h"
#include "utils/Kalmora_Utils_Strings.h"

namespace {

std::string KeyOf(const THashEntry* E) {
  return static_cast<const char*>(E->Key);
}

// Works for lists that kept order from their first entry. A slot for an entry added earlier is
// null, and KeyOf would dereference it.
std::vector<std::string> OrderedKeys(TAbstractHashList& L) {
  std::vector<std::string> keys;
  for (int i = 0; i < L.Count(); ++i) keys.push_back(KeyOf(L.GetEntry(i)));
  return keys;
}

std::string Numbered(int I) {
  return "key" + std::to_string(I);
}

void AddNumbered(TStringKeyHashList& L, int From, int To) {
  // A failed ASSERT returns from this helper, not from the test that called it, so the test goes
  // on with fewer entries.
  for (int i = From; i < To; ++i) ASSERT_NE(L.AddString(Numbered(i), nullptr, 0), nullptr) << i;
}

// ---------------------------------------------------------------------------------------------
// Defaults and class descriptors

TEST(HashListDefaults, ConstructorSetsEveryDefault) {
  THashStringObjectList list(97);
  EXPECT_EQ(list.BucketCount(), 97u);
  // The thresholds expected here and below equal seven tenths of the bucket count, rounded down:
  // 97 gives 67, 193 gives 135, 389 gives 272 and 1 gives 0.
  EXPECT_EQ(list.RehashThreshold(), 67u);
  EXPECT_EQ(list.Count(), 0);
  EXPECT_EQ(list.Capacity(), 0);
  EXPECT_EQ(list.Duplicates, kDupIgnore);
  EXPECT_TRUE(list.AutoRehash);
  EXPECT_FALSE(list.Sorted);
  EXPECT_FALSE(list.KeepOrder);
  EXPECT_FALSE(list.CaseSensitive);
  EXPECT_FALSE(list.OwnsObjects);
  EXPECT_FALSE(bool(list.OnFreeObject));
}

TEST(HashListDefaults, ClassDescriptorsNameClassAndUnit) {
  THashStringObjectList list(7);
  EXPECT_EQ(list.ClassName(), "THashStringObjectList");
  EXPECT_EQ(ClassPath(list.ClassType()),
            "TObject>TKMObject>TAbstractHashList>TStringKeyHashList>THashStringObjectList");
  for (TClass c : {TAbstractHashList::StaticClass(), TStringKeyHashList::StaticClass(),
                   THashStringObjectList::StaticClass()})
    EXPECT_EQ(c->UnitName, "Kalmora_Common_HashList") << c->Name;
  EXPECT_TRUE(list.InheritsFrom(TAbstractHashList::StaticClass()));
}

// ---------------------------------------------------------------------------------------------
// Growth

struct GrowthCase {
  const char* Name;
  uint32_t Initial;
  int Adds;
  // The bucket count and threshold expected once the adds are done.
  uint32_t Buckets;
  uint32_t Threshold;
};

class Growth : public ::testing::TestWithParam<GrowthCase> {};

TEST_P(Growth, RehashesToTheNextPrimeAtTheThreshold) {
  const GrowthCase& c = GetParam();
  TStringKeyHashList list(c.Initial);
  AddNumbered(list, 0, c.Adds);
  EXPECT_EQ(list.BucketCount(), c.Buckets);
  EXPECT_EQ(list.RehashThreshold(), c.Threshold);
  EXPECT_EQ(list.Count(), c.Adds);
  // A rehash moves entries to other buckets, so each key is looked up again to show that none was
  // lost.
  for (int i = 0; i < c.Adds; ++i) EXPECT_NE(list.FindEntry(Numbered(i).c_str()), nullptr) << i;
}

// The check comes before the insertion: the 68th add finds 67 entries, which is the threshold, and
// goes to 193 buckets first. In the same way the 136th add finds 135 and goes to 389. A table of
// one bucket has threshold 0, so its first add already jumps to 97. Sizes between the steps move
// to the next one, as 100 does to 193.
INSTANTIATE_TEST_SUITE_P(HashList, Growth,
                         ::testing::Values(GrowthCase{"HoldsSixtySeven", 97, 67, 97, 67},
                                           GrowthCase{"SixtyEighthRehashes", 97, 68, 193, 135},
                                           GrowthCase{"SecondStep", 97, 136, 389, 272},
                                           GrowthCase{"ZeroBucketsCountAsOne", 0, 0, 1, 0},
                                           GrowthCase{"TinyTableJumpsTo97", 1, 1, 97, 67},
                                           GrowthCase{"BelowFirstPrime", 10, 8, 97, 67},
                                           GrowthCase{"BetweenPrimes", 100, 71, 193, 135},
                                           GrowthCase{"Empty", 97, 0, 97, 67}),
                         [](const auto& Info) { return std::string(Info.param.Name); });

TEST(GrowthSettings, WithoutAutoRehashTheTableKeepsItsSize) {
  // With 0 or 1 requested there is a single bucket, so 300 entries share one chain and lookups
  // must still find each of them.
  for (uint32_t buckets : {0u, 1u, 97u}) {
    TStringKeyHashList list(buckets);
    list.AutoRehash = false;
    AddNumbered(list, 0, 300);
    EXPECT_EQ(list.BucketCount(), std::max(buckets, 1u));
    for (int i = 0; i < 300; ++i) EXPECT_NE(list.FindEntry(Numbered(i).c_str()), nullptr);
  }
}

TEST(GrowthSettings, ZeroBucketTableAnswersFinds) {
  TStringKeyHashList list(0);
  EXPECT_EQ(list.FindEntry("x"), nullptr);
  EXPECT_EQ(list.IndexOfString("x"), -1);
}

// Integer keys whose hashes a test chooses, with counters on the virtual operations.
class TProbeList : public TClassOf<TProbeList, TAbstractHashList> {
 public:
  using TClassOf::TClassOf;
  static TClass StaticClass() {
    static const TClassInfo info =
        TClassBuilder<TProbeList>("TProbeList", TAbstractHashList::StaticClass(), "").Build();
    return &info;
  }
  uint32_t HashOf(const void* Key) override {
    ++HashCalls;
    // A factor of 1 makes the hash equal to the key; another factor lets a test steer keys into
    // chosen buckets.
    return *static_cast<const uint32_t*>(Key) * HashFactor;
  }
  bool SameKey(const void* A, const void* B) override {
    ++SameCalls;
    return *static_cast<const uint32_t*>(A) == *static_cast<const uint32_t*>(B);
  }
  int CompareKeys(const void* A, const void* B) override {
    if (ThrowOnCompare) throw Exception("compare failed");
    return int(*static_cast<const uint32_t*>(A)) - int(*static_cast<const uint32_t*>(B));
  }
  void DisposeKey(const void* Key) override {
    // Recorded before the throw, so a key whose disposal fails still shows up in the list.
    Disposed.push_back(*static_cast<const uint32_t*>(Key));
    if (*static_cast<const uint32_t*>(Key) == ThrowOnDisposeKey) throw Exception("dispose key");
  }
  void DisposeValue(void* Value) override {
    DisposedValues.push_back(*static_cast<const uint32_t*>(Value));
    if (*static_cast<const uint32_t*>(Value) == ThrowOnDisposeValue)
      throw Exception("dispose value");
  }
  // The parameter's address serves as both key and value. Sizes of 4 make the list copy them,
  // which is needed because the parameter is gone once this returns.
  THashEntry* Add(uint32_t Key, int& Index) { return AddEntry(&Key, &Key, 4, 4, Index); }
  THashEntry* Add(uint32_t Key) {
    int index = -1;
    return Add(Key, index);
  }

  uint32_t HashFactor = 1;
  int HashCalls = 0;
  int SameCalls = 0;
  bool ThrowOnCompare = false;
  // The largest value is a key no test adds, so nothing throws until a test sets another one.
  uint32_t ThrowOnDisposeKey = ~0u;
  uint32_t ThrowOnDisposeValue = ~0u;
  std::vector<uint32_t> Disposed;
  std::vector<uint32_t> DisposedValues;
};

TEST(GrowthSettings, RehashReusesStoredHashes) {
  TProbeList list(97);
  for (uint32_t k = 0; k < 200; ++k) list.Add(k);
  EXPECT_EQ(list.BucketCount(), 389u);
  // One call for each add and none for the two rehashes on the way from 97 to 389 buckets, which
  // must use the hash stored in each entry.
  EXPECT_EQ(list.HashCalls, 200);
}

TEST(Lookup, ComparesKeysOnlyWithEntriesOfEqualHash) {
  TProbeList list(97);
  list.AutoRehash = false;
  list.HashFactor = 97;  // every key lands in bucket 0, each with its own hash
  for (uint32_t k = 0; k < 50; ++k) list.Add(k);
  // Discards comparisons made during the adds, so that the counts below belong to the lookups.
  list.SameCalls = 0;
  uint32_t key = 10;
  ASSERT_NE(list.FindEntry(&key), nullptr);
  // All 50 entries share the bucket, but just one has the hash 10 * 97 = 970, so one key
  // comparison is enough.
  EXPECT_EQ(list.SameCalls, 1);
  // Its hash, 97000, lands in bucket 0 too but equals no stored hash, as the largest is 49 * 97 =
  // 4753. The count therefore stays at 1.
  key = 1000;
  EXPECT_EQ(list.FindEntry(&key), nullptr);
  EXPECT_EQ(list.SameCalls, 1);
}

// ---------------------------------------------------------------------------------------------
// Keys

struct KeyCase {
  const char* Name;
  bool CaseSensitive;
  std::string Key1;
  std::string Key2;
  bool Same;
};

class Keys : public ::testing::TestWithParam<KeyCase> {};

TEST_P(Keys, EqualKeysAreOneKey) {
  const KeyCase& c = GetParam();
  TStringKeyHashList list(97);
  list.CaseSensitive = c.CaseSensitive;
  // The values are passed with size 0, so the list stores these addresses and FindValue can be
  // checked by pointer.
  int one = 1, two = 2;
  ASSERT_NE(list.AddString(c.Key1, &one, 0), nullptr);
  EXPECT_EQ(list.AddString(c.Key2, &two, 0) == nullptr, c.Same);
  EXPECT_EQ(list.Count(), c.Same ? 1 : 2);
  EXPECT_EQ(list.FindValue(c.Key2.c_str()), c.Same ? &one : &two);
  EXPECT_EQ(list.SameKey(c.Key1.c_str(), c.Key2.c_str()), c.Same);
  // Equal keys must hash alike, otherwise a lookup would search the wrong bucket or skip the
  // entry.
  if (c.Same) {
    EXPECT_EQ(list.HashOf(c.Key1.c_str()), list.HashOf(c.Key2.c_str()));
  }
}

// Folding applies to the letters a to z alone. The bytes E9 and C9 differ by 0x20 just as 'a' and
// 'A' do, and so do '_' (5F) and 7F, so folding by masking that bit would wrongly merge those
// pairs.
INSTANTIATE_TEST_SUITE_P(
    HashList, Keys,
    ::testing::Values(KeyCase{"CaseFolds", false, "ABC", "abc", true},
                      KeyCase{"MixedCase", false, "Log.TXT", "log.txt", true},
                      KeyCase{"HighBytesExact", false, "\xE9t\xE9", "\xC9T\xC9", false},
                      KeyCase{"HighBytesEqual", false, "\xE9t\xE9", "\xE9T\xE9", true},
                      KeyCase{"UnderscoreIsNotALetter", false, "a_", "a\x7F", false},
                      KeyCase{"CaseSensitiveDiffers", true, "ABC", "abc", false},
                      KeyCase{"CaseSensitiveEqual", true, "abc", "abc", true},
                      KeyCase{"PrefixDiffers", false, "abc", "abcd", false},
                      KeyCase{"EmptyKeys", false, "", "", true},
                      KeyCase{"EmptyAndBlank", false, "", " ", false}),
    [](const auto& Info) { return std::string(Info.param.Name); });

TEST(Keys, HashIsTimesThirtyThreePlusFoldedByte) {
  TStringKeyHashList list(97);
  EXPECT_EQ(list.HashOf(nullptr), 0u);
  EXPECT_EQ(list.HashOf(""), 0u);
  // The folded form is upper case: 65 * 33 + 66 = 2211. With case sensitivity on, the same text
  // gives 97 * 33 + 98 = 3299, so switching the setting on a filled list would leave its entries
  // under hashes that lookups no longer compute.
  EXPECT_EQ(list.HashOf("ab"), uint32_t('A') * 33 + 'B');
  EXPECT_EQ(list.HashOf("\xE9"), 0xE9u);
  list.CaseSensitive = true;
  EXPECT_EQ(list.HashOf("ab"), uint32_t('a') * 33 + 'b');
  // Forty characters overflow 32 bits many times over. Unsigned arithmetic wraps, and the list's
  // hash has to wrap in the same way.
  std::string longKey(40, 'z');
  uint32_t h = 0;
  for (char c : longKey) h = h * 33 + uint8_t(c);  // wraps
  EXPECT_EQ(list.HashOf(longKey.c_str()), h);
}

TEST(Keys, NilKeys) {
  TStringKeyHashList list(97);
  int index = 5;
  EXPECT_EQ(list.AddEntry(nullptr, nullptr, 0, 0, index), nullptr);
  // A refused add reports -1, replacing the 5 passed in.
  EXPECT_EQ(index, -1);
  EXPECT_EQ(list.FindEntry(nullptr), nullptr);
  EXPECT_EQ(list.FindValue(nullptr), nullptr);
  EXPECT_FALSE(list.SameKey(nullptr, "a"));
  EXPECT_FALSE(list.SameKey("a", nullptr));
  // A null on either side gives 1, so this comparison cannot order null keys. They never need
  // ordering, since AddEntry refuses them.
  EXPECT_EQ(list.CompareKeys(nullptr, "a"), 1);
  EXPECT_EQ(list.CompareKeys("a", nullptr), 1);
}

TEST(Keys, CompareKeysFollowsCaseSetting) {
  TStringKeyHashList list(97);
  EXPECT_EQ(list.CompareKeys("abc", "ABC"), 0);
  EXPECT_LT(list.CompareKeys("abc", "ABD"), 0);
  EXPECT_GT(list.CompareKeys("\xE9", "\xC9"), 0);
  list.CaseSensitive = true;
  // Without folding, 'a' (97) comes after 'A' (65). In the next line a key comes before a longer
  // one that begins with it.
  EXPECT_GT(list.CompareKeys("abc", "ABC"), 0);
  EXPECT_LT(list.CompareKeys("ab", "abc"), 0);
}

TEST(Keys, EmptyStringIsAValidKeyThatOutlivesTheCallersString) {
  TStringKeyHashList list(97);
  int value = 7;
  {
    // The inner block destroys this string before the lookup, so the entry can be found only if
    // the key was copied.
    std::string empty;
    ASSERT_NE(list.AddString(empty, &value, 0), nullptr);
  }
  EXPECT_EQ(list.FindValue(""), &value);
  EXPECT_EQ(list.AddString(std::string(), nullptr, 0), nullptr);  // already there
  EXPECT_EQ(list.Count(), 1);
}

// ---------------------------------------------------------------------------------------------
// Entries

TEST(Entries, CopiedKeyAndValueSitInTheEntryBlockWithATerminator) {
  TStringKeyHashList list(97);
  const char value[] = {'v', 'a', 'l'};
  std::string key = "file.log";
  THashEntry* e = list.AddString(key, value, 3);
  ASSERT_NE(e, nullptr);
  auto* block = reinterpret_cast<const char*>(e);
  // Header, key and value share one allocation, so the key starts right behind the header and the
  // entry is released as a single block.
  EXPECT_EQ(static_cast<const char*>(e->Key), block + sizeof(THashEntry));
  EXPECT_STREQ(static_cast<const char*>(e->Key), "file.log");
  // The value starts behind the key's terminator, moved up to pointer alignment. The key takes 8
  // characters and a terminator, 9 bytes, so with 8-byte pointers the nearest aligned place is 16
  // bytes from its start.
  EXPECT_GT(static_cast<const char*>(e->Value), static_cast<const char*>(e->Key) + key.size());
  // Compares 4 bytes for a value of 3: a zero follows the copied bytes, so a text value can be
  // read as a C string.
  EXPECT_EQ(std::memcmp(e->Value, "val\0", 4), 0);
  EXPECT_EQ(reinterpret_cast<uintptr_t>(e->Value) % alignof(void*), 0u);
  EXPECT_EQ(e->Hash, list.HashOf("FILE.LOG"));
  // Changes the caller's string to show that the entry does not refer to it.
  key = "changed";
  EXPECT_EQ(list.FindEntry("file.log"), e);
}

TEST(Entries, UncopiedKeyAndValueAreTheCallersAddresses) {
  TStringKeyHashList list(97);
  static const char kKey[] = "static";
  int value = 3;
  int index = -1;
  // Sizes of 0 mean that nothing is copied. The entry then points at the caller's memory, which
  // must stay valid for as long as the entry is used.
  THashEntry* e = list.AddEntry(kKey, &value, 0, 0, index);
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->Key, kKey);
  EXPECT_EQ(e->Value, &value);
}

TEST(Entries, ValueSizeWithoutValueGivesZeroedArea) {
  TStringKeyHashList list(97);
  THashEntry* e = list.AddString("k", nullptr, 16);
  ASSERT_NE(e, nullptr);
  ASSERT_NE(e->Value, nullptr);
  // The 16 bytes asked for plus the terminator, hence 17 zeros.
  const char zeros[17] = {};
  EXPECT_EQ(std::memcmp(e->Value, zeros, 17), 0);
}

// ---------------------------------------------------------------------------------------------
// Duplicates

TEST(Duplicates, IgnoreKeepsTheOldValue) {
  TStringKeyHashList list(97);
  int one = 1, two = 2;
  list.AddString("k", &one, 0);
  int index = 0;
  EXPECT_EQ(list.AddString("K", &two, 0, index), nullptr);
  // With null returned and the index at -1, the caller can tell a refused duplicate from an
  // insertion at 0.
  EXPECT_EQ(index, -1);
  EXPECT_EQ(list.FindValue("k"), &one);
  EXPECT_EQ(list.Count(), 1);
}

TEST(Duplicates, AcceptFindsTheLatestUntilARehashReversesTheChain) {
  TStringKeyHashList list(97);
  list.Duplicates = kDupAccept;
  int one = 1, two = 2;
  list.AddString("k", &one, 0);
  list.AddString("k", &two, 0);
  EXPECT_EQ(list.Count(), 2);
  // New entries go to the front of their chain, so a lookup meets the latest one first.
  EXPECT_EQ(list.FindValue("k"), &two);
  AddNumbered(list, 0, 66);  // the 66th of these is the 68th add: it rehashes first
  ASSERT_EQ(list.BucketCount(), 193u);
  // The rehash walks the chain from the front and again puts each entry at the front of its new
  // bucket, so the older one now comes first. Callers that accept duplicates cannot rely on which
  // one a lookup finds.
  EXPECT_EQ(list.FindValue("k"), &one);
}

TEST(Duplicates, ErrorRaisesAfterTheDueRehash) {
  TStringKeyHashList list(97);
  list.Duplicates = kDupError;
  // Fills the table exactly to its threshold, so the next add rehashes even though its key turns
  // out to be a duplicate and is rejected.
  AddNumbered(list, 0, 67);
  int index = 3;
  try {
    list.AddString(Numbered(5), nullptr, 0, index);
    FAIL() << "no exception";
  } catch (const Exception& E) {
    EXPECT_EQ(E.Message(), "The key is not unique in the list");
  }
  EXPECT_EQ(list.Count(), 67);
  EXPECT_EQ(list.BucketCount(), 193u);
  // A rejected add must leave the list usable.
  EXPECT_NE(list.AddString("fresh", nullptr, 0), nullptr);
}

// ---------------------------------------------------------------------------------------------
// Ordered list

TEST(Ordered, WithoutKeepOrderThereIsNoIndex) {
  TStringKeyHashList list(97);
  list.AddString("a", nullptr, 0);
  EXPECT_EQ(list.IndexOfString("a"), -1);
  EXPECT_EQ(list.Capacity(), 0);
  // Sorting concerns the ordered array, which exists only with KeepOrder, so this setting alone
  // gives no index.
  list.Sorted = true;
  EXPECT_EQ(list.IndexOfString("a"), -1);
}

TEST(Ordered, InsertionOrderHonoursTheRequestedIndex) {
  TStringKeyHashList list(97);
  list.KeepOrder = true;
  struct Step {
    const char* Key;
    int IndexIn;
    int IndexOut;
  };
  // Traced: a; a b; c a b; c a d b; then e at 4, which equals the count and so appends. Both -1
  // and 99 lie outside the list and append too, and the index comes back as the slot really used.
  for (Step s : {Step{"a", -1, 0}, Step{"b", -1, 1}, Step{"c", 0, 0}, Step{"d", 2, 2},
                 Step{"e", 4, 4}, Step{"f", 99, 5}}) {
    int index = s.IndexIn;
    ASSERT_NE(list.AddString(s.Key, nullptr, 0, index), nullptr);
    EXPECT_EQ(index, s.IndexOut) << s.Key;
  }
  EXPECT_EQ(OrderedKeys(list), (std::vector<std::string>{"c", "a", "d", "b", "e", "f"}));
  EXPECT_EQ(list.IndexOfString("D"), 2);
  EXPECT_EQ(list.IndexOfString("zz"), -1);
}

TEST(Ordered, SortedKeepsKeyOrder) {
  TStringKeyHashList list(97);
  list.KeepOrder = true;
  list.Sorted = true;
  for (const char* k : {"b", "a", "c"}) list.AddString(k, nullptr, 0);
  EXPECT_EQ(OrderedKeys(list), (std::vector<std::string>{"a", "b", "c"}));
  EXPECT_EQ(list.IndexOfString("c"), 2);
  EXPECT_EQ(list.IndexOfString("A"), 0);
  // "bb" would belong between "b" and "c", but the lookup must report -1, not the slot where it
  // would be inserted.
  EXPECT_EQ(list.IndexOfString("bb"), -1);
}

TEST(Ordered, SortedEqualKeyGoesBehindTheExistingOne) {
  TStringKeyHashList list(97);
  list.KeepOrder = true;
  list.Sorted = true;
  list.Duplicates = kDupAccept;
  // Gives a, b, c. The new "B" equals "b" under folding and goes to slot 2, behind the old entry
  // at 1, which pushes "c" to 3.
  for (const char* k : {"b", "a", "c"}) list.AddString(k, nullptr, 0);
  THashEntry* old = list.GetEntry(1);
  int index = 0;  // ignored: sorted lists choose the slot
  THashEntry* added = list.AddString("B", nullptr, 0, index);
  EXPECT_EQ(index, 2);
  EXPECT_EQ(list.GetEntry(1), old);
  EXPECT_EQ(list.GetEntry(2), added);
}

TEST(Ordered, SortedMatchesASortOfRandomKeys) {
  TStringKeyHashList list(97);
  list.KeepOrder = true;
  list.Sorted = true;
  // A fixed seed makes a failure repeatable.
  std::mt19937 rng(4242);
  std::vector<std::string> keys;
  for (int i = 0; i < 300; ++i) {
    std::string k;
    // Up to four characters from a set of four yield many repeats, empty keys among them. The high
    // byte checks that ordering works beyond ASCII.
    for (int n = std::uniform_int_distribution<int>(0, 4)(rng); n > 0; --n)
      k.push_back("aBc\xE9"[std::uniform_int_distribution<int>(0, 3)(rng)]);
    // Repeats are refused with null and not counted, so the size check below compares accepted
    // keys only.
    if (list.AddString(k, nullptr, 0)) keys.push_back(k);
  }
  auto less = [](const std::string& A, const std::string& B) { return CompareTextAscii(A, B) < 0; };
  std::vector<std::string> got = OrderedKeys(list);
  EXPECT_TRUE(std::is_sorted(got.begin(), got.end(), less));
  EXPECT_EQ(got.size(), keys.size());
  // Each key is unique in the list, so the search must come back to exactly the slot the key was
  // read from.
  for (size_t i = 0; i < got.size(); ++i) EXPECT_EQ(list.IndexOfString(got[i]), int(i));
}

TEST(Ordered, FailingComparisonAppends) {
  TProbeList list(97);
  list.KeepOrder = true;
  list.Sorted = true;
  list.Add(5);
  list.Add(1);
  // The list holds 1 and 5, so 3 would belong at slot 1. With the comparison failing, the entry is
  // still added, but at the end in slot 2; the exception does not reach the caller, and the list
  // is no longer sorted.
  list.ThrowOnCompare = true;
  int index = 0;
  ASSERT_NE(list.Add(3, index), nullptr);
  EXPECT_EQ(index, 2);
}

TEST(Ordered, KeepOrderSwitchedOnLaterDoesNotOverrun) {
  TStringKeyHashList list(97);
  // These ten entries are counted but have no slot in the ordered array, whose capacity is still
  // 0.
  AddNumbered(list, 0, 10);
  list.KeepOrder = true;
  int index = -1;
  THashEntry* e = list.AddString("late", nullptr, 0, index);
  ASSERT_NE(e, nullptr);
  // The slot number follows the entry count, so the array must grow to at least 11 in one go.
  // Slots 0 to 9 are left null, and code that walks the list has to expect that.
  EXPECT_EQ(index, 10);
  EXPECT_GE(list.Capacity(), 11);
  EXPECT_EQ(list.GetEntry(10), e);
  EXPECT_EQ(list.GetEntry(3), nullptr);  // added before the list kept order
  EXPECT_EQ(list.IndexOfString("late"), 10);
}

struct IndexErrorCase {
  const char* Name;
  int Index;
};

class GetEntryRange : public ::testing::TestWithParam<IndexErrorCase> {};

TEST_P(GetEntryRange, OutsideRaisesListIndexError) {
  TStringKeyHashList list(97);
  list.KeepOrder = true;
  AddNumbered(list, 0, 3);
  try {
    list.GetEntry(GetParam().Index);
    FAIL() << "no exception";
  } catch (const EListError& E) {
    EXPECT_EQ(E.Message(), "List index out of bounds (" + std::to_string(GetParam().Index) + ")");
  }
}

// Valid indexes run from 0 to count - 1, so with three entries 3 is the first one rejected.
INSTANTIATE_TEST_SUITE_P(HashList, GetEntryRange,
                         ::testing::Values(IndexErrorCase{"Negative", -1},
                                           IndexErrorCase{"Count", 3},
                                           IndexErrorCase{"FarAbove", 1000}),
                         [](const auto& Info) { return std::string(Info.param.Name); });

TEST(Capacity, GrowsByFourSixteenOrAQuarter) {
  TStringKeyHashList list(97);
  std::vector<int> seen;
  for (int i = 0; i < 8; ++i) {
    list.Grow();
    seen.push_back(list.Capacity());
  }
  // Steps of 4 lead up to 12 and steps of 16 up to 76. From there a quarter is added: 76 / 4 = 19
  // gives 95.
  EXPECT_EQ(seen, (std::vector<int>{4, 8, 12, 28, 44, 60, 76, 95}));
}

TEST(Capacity, NegativeCapacityRaisesListCapacityError) {
  TStringKeyHashList list(97);
  try {
    list.SetCapacity(-1);
    FAIL() << "no exception";
  } catch (const EListError& E) {
    EXPECT_EQ(E.Message(), "List capacity out of bounds (-1)");
  }
  // A rejected capacity leaves the list usable, and 0 is a valid size.
  list.SetCapacity(10);
  EXPECT_EQ(list.Capacity(), 10);
  list.SetCapacity(0);
  EXPECT_EQ(list.Capacity(), 0);
}

TEST(Capacity, ShrinkingKeepsTheLeadingSlots) {
  TStringKeyHashList list(97);
  list.KeepOrder = true;
  AddNumbered(list, 0, 5);
  // Five adds have brought the capacity to 8, so this moves the array to a larger one. The filled
  // slots must arrive in the same order.
  list.SetCapacity(100);
  EXPECT_EQ(OrderedKeys(list), (std::vector<std::string>{"key0", "key1", "key2", "key3", "key4"}));
}

// ---------------------------------------------------------------------------------------------
// Clearing and disposal

TEST(Clear, DisposesEveryKeyAndNonNilValueAndSwallowsFailures) {
  TProbeList list(97);
  list.KeepOrder = true;
  for (uint32_t k = 1; k <= 6; ++k) list.Add(k);
  uint32_t bare = 7;
  int index = -1;
  list.AddEntry(&bare, nullptr, 4, 0, index);  // no value: DisposeValue is not called
  list.ThrowOnDisposeKey = 2;                  // skips its DisposeValue
  list.ThrowOnDisposeValue = 4;
  list.ClearEntries();
  // Clearing promises no order of disposal, so both records are sorted before they are compared.
  std::sort(list.Disposed.begin(), list.Disposed.end());
  std::sort(list.DisposedValues.begin(), list.DisposedValues.end());
  EXPECT_EQ(list.Disposed, (std::vector<uint32_t>{1, 2, 3, 4, 5, 6, 7}));
  // 2 is missing because disposing its key failed first, and 7 because it has no value. 4 is
  // present because the probe records a value before it throws.
  EXPECT_EQ(list.DisposedValues, (std::vector<uint32_t>{1, 3, 4, 5, 6}));
  EXPECT_EQ(list.Count(), 0);
  EXPECT_EQ(list.Capacity(), 0);
  // The bucket table keeps its size, while the ordered array is released.
  EXPECT_EQ(list.BucketCount(), 97u);
  uint32_t key = 3;
  EXPECT_EQ(list.FindEntry(&key), nullptr);
  EXPECT_NE(list.Add(3), nullptr);
}

// Counts probes constructed and not yet destroyed, which shows whether a list really freed its
// object.
int gLiveProbes = 0;

class TOwnedProbe : public TClassOf<TOwnedProbe, TKMObject> {
 public:
  TOwnedProbe() { ++gLiveProbes; }
  ~TOwnedProbe() override { --gLiveProbes; }
  static TClass StaticClass() {
    static const TClassInfo info =
        TClassBuilder<TOwnedProbe>("TOwnedProbe", TKMObject::StaticClass(), "").Build();
    return &info;
  }
};

struct FreeCase {
  const char* Name;
  bool OwnsObjects;
  int HandlerAnswer;  // -1: no handler, else the FreeIt the handler sets
  bool Freed;
};

struct HandlerLog {
  THashStringObjectList* Sender = nullptr;
  std::vector<bool> FreeItSeen;
  int Answer = 0;
};

void RecordFree(void* Self, THashStringObjectList* Sender, TObject* Obj, bool& FreeIt) {
  auto* log = static_cast<HandlerLog*>(Self);
  log->Sender = Sender;
  // Keeps the value FreeIt had on entry, which the test expects to equal OwnsObjects. What the
  // handler leaves in it decides, so it can override ownership either way.
  log->FreeItSeen.push_back(FreeIt);
  EXPECT_EQ(Obj->ClassName(), "TOwnedProbe");
  FreeIt = log->Answer != 0;
}

class ObjectDisposal : public ::testing::TestWithParam<FreeCase> {};

TEST_P(ObjectDisposal, HandlerDecidesWhetherTheObjectIsFreed) {
  const FreeCase& c = GetParam();
  gLiveProbes = 0;
  HandlerLog log;
  log.Answer = c.HandlerAnswer;
  // Created outside the block, so that the count can be checked after the list itself is gone.
  TOwnedProbe* obj = NewObject<TOwnedProbe>();
  {
    THashStringObjectList list(97);
    list.OwnsObjects = c.OwnsObjects;
    if (c.HandlerAnswer >= 0) list.OnFreeObject = {RecordFree, &log};
    ASSERT_NE(list.AddObject("stream", obj), nullptr);
    EXPECT_EQ(list.FindObject("STREAM"), obj);
    list.ClearEntries();
    EXPECT_EQ(list.FindObject("stream"), nullptr);
    if (c.HandlerAnswer >= 0) {
      EXPECT_EQ(log.Sender, &list);
      EXPECT_EQ(log.FreeItSeen, std::vector<bool>{c.OwnsObjects});
    }
  }
  EXPECT_EQ(gLiveProbes, c.Freed ? 0 : 1);
  // An object the list did not free still belongs to the test.
  if (!c.Freed) obj->Free();
}

INSTANTIATE_TEST_SUITE_P(HashList, ObjectDisposal,
                         ::testing::Values(FreeCase{"OwnedFreed", true, -1, true},
                                           FreeCase{"NotOwnedKept", false, -1, false},
                                           FreeCase{"HandlerKeepsOwned", true, 0, false},
                                           FreeCase{"HandlerFreesUnowned", false, 1, true},
                                           FreeCase{"HandlerAgrees", true, 1, true}),
                         [](const auto& Info) { return std::string(Info.param.Name); });

TEST(ObjectLifetime, DestroyingTheListFreesOwnedObjects) {
  gLiveProbes = 0;
  THashStringObjectList* heap = NewObject<THashStringObjectList>(97u);
  heap->OwnsObjects = true;
  heap->AddObject("a", NewObject<TOwnedProbe>());
  heap->AddObject("b", NewObject<TOwnedProbe>());
  EXPECT_EQ(gLiveProbes, 2);
  // Destroying a list must dispose of its entries without a ClearEntries call. This covers a list
  // on the heap released through Free; the block below covers one destroyed at the end of its
  // scope.
  heap->Free();
  EXPECT_EQ(gLiveProbes, 0);
  {
    THashStringObjectList local(97);
    local.OwnsObjects = true;
    local.AddObject("c", NewObject<TOwnedProbe>());
  }
  EXPECT_EQ(gLiveProbes, 0);
}

void ThrowingHandler(void*, THashStringObjectList*, TObject*, bool&) {
  throw Exception("handler failed");
}

TEST(ObjectLifetime, FailingHandlerIsSwallowedAndTheOthersStillRun) {
  THashStringObjectList list(97);
  list.OnFreeObject = {ThrowingHandler, nullptr};
  // The list's own address stands in for an object. That works because the list does not own its
  // objects and the handler throws without asking for a free.
  list.AddObject("a", &list);
  list.AddObject("b", &list);
  EXPECT_NO_THROW(list.ClearEntries());
  EXPECT_EQ(list.Count(), 0);
}

// ---------------------------------------------------------------------------------------------
// Failures while adding

// A memory manager that refuses the n-th allocation from now on.
TMemoryManager gSavedManager;
int gAllocationsUntilFailure = -1;

void* FailingGetMem(size_t Size) {
  // The counter lets that many allocations through, refuses the next one and disarms itself.
  // Starting at 1, the first call passes and leaves 0, and the second returns null. At -1 nothing
  // is refused.
  if (gAllocationsUntilFailure == 0) {
    gAllocationsUntilFailure = -1;
    return nullptr;
  }
  if (gAllocationsUntilFailure > 0) --gAllocationsUntilFailure;
  return gSavedManager.GetMem(Size);
}

class AddFailure : public ::testing::TestWithParam<int> {
 protected:
  void SetUp() override {
    // Must come first: FailingGetMem passes its requests on to this saved manager.
    GetMemoryManager(gSavedManager);
    // Replaces GetMem alone, so blocks allocated before, during and after the failure are all
    // released by the same functions.
    TMemoryManager failing = gSavedManager;
    failing.GetMem = FailingGetMem;
    SetMemoryManager(failing);
  }
  void TearDown() override {
    SetMemoryManager(gSavedManager);
    gAllocationsUntilFailure = -1;
  }
};

// 0: the entry block cannot be allocated; 1: the ordered list cannot grow. The failure
// reaches the caller (a nil answer would read as a refused duplicate).
TEST_P(AddFailure, ReachesTheCallerAndLeavesTheListUnchanged) {
  TStringKeyHashList list(97);
  list.KeepOrder = true;
  AddNumbered(list, 0, 4);  // capacity 4 is full: the next add grows it
  gAllocationsUntilFailure = GetParam();
  int index = 0;
  EXPECT_THROW(list.AddString("new", nullptr, 0, index), std::bad_alloc);
  // The index was 0 on entry; -1 tells the caller that nothing was inserted.
  EXPECT_EQ(index, -1);
  EXPECT_EQ(list.Count(), 4);
  // When the array cannot grow, the entry block has already been allocated. It must not remain
  // reachable through the table, or the two structures would disagree.
  EXPECT_EQ(list.FindEntry("new"), nullptr);
  EXPECT_EQ(OrderedKeys(list), (std::vector<std::string>{"key0", "key1", "key2", "key3"}));
  // The failure disarmed itself, so the same add now succeeds and lands at the front. Had the
  // failed attempt left the key behind, this one would be refused as a duplicate.
  index = 0;
  EXPECT_NE(list.AddString("new", nullptr, 0, index), nullptr);
  EXPECT_EQ(index, 0);
  EXPECT_EQ(OrderedKeys(list), (std::vector<std::string>{"new", "key0", "key1", "key2", "key3"}));
}

INSTANTIATE_TEST_SUITE_P(HashList, AddFailure, ::testing::Values(0, 1),
                         [](const auto& Info) { return Info.param == 0 ? "Entry" : "Grow"; });

}  // namespace
