/*
 * Checks the built-in relay list and the process-wide values that start from it. The list is
 * nested: each level holds one entry's fields, and its field 10 holds the next level. One test
 * unpacks it entry by entry, another compares the top level byte for byte, and the last two work
 * on the shared values, which keep what a test sets.
 */
#include <gtest/gtest.h>

#include <thread>

#include "Deployment.h"
#include "common/Defaults.h"
#include "common/FieldList.h"
#include "common/ProcessValues.h"

namespace tarnwix {
namespace {

struct Entry {
    std::string address;
    int port;  // 443 when the entry carries no port
    std::string page;
    std::string name;
};

// Takes level by value because the loop replaces it with its own field 10, going one level deeper
// until that field is missing or empty.
std::vector<Entry> ReadRelayList(std::string level) {
    std::vector<Entry> entries;
    while (!level.empty()) {
        const std::string port = FindField(level, 2);
        entries.push_back({DecodeAddress(FindField(level, 1)), port.empty() ? 443 : DecodeInt16(port),
                           FindField(level, 8), FindField(level, 9)});
        level = FindField(level, 10);
    }
    return entries;
}

TEST(Defaults, RelayListReadsBackInOrder) {
    const std::vector<Entry> entries = ReadRelayList(DefaultRelayList());
    // Stops the test here on a wrong count, as the lines below index up to entry 4.
    ASSERT_EQ(entries.size(), 5u);
    EXPECT_EQ(entries[0].name, "自动选择");
    EXPECT_EQ(entries[0].address, deployment::SiteHost);
    EXPECT_EQ(entries[0].port, 80);
    EXPECT_EQ(entries[0].page, "enter.asp");
    const char* hosts[] = {deployment::RelayDHost, deployment::RelayCHost, deployment::RelayBHost};
    const char* names[] = {deployment::RelayDName, deployment::RelayCName, deployment::RelayBName};
    // Entry 0 is the automatic one, so host i belongs to entry i + 1: the D, C and B relays are
    // entries 1 to 3.
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(entries[i + 1].address, hosts[i]);
        EXPECT_EQ(entries[i + 1].name, names[i]);
        EXPECT_EQ(entries[i + 1].port, deployment::RelayPort);
        EXPECT_EQ(entries[i + 1].page, "");
    }
    EXPECT_EQ(entries[4].name, "通讯中转服务");
    EXPECT_EQ(entries[4].address, deployment::RelayAHost);
    EXPECT_EQ(entries[4].port, 80);
    EXPECT_EQ(entries[4].page, "quelout.asp");
}

// Looking fields up by tag would not notice a changed order, so this compares the encoded bytes
// themselves.
TEST(Defaults, RelayListHasTheBuiltShape) {
    // Top level: one tag-10 field, then the automatic entry's fields in order.
    const std::string& list = DefaultRelayList();
    EXPECT_EQ(static_cast<std::uint8_t>(list[0]), 10);
    const std::string rest = FindField(list, 10);
    // Skips the tag and length in front of the nested list: 2 bytes for up to 239 bytes of
    // content, 4 from 240 on, where a marker and a two-byte length are used.
    const std::size_t headerSize = rest.size() < 240 ? 2 : 4;
    std::string top = list.substr(headerSize + rest.size());
    std::string expected;
    // The host name goes in as plain text, and the test above shows that DecodeAddress returns it
    // unchanged.
    AppendField(expected, 1, deployment::SiteHost);
    AppendField(expected, 2, EncodeInt16(80));
    AppendField(expected, 8, "enter.asp");
    AppendField(expected, 9, "自动选择");
    EXPECT_EQ(top, expected);
}

TEST(Defaults, InstallSetsProviderListAndVersion) {
    InstallDefaults();
    const std::string info = ProviderInfo.Get();
    EXPECT_EQ(FindField(info, 12), "Glenmarrow");
    EXPECT_EQ(FindField(info, 9), "Glenmarrow");
    EXPECT_EQ(FindField(info, 1), deployment::SiteAddress);
    EXPECT_EQ(RelayList.Get(), DefaultRelayList());
    EXPECT_EQ(RelayListVersion.load(), 1717);
    EXPECT_EQ(std::string(SettingsRoot), "\\Software\\Brindlecom\\Tarnwix\\");
    EXPECT_EQ(BuildNumber, 1611);
}

TEST(ProcessValues, ReadersSeeWholeValues) {
    // Two lengths and two letters, so a mix of old and new content would equal neither string.
    const std::string a(3000, 'a');
    const std::string b(5000, 'b');
    std::thread writer([&] {
        for (int i = 0; i < 2000; ++i) RelayList.Set(i % 2 ? a : b);
    });
    for (int i = 0; i < 2000; ++i) {
        const std::string seen = RelayList.Get();
        // Empty or the default list may be seen before the writer's first Set, depending on
        // whether InstallDefaults ran earlier in this process.
        EXPECT_TRUE(seen.empty() || seen == a || seen == b || seen == DefaultRelayList());
    }
    writer.join();
    // Puts the default back for later tests; it has to follow the join, or the writer could
    // overwrite it.
    RelayList.Set(DefaultRelayList());
}

}  // namespace
}  // namespace tarnwix
