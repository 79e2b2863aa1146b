// Kalmora_Log_Logger: the logger interface. Slots 21 to 40 are the level operations; each
// takes a message, or a format text and an argument list, with or without an exception:
//   Logger->Info("served %d in %d us", {Id, Micros});
#pragma once
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

#include "log/Kalmora_Log_Appender.h"

struct ILogger : IKMInterface {
  static constexpr TGUID IID = MakeGUID("{F20C689D-3B2A-4B7D-BC75-557DF6406C5C}");
  static constexpr const char* InterfaceName = "ILogger";
  virtual TLogCategory GetLogCategory() = 0;                                      // 7
  virtual void SetLogCategory(TLogCategory Value) = 0;                            // 8
  virtual bool IsDebugEnabled() = 0;                                              // 9
  virtual bool IsInfoEnabled() = 0;                                               // 10
  virtual bool IsWarnEnabled() = 0;                                               // 11
  virtual bool IsErrorEnabled() = 0;                                              // 12
  virtual bool IsFatalEnabled() = 0;                                              // 13
  virtual TClass GetOwnerClass() = 0;                                             // 14
  virtual void SetOwnerClass(TClass Value) = 0;                                   // 15
  virtual int32_t GetAppenderCount() = 0;                                         // 16
  virtual TIntfPtr<IAppender> GetAppender(int32_t Index) = 0;                     // 17
  virtual void SetAppender(int32_t Index, IAppender* Value) = 0;                  // 18
  virtual TIntfPtr<IAppender> GetAppenderByName(const std::string& Name) = 0;     // 19
  virtual void SetAppenderByName(const std::string& Name, IAppender* Value) = 0;  // 20
  virtual void Debug(const std::string& Msg) = 0;                                 // 21
  virtual void Debug(const std::string& Msg, Exception* e) = 0;                   // 22
  virtual void Debug(const std::string& Fmt, TVarRecs Args) = 0;                  // 23
  virtual void Debug(const std::string& Fmt, TVarRecs Args, Exception* e) = 0;    // 24
  virtual void Info(const std::string& Msg) = 0;                                  // 25
  virtual void Info(const std::string& Msg, Exception* e) = 0;                    // 26
  virtual void Info(const std::string& Fmt, TVarRecs Args) = 0;                   // 27
  virtual void Info(const std::string& Fmt, TVarRecs Args, Exception* e) = 0;     // 28
  virtual void Warn(const std::string& Msg) = 0;                                  // 29
  virtual void Warn(const std::string& Msg, Exception* e) = 0;                    // 30
  virtual void Warn(const std::string& Fmt, TVarRecs Args) = 0;                   // 31
  virtual void Warn(const std::string& Fmt, TVarRecs Args, Exception* e) = 0;     // 32
  virtual void Error(const std::string& Msg) = 0;                                 // 33
  virtual void Error(const std::string& Msg, Exception* e) = 0;                   // 34
  virtual void Error(const std::string& Fmt, TVarRecs Args) = 0;                  // 35
  virtual void Error(const std::string& Fmt, TVarRecs Args, Exception* e) = 0;    // 36
  virtual void Fatal(const std::string& Msg) = 0;                                 // 37
  virtual void Fatal(const std::string& Msg, Exception* e) = 0;                   // 38
  virtual void Fatal(const std::string& Fmt, TVarRecs Args) = 0;                  // 39
  virtual void Fatal(const std::string& Fmt, TVarRecs Args, Exception* e) = 0;    // 40
  virtual void AddAppender(const std::string& Name, IAppender* Appender) = 0;     // 41
  virtual void RemoveAppender(const std::string& Name) = 0;                       // 42
  virtual void RemoveAllAppenders() = 0;                                          // 43

  // The level operations called with a literal or other C string: the text is built only
  // once the level is known to be enabled, so a call at a filtered level allocates nothing,
  // and it is built in the thread's reused text, so an enabled call allocates nothing for it
  // either. They call only the level's Is...Enabled slot and the level slot itself.
  void Debug(const char* Msg) {
    if (IsDebugEnabled()) InText(Msg, [&](const std::string& T) { Debug(T); });
  }
  void Debug(const char* Msg, Exception* e) {
    if (IsDebugEnabled()) InText(Msg, [&](const std::string& T) { Debug(T, e); });
  }
  void Debug(const char* Fmt, TVarRecs Args) {
    if (IsDebugEnabled()) InText(Fmt, [&](const std::string& T) { Debug(T, Args); });
  }
  void Debug(const char* Fmt, TVarRecs Args, Exception* e) {
    if (IsDebugEnabled()) InText(Fmt, [&](const std::string& T) { Debug(T, Args, e); });
  }
  void Info(const char* Msg) {
    if (IsInfoEnabled()) InText(Msg, [&](const std::string& T) { Info(T); });
  }
  void Info(const char* Msg, Exception* e) {
    if (IsInfoEnabled()) InText(Msg, [&](const std::string& T) { Info(T, e); });
  }
  void Info(const char* Fmt, TVarRecs Args) {
    if (IsInfoEnabled()) InText(Fmt, [&](const std::string& T) { Info(T, Args); });
  }
  void Info(const char* Fmt, TVarRecs Args, Exception* e) {
    if (IsInfoEnabled()) InText(Fmt, [&](const std::string& T) { Info(T, Args, e); });
  }
  void Warn(const char* Msg) {
    if (IsWarnEnabled()) InText(Msg, [&](const std::string& T) { Warn(T); });
  }
  void Warn(const char* Msg, Exception* e) {
    if (IsWarnEnabled()) InText(Msg, [&](const std::string& T) { Warn(T, e); });
  }
  void Warn(const char* Fmt, TVarRecs Args) {
    if (IsWarnEnabled()) InText(Fmt, [&](const std::string& T) { Warn(T, Args); });
  }
  void Warn(const char* Fmt, TVarRecs Args, Exception* e) {
    if (IsWarnEnabled()) InText(Fmt, [&](const std::string& T) { Warn(T, Args, e); });
  }
  void Error(const char* Msg) {
    if (IsErrorEnabled()) InText(Msg, [&](const std::string& T) { Error(T); });
  }
  void Error(const char* Msg, Exception* e) {
    if (IsErrorEnabled()) InText(Msg, [&](const std::string& T) { Error(T, e); });
  }
  void Error(const char* Fmt, TVarRecs Args) {
    if (IsErrorEnabled()) InText(Fmt, [&](const std::string& T) { Error(T, Args); });
  }
  void Error(const char* Fmt, TVarRecs Args, Exception* e) {
    if (IsErrorEnabled()) InText(Fmt, [&](const std::string& T) { Error(T, Args, e); });
  }
  void Fatal(const char* Msg) {
    if (IsFatalEnabled()) InText(Msg, [&](const std::string& T) { Fatal(T); });
  }
  void Fatal(const char* Msg, Exception* e) {
    if (IsFatalEnabled()) InText(Msg, [&](const std::string& T) { Fatal(T, e); });
  }
  void Fatal(const char* Fmt, TVarRecs Args) {
    if (IsFatalEnabled()) InText(Fmt, [&](const std::string& T) { Fatal(T, Args); });
  }
  void Fatal(const char* Fmt, TVarRecs Args, Exception* e) {
    if (IsFatalEnabled()) InText(Fmt, [&](const std::string& T) { Fatal(T, Args, e); });
  }

 private:
  template <class F>
  static void InText(const char* S, F&& Call) {
    TFormatText text(TFormatText::fuFormatString);
    if (S) text.Text().assign(S);  // no C string: an empty text, as for ""
    Call(std::as_const(text.Text()));
  }
};

// Offered by the module's own loggers beside ILogger: a logger from elsewhere may end at slot
// 43, so this is asked for with QueryInterface, never assumed.
struct ILoggerFor : IKMInterface {
  static constexpr TGUID IID = MakeGUID("{3A8D6F21-C4B7-4E59-A1F0-7D2C9B5E8046}");
  static constexpr const char* InterfaceName = "ILoggerFor";
  // Logs one message with the given owner class in the record, whatever the logger's own
  // owner class is at that moment (the owner class is not changed).
  virtual void LogFor(TClass OwnerClass, TLogLevel Level, const std::string& Msg,
                      Exception* e) = 0;  // 7
};

// Which level operation a plain message goes through on a logger from elsewhere: the form
// with the message alone, or the one with an exception, called even when there is none.
enum class TMessageForm : uint8_t { Alone, WithException };

// A plain message (never formatted) through the level operations, with an exception in the
// form that takes one; a level out of range writes nothing.
inline void LogMessage(ILogger* Logger, TLogLevel Level, const std::string& Msg, Exception* e,
                       TMessageForm Form = TMessageForm::Alone) {
  const bool withException = e || Form == TMessageForm::WithException;
  switch (Level) {
    case lgDebug:
      return withException ? Logger->Debug(Msg, e) : Logger->Debug(Msg);
    case lgInfo:
      return withException ? Logger->Info(Msg, e) : Logger->Info(Msg);
    case lgWarn:
      return withException ? Logger->Warn(Msg, e) : Logger->Warn(Msg);
    case lgError:
      return withException ? Logger->Error(Msg, e) : Logger->Error(Msg);
    case lgFatal:
      return withException ? Logger->Fatal(Msg, e) : Logger->Fatal(Msg);
  }
}

// Sets the logger's owner class and logs one plain message. The record carries Owner even
// when another thread sets the owner class in between, where the logger offers ILoggerFor.
inline void LogAs(ILogger* Logger, TClass Owner, TLogLevel Level, const std::string& Msg,
                  Exception* e, TMessageForm Form = TMessageForm::Alone) {
  Logger->SetOwnerClass(Owner);
  if (Level > lgFatal) return;
  if (TIntfPtr<ILoggerFor> logFor = Supports<ILoggerFor>(Logger))
    logFor->LogFor(Owner, Level, Msg, e);
  else
    LogMessage(Logger, Level, Msg, e, Form);
}

// Whether the logger writes records of the level, through the level's Is...Enabled slot.
inline bool IsLevelEnabled(ILogger* Logger, TLogLevel Level) {
  switch (Level) {
    case lgDebug:
      return Logger->IsDebugEnabled();
    case lgInfo:
      return Logger->IsInfoEnabled();
    case lgWarn:
      return Logger->IsWarnEnabled();
    case lgError:
      return Logger->IsErrorEnabled();
    case lgFatal:
      return Logger->IsFatalEnabled();
  }
  return false;
}

// The level operations with the arguments given one by one; nothing is built at a filtered
// level:
//   LogFormat(Logger, lgInfo, "served %d in %d us", Id, Micros);
template <class F, class... A>
void LogFormat(ILogger* Logger, TLogLevel Level, const F& Format, const A&... Args) {
  if (!IsLevelEnabled(Logger, Level)) return;
  const std::string& Fmt = Format;
  auto send = [&](TVarRecs List) {
    switch (Level) {
      case lgDebug:
        return Logger->Debug(Fmt, List);
      case lgInfo:
        return Logger->Info(Fmt, List);
      case lgWarn:
        return Logger->Warn(Fmt, List);
      case lgError:
        return Logger->Error(Fmt, List);
      case lgFatal:
        return Logger->Fatal(Fmt, List);
    }
  };
  if constexpr (sizeof...(A) == 0) {
    send(TVarRecs());
  } else {
    const TVarRec list[] = {TVarRec(Args)...};
    send(TVarRecs(list, sizeof...(A)));
  }
}

// Offered by the module's own loggers beside ILogger, asked for with QueryInterface: the
// logger keeps every word it is given equal to its category, from AddCategoryMirror until
// RemoveCategoryMirror returns, so that a holder tests a level with one load and no call.
// The word belongs to the holder and must outlive its registration.
struct ILoggerCategoryMirror : IKMInterface {
  static constexpr TGUID IID = MakeGUID("{9E2B5C47-1D3A-4F86-B0C9-6A4E8D2F7B13}");
  static constexpr const char* InterfaceName = "ILoggerCategoryMirror";
  virtual void AddCategoryMirror(std::atomic<uint8_t>* Word) = 0;     // 7
  virtual void RemoveCategoryMirror(std::atomic<uint8_t>* Word) = 0;  // 8
};

// A message whose text is made when it is first read (on the drain, for a queued record): the
// caller's arguments packed by value, and the caller's own function that formats them.
struct TDeferredMessage {
  // Formats the packed arguments with Format and hands the whole text to Put, once. Never
  // throws; a text that cannot be made is reported in the text.
  using TPut = void (*)(void* Out, const char* Text, size_t Size) noexcept;
  using TRender = void (*)(const void* Packed, std::string_view Format, void* Out,
                           TPut Put) noexcept;
  TRender Render = nullptr;
  std::string_view Format;
  bool FormatStays = false;  // the text outlives every record (a literal): not copied
  const void* Packed = nullptr;  // trivially copyable bytes, copied into the record
  size_t PackedSize = 0;
};

// Offered by the module's own loggers beside ILogger, asked for with QueryInterface.
struct ILoggerDeferred : IKMInterface {
  static constexpr TGUID IID = MakeGUID("{6D41B8E2-93C7-4A5F-8E16-2B7F0C94D3A8}");
  static constexpr const char* InterfaceName = "ILoggerDeferred";
  // Logs Message at Level: an asynchronous logger queues it unformatted, a synchronous one
  // formats it at once.
  virtual void LogDeferred(TLogLevel Level, const TDeferredMessage& Message, Exception* E) = 0;  // 7
};

// Offered by the module's own loggers beside ILogger, asked for with QueryInterface. The queue
// is the process's, so any of its loggers answers for all of them.
struct ILogQueueFlush : IKMInterface {
  static constexpr TGUID IID = MakeGUID("{08A9FBF1-CF90-4645-A6D8-6BEE2D9C1555}");
  static constexpr const char* InterfaceName = "ILogQueueFlush";
  // True once every record queued before the call has been handed to its appenders; false
  // when DeadlineMs passes first, and at once on a thread that delivers queued records (it
  // would wait on itself).
  virtual bool FlushQueued(int64_t DeadlineMs) = 0;  // 7
};
