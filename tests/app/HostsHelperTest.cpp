// tarnwix-hosts-helper: valid names are switched, everything else is refused
// with the file untouched; the file's other lines, owner and mode are kept;
// a helper killed in the middle of a write leaves the old file or the new one.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "app/hostshelper/HostsHelper.h"

namespace tarnwix {
namespace {

// Each test gets its own temporary directory holding a small hosts file, and Run hands that path
// to RunHostsHelper, so the helper works on this copy. The tests compare the whole file as bytes
// with an expected text, and check the exit code and the error text as well. The kill test calls
// RunHostsHelper directly in a forked child, because the process doing the writing has to die
// while the test lives on.
class HostsHelperTest : public ::testing::Test {
protected:
    void SetUp() override {
        char pattern[] = "/tmp/tarnwix-hosts-helper-XXXXXX";
        // mkdtemp replaces the X characters in place, so the pattern must be a writable array and
        // not a pointer to a literal.
        dir_ = ::mkdtemp(pattern);
        path_ = dir_ + "/hosts";
        Write(kOriginal);
        ::chmod(path_.c_str(), 0644);
    }
    void TearDown() override { std::filesystem::remove_all(dir_); }

    // The temporary stream is closed at the end of the statement, so the text is in the file
    // before the helper opens it.
    void Write(const std::string& text) { std::ofstream(path_, std::ios::binary | std::ios::trunc) << text; }
    std::string Read() const {
        std::ifstream in(path_, std::ios::binary);
        std::stringstream s;
        s << in.rdbuf();
        return s.str();
    }
    int Run(const std::vector<std::string>& args) {
        // Emptied before each run, so that a check of err_ sees only what the latest call wrote.
        err_.str({});
        return RunHostsHelper(args, path_, err_);
    }

    static constexpr const char* kOriginal = "127.0.0.1 localhost\n::1 localhost ip6-localhost\n# a comment\n";
    std::string dir_, path_;
    std::ostringstream err_;
};

TEST_F(HostsHelperTest, SwitchesTheLineOfAValidNameAndKeepsTheRest) {
    // The cases share one file and depend on their order. The third finds the name already
    // disabled and leaves the lower-case spelling, while the fourth enables the same line and
    // writes the spelling it was given.
    const struct {
        std::vector<std::string> args;
        std::string expected;
    } cases[] = {
        {{"enable", "mail.example.com"}, std::string(kOriginal) + "127.0.0.1 mail.example.com\n"},
        {{"disable", "mail.example.com"}, std::string(kOriginal) + "#127.0.0.1 mail.example.com\n"},
        {{"disable", "MAIL.example.com"}, std::string(kOriginal) + "#127.0.0.1 mail.example.com\n"},
        {{"enable", "Mail.Example.COM"}, std::string(kOriginal) + "127.0.0.1 Mail.Example.COM\n"},
        {{"enable", "x-1.b"}, std::string(kOriginal) + "127.0.0.1 Mail.Example.COM\n127.0.0.1 x-1.b\n"},
        {{"enable", std::string(253, 'a')},
         std::string(kOriginal) + "127.0.0.1 Mail.Example.COM\n127.0.0.1 x-1.b\n127.0.0.1 " + std::string(253, 'a') +
             "\n"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(Run(c.args), kHostsHelperDone) << c.args[1] << ": " << err_.str();
        EXPECT_EQ(Read(), c.expected) << c.args[0] << " " << c.args[1];
    }
}

TEST_F(HostsHelperTest, RefusesEverythingElseAndLeavesTheFileAlone) {
    // A name of 254 characters is one more than the longest accepted above. The last entry passes
    // its length because the string would otherwise end at the zero byte and become the valid name
    // "a".
    const std::vector<std::vector<std::string>> refused = {
        {},
        {"enable"},
        {"enable", "a.org", "b.org"},
        {"remove", "a.org"},
        {"--enable", "a.org"},
        {"enable", ""},
        {"enable", "a b.org"},
        {"enable", "a.org\n0.0.0.0 bank.com"},
        {"enable", "a.org\r"},
        {"enable", "a.org#"},
        {"enable", "#a.org"},
        {"enable", "a\tb"},
        {"enable", std::string(254, 'a')},
        {"enable", "10.0.0.1"},
        {"enable", "127.0.0.1"},
        {"enable", "::1"},
        {"enable", "fe80::1%eth0"},
        {"enable", "a.org/../../etc/passwd"},
        {"enable", "ä.org"},
        {"enable", std::string("a\0b", 3)},
    };
    for (const auto& args : refused) {
        EXPECT_EQ(Run(args), kHostsHelperRefused) << (args.size() > 1 ? args[1] : "");
        EXPECT_FALSE(err_.str().empty());
    }
    // One check after the loop is enough, since nothing rewrites the file between the calls and a
    // change made by one of them would still show.
    EXPECT_EQ(Read(), kOriginal);
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(dir_)) names.push_back(entry.path().filename());
    EXPECT_EQ(names, std::vector<std::string>{"hosts"});
}

TEST_F(HostsHelperTest, KeepsOwnerAndModeAndReportsAFileItCannotRead) {
    ::chmod(path_.c_str(), 0604);
    // Only root may give a file away; for other users the owner checks below compare the user's
    // own ids.
    if (::geteuid() == 0) {
        ASSERT_EQ(::chown(path_.c_str(), 65534, 65534), 0);
    }
    struct stat before {};
    ::stat(path_.c_str(), &before);
    ASSERT_EQ(Run({"enable", "mail.example.com"}), kHostsHelperDone) << err_.str();
    struct stat after {};
    ::stat(path_.c_str(), &after);
    // The old file still exists while its replacement is written, so the two have different inode
    // numbers.
    EXPECT_NE(before.st_ino, after.st_ino) << "replaced by a new file";
    EXPECT_EQ(after.st_mode & 07777, 0604u);
    EXPECT_EQ(after.st_uid, before.st_uid);
    EXPECT_EQ(after.st_gid, before.st_gid);

    std::filesystem::remove(path_);
    EXPECT_EQ(Run({"enable", "mail.example.com"}), kHostsHelperFailed);
    EXPECT_NE(err_.str().find("was not read: No such file or directory"), std::string::npos) << err_.str();
}

// A helper killed at any moment leaves either the old or the new file whole,
// and nothing but a stray new file beside it.
TEST_F(HostsHelperTest, AKillInTheMiddleLeavesTheOldOrTheNewFileWhole) {
    std::string original = kOriginal;
    for (int i = 0; original.size() < (1 << 20); ++i) original += "10.1." + std::to_string(i % 250) + ".1 h" + std::to_string(i) + ".lan\n";
    Write(original);
    const std::string enabled = original + "127.0.0.1 mail.example.com\n";
    const std::string disabled = original + "#127.0.0.1 mail.example.com\n";
    for (int round = 0; round < 12; ++round) {
        const pid_t child = ::fork();
        if (child == 0) {
            std::ostringstream ignored;
            // The loop has no exit, so the child never reaches the checks below and ends only by
            // the signal.
            for (bool on = true;; on = !on) RunHostsHelper({on ? "enable" : "disable", "mail.example.com"}, path_, ignored);
        }
        // The delay grows from 5 ms to 82 ms over the twelve rounds, so the kills land at
        // different points of the write.
        std::this_thread::sleep_for(std::chrono::milliseconds(5 + 7 * round));
        ::kill(child, SIGKILL);
        ::waitpid(child, nullptr, 0);
        // Read only after waitpid, when the child can no longer change the file. The file is not
        // reset between rounds, so a later round may start from either switched text.
        const std::string now = Read();
        EXPECT_TRUE(now == original || now == enabled || now == disabled) << "round " << round << ": " << now.size();
        for (const auto& entry : std::filesystem::directory_iterator(dir_)) {
            if (entry.path().filename() != "hosts") std::filesystem::remove(entry.path());
        }
    }
}

}  // namespace
}  // namespace tarnwix
