// Kalmora_Log_AbstractAppender: the base of every appender: category, layout, and DoAppend
// serialised by the appender's own lock around the descendant's InternalDoAppend.
#pragma once
#include <atomic>
#include <string>
#include <vector>

#include "common/Kalmora_Common_ThreadSafe.h"
#include "log/Kalmora_Log_Appender.h"
#include "log/Kalmora_Log_Layout.h"

// Threading: DoAppend holds this appender's lock while InternalDoAppend runs, so one
// appender never writes two records at once, whichever threads (callers, pool) reach it.
// The category is read and written atomically; the layout is set and taken under the lock, so
// a record is rendered whole by the layout it started with, and a layout replaced meanwhile
// lives until that record is done (one set from inside the layout's own Format, on the thread
// that renders, is kept until the rendering ends). DoAppend filters nothing; the logger has
// tested both categories already.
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
  // For the const accessors of descendants, which read their settings under the lock.
  TAbstractAppender& Mutable() const { return const_cast<TAbstractAppender&>(*this); }

  // Under the lock (from InternalDoAppend): appends the text RenderText gives to Text, with the
  // layout set now, through its ILayoutWriter when it offers one; that layout's content type
  // goes to ContentType when one is asked for.
  void AppendText(ILogData* LogData, std::string& Text, std::string* ContentType = nullptr);

  // Under the lock: a record's text rendered into a buffer the appender keeps for the next
  // record, valid while this lives. A record appended from inside another's rendering (a
  // layout that logs into its own appender) gets a string of its own.
  class TRenderedText {
   public:
    TRenderedText(TAbstractAppender& Appender, ILogData* LogData,
                  std::string* ContentType = nullptr);
    ~TRenderedText();
    TRenderedText(const TRenderedText&) = delete;
    TRenderedText& operator=(const TRenderedText&) = delete;
    std::string& Text() { return *FClaim.Text; }

   private:
    struct TClaim {  // a member, so that the buffer is given back when rendering raises
      explicit TClaim(TAbstractAppender& Appender, std::string& Local);
      ~TClaim();
      TAbstractAppender* Owner;  // none: the local string is used
      std::string* Text;
    };
    std::string FLocal;
    TClaim FClaim;
  };

 private:
  // The layout that renders, and its writer: the layout itself in the usual case (kept alive by
  // FLayout), else another object that this appender holds too.
  struct TLayoutRef {
    TIntfPtr<ILayout> Layout;
    ILayoutWriter* Writer = nullptr;
    TIntfPtr<ILayoutWriter> OtherWriter;
  };
  static TLayoutRef MakeLayoutRef(ILayout* Layout);
  void EndRendering();

  // Published-property accessors for the class descriptor; they go through the virtual
  // operations, so an override is what the host reads and writes.
  TLogCategory GetCategoryValue() const;
  void SetCategoryValue(TLogCategory Value);
  TIntfPtr<ILayout> GetLayoutValue() const;
  void SetLayoutValue(TIntfPtr<ILayout> Value);

  TLayoutRef FLayout;
  // Layouts replaced while a record is being rendered, released when rendering ends.
  std::vector<TLayoutRef> FRetired;
  int FRenderDepth = 0;
  bool FBufferInUse = false;
  std::string FBuffer;
  std::atomic<uint8_t> FLogCategory;
};
