#include "platform/host/kmhost/KMHost_Options.h"

#include <getopt.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <sstream>

namespace {

struct TCommandSpec {
  const char* Name;
  const char* Summary;
  const char* Details;  // more lines for the command's help, or empty
};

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
     "Warnings (file names that cannot be created, URLs that would be refused, NUL bytes in\n"
     "texts) go to standard error and leave the exit status 0.\n"},
};

constexpr TOptionSpec kOptions[] = {
    {"config", TOptionKind::Text, "FILE", "run demo check",
     "a file, pipe or FIFO (run and demo: built-in by default)"},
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

const char* const kExitStatusText =
    "exit status:\n"
    "  0      success\n"
    "  1      output could not be written, or the host failed\n"
    "  2      usage or configuration error\n"
    "  128+N  stopped by signal N (130 SIGINT, 143 SIGTERM)\n";

constexpr int kFirstOptionValue = 256;  // getopt_long's value for kOptions[0]

bool IsDebugSwitch(const char* Arg) {
  return strcasecmp(Arg, "-debug") == 0 || strcasecmp(Arg, "/debug") == 0;
}

const TCommandSpec* FindCommand(const std::string& Name) {
  for (const TCommandSpec& c : kCommands)
    if (Name == c.Name) return &c;
  return nullptr;
}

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
    uint64_t next = Value * 10 + uint64_t(Text[digits] - '0');
    if (next / 10 != Value) return false;
    Value = next;
    ++digits;
  }
  if (digits == 0 || Text.size() - digits > 1) return false;
  if (digits == Text.size()) return true;
  const std::string suffixes = "KMG";
  size_t shift = suffixes.find(char(toupper(uint8_t(Text.back()))));
  if (shift == std::string::npos) return false;
  shift = (shift + 1) * 10;
  if (Value > (UINT64_MAX >> shift)) return false;
  Value <<= shift;
  return true;
}

// The argument getopt_long refused, as the user wrote it (without an "=value").
std::string Offending(char** Argv, int Optind) {
  std::string arg = Optind > 0 ? Argv[Optind - 1] : "";
  return arg.substr(0, arg.find('='));
}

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

bool ParseGlobal(std::vector<char*>& Args, TCommandLine& Line, std::string& Error) {
  static const option kGlobal[] = {{"help", no_argument, nullptr, 'h'},
                                   {"version", no_argument, nullptr, 'V'},
                                   {nullptr, 0, nullptr, 0}};
  int argc = int(Args.size()) - 1;
  optind = 0;
  opterr = 0;
  for (int c; (c = getopt_long(argc, Args.data(), "+:h", kGlobal, nullptr)) != -1;) {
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

bool ParseCommand(char** Argv, int Argc, TCommandLine& Line, std::string& Error) {
  std::vector<option> longs;
  std::vector<const TOptionSpec*> specs;
  for (const TOptionSpec& o : kOptions)
    if (Takes(o, Line.Command)) {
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
      continue;
    }
    if (c < kFirstOptionValue) {
      Error = where + BadOption(Argv, c, specs) + hint;
      return false;
    }
    const TOptionSpec& spec = *specs[size_t(c - kFirstOptionValue)];
    std::string value = spec.Kind == TOptionKind::Flag ? "1" : optarg;
    uint64_t size = 0;
    if (spec.Kind != TOptionKind::Flag && value.empty()) {
      Error = where + "option '--" + spec.Name + "' needs a value" + hint;
      return false;
    }
    if (spec.Kind == TOptionKind::Size && !ParseSize(value, size)) {
      Error = where + "option '--" + spec.Name +
              "' expects a byte count such as 65536 or 64M, not '" + value + "'";
      return false;
    }
    Line.Values[spec.Name] = spec.Kind == TOptionKind::Size ? std::to_string(size) : value;
    if (spec.Kind == TOptionKind::List) Line.Lists[spec.Name].push_back(value);
  }
  if (optind < Argc) {
    Error = where + "unexpected argument '" + std::string(Argv[optind]) + "'" + hint;
    return false;
  }
  return true;
}

}  // namespace

std::string TCommandLine::Text(const std::string& Name) const {
  auto it = Values.find(Name);
  return it == Values.end() ? std::string() : it->second;
}

uint64_t TCommandLine::Size(const std::string& Name, uint64_t Default) const {
  auto it = Values.find(Name);
  return it == Values.end() ? Default : std::stoull(it->second);
}

std::vector<std::string> TCommandLine::List(const std::string& Name) const {
  auto it = Lists.find(Name);
  return it == Lists.end() ? std::vector<std::string>() : it->second;
}

bool ParseCommandLine(int Argc, char** Argv, TCommandLine& Line, std::string& Error) {
  std::vector<char*> args{Argc > 0 ? Argv[0] : const_cast<char*>("kmhost")};
  for (int i = 1; i < Argc; ++i)
    if (!IsDebugSwitch(Argv[i])) args.push_back(Argv[i]);
  args.push_back(nullptr);
  if (!ParseGlobal(args, Line, Error)) return false;
  int argc = int(args.size()) - 1;
  if (optind >= argc) return true;
  Line.Command = args[size_t(optind)];
  if (!FindCommand(Line.Command)) {
    Error = "kmhost: unknown command '" + Line.Command + "'; see 'kmhost --help'";
    return false;
  }
  int first = optind;
  return ParseCommand(args.data() + first, argc - first, Line, Error);
}

std::string UsageText(const std::string& Command) {
  const TCommandSpec* command = FindCommand(Command);
  std::string text;
  if (!command) {
    text = "usage: kmhost [--help] [--version] COMMAND [options]\ncommands:\n";
    for (const TCommandSpec& c : kCommands) {
      std::string name = std::string("  ") + c.Name;
      name.resize(12, ' ');
      text += name + c.Summary + "\n";
    }
    text +=
        "'kmhost COMMAND --help' lists a command's options. Without --config, run and demo use\n"
        "the built-in configuration: the console plus a daily file under ./logs/.\n"
        "The switch -debug (or /debug) is accepted anywhere: it turns on the module's trace.\n";
    return text + kExitStatusText;
  }
  text = "usage: kmhost " + Command + " [options]\n" + command->Summary + ".\n" + command->Details;
  text += "options:\n";
  for (const TOptionSpec& o : kOptions)
    if (Takes(o, Command)) text += OptionLine(o.Name, o.Value, o.Help);
  text += OptionLine("help", "", "this text");
  return text + kExitStatusText;
}

int FinishOutput(int Status) {
  if (std::fflush(stdout) == 0 && !std::ferror(stdout)) return Status;
  std::fprintf(stderr, "kmhost: cannot write standard output: %s\n", std::strerror(errno));
  return kExitFailure;
}

int WriteOutput(const std::string& Text) {
  std::fwrite(Text.data(), 1, Text.size(), stdout);
  return FinishOutput(kExitOk);
}
