// The JSON layout: whatever the record holds (message, class and unit names, exception) and
// whatever the member names and the time format are, every output is one valid JSON object.
#include <nlohmann/json.hpp>

#include "fuzz/FuzzSupport.h"
#include "log/layouts/Kalmora_Log_JSONLayout.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* Data, size_t Size) {
  UseFakeHost();
  TFuzzFields in(Data, Size);
  TClass owner = in.Choice(2, 4) == 0 ? nullptr : FuzzClass(in[3], in[4]);
  TIntfPtr<ILogData> record = FuzzRecord(owner, TLogLevel(in.Choice(2, 5)), in[0], in[5], in[6]);
  auto layout = MakeInterfaced<ILayout, TJSONLayout>();
  TObject* obj = layout->GetObject();
  static const char* kNames[] = {"MessagePrototypeName", "ClassNamePrototypeName",
                                 "ExceptionClassPrototypeName", "LogTimeFormater"};
  const std::string name = in[1];
  if (!name.empty()) SetPropValue(obj, kNames[in.Choice(7, 4)], TVariant(name));
  const std::string out = layout->Format(record.Get());
  nlohmann::json parsed = nlohmann::json::parse(out, nullptr, false);
  if (parsed.is_discarded() || !parsed.is_object()) FuzzFailure("not a JSON object: " + out);
  return 0;
}
