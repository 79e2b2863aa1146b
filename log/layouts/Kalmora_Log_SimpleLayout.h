// Kalmora_Log_SimpleLayout: one line per record: "[" level "#" time of day "]->" message.
// The base of the pattern layout, which replaces only Format.
#pragma once
#include <string>

#include "common/Kalmora_Common_Invokable.h"
#include "log/Kalmora_Log_Layout.h"

// Stateless: any thread may call it. The ILayout operations are the virtual operations, so a
// descendant that overrides one changes what the interface answers.
class TSimpleLayout : public TKMImplements<TSimpleLayout, TKMInvokableInterfacedObject, ILayout> {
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
};

namespace Kalmora_Log_SimpleLayout {
void Initialization();  // registers TSimpleLayout with the host factory
void Finalization();
}  // namespace Kalmora_Log_SimpleLayout
