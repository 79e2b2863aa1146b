/*
 * Turns the argument vector into a TCommandLine and renders the help texts and the roff manual
 * page from the tables kCommands and kOptions. ParseCommandLine works in two passes: ParseGlobal
 * reads the options before the command word, then ParseHelp or ParseCommand reads what follows it,
 * and getopt's global optind carries the position from one pass to the next. Option values are
 * checked while parsing and stored as text, so the TCommandLine accessors only look them up. Parse
 * errors travel back as one line of text with a false result; printing them and choosing the exit
 * status is left to the caller.
 */
#include "platform/host/kmhost/KMHost_Options.h"

#include <getopt.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <sstream>

namespace {

// One row of kCommands. Arguments has a default, so a row names it only when its usage line
// differs, as help's "[COMMAND]" does.
struct TCommandSpec {
  const char* Name;
  const char* Summary;
  const char* Details;  // more lines for the command's help, or empty
  const char* Arguments = "[options]";
};

// Row order is the order in the help text and the manual page. A new row is accepted by the parser
// at once, but main must also dispatch it: a command it doesn't test for ends in CmdCheck. The
// help row makes the word known; ParseHelp handles it.
constexpr TCommandSpec kCommands[] = {
    {"classes", "list the registered classes and their published properties", ""},
    {"run", "log each line of standard input",
     "A leading debug:, info:, warn:, error: or fatal: picks the level (default info).\n"
     "SIGHUP builds the configuration again and switches to it (files are reopened);\n"
     "SIGINT and SIGTERM stop reading, deliver every accepted record and exit with\n"
     "128 + the signal's number; a second one during that stop ends at once.\n"},
    {"demo", "a short burst at every level from several threads, host events and SQLite",
     "With a configuration, its loggers and its database adapter are used.\n"},
    {"check", "build the configuration, print what was built, warn about it, log nothing",
     "--config - reads the configuration from standard input. Warnings (file names that cannot\n"
     "be created, URLs that would be refused, NUL bytes in texts, settings with no effect,\n"
     "digits read as a width, JSON records with no separator in a file) go to standard error\n"
     "and leave the exit status 0.\n"},
    {"help", "show kmhost's help, or a command's", "", "[COMMAND]"},
};

// The words in Commands must match names in kCommands exactly, because Takes compares whole words.
// A line break inside a help text is fine: OptionLine indents what follows it.
constexpr TOptionSpec kOptions[] = {
    {"config", TOptionKind::Text, "FILE", "run demo check",
     "a file, pipe or FIFO (check: - for standard input; run and demo: built-in by default)"},
    {"module", TOptionKind::List, "PATH", "classes run demo check",
     "a module to load besides the logging module, which is always loaded (repeatable;\n"
     "a bare name is looked for beside it; a libKMLog.so given here replaces it)"},
    {"logger", TOptionKind::Text, "ID", "run demo",
     "the logger to write to (default: the configuration's \"logger\")"},
    {"max-config-size", TOptionKind::Size, "BYTES", "run demo check",
     "refuse larger configurations (suffix K, M or G; 64M)"},
    {"stop-deadline", TOptionKind::Text, "MS", "run demo",
     "bound the stop: what still waits then is dropped and counted"},
    {"markdown", TOptionKind::Flag, "", "classes", "print the configuration reference as Markdown"},
    {"added", TOptionKind::Flag, "", "classes",
     "only the classes of the modules given with --module"},
};

// RoffExitStatuses takes this text apart again: the first line must stay a heading, and each row
// needs at least two blanks between code and meaning, with no double blank inside the code.
const char* const kExitStatusText =
    "exit status:\n"
    "  0      success\n"
    "  1      output could not be written, or the host failed\n"
    "  2      usage or configuration error\n"
    "  128+N  stopped by signal N (130 SIGINT, 143 SIGTERM)\n";

const char* const kGeneralNotes =
    "'kmhost help COMMAND' lists a command's options. Without --config, run and demo use\n"
    "the built-in configuration: the console plus a daily file under ./logs/.\n"
    "The switch -debug (or /debug) is accepted anywhere: it turns on the module's trace.\n";

// Starting at 256 keeps these values clear of every character getopt_long can return here, such as
// 'h', ':' and '?', so one comparison separates table options from the rest.
constexpr int kFirstOptionValue = 256;  // getopt_long's value for kOptions[0]

bool IsDebugSwitch(const char* Arg) {
  return strcasecmp(Arg, "-debug") == 0 || strcasecmp(Arg, "/debug") == 0;
}

const TCommandSpec* FindCommand(const std::string& Name) {
  for (const TCommandSpec& c : kCommands)
    if (Name == c.Name) return &c;
  return nullptr;
}

// Splitting at blanks compares whole words, so a command whose name is part of another's would not
// pick up its options.
bool Takes(const TOptionSpec& Option, const std::string& Command) {
  std::istringstream names(Option.Commands);
  std::string name;
  while (names >> name)
    if (name == Command) return true;
  return false;
}

// "64M" gives 67108864; false for anything but digits with an optional K, M or G.
bool ParseSize(const std::string& Text, uint64_t& Value) {
  size_t digits = 0;
  Value = 0;
  while (digits < Text.size() && Text[digits] >= '0' && Text[digits] <= '9') {
    // If the product wraps around, dividing by 10 no longer gives the old value, so too many
    // digits are refused instead of yielding a small number.
    uint64_t next = Value * 10 + uint64_t(Text[digits] - '0');
    if (next / 10 != Value) return false;
    Value = next;
    ++digits;
  }
  // At least one digit and at most one character after the digits: "M" and "64MB" both fail here.
  if (digits == 0 || Text.size() - digits > 1) return false;
  if (digits == Text.size()) return true;
  const std::string suffixes = "KMG";
  size_t shift = suffixes.find(char(toupper(uint8_t(Text.back()))));
  if (shift == std::string::npos) return false;
  // The suffix's position gives the power of 1024: for "2g", G is at 2, so the shift is (2 + 1) *
  // 10 = 30 and the result 2147483648.
  shift = (shift + 1) * 10;
  // Checked before shifting, since bits shifted out at the top would be lost silently.
  if (Value > (UINT64_MAX >> shift)) return false;
  Value <<= shift;
  return true;
}

// The argument getopt_long refused, as the user wrote it (without an "=value").
std::string Offending(char** Argv, int Optind) {
  std::string arg = Optind > 0 ? Argv[Optind - 1] : "";
  return arg.substr(0, arg.find('='));
}

// Words the error from what getopt_long leaves in optopt: a table option's own value when its
// argument is missing or unwanted, the character for an unknown short option, 0 for an unknown
// long one. Only in the first case does index fall inside Specs; otherwise the name comes from the
// argument just scanned.
std::string BadOption(char** Argv, int Result, const std::vector<const TOptionSpec*>& Specs) {
  int index = optopt - kFirstOptionValue;
  std::string name = index >= 0 && size_t(index) < Specs.size()
                         ? std::string("--") + Specs[size_t(index)]->Name
                         : Offending(Argv, optind);
  if (Result == ':') return "option '" + name + "' needs a value";
  if (index >= 0) return "option '" + name + "' takes no value";
  if (optopt > 0 && optopt < kFirstOptionValue)
    return std::string("unknown option '-") + char(optopt) + "'";
  return "unknown option '" + name + "'";
}

// Help starts in column 28. "  --max-config-size BYTES" has 25 characters and is padded; a left
// part of 28 or more gets a line of its own, so the two columns never touch.
std::string OptionLine(const char* Name, const char* Value, const char* Help) {
  std::string left = std::string("  --") + Name + (*Value ? std::string(" ") + Value : "");
  if (left.size() < 28)
    left.resize(28, ' ');
  else
    left += "\n" + std::string(28, ' ');
  std::string help;
  for (const char* c = Help; *c; ++c)
    help += *c == '\n' ? "\n" + std::string(28, ' ') : std::string(1, *c);
  return left + help + "\n";
}

// Reads only the options before the command. Args must end with a null pointer, which is not
// counted in argc.
bool ParseGlobal(std::vector<char*>& Args, TCommandLine& Line, std::string& Error) {
  static const option kGlobal[] = {{"help", no_argument, nullptr, 'h'},
                                   {"version", no_argument, nullptr, 'V'},
                                   {nullptr, 0, nullptr, 0}};
  int argc = int(Args.size()) - 1;
  // Zero makes glibc's getopt start a fresh scan and reset its internal state; ParseCommand does
  // the same for its own vector.
  optind = 0;
  opterr = 0;
  // The leading '+' stops the scan at the first non-option, leaving optind on the command word;
  // without it the command's own options would be read here and refused as unknown. The ':' makes
  // a missing value come back as ':' instead of '?'.
  for (int c; (c = getopt_long(argc, Args.data(), "+:hV", kGlobal, nullptr)) != -1;) {
    if (c == 'h') {
      Line.Help = true;
    } else if (c == 'V') {
      Line.Version = true;
    } else {
      Error = "kmhost: " + BadOption(Args.data(), c, {}) + "; see 'kmhost --help'";
      return false;
    }
  }
  return true;
}

// Argv[0] is the command word, which getopt_long skips as it would a program name. Only options
// this command takes are offered, so another command's option is reported as unknown.
bool ParseCommand(char** Argv, int Argc, TCommandLine& Line, std::string& Error) {
  std::vector<option> longs;
  std::vector<const TOptionSpec*> specs;
  for (const TOptionSpec& o : kOptions)
    if (Takes(o, Line.Command)) {
      // The value encodes the position in specs, not in kOptions, so longs and specs must grow
      // together.
      longs.push_back({o.Name, o.Kind == TOptionKind::Flag ? no_argument : required_argument,
                       nullptr, kFirstOptionValue + int(specs.size())});
      specs.push_back(&o);
    }
  longs.push_back({"help", no_argument, nullptr, 'h'});
  longs.push_back({nullptr, 0, nullptr, 0});
  const std::string where = "kmhost " + Line.Command + ": ";
  const std::string hint = "; see 'kmhost " + Line.Command + " --help'";
  optind = 0;
  for (int c; (c = getopt_long(Argc, Argv, ":h", longs.data(), nullptr)) != -1;) {
    if (c == 'h') {
      Line.Help = true;
      // Parsing goes on after --help, so a bad option later on the line is still an error.
      continue;
    }
    if (c < kFirstOptionValue) {
      Error = where + BadOption(Argv, c, specs) + hint;
      return false;
    }
    const TOptionSpec& spec = *specs[size_t(c - kFirstOptionValue)];
    // optarg is null for a flag and must not be made into a string.
    std::string value = spec.Kind == TOptionKind::Flag ? "1" : optarg;
    uint64_t size = 0;
    // "--config=" reaches this point with an empty value. Refusing it lets an empty result of Text
    // mean that the option is absent.
    if (spec.Kind != TOptionKind::Flag && value.empty()) {
      Error = where + "option '--" + spec.Name + "' needs a value" + hint;
      return false;
    }
    if (spec.Kind == TOptionKind::Size && !ParseSize(value, size)) {
      Error = where + "option '--" + spec.Name +
              "' expects a byte count such as 65536 or 64M, not '" + value + "'";
      return false;
    }
    // A repeated option keeps its last value. Sizes are stored as plain decimal bytes, "64M" as
    // "67108864", which is what TCommandLine::Size converts back. A List option is stored here
    // too, so Has works for it.
    Line.Values[spec.Name] = spec.Kind == TOptionKind::Size ? std::to_string(size) : value;
    if (spec.Kind == TOptionKind::List) Line.Lists[spec.Name].push_back(value);
  }
  // No command parsed here takes positional arguments, so anything left after the options is an
  // error.
  if (optind < Argc) {
    Error = where + "unexpected argument '" + std::string(Argv[optind]) + "'" + hint;
    return false;
  }
  return true;
}

// "kmhost help [COMMAND]" is "kmhost [COMMAND] --help".
bool ParseHelp(char** Argv, int Argc, TCommandLine& Line, std::string& Error) {
  Line.Help = true;
  // Drops the word "help" itself: an empty command makes UsageText give the general text.
  Line.Command.clear();
  if (Argc > 2) {
    Error = "kmhost help: unexpected argument '" + std::string(Argv[2]) + "'; see 'kmhost help'";
    return false;
  }
  if (Argc < 2) return true;
  std::string name = Argv[1];
  if (name == "--help" || name == "-h") name = "help";
  if (!FindCommand(name)) {
    Error = "kmhost help: unknown command '" + name + "'; see 'kmhost --help'";
    return false;
  }
  Line.Command = name;
  return true;
}

}  // namespace

std::string TCommandLine::Text(const std::string& Name) const {
  auto it = Values.find(Name);
  return it == Values.end() ? std::string() : it->second;
}

// Meant for options of kind Size. Another option's value is the user's raw text, and std::stoull
// throws if that doesn't start with a number.
uint64_t TCommandLine::Size(const std::string& Name, uint64_t Default) const {
  auto it = Values.find(Name);
  return it == Values.end() ? Default : std::stoull(it->second);
}

std::vector<std::string> TCommandLine::List(const std::string& Name) const {
  auto it = Lists.find(Name);
  return it == Lists.end() ? std::vector<std::string>() : it->second;
}

bool ParseCommandLine(int Argc, char** Argv, TCommandLine& Line, std::string& Error) {
  // Works on a copy of the pointers, so getopt's reordering doesn't touch Argv. Slot 0 is filled
  // even when Argc is 0, because scanning starts at index 1.
  std::vector<char*> args{Argc > 0 ? Argv[0] : const_cast<char*>("kmhost")};
  // Removed before getopt sees them: "-debug" would be read as a cluster of short options, and
  // "/debug" could be taken for the command.
  for (int i = 1; i < Argc; ++i)
    if (!IsDebugSwitch(Argv[i])) args.push_back(Argv[i]);
  args.push_back(nullptr);
  if (!ParseGlobal(args, Line, Error)) return false;
  int argc = int(args.size()) - 1;
  // No command is not an error here; main decides what to do, after looking at Version and Help.
  if (optind >= argc) return true;
  Line.Command = args[size_t(optind)];
  if (!FindCommand(Line.Command)) {
    Error = "kmhost: unknown command '" + Line.Command + "'; see 'kmhost --help'";
    return false;
  }
  // Saved because ParseCommand resets optind.
  int first = optind;
  if (Line.Command == "help") return ParseHelp(args.data() + first, argc - first, Line, Error);
  return ParseCommand(args.data() + first, argc - first, Line, Error);
}

// An unknown name gives the general text, just as an empty one does.
std::string UsageText(const std::string& Command) {
  const TCommandSpec* command = FindCommand(Command);
  std::string text;
  if (!command) {
    text = "usage: kmhost [-h|--help] [-V|--version] COMMAND [options]\ncommands:\n";
    for (const TCommandSpec& c : kCommands) {
      std::string name = std::string("  ") + c.Name;
      // Pads the name to a 12-character column. A name longer than nine characters would leave no
      // blank before the summary, or be cut.
      name.resize(12, ' ');
      text += name + c.Summary + "\n";
    }
    return text + kGeneralNotes + kExitStatusText;
  }
  text = "usage: kmhost " + Command + " " + command->Arguments + "\n" + command->Summary + ".\n" +
         command->Details;
  text += "options:\n";
  for (const TOptionSpec& o : kOptions)
    if (Takes(o, Command)) text += OptionLine(o.Name, o.Value, o.Help);
  // Added by hand, since --help is not in kOptions.
  text += OptionLine("help", "", "this text");
  return text + kExitStatusText;
}

namespace {

// Text as roff shows it literally: backslashes and hyphens escaped, no line starting a request.
std::string Roff(const std::string& Text) {
  std::string out;
  bool lineStart = true;
  for (char c : Text) {
    // A dot or apostrophe at the start of a line would make roff read it as a request; the
    // zero-width \& prevents that. kGeneralNotes begins with an apostrophe and needs it.
    if (lineStart && (c == '.' || c == '\'')) out += "\\&";
    if (c == '\\')
      out += "\\e";
    else if (c == '-')
      out += "\\-";
    else
      out += c;
    lineStart = c == '\n';
  }
  return out;
}

// Ends the text with a line break so that the next request starts its own line. Empty text stays
// empty, as a blank line would show up as vertical space.
std::string RoffLines(const std::string& Text) {
  std::string out = Roff(Text);
  if (!out.empty() && out.back() != '\n') out += '\n';
  return out;
}

// The exit status rows of the help text ("  CODE  meaning") as a tagged list.
std::string RoffExitStatuses() {
  std::istringstream rows(kExitStatusText);
  std::string row, out;
  std::getline(rows, row);  // the heading
  while (std::getline(rows, row)) {
    size_t code = row.find_first_not_of(' ');
    if (code == std::string::npos) continue;
    // For "  0      success", code is 2, gap 3 and meaning 9, giving the tag "0" and the body
    // "success".
    size_t gap = row.find("  ", code);
    size_t meaning = gap == std::string::npos ? row.size() : row.find_first_not_of(' ', gap);
    out += ".TP\n.B " + Roff(row.substr(code, gap - code)) + "\n" +
           RoffLines(meaning == std::string::npos ? "" : row.substr(meaning));
  }
  return out;
}

}  // namespace

// Table texts pass through Roff or RoffLines, while the literals here are roff already and must
// not. The date field of .TH is empty, so the page depends only on Version and the tables.
std::string ManualPage(const std::string& Version) {
  std::string page = ".TH KMHOST 1 \"\" \"kmhost " + Roff(Version) + "\" \"User Commands\"\n";
  page += ".SH NAME\nkmhost \\- host program for the KMLog logging module\n";
  page += ".SH SYNOPSIS\n.B kmhost\n";
  page +=
      "[\\fB\\-h\\fR|\\fB\\-\\-help\\fR] [\\fB\\-V\\fR|\\fB\\-\\-version\\fR] "
      "\\fICOMMAND\\fR [\\fIoptions\\fR]\n";
  page +=
      ".SH DESCRIPTION\n"
      "kmhost starts a host, loads the logging module and acts on one command, building\n"
      "the objects of a JSON configuration through the module's factory.\n";
  page += RoffLines(kGeneralNotes);
  page += ".SH COMMANDS\n";
  for (const TCommandSpec& c : kCommands) {
    // .TP takes exactly the next line as its tag, so name and arguments must stay on one line.
    page += ".TP\n\\fB" + Roff(c.Name) + "\\fR " + Roff(c.Arguments) + "\n";
    page += RoffLines(std::string(c.Summary) + ".");
    // .IP keeps the details indented under the same command as a further paragraph.
    if (*c.Details) page += ".IP\n" + RoffLines(c.Details);
  }
  page += ".SH OPTIONS\n";
  for (const TOptionSpec& o : kOptions) {
    page += ".TP\n\\fB\\-\\-" + Roff(o.Name) + "\\fR";
    if (*o.Value) page += " \\fI" + Roff(o.Value) + "\\fR";
    std::string commands = o.Commands;
    // Turns "run demo check" into "run, demo, check". Stepping by 2 passes the inserted comma and
    // blank; otherwise that blank would be found again without end.
    for (size_t at = 0; (at = commands.find(' ', at)) != std::string::npos; at += 2)
      commands.replace(at, 1, ", ");
    page += "\n" + RoffLines(std::string(o.Help) + "; for " + commands + ".");
  }
  page += ".TP\n\\fB\\-h\\fR, \\fB\\-\\-help\\fR\nthe help text of kmhost or of a command\n";
  page += ".TP\n\\fB\\-V\\fR, \\fB\\-\\-version\\fR\nthe version\n";
  page += ".SH EXIT STATUS\n" + RoffExitStatuses();
  page += ".SH SEE ALSO\nThe configuration reference: \\fBkmhost classes \\-\\-markdown\\fR.\n";
  return page;
}

int FinishOutput(int Status) {
  // The flush exposes errors in text still buffered, and ferror those of earlier writes, whose
  // results callers needn't check.
  if (std::fflush(stdout) == 0 && !std::ferror(stdout)) return Status;
  std::fprintf(stderr, "kmhost: cannot write standard output: %s\n", std::strerror(errno));
  return kExitFailure;
}

int WriteOutput(const std::string& Text) {
  // The result can be ignored: a failed write sets the stream's error flag, which FinishOutput
  // tests.
  std::fwrite(Text.data(), 1, Text.size(), stdout);
  return FinishOutput(kExitOk);
}
