/*
 * Replaces secrets in text with kMaskedSecret and leaves the rest readable. MaskSecrets handles
 * running text: it cuts out each URL, passes it to MaskUrl, and then runs MaskHeaderValues over
 * the joined result. MaskUrl masks the password before the host and, through MaskQuery, parameter
 * values. MaskPropertyText adds the case where a secret is known only by the Name beside a Value.
 * Secrets are recognised by the names next to them, compared without regard to case, and nothing
 * is kept between calls.
 */
#include "platform/host/KMHost_Secrets.h"

#include "platform/rtl/RtlSysUtils.h"
#include "platform/rtl/RtlTypInfo.h"
#include "platform/rtl/RtlVariants.h"

inline namespace kmhost {

namespace {

bool IsNameChar(char C) {
  return (C >= 'a' && C <= 'z') || (C >= 'A' && C <= 'Z') || (C >= '0' && C <= '9') || C == '-' ||
         C == '_' || C == '.';
}

bool IsSchemeChar(char C) {
  return IsNameChar(C) || C == '+';
}

// Where a URL inside running text ends: blanks, quotes, angle brackets and control bytes.
bool EndsUrl(char C) {
  // The cast keeps bytes of UTF-8 characters inside the URL; as signed chars they would be
  // negative and count as blanks.
  return uint8_t(C) <= ' ' || C == '"' || C == '\'' || C == '`' || C == '<' || C == '>' ||
         C == 0x7F;
}

bool Contains(const std::string& S, std::string_view Part) {
  return S.find(Part) != std::string::npos;
}

bool IsSecretParameter(std::string_view Name) {
  std::string n = LowerCase(Name);
  // Short words must match the whole name, since as parts they would hit harmless ones: "key" is
  // masked, "monkey" is not. The longer words below match anywhere, as in "access_token".
  for (std::string_view exact : {"pwd", "pass", "key", "sig", "auth"})
    if (n == exact) return true;
  for (std::string_view part : {"password", "passwd", "secret", "token", "apikey", "api_key",
                                "api-key", "signature", "credential"})
    if (Contains(n, part)) return true;
  return false;
}

// Query ("a=1&password=x") with the values of its secret parameters masked.
std::string MaskQuery(std::string_view Query) {
  std::string out;
  size_t p = 0;
  for (;;) {
    size_t sep = Query.find_first_of("&;", p);
    std::string_view param = Query.substr(p, sep == std::string_view::npos ? sep : sep - p);
    size_t eq = param.find('=');
    // A parameter without '=' or with an empty value has nothing to hide and is copied as it is.
    if (eq != std::string_view::npos && eq + 1 < param.size() &&
        IsSecretParameter(param.substr(0, eq))) {
      out += param.substr(0, eq + 1);
      out += kMaskedSecret;
    } else {
      out += param;
    }
    if (sep == std::string_view::npos) return out;
    out += Query[sep];
    // After a trailing separator p equals the size; substr allows that and yields an empty last
    // parameter.
    p = sep + 1;
  }
}

// Masks the value after each "Secret-Header:" in Text, to the end of the line or a quote.
std::string MaskHeaderValues(std::string Text) {
  size_t p = 0;
  while ((p = Text.find(':', p)) != std::string::npos) {
    // Walks left from the colon over blanks and then the name, so "Cookie : a" is recognised too.
    size_t nameEnd = p;
    while (nameEnd > 0 && Text[nameEnd - 1] == ' ') --nameEnd;
    size_t nameBegin = nameEnd;
    while (nameBegin > 0 && IsNameChar(Text[nameBegin - 1])) --nameBegin;
    size_t value = p + 1;
    while (value < Text.size() && Text[value] == ' ') ++value;
    size_t end = Text.find_first_of("\r\n\"'", value);
    if (end == std::string::npos) end = Text.size();
    while (end > value && Text[end - 1] == ' ') --end;
    if (nameBegin < nameEnd && end > value &&
        IsSecretHeader(std::string_view(Text).substr(nameBegin, nameEnd - nameBegin))) {
      Text.replace(value, end - value, kMaskedSecret);
      // Continues after the mask, as the text's length has changed and colons in the old value are
      // gone.
      p = value + kMaskedSecret.size();
    } else {
      p += 1;
    }
  }
  return Text;
}

}  // namespace

std::string MaskUrl(std::string_view Url) {
  std::string url(Url);
  size_t scheme = url.find("://");
  size_t authority = scheme == std::string::npos ? 0 : scheme + 3;
  size_t pathStart = url.find_first_of("/?#", authority);
  if (pathStart == std::string::npos) pathStart = url.size();
  // The last '@' before the path ends the user information, so a password containing '@' is masked
  // whole. Without a scheme no user information is looked for.
  size_t at = scheme == std::string::npos ? std::string::npos : url.rfind('@', pathStart);
  if (at != std::string::npos && at >= authority) {
    size_t colon = url.find(':', authority);
    if (colon < at && colon + 1 < at) {
      url.replace(colon + 1, at - colon - 1, kMaskedSecret);
      pathStart = pathStart - (at - colon - 1) + kMaskedSecret.size();
    }
  }
  size_t query = url.find('?', pathStart);
  if (query == std::string::npos) return url;
  size_t fragment = url.find('#', query);
  if (fragment == std::string::npos) fragment = url.size();
  return url.substr(0, query + 1) +
         MaskQuery(std::string_view(url).substr(query + 1, fragment - query - 1)) +
         url.substr(fragment);
}

std::string MaskSecrets(std::string_view Text) {
  std::string out;
  out.reserve(Text.size());
  size_t done = 0;
  size_t p = 0;
  while ((p = Text.find("://", p)) != std::string_view::npos) {
    size_t begin = p;
    while (begin > done && IsSchemeChar(Text[begin - 1])) --begin;
    size_t end = p + 3;
    while (end < Text.size() && !EndsUrl(Text[end])) ++end;
    if (begin == p) {  // no scheme before "://": not a URL
      // done stays behind, so the skipped characters are copied with the next piece.
      p += 3;
      continue;
    }
    out.append(Text.substr(done, begin - done));
    out += MaskUrl(Text.substr(begin, end - begin));
    done = p = end;
  }
  out.append(Text.substr(done));
  return MaskHeaderValues(std::move(out));
}

bool IsSecretHeader(std::string_view Name) {
  std::string n = LowerCase(Name);
  for (std::string_view exact : {"authorization", "proxy-authorization", "cookie", "set-cookie"})
    if (n == exact) return true;
  for (std::string_view part : {"api-key", "apikey", "api_key", "token", "secret", "password"})
    if (Contains(n, part)) return true;
  // The length test demands something before the suffix: "x-key" matches, "-key" alone does not.
  return n.size() > 4 && n.compare(n.size() - 4, 4, "-key") == 0;
}

std::string MaskPropertyText(TObject* Instance, const TPropInfo* Prop, std::string_view Text) {
  // For a Name of "X-Api-Key" the Value is masked whole, since the text itself shows no sign of
  // being secret. Empty text stays empty, and a null Instance or Prop falls through to
  // MaskSecrets.
  if (Instance && Prop && SameText(Prop->Name, "Value") && !Text.empty()) {
    const TPropInfo* name = GetPropInfo(Instance->ClassType(), "Name");
    if (name && name != Prop && IsSecretHeader(VarToStr(GetPropValue(Instance, name))))
      return std::string(kMaskedSecret);
  }
  return MaskSecrets(Text);
}

}  // namespace kmhost
