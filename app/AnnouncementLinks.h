// Where a link followed on the announcement page leads. The panel only ever
// shows the announcement page itself; every other web address opens in the
// user's browser, and nothing else is followed at all: no script, no local
// file, no built-in page of a browser ("res:"), no other scheme.
#pragma once

#include <string>

namespace tarnwix {

enum class AnnouncementLinkAction {
    LoadInPanel,    // the announcement page itself: it loads (again) in the panel
    OpenInBrowser,  // another http or https page: the user's browser opens it
    Refuse,         // anything else: nothing happens
};

struct AnnouncementLink {
    AnnouncementLinkAction action = AnnouncementLinkAction::Refuse;
    std::string address;  // the resolved address; empty when refused
};

// `adUrl` is the announcement page's address as announced; `pageAddress` the
// address the page was actually loaded from (after redirects), against which
// relative links resolve; `link` the link as it stands on the page. The page
// itself is recognised without regard to letter case.
AnnouncementLink JudgeAnnouncementLink(const std::string& adUrl, const std::string& pageAddress,
                                       const std::string& link);

}  // namespace tarnwix
