#include "log/appenders/Kalmora_Log_AbstractAppender.h"

namespace {

// A buffer grown beyond this by one long record is not kept for the next.
constexpr size_t kKeptBufferBytes = 64 * 1024;

}  // namespace

TAbstractAppender::TAbstractAppender() : FLogCategory(kAllLevels.Bits) {}

TAbstractAppender::~TAbstractAppender() {
  FLayout = TLayoutRef();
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
  return FLayout.Layout;
}

// The writer is asked for before the lock: the layout may be a host's, whose QueryInterface
// may do anything.
void TAbstractAppender::SetLayout(ILayout* Value) {
  TLayoutRef replaced = MakeLayoutRef(Value);  // the old layout is released after the lock
  TKMLockGuard guard(*this);
  if (FLayout.Layout.Get() == Value) return;
  if (FRenderDepth > 0) {
    // Set from inside the layout's Format: the rendering still uses the old one.
    FRetired.push_back(std::move(FLayout));
    FLayout = std::move(replaced);
  } else {
    std::swap(FLayout, replaced);
  }
}

TAbstractAppender::TLayoutRef TAbstractAppender::MakeLayoutRef(ILayout* Layout) {
  TLayoutRef ref;
  ref.Layout = Layout;
  TIntfPtr<ILayoutWriter> writer = Supports<ILayoutWriter>(Layout);
  if (!writer) return ref;
  ref.Writer = writer.Get();
  // Another object answering for the writer may live apart from the layout: it is held too.
  TObject* object = writer->GetObject();
  if (!object || object != Layout->GetObject()) ref.OtherWriter = std::move(writer);
  return ref;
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
  TKMLockGuard guard(*this);
  std::string text;
  AppendText(LogData, text);
  return text;
}

// Text is left as it was when the layout raises.
void TAbstractAppender::AppendText(ILogData* LogData, std::string& Text, std::string* ContentType) {
  ILayout* layout = FLayout.Layout.Get();
  if (!layout) {
    if (LogData) Text += LogData->GetMessage();
    return;
  }
  ILayoutWriter* writer = FLayout.Writer;
  const size_t start = Text.size();
  ++FRenderDepth;
  try {
    Text += layout->GetHeader();
    if (writer)
      writer->FormatInto(LogData, Text);
    else
      Text += layout->Format(LogData);
    Text += layout->GetFooter();
    if (ContentType) *ContentType = layout->GetContentType();
  } catch (...) {
    Text.resize(start);
    EndRendering();
    throw;
  }
  EndRendering();
}

void TAbstractAppender::EndRendering() {
  if (--FRenderDepth > 0 || FRetired.empty()) return;
  std::vector<TLayoutRef> retired;
  retired.swap(FRetired);
}

TAbstractAppender::TRenderedText::TRenderedText(TAbstractAppender& Appender, ILogData* LogData,
                                                std::string* ContentType)
    : FClaim(Appender, FLocal) {
  Appender.AppendText(LogData, *FClaim.Text, ContentType);
}

TAbstractAppender::TRenderedText::~TRenderedText() = default;

TAbstractAppender::TRenderedText::TClaim::TClaim(TAbstractAppender& Appender, std::string& Local)
    : Owner(Appender.FBufferInUse ? nullptr : &Appender), Text(Owner ? &Appender.FBuffer : &Local) {
  if (!Owner) return;
  Owner->FBufferInUse = true;
  Text->clear();
}

TAbstractAppender::TRenderedText::TClaim::~TClaim() {
  if (!Owner) return;
  Owner->FBufferInUse = false;
  if (Text->capacity() > kKeptBufferBytes) std::string().swap(*Text);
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
