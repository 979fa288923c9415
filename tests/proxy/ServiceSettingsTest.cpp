/*
 * Runs TServiceSettings against a settings database and a hosts file in a temporary directory,
 * with the server of a TDataPlane as the object it configures. A test fills the public fields of
 * the settings object, calls Apply, Delete, Load or Unload, and then compares the stored values,
 * the server's mappings and bindings, and the hosts text, which have to change together. Stored
 * values are read back through a second store on the same database file. The last test leaves the
 * settings object out and starts and stops the server itself on real loopback ports.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "TestSockets.h"
#include "platform/SettingsIndex.h"
#include "platform/SettingsStore.h"
#include "proxy/TServiceSettings.h"
#include "proxy/DataPlane.h"

namespace tarnwix {
namespace {

namespace fs = std::filesystem;

class ServiceSettingsTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The process id and the test name keep runs in parallel processes from sharing a
        // directory.
        dir_ = fs::temp_directory_path() / ("svc-settings-" + std::to_string(::getpid()) + "-" +
                                            ::testing::UnitTest::GetInstance()->current_test_info()->name());
        // A process id can be reused, so leftovers of an earlier run under the same name are
        // cleared before the directory is made.
        fs::remove_all(dir_);
        fs::create_directories(dir_);
        // The temporary stream closes at the end of this statement, so the line is on disk before
        // a settings object reads the file. The tests expect this line to survive every change.
        std::ofstream(Hosts()) << "127.0.0.1 localhost\n";
    }
    void TearDown() override { fs::remove_all(dir_); }

    std::string Db() const { return (dir_ / "registry.db").string(); }
    std::string Hosts() const { return (dir_ / "hosts").string(); }
    std::string HostsText() const {
        std::ifstream in(Hosts());
        std::stringstream s;
        s << in.rdbuf();
        return s.str();
    }
    std::string Stored(const std::string& key, const std::string& name) {
        SettingsStore store(Db());
        if (!store.OpenKeyReadOnly(key) || !store.ValueExists(name)) return "<none>";
        return store.KindOf(name) == SettingKind::Integer ? std::to_string(store.ReadInteger(name))
                                                          : store.ReadString(name);
    }
    // Leaves socksPort and httpPort alone, so Apply works with whatever those two fields hold at
    // the time.
    void ApplyMapping(TServiceSettings& s, const std::string& host, const std::string& port, const std::string& local,
                      bool useOnline = true) {
        s.host = host;
        s.port = port;
        s.localPort = local;
        s.useOnline = useOnline;
        s.Apply();
    }

    fs::path dir_;
    TDataPlane plane_;
    // Refers into plane_, which must stay declared above it, since members are initialised in the
    // order of their declaration.
    IProxyServer& server_ = plane_.Server();
};

TEST_F(ServiceSettingsTest, ApplyStoresTheMappingAndPointsTheNameHere) {
    TServiceSettings s(server_, Db(), Hosts());
    // No database exists yet, so the two ports checked next are defaults.
    s.Load();
    EXPECT_EQ(s.socksPort, "1080");
    EXPECT_EQ(s.httpPort, "8080");
    ApplyMapping(s, "mail.example.com", "110 [POP3 MAIL]", "110");

    // A mapping is stored twice, in opposite directions: by local port as "host:port" and by host
    // as "port:local port". Both keep the label that follows the port number.
    EXPECT_EQ(Stored(settings::MappingsKey, "110"), "mail.example.com:110 [POP3 MAIL]");
    EXPECT_EQ(Stored(settings::SettingsKey, "mail.example.com"), "110 [POP3 MAIL]:110");
    EXPECT_EQ(Stored(settings::SettingsKey, ""), "mail.example.com");
    EXPECT_EQ(Stored(SettingsRoot, settings::SocksPort), "1080");
    EXPECT_EQ(Stored(SettingsRoot, settings::HttpPort), "8080");
    ASSERT_EQ(server_.Mappings().size(), 1u);
    EXPECT_EQ(server_.Mappings()[0].target.host, "mail.example.com");
    // The label is dropped here: "110 [POP3 MAIL]" gives the number 110.
    EXPECT_EQ(server_.Mappings()[0].target.port, 110);
    EXPECT_TRUE(server_.HasBinding(110));
    EXPECT_FALSE(s.applyEnabled);
    EXPECT_EQ(HostsText(), "127.0.0.1 localhost\n127.0.0.1 mail.example.com\n");

    // Again, then another host on the same local port.
    ApplyMapping(s, "mail.example.com", "110 [POP3 MAIL]", "110");
    EXPECT_EQ(HostsText(), "127.0.0.1 localhost\n127.0.0.1 mail.example.com\n");
    ApplyMapping(s, "pop.example.net", "110", "110");
    // Local port 110 now belongs to the new host, so the line of the old one is commented out, not
    // removed. The old host also stays in hostList, although a single mapping is left.
    EXPECT_EQ(HostsText(), "127.0.0.1 localhost\n#127.0.0.1 mail.example.com\n127.0.0.1 pop.example.net\n");
    ASSERT_EQ(server_.Mappings().size(), 1u);
    EXPECT_EQ(server_.Mappings()[0].target.host, "pop.example.net");
    EXPECT_EQ(s.hostList, (std::vector<std::string>{"mail.example.com", "pop.example.net"}));
}

TEST_F(ServiceSettingsTest, StoredMappingsLoadAtStartAndLeaveTheHostsFileAtExit) {
    {
        // This server and its settings object end with the block, so only the database carries the
        // mappings over to the second half.
        TDataPlane first;
        TServiceSettings s(first.Server(), Db(), Hosts());
        ApplyMapping(s, "mail.example.com", "110 [POP3 MAIL]", "8110", false);
        ApplyMapping(s, "10.1.2.3", "25", "8025");
        s.socksPort = "1081";
        s.Apply();
    }
    // Wipes what the first half wrote, so the mapped name found in the file further down must have
    // come from Load.
    std::ofstream(Hosts()) << "127.0.0.1 localhost\n";
    TServiceSettings s(server_, Db(), Hosts());
    s.Load();
    EXPECT_EQ(s.socksPort, "1081");
    EXPECT_TRUE(s.useOnline);  // stored by the last mapping applied
    EXPECT_EQ(s.host, "10.1.2.3");
    EXPECT_EQ(s.port, "25");
    EXPECT_EQ(s.localPort, "8025");
    const std::vector<PortMapping> m = server_.Mappings();
    ASSERT_EQ(m.size(), 2u);
    // The mapping applied first is listed first, although 8025 is the lower port.
    EXPECT_EQ(m[0].localPort, "8110");
    EXPECT_EQ(m[0].target.port, 110);
    EXPECT_TRUE(server_.HasBinding(8110) && server_.HasBinding(8025));
    EXPECT_EQ(HostsText(), "127.0.0.1 localhost\n127.0.0.1 mail.example.com\n");

    // Exit switches every mapped name off; addresses never reach the file.
    s.Unload();
    EXPECT_EQ(HostsText(), "127.0.0.1 localhost\n#127.0.0.1 mail.example.com\n");
    EXPECT_TRUE(server_.Mappings().empty());
}

TEST_F(ServiceSettingsTest, DeleteForgetsTheHostButKeepsAnotherHostsMapping) {
    TServiceSettings s(server_, Db(), Hosts());
    ApplyMapping(s, "a.example.com", "110", "8110");
    ApplyMapping(s, "b.example.com", "110", "8110");  // 8110 now maps b
    s.host = "a.example.com";
    // Fills the fields from what is stored for the host. The record of a.example.com still says
    // 8110, even though that port has passed to b.example.com.
    s.HostChanged();
    EXPECT_EQ(s.localPort, "8110");
    // Deleting by local port alone would take away the mapping of b.example.com, which the next
    // checks rule out.
    s.Delete();
    EXPECT_EQ(Stored(settings::SettingsKey, "a.example.com"), "<none>");
    EXPECT_EQ(Stored(settings::MappingsKey, "8110"), "b.example.com:110");
    ASSERT_EQ(server_.Mappings().size(), 1u);
    EXPECT_EQ(s.hostList, std::vector<std::string>{"b.example.com"});
    // The selection moves on to the remaining host, so the second Delete needs no field set.
    EXPECT_EQ(s.host, "b.example.com");

    s.Delete();
    EXPECT_TRUE(server_.Mappings().empty());
    EXPECT_FALSE(server_.HasBinding(8110));
    EXPECT_EQ(Stored(settings::MappingsKey, "8110"), "<none>");
    EXPECT_EQ(HostsText(), "127.0.0.1 localhost\n#127.0.0.1 a.example.com\n#127.0.0.1 b.example.com\n");
}

TEST_F(ServiceSettingsTest, PortFieldsThatAreNotNumbers) {
    TServiceSettings s(server_, Db(), Hosts());
    s.socksPort = "1090";
    s.httpPort = "80x";
    // "80x" is refused as a whole, not read as 80. The SOCKS port has reached the server by then,
    // but not the database.
    EXPECT_THROW(s.Apply(), EPortConversion);
    EXPECT_EQ(server_.SocksPort(), 1090);  // what came before the failing step stays done
    EXPECT_EQ(Stored(SettingsRoot, settings::SocksPort), "<none>");

    s.httpPort = "8080";
    EXPECT_THROW(ApplyMapping(s, "mail.example.com", "110", "abc"), EPortConversion);
    EXPECT_EQ(Stored(settings::MappingsKey, "abc"), "<none>");  // never stored
    EXPECT_TRUE(server_.Mappings().empty());
}

TEST_F(ServiceSettingsTest, PortChecks) {
    TServiceSettings s(server_, Db(), Hosts());
    s.PortChanged(false);
    s.port = "110 [POP3 MAIL]";
    s.PortChanged(true);
    EXPECT_EQ(s.localPort, "110");
    s.localPort = std::to_string(server_.SocksPort());
    // Port 1080 is reported as taken although this test never starts the server.
    EXPECT_EQ(s.TestLocalPort(), "Check Failure: 1080 not available");
    s.localPort = "0";
    EXPECT_EQ(s.TestLocalPort(), "Check Success");
}

TEST_F(ServiceSettingsTest, PortChangeTakesEffectAtTheNextStartAndBusyPortsAreReported) {
    // Ports found free at run time keep the test independent of programs that use the default
    // ones.
    const int first = test::FreePort(), second = test::FreePort(), mapped = test::FreePort();
    server_.SetSocksPort(first);
    server_.SetHttpPort(second);
    server_.AddBinding(mapped);
    server_.SetActive(true);
    const int before = test::ConnectTo(first);
    EXPECT_GE(before, 0);
    ::close(before);
    server_.SetActive(false);

    const int moved = test::FreePort();
    server_.SetSocksPort(moved);
    server_.SetActive(true);
    EXPECT_EQ(test::ConnectTo(first), -1);
    for (int port : {moved, second, mapped}) {
        const int fd = test::ConnectTo(port);
        EXPECT_GE(fd, 0) << port;
        ::close(fd);
    }
    // Frees the moved port, which the holder below has to bind.
    server_.SetActive(false);

    // A port that another program holds: reported, then the start fails.
    const int holder = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    // The address stays zero, which is INADDR_ANY, so the holder takes the port on all local IPv4
    // addresses.
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(moved));
    ASSERT_EQ(::bind(holder, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    ::listen(holder, 1);
    std::vector<std::string> notices;
    server_.SetPortBusyNotice([&](const std::string& text) { notices.push_back(text); });
    EXPECT_THROW(server_.SetActive(true), std::system_error);
    EXPECT_FALSE(server_.Active());
    // One failed start gives one notice, naming the port that was taken, in addition to the
    // exception.
    EXPECT_EQ(notices, std::vector<std::string>{"Port " + std::to_string(moved) + " not available"});
    ::close(holder);
}

}  // namespace
}  // namespace tarnwix
