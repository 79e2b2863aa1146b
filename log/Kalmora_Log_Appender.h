// Kalmora_Log_Appender: the appender contract: a destination for records.
#pragma once
#include "log/Kalmora_Log_Layout.h"

// The numbers are virtual table slots, so inserting or reordering a method breaks callers compiled
// against the old order. GetLayout returns a counted reference, while SetLayout takes a plain
// pointer.
struct IAppender : IKMInterface {
  static constexpr TGUID IID = MakeGUID("{D198B7BB-9522-4D9B-B70E-82951C5A6701}");
  static constexpr const char* InterfaceName = "IAppender";
  virtual TLogCategory GetLogCategory() = 0;            // 7
  virtual void SetLogCategory(TLogCategory Value) = 0;  // 8
  virtual TIntfPtr<ILayout> GetLayout() = 0;            // 9
  virtual void SetLayout(ILayout* Value) = 0;           // 10
  virtual void DoAppend(ILogData* LogData) = 0;         // 11
  virtual bool RequiresLayout() = 0;                    // 12
};

// Offered by appenders that write a run of records at once (the file appender), asked for
// with QueryInterface by the queue's drain, which hands it runs of pairs already waiting for
// the one appender; others get their records through DoAppend one by one. The run goes out in
// order, with the bytes and the order of Count DoAppend calls, under one hold of the
// appender's lock. Every record gets its own chance: one that fails is lost as it would be
// through DoAppend and the run goes on; the first such failure is raised once the run is done.
struct IAppenderBlock : IKMInterface {
  static constexpr TGUID IID = MakeGUID("{E365C428-C16D-4786-B60A-C7D021BD4673}");
  static constexpr const char* InterfaceName = "IAppenderBlock";
  virtual void DoAppendBlock(ILogData* const* Records, int32_t Count) = 0;  // 7
};

// Offered beside IAppender by an appender that can keep a record without delivering it now
// (the HTTP appender with a spool), asked for with QueryInterface: past the host's stop
// deadline the queue hands such an appender what still waits instead of dropping it.
struct IAppenderKeeper : IKMInterface {
  static constexpr TGUID IID = MakeGUID("{8E3F2C61-4D7A-4B19-A6C5-93D0E1F47B28}");
  static constexpr const char* InterfaceName = "IAppenderKeeper";
  virtual bool KeepsPastDeadline() = 0;  // 7
};
