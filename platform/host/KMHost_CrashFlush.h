// KMHost_CrashFlush: the host's opt-in crash flush. While it is armed, a fatal signal (SIGSEGV,
// SIGBUS, SIGFPE, SIGILL, SIGABRT) or std::terminate refuses new log calls, wakes a thread
// started beforehand that has the queues deliver what they hold, waits for it within a
// deadline, writes one line on standard error, and then lets the previous disposition end the
// process as it would have ended without the flush.
#pragma once
#include <cstddef>
#include <cstdint>

#ifndef KM_HOST_API
#define KM_HOST_API __attribute__((visibility("default")))
#endif

inline namespace kmhost {

// Installs the handlers and starts the flush thread; arming again while armed only sets the
// deadline. Raises EOSError when the thread's descriptors cannot be made.
void ArmCrashFlush(int64_t DeadlineMs);
// Ends the flush thread and puts back the handlers found when arming (a handler installed
// after ours stays; ours then passes every signal straight on to what it found).
void DisarmCrashFlush();
bool CrashFlushArmed();
// What a flush does around its work: raises the priority of every TCrashFlushThread as far as
// the process may, and puts back what each had (exported for the tests).
KM_HOST_API void HurryCrashFlushThreads();
KM_HOST_API void UnhurryCrashFlushThreads();

// One of the host's own threads (the pool's, whose waits run the drains, and the flush
// thread) while the crash flush is armed. It has an alternate signal stack, so that a stack
// overflow still runs the handler (a thread that has a stack of its own keeps it), and while a
// flush runs it is scheduled before the process's other threads and the machine's other
// processes, as far as the process may raise a priority (CAP_SYS_NICE, or RLIMIT_NICE).
class TCrashFlushThread {
 public:
  TCrashFlushThread();
  ~TCrashFlushThread();
  TCrashFlushThread(const TCrashFlushThread&) = delete;
  TCrashFlushThread& operator=(const TCrashFlushThread&) = delete;

 private:
  void* FStack = nullptr;
  int FSlot = -1;
};

}  // namespace kmhost
