// What libKMrtl.so and libKMHost.so export: every C++ name sits in a namespace of the
// project's (or the standard library's), so an application's own global names can neither
// clash with them nor interpose them.
#include <cxxabi.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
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
  // A return type written as "decltype (...)" (clang's std::construct_at) or
  // "decltype(auto)" (std::__do_visit) comes first.
  if (Name.rfind("decltype", 0) == 0) {
    size_t end = Name.find('(');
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

// clang's UBSan (-fsanitize=function) exports the type information of function types, such as
// "typeinfo for void (kmrtl::TObject*)". Such a type names no entity of its own; it is fine
// when every name it spells is a built-in word or sits in an allowed namespace.
bool IsFunctionTypeInfoOfAllowedNames(const std::string& Name) {
  std::string type;
  for (const char* prefix : {"typeinfo name for ", "typeinfo for "})
    if (Name.rfind(prefix, 0) == 0) type = Name.substr(std::string(prefix).size());
  if (type.empty() || type.back() != ')' || type.find(" (") == std::string::npos) return false;
  static const std::vector<std::string> kBuiltIn = {
      "void", "bool", "char", "signed", "unsigned", "short", "int", "long", "float", "double",
      "wchar_t", "char8_t", "char16_t", "char32_t", "const", "volatile", "noexcept", "__int128",
      "auto", "decltype", "true", "false",
      // the C library's own types, which its headers declare at global scope
      "timespec", "timeval", "stat", "tm", "dirent", "pollfd", "sigaction", "siginfo_t"};
  auto isNameChar = [](char C) { return std::isalnum(static_cast<unsigned char>(C)) || C == '_'; };
  for (size_t at = 0; at < type.size();) {
    if (type[at] == '{') {  // "{lambda(auto:1&&)#1}": local to the name before it
      for (int depth = 0; at < type.size(); ++at) {
        depth += type[at] == '{' ? 1 : type[at] == '}' ? -1 : 0;
        if (depth == 0) break;
      }
      continue;
    }
    if (!isNameChar(type[at]) || std::isdigit(static_cast<unsigned char>(type[at]))) {
      ++at;
      continue;
    }
    size_t end = at;  // a qualified name: parts joined by "::"
    while (end < type.size() && (isNameChar(type[end]) || type.compare(end, 2, "::") == 0))
      end += type.compare(end, 2, "::") == 0 ? 2 : 1;
    const std::string name = type.substr(at, end - at);
    const bool member = at >= 2 && type.compare(at - 2, 2, "::") == 0;  // "...>::iterator"
    const bool qualified = name.find("::") != std::string::npos;
    if (!member &&
        (qualified ? !InAllowedNamespace(name)
                   : std::find(kBuiltIn.begin(), kBuiltIn.end(), name) == kBuiltIn.end()))
      return false;
    at = end;  // template arguments follow and are names of their own
  }
  return true;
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
      if (IsFunctionTypeInfoOfAllowedNames(name)) continue;
      EXPECT_TRUE(InAllowedNamespace(Entity(name))) << library << ": " << name;
    }
  }
}

}  // namespace
