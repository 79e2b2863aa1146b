// What libKMrtl.so and libKMHost.so export: every C++ name sits in a namespace of the
// project's (or the standard library's), so an application's own global names can neither
// clash with them nor interpose them.
#include <cxxabi.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

namespace {

std::vector<std::string> DefinedDynamicSymbols(const std::string& Library) {
  std::vector<std::string> names;
  std::unique_ptr<FILE, int (*)(FILE*)> nm(
      ::popen(("nm -D --defined-only '" + Library + "'").c_str(), "r"), ::pclose);
  if (!nm) return names;
  char line[4096];
  while (std::fgets(line, sizeof line, nm.get())) {
    std::string text(line);
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
    names.push_back(text.substr(text.rfind(' ') + 1));
  }
  return names;
}

std::string Demangled(const std::string& Symbol) {
  int status = 0;
  std::unique_ptr<char, void (*)(void*)> text(
      abi::__cxa_demangle(Symbol.c_str(), nullptr, nullptr, &status), std::free);
  return status == 0 ? std::string(text.get()) : Symbol;
}

// The entity a demangled symbol names: without special prefixes, parameters, template
// arguments, ABI tags and return type.
std::string Entity(std::string Name) {
  for (const char* prefix : {"typeinfo name for ", "typeinfo for ", "vtable for ", "VTT for ",
                             "construction vtable for ", "guard variable for ",
                             "non-virtual thunk to ", "virtual thunk to "})
    if (Name.rfind(prefix, 0) == 0) Name.erase(0, std::string(prefix).size());
  // A return type written as "decltype (...)" (clang's std::construct_at) comes first.
  if (Name.rfind("decltype (", 0) == 0) {
    size_t end = 9;
    for (int depth = 0; end < Name.size(); ++end) {
      if (Name[end] == '(') ++depth;
      if (Name[end] == ')' && --depth == 0) break;
    }
    Name.erase(0, end + 2);
  }
  if (size_t op = Name.find("::operator"); op != std::string::npos)
    Name.erase(op + 10);  // "operator delete", "operator<": no space or bracket after it
  if (size_t paren = Name.find('('); paren != std::string::npos) Name.erase(paren);
  for (size_t tag; (tag = Name.find("[abi:")) != std::string::npos;)
    Name.erase(tag, Name.find(']', tag) + 1 - tag);
  std::string plain;
  int depth = 0;
  for (char c : Name) {
    if (c == '<') ++depth;
    if (depth == 0) plain += c;
    if (c == '>') --depth;
  }
  return plain.substr(plain.rfind(' ') == std::string::npos ? 0 : plain.rfind(' ') + 1);
}

bool InAllowedNamespace(const std::string& Entity) {
  for (const char* ns : {"kmrtl::", "kmhost::", "kmlog::", "std::", "__gnu_cxx::"})
    if (Entity.rfind(ns, 0) == 0) return true;
  return false;
}

TEST(ExportedNames, NoCppNameOfTheLibrariesIsAtGlobalScope) {
  for (const char* library : {"libKMrtl.so", "libKMHost.so"}) {
    const std::vector<std::string> symbols =
        DefinedDynamicSymbols(std::string(KMLOG_BIN_DIR) + "/../lib/" + library);
    EXPECT_GT(symbols.size(), 10u) << library;
    for (std::string symbol : symbols) {
      // AddressSanitizer marks each global variable with one more symbol of its own.
      if (symbol.rfind("__odr_asan.", 0) == 0) symbol.erase(0, 11);
      if (symbol.rfind("_Z", 0) != 0) {
        // Only the linker's own markers are C names; a global C++ variable shows up here too.
        EXPECT_TRUE(symbol == "_init" || symbol == "_fini" || symbol == "_edata" ||
                    symbol == "_end" || symbol == "__bss_start")
            << library << ": " << symbol;
        continue;
      }
      const std::string name = Demangled(symbol);
      EXPECT_TRUE(InAllowedNamespace(Entity(name))) << library << ": " << name;
    }
  }
}

}  // namespace
