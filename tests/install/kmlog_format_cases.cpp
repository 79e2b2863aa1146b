// Calls the front end's format checker must refuse, one per KMLOG_CASE_<name>; the install tests
// compile each and expect the diagnostic that names the fault. "Accepted" must compile.
#include <kmlog/kmlog.h>

#include <string>
#include <vector>

void Calls(const kmlog::Logger& log, [[maybe_unused]] const std::exception& e) {
  [[maybe_unused]] const std::string s = "s";
  [[maybe_unused]] int x = 1;
#if defined(KMLOG_CASE_Accepted)
  log.info("served %d in %d us", 1, 100);
  log.info("%u %x %X %d", 1u, 255, -1LL, short(3));
  log.info("%e %f %g %n %m %.3f %8.2e", 1.0, 2.0f, 3.0, 4.0, 5.0, 6.0, 7.0);
  log.info("%s %s %s %s %S", s, std::string_view("v"), "lit", 'c', static_cast<const char*>("p"));
  log.info("%-6s|%*d|%.*f|%-*.*s", "a", 4, 2, 1, 2.5, 5, 2, "abcdef");
  log.info("%1:s %0:s %1:s", "first", "second");
  log.info("%p %p %%", &x, nullptr);
  log.info("plain 100%");
  log.info(s);
  log.info(kmlog::runtimeFormat(s), 1, "two", 3.0);
  log.error(e, "failed %d", 1);
  log.warn(kmlog::here(), "at %s", "here");
  log.fatal(kmlog::here(), e, "both");
  log.debug(e, s);
#elif defined(KMLOG_CASE_WrongType)
  log.info("served %d", "x");
#elif defined(KMLOG_CASE_FloatForInteger)
  log.info("%d", 1.5);
#elif defined(KMLOG_CASE_IntegerForFloat)
  log.info("%f", 1);
#elif defined(KMLOG_CASE_TextForPointer)
  log.info("%p", "x");
#elif defined(KMLOG_CASE_SecondArgument)
  log.info("%d %s", 1, 2);
#elif defined(KMLOG_CASE_TooFew)
  log.info("%d %d", 1);
#elif defined(KMLOG_CASE_TooMany)
  log.info("%d", 1, 2);
#elif defined(KMLOG_CASE_Bool)
  log.info("done %s", true);
#elif defined(KMLOG_CASE_BadIndex)
  log.info("%2:d", 1, 2);
#elif defined(KMLOG_CASE_IndexedNextPastEnd)
  log.info("%1:d %d", 1, 2);
#elif defined(KMLOG_CASE_UnknownConversion)
  log.info("%y", 1);
#elif defined(KMLOG_CASE_TrailingPercent)
  log.info("%d %", 1);
#elif defined(KMLOG_CASE_StarWidthNotInt32)
  log.info("%*d", 4LL, 1);
#elif defined(KMLOG_CASE_StarIndex)
  log.info("%*:d", 0, 1);
#elif defined(KMLOG_CASE_UnsupportedType)
  log.info("%s", std::vector<int>{});
#elif defined(KMLOG_CASE_WithException)
  log.error(e, "%d", "x");
#elif defined(KMLOG_CASE_WithWhere)
  log.error(kmlog::here(), "%s %s", "x");
#endif
}
