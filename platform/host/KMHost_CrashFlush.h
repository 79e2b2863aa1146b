// KMHost_CrashFlush: the host's opt-in crash flush. While it is armed, a fatal signal (SIGSEGV,
// SIGBUS, SIGFPE, SIGILL, SIGABRT) or std::terminate refuses new log calls, wakes a thread
// started beforehand that has the queues deliver what they hold, waits for it within a
// deadline, writes one line on standard error, and then lets the previous disposition end the
// process as it would have ended without the flush.
#pragma once
#include <cstddef>
#include <cstdint>

inline namespace kmhost {

// Installs the handlers and starts the flush thread; arming again while armed only sets the
// deadline. Raises EOSError when the thread's descriptors cannot be made.
void ArmCrashFlush(int64_t DeadlineMs);
// Ends the flush thread and puts back the handlers found when arming (a handler installed
// after ours stays; ours then passes every signal straight on to what it found).
void DisarmCrashFlush();
bool CrashFlushArmed();

// An alternate signal stack for the calling thread while the crash flush is armed, so that a
// stack overflow still runs the handler; the host's own threads each hold one for their
// lifetime. A thread that has a stack of its own keeps it.
class TCrashSignalStack {
 public:
  TCrashSignalStack();
  ~TCrashSignalStack();
  TCrashSignalStack(const TCrashSignalStack&) = delete;
  TCrashSignalStack& operator=(const TCrashSignalStack&) = delete;

 private:
  void* FStack = nullptr;
};

}  // namespace kmhost
