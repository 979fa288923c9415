// The service as both programs build it at start-up (TServiceHost), over a
// settings database and a hosts file of the test's own.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "app/TServiceHost.h"
#include "common/ErrorLog.h"
#include "platform/SettingsIndex.h"
#include "platform/SettingsStore.h"
#include "tests/support/TempConfigHome.h"

namespace tarnwix {
namespace {

// A face that shows nothing.
class QuietView : public IServiceView {
public:
    void SetStatusText(const std::string&) override {}
    void SetTrayTip(const std::string&) override {}
    void SetIcon(IconState) override {}
    void SetTitle(const std::string&) override {}
    void SetStatusValues(const StatusValues&) override {}
    void SetRestartEnabled(bool) override {}
    void DisableRegister() override {}
    void ShowMessage(MessageKind, const std::string&) override {}
    bool Confirm(const std::string&, Preselect) override { return true; }
    void AskForAccount() override {}
    void ShowAnnouncement(const std::string&) override {}
    void OpenAddress(const std::string&) override {}
};

class ServiceHostTest : public ::testing::Test {
protected:
    test::TempConfigHome m_home;
    QuietView m_view;

    std::string DatabasePath() const { return m_home.Path() + "/Brindlecom/registry.db"; }
    std::string HostsPath() const { return m_home.Path() + "/hosts"; }

    ServiceHostOptions Options() const {
        ServiceHostOptions options;
        options.databasePath = DatabasePath();
        options.hostsPath = HostsPath();
        options.watchNetwork = false;
        options.systemProxy = [](const std::string&) { return std::string(); };
        return options;
    }

    std::string HostsText() const {
        std::ifstream in(HostsPath());
        std::stringstream text;
        text << in.rdbuf();
        return text.str();
    }
};

// Every value that start-up reads, stored as another kind than its own: the
// service starts with that value's default and an error line naming it.
TEST_F(ServiceHostTest, AValueOfAnotherKindReadsAsMissingAtStartUp) {
    struct Case {
        const char* key;
        const char* name;
        bool asText;  // stored as text "1", else as the integer 1
    } cases[] = {
        {SettingsRoot, settings::LocalResolution, true}, {SettingsRoot, settings::SocksPort, true},
        {SettingsRoot, settings::HttpPort, true},        {SettingsRoot, settings::State, true},
        {SettingsRoot, settings::ListsUpdated, true},    {SettingsRoot, settings::User, false},
        {SettingsRoot, settings::Password, false},       {SettingsRoot, settings::Agent, false},
        {settings::ProxyKey, settings::ProxyHost, false}, {settings::ProxyKey, settings::ProxyUseManual, true},
        {settings::SettingsKey, "", false},              {settings::MappingsKey, "8110", false},
    };
    for (const Case& c : cases) {
        std::filesystem::remove(DatabasePath());
        {
            SettingsStore store(DatabasePath());
            ASSERT_TRUE(store.OpenKey(c.key, true));
            if (c.asText)
                store.WriteString(c.name, "1");
            else
                store.WriteInteger(c.name, 1);
        }
        ClearErrorLog();
        try {
            TServiceHost host(Options());
            host.Attach(m_view);
            host.LoadSettings();
            EXPECT_EQ(host.Server().SocksPort(), settings::DefaultSocksPort) << c.name;
            EXPECT_EQ(host.Server().HttpPort(), settings::DefaultHttpPort) << c.name;
            EXPECT_TRUE(host.Server().Mappings().empty()) << c.name;
        } catch (const std::exception& e) {
            ADD_FAILURE() << c.name << ": " << e.what();
        }
        EXPECT_NE(ReadErrorLog().find(std::string("'") + c.name + "'"), std::string::npos)
            << c.name << ": " << ReadErrorLog();
    }
}

}  // namespace
}  // namespace tarnwix
