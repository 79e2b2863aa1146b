// Kalmora_Utils_Path: turns a configured file name into an absolute path: bracketed
// environment, shell-folder and registry variables, and relative names below a base.
#pragma once
#include <string>

#include "platform/rtl/RtlRegistry.h"

// Replaces the first "[Name]" of Text by the value of "%Name%" (ExpandPathVariable); a name
// that nothing resolves vanishes with its brackets. Later brackets stay literally.
void ExpandBracketVariable(std::string& Text);

// Text is "%" Name "%" Rest, Name being alternatives separated by "|". The first alternative
// with a non-empty value (its environment variable, the per-user then the machine-wide
// shell folder of that name, then the registry reference it spells) makes Text that value
// followed by Rest. False, and Text unchanged, when no alternative has a value. Raises
// ERegistryException for a value that is not a string.
bool ExpandPathVariable(std::string& Text);

// "Root\KeyPath@ValueName" with Root one of the seven root names (any case) and KeyPath not
// empty; ValueName may be empty (the key's default value).
bool ParseRegistryReference(const std::string& Text, HKEY& Root, std::string& KeyPath,
                            std::string& ValueName);

// Path below the directory Base (which ends with a separator), leading ".." segments climbing
// one directory each. An absolute Path ("/" is the one drive) is itself. Empty when Base or
// Path is blank. "/" and "\" both separate.
std::string ResolvePath(const std::string& Base, const std::string& Path);
