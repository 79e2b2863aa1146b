// Kalmora_Log_PatternLayout: renders a record by expanding a conversion pattern ("%d{...}",
// "%p", "%m", ...); everything else in the pattern is copied.
#pragma once
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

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

  // Published property.
  std::string GetConversionPattern() const;
  void SetConversionPattern(const std::string& Value);

  struct TPrepared;

 private:
  std::string FormatByPasses(const std::string& Pattern, ILogData* LogData);
  static bool FormatPieces(const TPrepared& Prepared, ILogData* LogData, std::string& Text);

  std::string FormatPrepared(const TPrepared* Prepared, ILogData* LogData);

  // The pattern cut into literal text and conversions once, when it is set. It serves every
  // record whose values cannot interact with the pattern or with each other; the others go
  // through the passes themselves, which define the output. None until a pattern is set.
  TPublished<std::shared_ptr<const TPrepared>> FPrepared;

  // The same form for Format: a reader shows the one it took in a free slot (one exchange,
  // where a counted hold takes four), and a replaced form is freed once no slot shows it. A
  // reader that finds no free slot takes the counted hold.
  struct THazard {
    std::atomic<const TPrepared*> Prepared{nullptr};
    char Pad[56];  // one slot to a cache line: threads do not contend for them
  };
  static constexpr size_t kHazards = 8;
  THazard FHazards[kHazards];
  std::atomic<const TPrepared*> FCurrent{nullptr};
  std::mutex FSetLock;  // the setters; Format never takes it
  std::shared_ptr<const TPrepared> FCurrentOwner;
  std::vector<std::shared_ptr<const TPrepared>> FRetired;  // replaced, still shown in a slot
};

// The tick count read when the unit started: the zero point of "%r".
uint32_t PatternLayoutStartTick();

namespace Kalmora_Log_PatternLayout {
void Initialization();  // reads the start tick, then registers TPatternLayout
void Finalization();
}  // namespace Kalmora_Log_PatternLayout
