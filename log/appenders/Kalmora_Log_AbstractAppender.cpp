#include "log/appenders/Kalmora_Log_AbstractAppender.h"

TAbstractAppender::TAbstractAppender() : FLogCategory(kAllLevels) {}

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
  return FLogCategory;
}

void TAbstractAppender::SetLogCategory(TLogCategory Value) {
  if (Value != FLogCategory) FLogCategory = Value;
}

TIntfPtr<ILayout> TAbstractAppender::GetLayout() {
  return FLayout;
}

void TAbstractAppender::SetLayout(ILayout* Value) {
  if (FLayout.Get() != Value) FLayout = Value;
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
  TIntfPtr<ILayout> layout = GetLayout();
  if (!layout) return LogData ? LogData->GetMessage() : std::string();
  std::string text = layout->GetHeader();
  text += layout->Format(LogData);
  text += layout->GetFooter();
  return text;
}

TLogCategory TAbstractAppender::GetCategoryValue() const {
  return FLogCategory;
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
