// Kalmora_Log_PatternLayout: renders a record by expanding a conversion pattern ("%d{...}",
// "%p", "%m", ...); everything else in the pattern is copied.
#pragma once
#include <cstdint>
#include <string>

#include "log/layouts/Kalmora_Log_SimpleLayout.h"

// Stateless apart from its pattern, which the host sets before logging: Format may run on
// any number of threads at once and takes no lock.
class TPatternLayout : public TClassOf<TPatternLayout, TSimpleLayout> {
 public:
  TPatternLayout() = default;
  ~TPatternLayout() override;
  static TClass StaticClass();

  // Published method: the record through every conversion pass, then CR LF.
  std::string Format(ILogData* LogData) override;

  // Published property.
  const std::string& GetConversionPattern() const { return FConversionPattern; }
  void SetConversionPattern(const std::string& Value) { FConversionPattern = Value; }

 private:
  std::string FConversionPattern;
};

// The tick count read when the unit started: the zero point of "%r".
uint32_t PatternLayoutStartTick();

namespace Kalmora_Log_PatternLayout {
void Initialization();  // reads the start tick, then registers TPatternLayout
void Finalization();
}  // namespace Kalmora_Log_PatternLayout
