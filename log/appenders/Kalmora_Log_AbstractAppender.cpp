#include "log/appenders/Kalmora_Log_AbstractAppender.h"

TAbstractAppender::TAbstractAppender() : FLogCategory(kAllLevels.Bits) {}

TAbstractAppender::~TAbstractAppender() {
  FLayout = nullptr;
}

TClass TAbstractAppender::StaticClass() {
  static const TParamInfo logData{"LogData", TypeInfoOf<TIntfPtr<ILogData>>()};
  static const TClassInfo info =
      TClassBuilder<TAbstractAppender>("TAbstractAppender",
                                       TKMThreadSafeInvokableInterfacedObject::StaticClass(),
                                       "Kalmora_Log_AbstractAppender")
          .Creatable()
          .Implements<IAppender>()
          .Property("LogCategory", &TAbstractAppender::GetCategoryValue,
                    &TAbstractAppender::SetCategoryValue)
          .Property("Layout", &TAbstractAppender::GetLayoutValue,
                    &TAbstractAppender::SetLayoutValue)
          .Method("DoAppend", {logData})
          .Method("RequiresLayout", {}, TypeInfoBoolean())
          .Build();
  return &info;
}

TLogCategory TAbstractAppender::GetLogCategory() {
  return TLogCategory::FromBits(FLogCategory.load(std::memory_order_relaxed));
}

// Bits 5 to 7 are no level: they are dropped, so the category reads back as a set of levels.
void TAbstractAppender::SetLogCategory(TLogCategory Value) {
  FLogCategory.store(uint8_t(Value.Bits & kAllLevels.Bits), std::memory_order_relaxed);
}

TIntfPtr<ILayout> TAbstractAppender::GetLayout() {
  TKMLockGuard guard(*this);
  return FLayout;
}

void TAbstractAppender::SetLayout(ILayout* Value) {
  TIntfPtr<ILayout> replaced(Value);  // the old layout is released after the lock
  TKMLockGuard guard(*this);
  if (FLayout.Get() != Value) FLayout.Swap(replaced);
}

void TAbstractAppender::DoAppend(ILogData* LogData) {
  TKMLockGuard guard(*this);
  InternalDoAppend(LogData);
}

bool TAbstractAppender::RequiresLayout() {
  return false;
}

void TAbstractAppender::InternalDoAppend(ILogData*) {}

std::string TAbstractAppender::RenderText(ILogData* LogData) {
  return RenderText(GetLayout().Get(), LogData);
}

std::string TAbstractAppender::RenderText(ILayout* Layout, ILogData* LogData) {
  if (!Layout) return LogData ? LogData->GetMessage() : std::string();
  std::string text = Layout->GetHeader();
  // Most layouts have no header: the formatted record is then the text itself.
  if (text.empty())
    text = Layout->Format(LogData);
  else
    text += Layout->Format(LogData);
  text += Layout->GetFooter();
  return text;
}

TLogCategory TAbstractAppender::GetCategoryValue() const {
  return TLogCategory::FromBits(FLogCategory.load(std::memory_order_relaxed));
}

void TAbstractAppender::SetCategoryValue(TLogCategory Value) {
  SetLogCategory(Value);
}

TIntfPtr<ILayout> TAbstractAppender::GetLayoutValue() const {
  return const_cast<TAbstractAppender*>(this)->GetLayout();
}

void TAbstractAppender::SetLayoutValue(TIntfPtr<ILayout> Value) {
  SetLayout(Value.Get());
}
