// Kalmora_Log_SimpleLayout: one line per record: "[" level "#" time of day "]->" message.
// The base of the pattern layout, which replaces only Format.
#pragma once
#include <string>
#include <string_view>
#include <typeinfo>

#include "common/Kalmora_Common_Invokable.h"
#include "log/Kalmora_Log_Layout.h"

// Stateless: any thread may call it. The ILayout operations are the virtual operations, so a
// descendant that overrides one changes what the interface answers. FormatInto appends what
// Format returns; a descendant that overrides Format alone gets its Format's text there too.
class TSimpleLayout
    : public TKMImplements<TSimpleLayout, TKMInvokableInterfacedObject, ILayout, ILayoutWriter> {
 public:
  TSimpleLayout() = default;
  ~TSimpleLayout() override;
  static TClass StaticClass();

  // Published methods, in declaration order.
  std::string Format(ILogData* LogData) override;
  std::string GetContentType() override;  // "text/plain"
  std::string GetHeader() override;       // empty
  std::string GetFooter() override;       // empty
  bool IgnoresException() override;       // false

  // ILayoutWriter
  void FormatInto(ILogData* LogData, std::string& Text) override;

 protected:
  // Whether this object is a T itself, not a descendant (one that may not even give its own
  // class type): a descendant may override Format, which FormatInto must then follow.
  template <class T>
  bool IsExactly() const {
    return typeid(*this) == typeid(T);
  }
  // FormatInto for class T, whose own bytes Append (a member) adds behind Text: a descendant's
  // Format is followed, and Text is left as it was when Append raises.
  template <class T>
  void FormatIntoAs(void (T::*Append)(ILogData*, std::string&), ILogData* LogData,
                    std::string& Text) {
    if (!IsExactly<T>()) {
      Text += Format(LogData);
      return;
    }
    const size_t begin = Text.size();
    try {
      (static_cast<T*>(this)->*Append)(LogData, Text);
    } catch (...) {
      Text.resize(begin);
      throw;
    }
  }

 private:
  void AppendSimple(ILogData* LogData, std::string& Text);
};

// The record's message: in place where the record allows (one of the module's own, or one
// that offers ILogDataText), otherwise copied into Copy. Valid while the record is held.
std::string_view MessageOf(ILogData* LogData, std::string& Copy);

namespace Kalmora_Log_SimpleLayout {
void Initialization();  // registers TSimpleLayout with the host factory
void Finalization();
}  // namespace Kalmora_Log_SimpleLayout
