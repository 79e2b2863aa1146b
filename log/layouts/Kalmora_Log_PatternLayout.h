// Kalmora_Log_PatternLayout: renders a record by expanding a conversion pattern ("%d{...}",
// "%p", "%m", ...); everything else in the pattern is copied.
#pragma once
#include <cstdint>
#include <memory>
#include <string>

#include "common/Kalmora_Common_ThreadSafe.h"
#include "log/layouts/Kalmora_Log_SimpleLayout.h"

// Stateless apart from its pattern and its prepared form, published together: Format may run
// on any number of threads at once, takes no lock, and renders each record wholly by the
// pattern of one moment, while the host may set a new one.
class TPatternLayout : public TClassOf<TPatternLayout, TSimpleLayout> {
 public:
  TPatternLayout() = default;
  ~TPatternLayout() override;
  static TClass StaticClass();

  // Published method: the record through every conversion pass, then CR LF.
  std::string Format(ILogData* LogData) override;
  void FormatInto(ILogData* LogData, std::string& Text) override;

  // Published property.
  std::string GetConversionPattern() const;
  void SetConversionPattern(const std::string& Value);

  struct TPrepared;

 private:
  std::string FormatByPasses(const std::string& Pattern, ILogData* LogData);
  static bool FormatPieces(const TPrepared& Prepared, ILogData* LogData, std::string& Text);

  void AppendFormatted(ILogData* LogData, std::string& Text);

  // The pattern cut into literal text and conversions once, when it is set. It serves every
  // record whose values cannot interact with the pattern or with each other; the others go
  // through the passes themselves, which define the output. None until a pattern is set.
  TPublished<std::shared_ptr<const TPrepared>> FPrepared;
};

// The tick count read when the unit started: the zero point of "%r".
uint32_t PatternLayoutStartTick();

namespace Kalmora_Log_PatternLayout {
void Initialization();  // reads the start tick, then registers TPatternLayout
void Finalization();
}  // namespace Kalmora_Log_PatternLayout
