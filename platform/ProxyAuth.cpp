#include "platform/ProxyAuth.h"

namespace tarnwix {

void ApplyProxyAuth(CURL* easy, const std::string& user, const std::string& password, bool withoutNegotiate) {
    if (user.empty()) {
        // CURLAUTH_ONLY: the first request goes without credentials, and the
        // ticket is shown only to a proxy that asks for Negotiate.
        curl_easy_setopt(easy, CURLOPT_PROXYAUTH, static_cast<long>(CURLAUTH_NEGOTIATE | CURLAUTH_ONLY));
        curl_easy_setopt(easy, CURLOPT_PROXYUSERNAME, "");
        curl_easy_setopt(easy, CURLOPT_PROXYPASSWORD, "");
        return;
    }
    const unsigned long schemes = withoutNegotiate ? (CURLAUTH_ANY & ~CURLAUTH_NEGOTIATE) : CURLAUTH_ANY;
    curl_easy_setopt(easy, CURLOPT_PROXYAUTH, static_cast<long>(schemes));
    // Kept out of the proxy URL, so that no URL curl could show holds them.
    curl_easy_setopt(easy, CURLOPT_PROXYUSERNAME, user.c_str());
    curl_easy_setopt(easy, CURLOPT_PROXYPASSWORD, password.c_str());
}

bool WorthARoundWithoutNegotiate(CURL* easy, const std::string& user) {
    if (user.empty()) return false;
    long offered = 0;
    if (curl_easy_getinfo(easy, CURLINFO_PROXYAUTH_AVAIL, &offered) != CURLE_OK) return false;
    const auto schemes = static_cast<unsigned long>(offered);
    return (schemes & CURLAUTH_NEGOTIATE) && (schemes & ~CURLAUTH_NEGOTIATE);
}

}  // namespace tarnwix
