#include "app/AnnouncementLinks.h"

#include <strings.h>

#include <cctype>

#include "platform/UrlParts.h"

namespace tarnwix {

namespace {

// The scheme of an absolute link in lower case ("" for a relative one).
// Tabs and line breaks are ignored first, as a browser ignores them, so that
// "java\tscript:" is recognised for what it is.
std::string SchemeOf(const std::string& link) {
    std::string scheme;
    bool leading = true;
    for (char c : link) {
        if (c == '\t' || c == '\r' || c == '\n') continue;
        if (leading && (c == ' ' || static_cast<unsigned char>(c) < 0x20)) continue;
        leading = false;
        const auto u = static_cast<unsigned char>(c);
        if (c == ':') return scheme;
        const bool fits = scheme.empty() ? std::isalpha(u) : (std::isalnum(u) || c == '+' || c == '-' || c == '.');
        if (!fits) return {};
        scheme += static_cast<char>(std::tolower(u));
    }
    return {};
}

bool IsWeb(const std::string& scheme) { return scheme == "http" || scheme == "https"; }

}  // namespace

AnnouncementLink JudgeAnnouncementLink(const std::string& adUrl, const std::string& pageAddress,
                                       const std::string& link) {
    const std::string scheme = SchemeOf(link);
    if (!scheme.empty() && !IsWeb(scheme)) return {};  // res:, javascript:, file:, mailto:, ...

    const std::string base = pageAddress.empty() ? adUrl : pageAddress;
    if (!IsWeb(SchemeOf(base)) && scheme.empty()) return {};
    const std::string address = ResolveUrl(base, link);
    if (!IsWeb(SchemeOf(address))) return {};

    const std::string page = ResolveUrl({}, adUrl);
    if (!page.empty() && strcasecmp(page.c_str(), address.c_str()) == 0)
        return {AnnouncementLinkAction::LoadInPanel, address};
    return {AnnouncementLinkAction::OpenInBrowser, address};
}

}  // namespace tarnwix
