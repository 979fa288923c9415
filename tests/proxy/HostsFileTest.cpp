#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "common/ErrorLog.h"
#include "proxy/HostsFile.h"
#include "proxy/PortText.h"

namespace tarnwix {
namespace {

class HostsFileTest : public ::testing::Test {
protected:
    void SetUp() override {
        path_ =
            std::filesystem::temp_directory_path() / ("hosts-" + std::to_string(::getpid()) + "-" +
                                                      ::testing::UnitTest::GetInstance()->current_test_info()->name());
        Write("127.0.0.1 localhost\n");
    }
    void TearDown() override { std::filesystem::remove(path_); }
    void Write(const std::string& text) { std::ofstream(path_, std::ios::binary) << text; }
    std::string Read() {
        std::ifstream in(path_, std::ios::binary);
        std::stringstream s;
        s << in.rdbuf();
        return s.str();
    }
    std::filesystem::path path_;
};

TEST_F(HostsFileTest, SwitchesOneLineBetweenItsTwoForms) {
    SetHostsEntry(path_, "mail.example.com", true);
    EXPECT_EQ(Read(), "127.0.0.1 localhost\n127.0.0.1 mail.example.com\n");
    SetHostsEntry(path_, "mail.example.com", true);
    EXPECT_EQ(Read(), "127.0.0.1 localhost\n127.0.0.1 mail.example.com\n");
    SetHostsEntry(path_, "mail.example.com", false);
    EXPECT_EQ(Read(), "127.0.0.1 localhost\n#127.0.0.1 mail.example.com\n");
    SetHostsEntry(path_, "mail.example.com", true);
    EXPECT_EQ(Read(), "127.0.0.1 localhost\n127.0.0.1 mail.example.com\n");
}

TEST_F(HostsFileTest, MatchesWholeLinesWithoutRegardToCase) {
    Write("127.0.0.1 Mail.Example.COM\r\n127.0.0.1  other.org\r\n");
    SetHostsEntry(path_, "mail.example.com", false);
    SetHostsEntry(path_, "other.org", true);  // two blanks: not its line
    EXPECT_EQ(Read(), "#127.0.0.1 mail.example.com\r\n127.0.0.1  other.org\r\n127.0.0.1 other.org\r\n");
}

TEST_F(HostsFileTest, DisablingANameWithoutLineAddsTheDisabledLine) {
    SetHostsEntry(path_, "pop.example.com", false);
    EXPECT_EQ(Read(), "127.0.0.1 localhost\n#127.0.0.1 pop.example.com\n");
}

TEST_F(HostsFileTest, AddressesAndUnsafeNamesNeverTouchTheFile) {
    for (const char* host : {"10.1.2.3", "", "evil.org\n0.0.0.0 bank.com", "a b", "x#y", "name\r"}) {
        SetHostsEntry(path_, host, true);
    }
    SetHostsEntry(path_, std::string(254, 'a'), true);
    EXPECT_EQ(Read(), "127.0.0.1 localhost\n");
}

TEST_F(HostsFileTest, MissingFileIsLeftAloneWithAnErrorLine) {
    std::filesystem::remove(path_);
    ClearErrorLog();
    SetHostsEntry(path_, "mail.example.com", true);
    EXPECT_FALSE(std::filesystem::exists(path_));
    EXPECT_NE(ReadLastError().find("Hosts file " + path_.string() + ": the line of mail.example.com was not read"),
              std::string::npos)
        << ReadLastError();
}

TEST_F(HostsFileTest, AFileThatCannotBeWrittenIsLeftAloneWithAnErrorLineNamingTheReason) {
    // The user may not write the system's hosts file. Root may write any
    // file, but no one writes /proc/version.
    const bool root = ::geteuid() == 0;
    if (!root) std::filesystem::permissions(path_, std::filesystem::perms::owner_read);
    const std::string path = root ? "/proc/version" : path_.string();
    const std::string reason = root ? "(Input/output error)" : "(Permission denied)";
    ClearErrorLog();
    SetHostsEntry(path, "mail.example.com", true);
    if (!root) {
        EXPECT_EQ(Read(), "127.0.0.1 localhost\n");
    }
    EXPECT_NE(ReadLastError().find("Hosts file " + path + ": the line of mail.example.com was not written " + reason),
              std::string::npos)
        << ReadLastError();
}

TEST(PortText, CleanPortText) {
    EXPECT_EQ(CleanPortText("110 [POP3 MAIL]"), "110");
    EXPECT_EQ(CleanPortText("80  [HTTP WEB]"), "80");
    EXPECT_EQ(CleanPortText("8080"), "8080");
    EXPECT_EQ(CleanPortText(""), "");
    EXPECT_EQ(CleanPortText("[x]"), "");
    EXPECT_EQ(PortNumber("8110"), 8110);
    EXPECT_FALSE(PortNumber("81a").has_value());
    EXPECT_FALSE(PortNumber("").has_value());
}

}  // namespace
}  // namespace tarnwix
