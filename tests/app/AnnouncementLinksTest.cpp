// Where a link on the announcement page leads: the page itself stays in the
// panel, other web pages go to the user's browser, everything else nowhere.
#include "app/AnnouncementLinks.h"

#include <gtest/gtest.h>

namespace tarnwix {
namespace {

using Action = AnnouncementLinkAction;

// The page is recognised without regard to case, query included, yet the expected address keeps
// the link's own spelling apart from the scheme. An empty link resolves to the page itself. A
// fragment, another query or a missing query makes it a different address, which goes to the
// browser.
TEST(AnnouncementLinks, JudgesEachLinkAgainstThePage) {
    const std::string ad = "http://ads.example/Ad/page.html?x=1";
    // Refused links expect an empty address. Their cases include mixed case, a leading blank and a
    // tab inside the scheme, none of which may hide a script link.
    struct Case {
        const char* link;
        Action action;
        const char* address;
    } cases[] = {
        {"http://ads.example/Ad/page.html?x=1", Action::LoadInPanel, "http://ads.example/Ad/page.html?x=1"},
        {"HTTP://ADS.EXAMPLE/ad/PAGE.HTML?X=1", Action::LoadInPanel, "http://ADS.EXAMPLE/ad/PAGE.HTML?X=1"},
        {"page.html?x=1", Action::LoadInPanel, "http://ads.example/Ad/page.html?x=1"},
        {"", Action::LoadInPanel, "http://ads.example/Ad/page.html?x=1"},
        {"other.html", Action::OpenInBrowser, "http://ads.example/Ad/other.html"},
        {"  ../top.html ", Action::OpenInBrowser, "http://ads.example/top.html"},
        {"/shop?id=7", Action::OpenInBrowser, "http://ads.example/shop?id=7"},
        {"//cdn.example/a", Action::OpenInBrowser, "http://cdn.example/a"},
        {"https://Shop.Example/", Action::OpenInBrowser, "https://Shop.Example/"},
        {"#top", Action::OpenInBrowser, "http://ads.example/Ad/page.html?x=1#top"},
        {"?y=2", Action::OpenInBrowser, "http://ads.example/Ad/page.html?y=2"},
        {"page.html", Action::OpenInBrowser, "http://ads.example/Ad/page.html"},
        {"javascript:alert(1)", Action::Refuse, ""},
        {"JavaScript:alert(1)", Action::Refuse, ""},
        {" java\tscript:alert(1)", Action::Refuse, ""},
        {"file:///etc/passwd", Action::Refuse, ""},
        {"res://ieframe.dll/navcancl.htm", Action::Refuse, ""},
        {"RES://shdoclc.dll/x", Action::Refuse, ""},
        {"mailto:a@example.org", Action::Refuse, ""},
        {"data:text/html,<b>x</b>", Action::Refuse, ""},
        {"ftp://files.example/a", Action::Refuse, ""},
        {"vbscript:msgbox", Action::Refuse, ""},
    };
    for (const Case& c : cases) {
        // Names the link in a failure message, since all cases share the same two checks.
        SCOPED_TRACE(c.link);
        AnnouncementLink judged = JudgeAnnouncementLink(ad, ad, c.link);
        EXPECT_EQ(judged.action, c.action);
        EXPECT_EQ(judged.address, c.address);
    }
}

// The second argument, where the page was answered from, is the base for relative links.
TEST(AnnouncementLinks, RelativeLinksFollowARedirectedPage) {
    // The page was announced on one host and answered from another.
    const AnnouncementLink next =
        JudgeAnnouncementLink("http://ads.example/ad.html", "https://cdn.example/ads/ad.html", "next.html");
    EXPECT_EQ(next.action, Action::OpenInBrowser);
    EXPECT_EQ(next.address, "https://cdn.example/ads/next.html");
    // The announced address still counts as the page after the redirect, again regardless of case.
    EXPECT_EQ(JudgeAnnouncementLink("http://ads.example/ad.html", "https://cdn.example/ads/ad.html",
                                    "http://ads.example/AD.html")
                  .action,
              Action::LoadInPanel);
}

// Without an http or https page there is nothing to resolve against. A file address does not serve
// as a base, so relative links are refused, while a complete web address still opens in the
// browser.
TEST(AnnouncementLinks, WithoutAWebPageOnlyAbsoluteWebLinksLead) {
    EXPECT_EQ(JudgeAnnouncementLink("", "", "other.html").action, Action::Refuse);
    EXPECT_EQ(JudgeAnnouncementLink("file:///tmp/ad.html", "", "other.html").action, Action::Refuse);
    EXPECT_EQ(JudgeAnnouncementLink("", "", "http://shop.example/").action, Action::OpenInBrowser);
}

}  // namespace
}  // namespace tarnwix
