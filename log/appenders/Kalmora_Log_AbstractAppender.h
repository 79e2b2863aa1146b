// Kalmora_Log_AbstractAppender: the base of every appender: category, layout, and DoAppend
// serialised by the appender's own lock around the descendant's InternalDoAppend.
#pragma once
#include <atomic>
#include <string>

#include "common/Kalmora_Common_ThreadSafe.h"
#include "log/Kalmora_Log_Appender.h"

// Threading: DoAppend holds this appender's lock while InternalDoAppend runs, so one
// appender never writes two records at once, whichever threads (callers, pool) reach it.
// The category is read and written atomically; the layout is set and taken under the lock, so
// a record is rendered whole by the layout it started with, and a layout replaced meanwhile
// lives until that record is done. DoAppend filters nothing; the logger has tested both
// categories already.
class TAbstractAppender
    : public TKMImplements<TAbstractAppender, TKMThreadSafeInvokableInterfacedObject, IAppender> {
 public:
  TAbstractAppender();  // no layout, all five levels
  ~TAbstractAppender() override;
  static TClass StaticClass();

  TLogCategory GetLogCategory() final;
  void SetLogCategory(TLogCategory Value) final;
  TIntfPtr<ILayout> GetLayout() override;
  void SetLayout(ILayout* Value) override;
  // Exceptions of InternalDoAppend reach the caller with the lock released.
  void DoAppend(ILogData* LogData) final;
  bool RequiresLayout() override;  // false

 protected:
  virtual void InternalDoAppend(ILogData* LogData);  // runs under the lock; nothing here
  // The rendering every appender shares: the message without a layout, else the layout's
  // header, the formatted record and its footer.
  std::string RenderText(ILogData* LogData);
  // The same with a layout the caller already holds (none: the message).
  static std::string RenderText(ILayout* Layout, ILogData* LogData);
  // For the const accessors of descendants, which read their settings under the lock.
  TAbstractAppender& Mutable() const { return const_cast<TAbstractAppender&>(*this); }

 private:
  // Published-property accessors for the class descriptor; they go through the virtual
  // operations, so an override is what the host reads and writes.
  TLogCategory GetCategoryValue() const;
  void SetCategoryValue(TLogCategory Value);
  TIntfPtr<ILayout> GetLayoutValue() const;
  void SetLayoutValue(TIntfPtr<ILayout> Value);

  TIntfPtr<ILayout> FLayout;
  std::atomic<uint8_t> FLogCategory;
};
