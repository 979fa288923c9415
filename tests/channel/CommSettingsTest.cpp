/*
 * Exercises TCommSettings against a real settings store on disk: loading, applying and storing the
 * proxy, and choosing a relay from the built-in or a stored list. Besides the store, the settings
 * work on process-wide values such as ProxyAddress, RelayList and RelayListVersion, which outlive
 * a test. The fixture therefore resets those values and gives each test its own directory. Within
 * a test, a second InstallDefaults call stands for a restart: the process values go back while the
 * store stays.
 */
#include "channel/CommSettings.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>

#include "common/Defaults.h"
#include "common/FieldList.h"
#include "common/ProcessValues.h"
#include "common/TextHelpers.h"
#include "conn/RelaySettings.h"
#include "platform/SettingsIndex.h"
#include "platform/SettingsStore.h"
#include "platform/SystemProxy.h"

namespace tarnwix {
namespace {

class CommSettingsTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The process id keeps parallel runs apart and the test name keeps tests of one run apart.
        // The directory is removed first as well, since a leftover from an aborted run with the
        // same id would be read as stored settings.
        m_dir = std::filesystem::temp_directory_path() /
                ("commsettings-" + std::to_string(::getpid()) + "-" +
                 ::testing::UnitTest::GetInstance()->current_test_info()->name());
        std::filesystem::remove_all(m_dir);
        InstallDefaults();
        ProxyAddress.Set("");
        ProxyUser.Set("");
        ProxyPassword.Set("");
    }
    void TearDown() override { std::filesystem::remove_all(m_dir); }
    std::string Db() const { return (m_dir / "registry.db").string(); }
    // The injected function replaces the lookup of the system's proxy, so results do not depend on
    // the machine. It captures the text by value because it is called after this method has
    // returned.
    TCommSettings Settings(std::string systemProxy = "") {
        return TCommSettings(Db(), [systemProxy](const std::string&) { return systemProxy; });
    }
    std::filesystem::path m_dir;
};

// A list of two entries: an address without port or name, and a named one.
std::string TwoEntryList() {
    // The list is nested, so it is built back to front: the last entry comes first, is wrapped
    // whole as field 10, and the fields of the entry before it are then added beside that wrapper.
    // The plain host text here and the encoded address below must both read back as host text.
    std::string last;
    AppendField(last, 1, "relay.example");
    AppendField(last, 2, EncodeInt16(8443));
    AppendField(last, 9, "Second");
    std::string list = last;
    WrapField(list, 10);
    AppendField(list, 1, EncodeAddress("10.1.2.3"));
    return list;
}

TEST_F(CommSettingsTest, NothingStoredMeansSystemProxyAutomaticChoiceAndTheBuiltInList) {
    TCommSettings settings = Settings("sys.proxy:3128");
    settings.Load();
    EXPECT_FALSE(settings.Proxy().useManual);
    // Load alone already puts the proxy into effect; no call to ApplySettings is needed.
    EXPECT_EQ(ProxyAddress.Get(), "sys.proxy:3128");
    EXPECT_EQ(settings.Choice().Count(), 5u);
    EXPECT_EQ(settings.Choice().SelectedIndex(), 0);
    auto items = settings.Choice().Items();
    EXPECT_EQ(items[0].agent.port, 80);
    EXPECT_EQ(items[0].agent.page, "enter.asp");
    EXPECT_EQ(items[4].text, "通讯中转服务");
}

TEST_F(CommSettingsTest, EntriesWithoutPortOrNameGet443AndTheirHostText) {
    auto items = TRelayChoice::ItemsOf(TwoEntryList());
    ASSERT_EQ(items.size(), 2u);
    EXPECT_EQ(items[0].text, "10.1.2.3");
    EXPECT_EQ(items[0].agent.port, 443);
    EXPECT_EQ(items[1].text, "Second");
    EXPECT_EQ(items[1].agent.host, "relay.example");
    EXPECT_EQ(items[1].agent.port, 8443);
}

TEST_F(CommSettingsTest, AnEntrysTlsFieldIsReadAndAnUnknownTagIgnored) {
    const std::string pin = "oucO5je3ITkPXZFYGGsWLIV+I7VBnkD8/d3ZMF0Bj9o=";
    std::string list;
    AppendField(list, 1, EncodeAddress("10.9.9.9"));
    // The unknown tag sits inside the wrapped second entry, which must still come out complete,
    // with the default port and empty TLS settings.
    AppendField(list, 99, "a field of a later version");
    WrapField(list, 10);
    AppendField(list, 1, EncodeAddress("10.1.2.3"));
    AppendField(list, 11, "TLS:" + pin);
    AppendField(list, 9, "Pinned");
    auto items = TRelayChoice::ItemsOf(list);
    ASSERT_EQ(items.size(), 2u);
    EXPECT_EQ(items[0].agent.tls, (TRelayTls{true, pin}));
    EXPECT_EQ(items[0].text, "Pinned");
    EXPECT_EQ(items[1].agent.tls, TRelayTls{});
    EXPECT_EQ(items[1].agent.host, "10.9.9.9");
    EXPECT_EQ(items[1].agent.port, 443);
}

TEST_F(CommSettingsTest, ManualProxyIsStoredAppliedAndReadBack) {
    {
        // The block ends the first settings object, so the checks after it rest on what reached
        // the store.
        TCommSettings settings = Settings();
        settings.Load();
        settings.SetProxy({true, "10.1.2.3", "8000", "alice", "secret"});
        settings.Choice().Select(2);
        ASSERT_TRUE(settings.Store());
        EXPECT_EQ(ProxyAddress.Get(), "10.1.2.3:8000");
        EXPECT_EQ(ProxyUser.Get(), "alice");
        EXPECT_EQ(ProxyPassword.Get(), "secret");
    }
    SettingsStore store(Db());
    ASSERT_TRUE(store.OpenKey(settings::ProxyKey, false));
    // The password is stored as Base64, while the process value and the one read back are plain
    // text.
    EXPECT_EQ(store.ReadString("Password"), EncodeBase64("secret"));
    EXPECT_TRUE(store.ReadBool("UseManual"));
    store.CloseKey();

    InstallDefaults();
    TCommSettings again = Settings();
    again.Load();
    TProxySettings proxy = again.Proxy();
    EXPECT_TRUE(proxy.useManual);
    EXPECT_EQ(proxy.host, "10.1.2.3");
    EXPECT_EQ(proxy.password, "secret");
    EXPECT_EQ(again.Choice().SelectedIndex(), 2);

    // Empty edits give ":"; the defaults button and OK delete the values.
    again.SetProxy({true, "", "", "", ""});
    // ApplySettings changes the process values without writing the store. Host and port are joined
    // with a colon even when both are empty.
    again.ApplySettings();
    EXPECT_EQ(ProxyAddress.Get(), ":");
    // RestoreDefaults needs the following Store to reach the disk. The proxy key can still be
    // opened afterwards, but holds no values.
    again.RestoreDefaults();
    ASSERT_TRUE(again.Store());
    ASSERT_TRUE(store.OpenKey(settings::ProxyKey, false));
    EXPECT_TRUE(store.ValueNames().empty());
    store.CloseKey();
    ASSERT_TRUE(store.OpenKey(SettingsRoot, false));
    EXPECT_FALSE(store.ValueExists("Agent"));
}

TEST_F(CommSettingsTest, AStoredChoiceThatNoLongerExistsSelectsNothing) {
    {
        SettingsStore store(Db());
        ASSERT_TRUE(store.OpenKey(SettingsRoot, true));
        store.WriteString("Agent", "SECOND");
        store.WriteString("Lists", EncodeBase64(TwoEntryList()));
        // 1800 is above the built-in version 1717, so the two stored entries are adopted and the
        // choice is looked up among them.
        store.WriteInteger("ListsUpdated", 1800);
    }
    TCommSettings settings = Settings();
    settings.Load();
    EXPECT_EQ(settings.Choice().SelectedIndex(), 1);  // letter case does not matter
    {
        SettingsStore store(Db());
        ASSERT_TRUE(store.OpenKey(SettingsRoot, true));
        store.WriteString("Agent", "Gone");
    }
    settings.LoadRelayList();
    // A choice that cannot be found gives -1, unlike a missing one, which gives 0 for the
    // automatic choice. LoadRelayList reads the stored choice again, so the same object sees the
    // change.
    EXPECT_EQ(settings.Choice().SelectedIndex(), -1);
}

TEST_F(CommSettingsTest, OnlyANewerStoredListIsAdoptedAndResetGoesBackToTheBuiltInList) {
    // A failed ASSERT_TRUE in here leaves only the lambda, not the test that calls it.
    auto store = [&](std::int32_t version) {
        SettingsStore s(Db());
        ASSERT_TRUE(s.OpenKey(SettingsRoot, true));
        s.WriteString("Lists", EncodeBase64(TwoEntryList()));
        s.WriteInteger("ListsUpdated", version);
    };
    store(1717);
    TCommSettings settings = Settings();
    settings.Load();
    EXPECT_EQ(settings.Choice().Count(), 5u);  // same version: not loaded

    // Adoption needs a strictly higher version: against the built-in 1717, a stored 1717 leaves
    // five entries and 1718 gives two.
    store(1718);
    settings.LoadRelayList();
    EXPECT_EQ(settings.Choice().Count(), 2u);
    EXPECT_EQ(RelayListVersion.load(), 1718);

    settings.ResetRelayList();
    EXPECT_EQ(settings.Choice().Count(), 5u);
    EXPECT_EQ(RelayListVersion.load(), 0);
    SettingsStore s(Db());
    ASSERT_TRUE(s.OpenKey(SettingsRoot, false));
    EXPECT_EQ(s.ReadInteger("ListsUpdated"), 0);

    // After a restart the built-in list (1717) wins over the stored version 0.
    InstallDefaults();
    settings.LoadRelayList();
    EXPECT_EQ(RelayListVersion.load(), 1717);
}

TEST_F(CommSettingsTest, ASavedListFromALoginIsReloaded) {
    TCommSettings settings = Settings();
    settings.Load();
    // Sets the process values directly, as a login would. After saving, store and process both
    // hold version 1900, and the choice must still show the two new entries. Once InstallDefaults
    // has put 1717 back, 1900 is newer again and the list has to come from the store.
    RelayList.Set(TwoEntryList());
    RelayListVersion = 1900;
    settings.SaveRelayList();
    settings.LoadRelayList();
    EXPECT_EQ(settings.Choice().Count(), 2u);
    InstallDefaults();
    settings.LoadRelayList();
    EXPECT_EQ(RelayListVersion.load(), 1900);
    EXPECT_EQ(RelayList.Get(), TwoEntryList());
}

TEST_F(CommSettingsTest, TheSystemProxyListNamesItsHttpsEntry) {
    struct Case {
        std::string system;
        std::string text;
    } cases[] = {
        {"http=a:1;https=b:2;ftp=c:3", "b:2"},
        {"a:1", "a:1"},
        {"", ""},
        // This program set as the system proxy: the relay is reached directly.
        {"127.0.0.1:18080", ""},
        {"http=127.0.0.1:18080;https=localhost:18080", ""},
        {"127.0.0.1:3128", "127.0.0.1:3128"},
    };
    SetOwnProxyPorts({11080, 18080});
    for (const auto& c : cases) {
        TCommSettings settings = Settings(c.system);
        TCommSettings::SystemProxy proxy = settings.ReadSystemProxy();
        EXPECT_EQ(proxy.text, c.text) << c.system;
        EXPECT_EQ(proxy.enabled, !c.text.empty()) << c.system;
    }
    // The port set is shared by the process, so it is emptied for later tests. The loop uses
    // EXPECT rather than ASSERT, so a failed row does not return before this line.
    SetOwnProxyPorts({});
}

}  // namespace
}  // namespace tarnwix
