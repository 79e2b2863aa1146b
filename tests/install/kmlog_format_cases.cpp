// Calls the front end's format checker must refuse, one per KMLOG_CASE_<name>; the install tests
// compile each and expect the diagnostic that names the fault. "Accepted" must compile.
#include <kmlog/kmlog.h>

#include <string>
#include <vector>

// A user type with its own spec letters: 'b' or 'p'.
struct Point {
  int X, Y;
};
template <>
struct fmt::formatter<Point> {
  // Stays 'p' when the field has no spec, so "{}" and "{:p}" print alike.
  char Style = 'p';
  // Being constexpr, it can run while a format string is checked at compile time, where reaching
  // the throw is a compile error. For "{:b}" it stores 'b' and returns at the closing brace;
  // "{:bx}" reaches the throw.
  constexpr auto parse(fmt::format_parse_context& Ctx) {
    auto it = Ctx.begin();
    if (it != Ctx.end() && (*it == 'b' || *it == 'p')) Style = *it++;
    if (it != Ctx.end() && *it != '}') throw fmt::format_error("Point takes b or p");
    return it;
  }
  // Point{3, 4} gives "[3 4]" under 'b' and "(3, 4)" under 'p'.
  auto format(const Point& P, fmt::format_context& Ctx) const {
    return Style == 'b' ? fmt::format_to(Ctx.out(), "[{} {}]", P.X, P.Y)
                        : fmt::format_to(Ctx.out(), "({}, {})", P.X, P.Y);
  }
};

// A build compiles one branch at most, so the parameter e and the locals may go unused.
void Calls(const kmlog::Logger& log, [[maybe_unused]] const std::exception& e) {
  [[maybe_unused]] const std::string s = "s";
  [[maybe_unused]] int x = 1;
#if defined(KMLOG_CASE_Accepted)
  log.info("served {} in {} us", 1, 100);
  log.info("{:>8} {:<4} {:^6} {:*^9} {:08.3f} {:+d} {:#x} {:#o} {:b} {:X}", s, 1u, 'c', "m", 2.5, 3,
           255, 8, 5LL, short(3));
  log.info("{:e} {:.2f} {:g} {:.3} {:E}", 1.0, 2.0f, 3.0, 4.0L, 5.0);
  log.info("{} {} {} {:.2}", s, std::string_view("v"), "lit", static_cast<const char*>("p"));
  // Nested fields take the arguments after their value, in order: "abcdef", 5, 2 is cut to "ab"
  // and padded to width 5.
  log.info("{:<{}}|{:.{}f}|{:>{}.{}}", "a", 4, 2.5, 1, "abcdef", 5, 2);
  log.info("{1} {0} {1:>3}", "first", "second");
  log.info("{} {} {{}} {}", static_cast<const void*>(&x), nullptr, true);
  log.info("{:c} {:d}", 65, 'A');
  log.info("{} {:b} {:p}", Point{1, 2}, Point{3, 4}, Point{5, 6});
  log.info("plain 100% {} {{");
  log.info(s);
  log.info(kmlog::runtimeFormat(s), 1, "two", 3.0);
  log.error(e, "failed {}", 1);
  log.warn(kmlog::here(), "at {}", "here");
  log.fatal(kmlog::here(), e, "both");
  log.debug(e, s);
#elif defined(KMLOG_CASE_WrongType)
  log.info("served {:d}", "x");
#elif defined(KMLOG_CASE_PrecisionForInteger)
  log.info("{:.2f}", 1);
#elif defined(KMLOG_CASE_SecondArgument)
  log.info("{} {:x}", 1, "two");
#elif defined(KMLOG_CASE_TooFew)
  log.info("{} {}", 1);
#elif defined(KMLOG_CASE_TooMany)
  log.info("{}", 1, 2);
#elif defined(KMLOG_CASE_PascalPercent)
  log.info("%d items", 3);
#elif defined(KMLOG_CASE_PascalIndexBesideBraces)
  log.info("{} and %0:s", 1, "two");
#elif defined(KMLOG_CASE_BadIndex)
  // Indexes count from zero, so two arguments end at {1}.
  log.info("{2}", 1, 2);
#elif defined(KMLOG_CASE_MixedIndexing)
  log.info("{} {1}", 1, 2);
#elif defined(KMLOG_CASE_NamedArgument)
  log.info("{name}", 1);
#elif defined(KMLOG_CASE_LoneClosingBrace)
  log.info("{} }", 1);
#elif defined(KMLOG_CASE_UnclosedField)
  log.info("value {:>8", 1);
#elif defined(KMLOG_CASE_WidthNotAnInteger)
  log.info("{:{}}", 1, "w");
#elif defined(KMLOG_CASE_NoFormatter)
  log.info("{}", std::vector<int>{});
#elif defined(KMLOG_CASE_PointerToInt)
  // &x is an int*; the accepted case casts it to const void* first.
  log.info("{} {}", 1, &x);
#elif defined(KMLOG_CASE_WithException)
  log.error(e, "{:d}", "x");
#elif defined(KMLOG_CASE_WithWhere)
  // The location is not a format argument, which leaves "x" alone for two fields.
  log.error(kmlog::here(), "{} {}", "x");
#endif
}
