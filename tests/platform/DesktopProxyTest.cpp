// The desktop's proxy settings written and put back: GNOME's on a real dconf
// (a private session bus started by the with-dconf wrapper), KDE's in a
// temporary configuration directory; and the system proxy that names this
// program's own ports, which the relay connection must not take.
#include "platform/DesktopProxySetting.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "platform/GnomeProxySetting.h"
#include "platform/KdeProxySetting.h"
#include "platform/SystemProxy.h"

namespace tarnwix {
namespace {

namespace fs = std::filesystem;

// Runs the command through the shell and collects its standard output in pieces of up to 511
// characters. Trailing newlines are cut so that the result compares with a plain literal. Standard
// error and the exit status are dropped: a command that fails without output looks like one that
// printed nothing, so the tests read a setting back to learn whether it was written.
std::string Command(const std::string& command) {
    std::string out;
    if (FILE* pipe = ::popen((command + " 2>/dev/null").c_str(), "r")) {
        char buffer[512];
        while (std::fgets(buffer, sizeof buffer, pipe)) out += buffer;
        ::pclose(pipe);
    }
    while (!out.empty() && out.back() == '\n') out.pop_back();
    return out;
}

// gsettings prints values in GVariant text form: a string keeps its single quotes ('none'), a
// number stands bare (3128). The expectations are written that way. A key that was never set shows
// its schema default here.
std::string Get(const std::string& schema, const std::string& key) {
    return Command("gsettings get " + schema + " " + key);
}

TEST(GnomeProxySetting, PointsAtOursAndPutsBackExactlyWhatTheUserHad) {
    TGnomeProxySetting gnome;
    if (!gnome.Present()) GTEST_SKIP() << "no GSettings on a dconf session bus here (dbus, dconf-gsettings-backend and "
                                          "gsettings-desktop-schemas are needed)";
    // What the user had: their own HTTP proxy, unused, and an exception of theirs.
    Command("gsettings set org.gnome.system.proxy mode none");
    Command("gsettings set org.gnome.system.proxy.http host proxy.corp.example");
    Command("gsettings set org.gnome.system.proxy.http port 3128");
    // The list already holds 'localhost', which Apply also wants there, so merging the two lists
    // has a duplicate to avoid.
    Command("gsettings set org.gnome.system.proxy ignore-hosts \"['*.corp.example', 'localhost']\"");
    // Leaves this key without a stored value, so that Restore has to bring back "unset" as well as
    // real values.
    Command("gsettings reset org.gnome.system.proxy.socks host");

    // Save has to come before Apply: the record is all that Restore is given of the user's values.
    const std::optional<std::string> saved = gnome.Save();
    ASSERT_TRUE(saved);
    TOwnProxy ours;
    // Two different ports, so that an HTTP port written into a SOCKS key, or the reverse, would
    // show below.
    ours.httpPort = 18080;
    ours.socksPort = 11080;
    ASSERT_TRUE(gnome.Apply(ours));

    // Another program (the gsettings tool) sees ours.
    EXPECT_EQ(Get("org.gnome.system.proxy", "mode"), "'manual'");
    EXPECT_EQ(Get("org.gnome.system.proxy.http", "host"), "'127.0.0.1'");
    EXPECT_EQ(Get("org.gnome.system.proxy.http", "port"), "18080");
    EXPECT_EQ(Get("org.gnome.system.proxy.https", "host"), "'127.0.0.1'");
    // There is no separate port for https: it shares httpPort, and only socks takes socksPort.
    EXPECT_EQ(Get("org.gnome.system.proxy.https", "port"), "18080");
    EXPECT_EQ(Get("org.gnome.system.proxy.socks", "host"), "'127.0.0.1'");
    EXPECT_EQ(Get("org.gnome.system.proxy.socks", "port"), "11080");
    const std::string ignore = Get("org.gnome.system.proxy", "ignore-hosts");
    EXPECT_EQ(ignore.find("'*.corp.example', 'localhost', '127.0.0.0/8'"), 1u) << ignore;
    EXPECT_NE(ignore.find("'192.168.0.0/16'"), std::string::npos) << ignore;
    // The first and the last occurrence are at the same position only when there is exactly one.
    EXPECT_EQ(ignore.find("'localhost'"), ignore.rfind("'localhost'")) << "no entry twice: " << ignore;

    ASSERT_TRUE(gnome.Restore(*saved));
    EXPECT_EQ(Get("org.gnome.system.proxy", "mode"), "'none'");
    EXPECT_EQ(Get("org.gnome.system.proxy.http", "host"), "'proxy.corp.example'");
    EXPECT_EQ(Get("org.gnome.system.proxy.http", "port"), "3128");
    EXPECT_EQ(Get("org.gnome.system.proxy", "ignore-hosts"), "['*.corp.example', 'localhost']");
    // Keys the user never set are unset again, not set to their defaults.
    EXPECT_EQ(Command("dconf read /system/proxy/socks/host"), "");
    // dconf read prints nothing for a key without a stored value, while gsettings get would print
    // the default and hide the difference.
    EXPECT_EQ(Command("dconf read /system/proxy/https/port"), "");
}

TEST(GnomeProxySetting, ARecordThatIsNotOursWritesNothing) {
    TGnomeProxySetting gnome;
    if (!gnome.Present()) GTEST_SKIP() << "no GSettings on a dconf session bus here";
    // A known mode to start from, so that the last check can tell an untouched setting from a
    // written one.
    Command("gsettings set org.gnome.system.proxy mode none");
    // This record names a real desktop setting, but one outside the proxy schemas; the next has no
    // usable form at all. Restore must refuse both, since a record could otherwise change
    // unrelated settings.
    EXPECT_FALSE(gnome.Restore("org.gnome.desktop.interface clock-format '12h'\n"));
    EXPECT_FALSE(gnome.Restore("garbage"));
    EXPECT_EQ(Get("org.gnome.system.proxy", "mode"), "'none'");
}

// Gives each test an empty configuration directory and reads and writes kioslaverc in it directly,
// so that the results are checked on the file's text. The process number in the name keeps test
// processes that run side by side apart.
class KdeProxySettingTest : public ::testing::Test {
protected:
    void SetUp() override {
        dir_ = fs::temp_directory_path() / ("kde-proxy-" + std::to_string(::getpid()));
        // A run that was killed never reached TearDown, and its process number can come round
        // again, so leftovers go first.
        fs::remove_all(dir_);
        fs::create_directories(dir_);
    }
    void TearDown() override { fs::remove_all(dir_); }
    // The whole file as text; a missing file gives an empty string, just as an empty file does.
    std::string File() const {
        std::ifstream in(dir_ / "kioslaverc");
        std::stringstream s;
        s << in.rdbuf();
        return s.str();
    }
    // Replaces the whole file. The stream is a temporary, so it is flushed and closed at the end
    // of the statement, before the setting under test reads the file.
    void WriteFile(const std::string& text) { std::ofstream(dir_ / "kioslaverc") << text; }
    fs::path dir_;
};

TEST_F(KdeProxySettingTest, PointsAtOursAndPutsBackTheFileAsItWas) {
    // The proxy group sits between two foreign groups and holds a key of the user's own, so an
    // edit that strays outside the group or reorders lines is noticed.
    const std::string original =
        "[$Version]\nupdate_info=kioslave.upd:esc-proxy\n\n"
        "[Proxy Settings]\nProxyType=0\nNoProxyFor=*.corp.example\nhttpProxy=http://proxy.corp.example 3128\n\n"
        "[Cookie Policy]\nCookieGlobalAdvice=Accept\n";
    WriteFile(original);
    TKdeProxySetting kde(dir_.string(), "-");
    EXPECT_TRUE(kde.Present());
    const std::optional<std::string> saved = kde.Save();
    ASSERT_TRUE(saved);
    TOwnProxy ours;
    ours.httpPort = 18080;
    ours.socksPort = 11080;
    ASSERT_TRUE(kde.Apply(ours));

    const std::string applied = File();
    // A missing key reads as "-", which keeps it apart from a key that is present with an empty
    // value.
    const auto value = [&](const char* key) { return ReadIniValue(applied, "Proxy Settings", key).value_or("-"); };
    EXPECT_EQ(value("ProxyType"), "1");
    // In this file a space, not a colon, separates the host from the port.
    EXPECT_EQ(value("httpProxy"), "http://127.0.0.1 18080");
    EXPECT_EQ(value("httpsProxy"), "http://127.0.0.1 18080");
    EXPECT_EQ(value("socksProxy"), "socks://127.0.0.1 11080");
    // Only the start of the list is pinned: the user's exception first, then ours, joined by
    // commas without spaces. More entries may follow.
    EXPECT_EQ(value("NoProxyFor").rfind("*.corp.example,localhost,127.0.0.0/8,::1,10.0.0.0/8", 0), 0u)
        << value("NoProxyFor");
    EXPECT_EQ(ReadIniValue(applied, "Cookie Policy", "CookieGlobalAdvice"), "Accept");
    EXPECT_NE(applied.find("update_info=kioslave.upd:esc-proxy"), std::string::npos);

    ASSERT_TRUE(kde.Restore(*saved));
    // Comparing the full text also catches keys that Apply added, such as httpsProxy, and changed
    // blank lines.
    EXPECT_EQ(File(), original);
}

TEST_F(KdeProxySettingTest, WithoutAFileTheKeysOfOursAreGoneAgain) {
    TKdeProxySetting kde(dir_.string(), "-");
    const std::optional<std::string> saved = kde.Save();
    // A missing file is no failure for Save: it still returns a record, from which Restore learns
    // that there were no keys.
    ASSERT_TRUE(saved);
    ASSERT_TRUE(kde.Apply(TOwnProxy{}));
    // The ports were left at the defaults of TOwnProxy, which gives 1080 for SOCKS.
    EXPECT_EQ(ReadIniValue(File(), "Proxy Settings", "socksProxy"), "socks://127.0.0.1 1080");
    ASSERT_TRUE(kde.Restore(*saved));
    // Only the keys have to be gone; the test leaves open whether the file itself stays.
    for (const char* key : {"ProxyType", "httpProxy", "httpsProxy", "socksProxy", "NoProxyFor", "ReversedException"})
        EXPECT_FALSE(ReadIniValue(File(), "Proxy Settings", key)) << key;
    // A record of something else is refused and changes nothing.
    const std::string before = File();
    EXPECT_FALSE(kde.Restore("Colors=1\n"));
    EXPECT_EQ(File(), before);
}

TEST(EditIniGroup, SetsAndDeletesKeysOfOneGroupOnly) {
    using Changes = std::vector<std::pair<std::string, std::optional<std::string>>>;
    struct Case {
        const char* what;
        std::string text;
        // A value sets the key; nullopt deletes it.
        Changes changes;
        std::string expected;
    };
    const Case cases[] = {
        {"a key replaced in place, a new one at the group's end before its blank line",
         "[G]\na=1\nb=2\n\n[H]\na=9\n", {{"a", "5"}, {"c", "3"}}, "[G]\na=5\nb=2\nc=3\n\n[H]\na=9\n"},
        {"a key deleted; the same key of another group stays", "[H]\na=9\n[G]\na=1\nb=2\n", {{"a", std::nullopt}},
         "[H]\na=9\n[G]\nb=2\n"},
        {"a missing group is appended", "[H]\nx=1\n", {{"a", "1"}}, "[H]\nx=1\n\n[G]\na=1\n"},
        {"deleting from a missing group adds nothing", "[H]\nx=1\n", {{"a", std::nullopt}}, "[H]\nx=1\n"},
        {"a repeated key keeps one line; comments stay", "[G]\n# note\na=1\na=2\n", {{"a", "7"}},
         "[G]\n# note\na=7\n"},
        {"spaces around the key", "[G]\n a = 1\n", {{"a", "2"}}, "[G]\na=2\n"},
    };
    // Each case edits group G, with H as the bystander. For the repeated key, a=1 and a=2 changed
    // to 7 leave a single a=7 in the place of the first, below the comment.
    for (const Case& c : cases) EXPECT_EQ(EditIniGroup(c.text, "G", c.changes), c.expected) << c.what;
}

TEST(OwnProxyAddress, OnlyALoopbackAddressWithAPortOfOursIsOurs) {
    // The port list is shared by the whole process, so each test that fills it also empties it
    // again.
    SetOwnProxyPorts({1080, 8080, 8110});
    struct Case {
        const char* address;
        bool ours;
    };
    const Case cases[] = {
        {"127.0.0.1:8080", true},   {"localhost:1080", true}, {"127.1.2.3:8110", true},  {"[::1]:8080", true},
        {"LOCALHOST:8080", true},   {"127.0.0.1:3128", false}, {"10.0.0.1:8080", false}, {"proxy:8080", false},
        {"127.0.0.1:80800", false}, {"127.0.0.1:", false},     {"", false},              {"127.0.0.1", false},
    };
    for (const Case& c : cases) EXPECT_EQ(IsOwnProxyAddress(c.address), c.ours) << c.address;
    SetOwnProxyPorts({});
    EXPECT_FALSE(IsOwnProxyAddress("127.0.0.1:8080"));
}

TEST(OwnProxyAddress, TheSystemProxyUrlLeavesOursOut) {
    // libproxy reads the environment's proxy variables where no desktop says otherwise.
    if (std::getenv("GSETTINGS_BACKEND") && std::string(std::getenv("GSETTINGS_BACKEND")) == "dconf") {
        // The GNOME tests use the same dconf, and a proxy mode set there could answer in place of
        // the environment variable.
        Command("gsettings set org.gnome.system.proxy mode none");
    }
    ::setenv("https_proxy", "http://127.0.0.1:18080", 1);
    // First asked with no ports of ours, to learn whether libproxy reads the variable at all.
    // Without that, the empty answers below would prove nothing.
    SetOwnProxyPorts({});
    const std::string foreign = SystemProxyUrl("https://relay.example");
    // The same address becomes ours merely by its port being listed, and both lookups then report
    // no proxy.
    SetOwnProxyPorts({18080});
    EXPECT_EQ(SystemProxyUrl("https://relay.example"), "");
    EXPECT_EQ(SystemProxyAddress("relay.example"), "");
    SetOwnProxyPorts({});
    ::unsetenv("https_proxy");
    // GTEST_SKIP returns from the test, so the ports and the variable are put back before it.
    if (foreign.empty()) GTEST_SKIP() << "libproxy here does not read https_proxy";
    EXPECT_EQ(foreign, "http://127.0.0.1:18080");
}

}  // namespace
}  // namespace tarnwix
