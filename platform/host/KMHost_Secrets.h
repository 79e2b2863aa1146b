// KMHost_Secrets: masks the credentials a configuration may carry wherever the host shows
// configuration text (listings, errors, warnings): the password of a URL's user part, the
// values of secret query parameters and of secret request headers. What is sent stays as
// configured; only what is shown changes.
#pragma once
#include <string>
#include <string_view>

#ifndef KM_HOST_API
#define KM_HOST_API __attribute__((visibility("default")))
#endif

inline namespace kmrtl {
class TObject;
struct TPropInfo;
}  // namespace kmrtl

inline namespace kmhost {

// What a secret is shown as.
inline constexpr std::string_view kMaskedSecret = "***";

// "http://user:pw@host/?password=x&q=1" gives "http://user:***@host/?password=***&q=1".
KM_HOST_API std::string MaskUrl(std::string_view Url);
// Text with every URL in it masked as MaskUrl does, and the value after a secret header name
// followed by a colon ("Authorization: Basic ...") masked to the end of the line.
KM_HOST_API std::string MaskSecrets(std::string_view Text);
// Authorization, Proxy-Authorization, Cookie, X-Api-Key and the like (ASCII case ignored).
KM_HOST_API bool IsSecretHeader(std::string_view Name);
// Text as it may be shown for property Prop of Instance: the Value of an item whose Name is a
// secret header is masked whole, any other text as MaskSecrets does.
KM_HOST_API std::string MaskPropertyText(TObject* Instance, const TPropInfo* Prop,
                                         std::string_view Text);

}  // namespace kmhost
