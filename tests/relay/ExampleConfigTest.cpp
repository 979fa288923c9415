// The example configuration that the relay's package installs: it loads as
// shipped, and with every commented-out key switched on each value is valid
// and the limits it shows are the relay's real defaults.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "relay/RelayConfig.h"
#include "tests/relay/TempDir.h"

namespace tarnwix::relay {
namespace {

// "#key = value" and "#[[table]]" lines lose their "#"; prose comments (a
// "#" followed by a blank or anything else) stay. (std::regex is avoided: g++
// 12 warns falsely inside it under the sanitizers.)
std::string Uncommented(const std::string& text) {
    std::istringstream lines(text);
    std::string out, line;
    while (std::getline(lines, line)) {
        if (line.size() > 1 && line[0] == '#' &&
            ((line[1] >= 'a' && line[1] <= 'z') || line[1] == '_' || line[1] == '[')) {
            line.erase(0, 1);
        }
        out += line + "\n";
    }
    return out;
}

std::string ExampleText() {
    std::ifstream in(TARNWIX_SOURCE_DIR "/packaging/relay/relay.toml");
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

TEST(ExampleConfig, ShippedFileIsASafeAccountModeRelay) {
    test::TempDir dir;
    const RelayConfig c = LoadConfig(dir.Write("relay.toml", ExampleText()));
    EXPECT_FALSE(c.openMode) << "a relay on a public address must judge logins";
    ASSERT_EQ(c.relayListen.size(), 1u);
    EXPECT_EQ(c.relayListen[0].Text(), "0.0.0.0:443");
    ASSERT_EQ(c.entryListen.size(), 1u);
    EXPECT_EQ(c.entryListen[0].Text(), "0.0.0.0:80");
    EXPECT_TRUE(c.allowTargets.empty());
    EXPECT_TRUE(c.databaseUrl.empty()) << "one relay on its own files";
    ASSERT_TRUE(c.metricsListen.has_value());
    EXPECT_EQ(c.metricsListen->host, "127.0.0.1") << "the metrics stay on this machine";
}

TEST(ExampleConfig, EveryCommentedKeyIsValidAndShowsTheDefault) {
    const std::string all = Uncommented(ExampleText());
    test::TempDir dir;
    const RelayConfig c = LoadConfig(dir.Write("all.toml", all));
    const Limits defaults;
    EXPECT_EQ(c.limits.loginTimeoutMs, defaults.loginTimeoutMs);
    EXPECT_EQ(c.limits.connectTimeoutMs, defaults.connectTimeoutMs);
    EXPECT_EQ(c.limits.bindAcceptTimeoutMs, defaults.bindAcceptTimeoutMs);
    EXPECT_EQ(c.limits.stallTimeoutMs, defaults.stallTimeoutMs);
    EXPECT_EQ(c.limits.sendQueueBytes, defaults.sendQueueBytes);
    EXPECT_EQ(c.limits.nodeReadBytes, defaults.nodeReadBytes);
    EXPECT_EQ(c.limits.nodeWriteBytes, defaults.nodeWriteBytes);
    EXPECT_EQ(c.limits.maxChannels, defaults.maxChannels);
    EXPECT_EQ(c.limits.maxNodes, defaults.maxNodes);
    EXPECT_EQ(c.limits.channelBufferBytes, defaults.channelBufferBytes);
    EXPECT_EQ(c.ticketLifetimeSeconds, RelayConfig{}.ticketLifetimeSeconds);
    EXPECT_EQ(c.accountsDb, "/var/lib/tarnwix-relay/accounts.db");
    EXPECT_EQ(c.ticketKeyFile, "/var/lib/tarnwix-relay/ticket.key");
    ASSERT_EQ(c.relayList.size(), 1u);
    EXPECT_EQ(c.relayList[0].display, "Relay 1");
    ASSERT_TRUE(c.forwardRelay.has_value());
    EXPECT_EQ(c.entryRelays.size(), 1u);
    EXPECT_FALSE(c.redirectUrl.empty());
    EXPECT_FALSE(c.notice.empty());
    EXPECT_EQ(c.pagesDir, "/var/lib/tarnwix-relay/pages");
    EXPECT_EQ(c.ticketKeyRotationSeconds, RelayConfig{}.ticketKeyRotationSeconds);
    EXPECT_EQ(c.databaseWaitMs, RelayConfig{}.databaseWaitMs);
    EXPECT_FALSE(c.databaseUrl.empty());
    ASSERT_TRUE(c.fleetAddress.has_value());
    EXPECT_EQ(c.fleetAddress->port, 443);
    EXPECT_FALSE(c.fleetTls);
}

}  // namespace
}  // namespace tarnwix::relay
