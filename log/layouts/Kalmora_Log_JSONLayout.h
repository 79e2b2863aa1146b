// Kalmora_Log_JSONLayout: one log record as one JSON object on one line, every member name
// configurable, plus constant members from a collection that the layout owns.
#pragma once
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/Kalmora_Common_Invokable.h"
#include "common/Kalmora_Common_ThreadSafe.h"
#include "log/Kalmora_Log_Layout.h"
#include "platform/rtl/RtlClasses.h"

// A constant member added to every object: an empty name leaves it out, an empty value
// gives null.
class TCustomizePrototypeItem : public TClassOf<TCustomizePrototypeItem, TCollectionItem> {
 public:
  TCustomizePrototypeItem() = default;
  ~TCustomizePrototypeItem() override;
  static TClass StaticClass();

  const std::string& PrototypeName() const { return FPrototypeName; }
  const std::string& PrototypeValue() const { return FPrototypeValue; }
  // Each write tells the collection, and the layout takes the new value.
  void SetPrototypeName(std::string Value);
  void SetPrototypeValue(std::string Value);

 private:
  std::string FPrototypeName;
  std::string FPrototypeValue;
};

class TJSONLayout;

// The layout's collection of constant members: every change reaches the layout.
class TCustomizePrototypeCollection : public TClassOf<TCustomizePrototypeCollection, TCollection> {
 public:
  explicit TCustomizePrototypeCollection(TJSONLayout* Owner);
  ~TCustomizePrototypeCollection() override;
  static TClass StaticClass();

 protected:
  void Update(TCollectionItem* Item) override;

 private:
  friend class TJSONLayout;
  TJSONLayout* FOwner;
};

// Threading: Format takes no lock and changes nothing, so any number of threads may format at
// once. The settings and the constant members are published together, atomically, whenever
// the host changes one, so a record is formatted wholly under the old settings or the new.
// Every text, member names included, is escaped alike; bytes of 128 and above pass unchanged
// (the text stays in the system code page), except that with the UTF-8 code page an invalid
// sequence becomes U+FFFD.
class TJSONLayout
    : public TKMImplements<TJSONLayout, TKMInvokableInterfacedObject, ILayout, ILayoutWriter> {
 public:
  TJSONLayout();  // the default member names and an empty collection
  ~TJSONLayout() override;
  static TClass StaticClass();

  // Published methods, in declaration order. Format gives "{}" when anything fails.
  std::string Format(ILogData* LogData) override;
  std::string GetContentType() override;  // "application/json"
  std::string GetHeader() override;       // empty
  std::string GetFooter() override;       // empty
  bool IgnoresException() override;       // false

  // Appends what Format gives (a descendant's Format included): an appender reuses one buffer
  // for every record.
  void FormatInto(ILogData* LogData, std::string& Text) override;

  // Read-only published property: the collection itself, which the host fills.
  TCollection* GetCustomizePrototypes() const { return FCustomizePrototypes; }

  // What Format reads, never changed once published.
  struct TSettings {
    TSettings() { Prepare(); }
    // Appends each member with a comma before it.
    void AppendMembers(ILogData* LogData, std::string& Out) const;
    void AppendFixedMembers(ILogData* LogData, std::string& Out) const;  // all but the id
    // Builds what AppendMembers copies whole; run before the settings are published.
    void Prepare();

    // Published properties, in declaration order.
    std::string FModulePrototypeName = "module";
    std::string FClassNamePrototypeName = "classname";
    std::string FThreadIDPrototypeName = "threadid";
    std::string FMessagePrototypeName = "msg";
    std::string FLogTimePrototypeName = "recordtime";
    std::string FLogTimeFormater = "yyyy-mm-dd hh:mm:ss";
    std::string FLogLevelPrototypeName = "level";
    std::string FExceptionClassPrototypeName = "excp";
    std::string FExceptionMessagePrototypeName = "excpmsg";
    // The collection's items with a name, in order: name and value.
    std::vector<std::pair<std::string, std::string>> FCustomizePrototypes;
    // Written after each object, "\n" for one record a line; empty by default, as stored
    // files and hosts expect the objects back to back.
    std::string FRecordSeparator;
    // The record id: the process's random id and the record's sequence, as 32 and 16 hex
    // digits joined by "-" (null for a record of another's, which has none); empty: not written.
    std::string FRecordIdPrototypeName;

    // Each standard member's `,"name":` where the name has no byte to escape under any code
    // page (else empty, and the name is escaped per record); the custom members whole on the
    // same condition for all their names and values.
    std::string FKeys[8];
    std::string FCustomMembers;
    bool FCustomPrepared = false;
    // What follows the level for a record without an exception, on the same conditions.
    std::string FQuietTail;
    bool FQuietTailPrepared = false;
  };

 private:
  friend class TCustomizePrototypeCollection;
  void AppendObject(ILogData* LogData, std::string& Text);  // what Format gives, appended
  template <std::string TSettings::*Field>
  std::string GetSetting() const;
  template <std::string TSettings::*Field>
  void SetSetting(const std::string& Value);
  template <class F>
  void ChangeSettings(F&& Edit);
  void CustomizePrototypesChanged();

  std::mutex FChangeLock;  // serialises the writers; Format never takes it
  TPublished<TSettings> FSettings;
  TCustomizePrototypeCollection* FCustomizePrototypes;
};

// Appends Text as the inside of a JSON string: the short escapes, \u00XX for the other
// control bytes, every other byte unchanged, but with the UTF-8 code page each byte that
// starts no well-formed character becomes U+FFFD. Without EscapeSlash, "/" stays as it is.
void AppendJsonEscaped(std::string& Out, std::string_view Text, bool EscapeSlash = true);

namespace Kalmora_Log_JSONLayout {
void Initialization();  // registers TJSONLayout with the host factory
void Finalization();
}  // namespace Kalmora_Log_JSONLayout
