// The TLS trust rule: what redirects may change of a relay's trust, and how
// an entry server's plain redirect stays attached to the relay it named.
#include "conn/RelayTrust.h"

#include <gtest/gtest.h>

#include "conn/RelaySettings.h"

namespace tarnwix {
namespace {

const std::string Pin = "47DEQpj8HBSa+/TImW+5JCeuQeRkm5NMpJWZG3hSuFU=";

TEST(RelayTrust, PlainRedirectsMoveTheClientButNeverChooseTheCheckedName) {
    const TRelayTrust entry("entry.example", TRelayTls{true, ""});
    const TRelayTrust pinned("entry.example", TRelayTls{true, Pin});
    const TRelayTrust plain("relay.example", TRelayTls{});
    struct Case {
        const char* name;
        TRelayTrust trust;
        std::string host;
        TRelayTls tls;
        std::string checkedName;
        bool namedByPlainRedirect;
    } cases[] = {
        {"the entry itself", entry, "entry.example", {true, ""}, "entry.example", false},
        {"a plain page names another relay", entry.Redirected("evil.example", true, false), "evil.example",
         {true, ""}, "entry.example", true},
        {"a plain page names the entry's own name", entry.Redirected("entry.example", false, false),
         "entry.example", {true, ""}, "entry.example", false},
        {"a chain of plain pages keeps the first name",
         entry.Redirected("second.example", false, false).Redirected("evil.example", false, false), "evil.example",
         {true, ""}, "entry.example", true},
        {"a redirect over a checked TLS connection names the relay", entry.Redirected("relay2.example", false, true),
         "relay2.example", {true, ""}, "relay2.example", false},
        {"a pinned relay's redirect keeps the pin", pinned.Redirected("evil.example", true, false), "evil.example",
         {true, Pin}, "entry.example", true},
        {"a plain login redirect to https asks for TLS", plain.Redirected("evil.example", true, false),
         "evil.example", {true, ""}, "relay.example", true},
        {"a plain login redirect to http stays plain", plain.Redirected("other.example", false, false),
         "other.example", {false, ""}, "relay.example", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.trust.Host(), c.host);
        EXPECT_EQ(c.trust.Tls(), c.tls);
        EXPECT_EQ(c.trust.CheckedName(), c.checkedName);
        EXPECT_EQ(c.trust.NamedByPlainRedirect(), c.namedByPlainRedirect);
        // Only an unpinned relay named by plain input needs the explanation.
        EXPECT_EQ(!c.trust.Explanation().empty(), c.namedByPlainRedirect && c.tls.pin.empty());
    }
}

// The entry server's redirect rewrites RelayHost for the rest of the process,
// so later opens (a ticket's reconnect) still check the name fixed before it;
// a relay set again by name is its own.
TEST(RelayTrust, TheConfiguredRelayRemembersWhoNamedIt) {
    // The process-wide settings are put back for the tests that follow.
    struct Restore {
        std::string host = RelayHost.Get();
        int port = RelayPort.load();
        TRelayTls tls = RelayTls.Get();
        ~Restore() {
            RelayHost.Set(host);
            RelayPort = port;
            RelayTls.Set(tls);
            EntryRedirect.Set({});
        }
    } restore;
    RelayHost.Set("entry.example");
    RelayPort = 80;
    RelayTls.Set(TRelayTls{true, ""});
    EXPECT_EQ(ConfiguredRelayTrust().CheckedName(), "entry.example");

    NoteEntryRedirect("second.example", 80);
    RelayHost.Set("second.example");
    NoteEntryRedirect("evil.example", 443);
    RelayHost.Set("evil.example");
    RelayPort = 443;
    EXPECT_EQ(ConfiguredRelayTrust().Host(), "evil.example");
    EXPECT_EQ(ConfiguredRelayTrust().CheckedName(), "entry.example");

    RelayHost.Set("relay.example");  // the start procedure's next entry
    EXPECT_EQ(ConfiguredRelayTrust().CheckedName(), "relay.example");
}

}  // namespace
}  // namespace tarnwix
