/*
 * Checks how SetHostsEntry edits a hosts file: which line it matches, what it appends, which names
 * it refuses and what stays behind when reading or writing fails. The fixture gives each test a
 * small file of its own in the temporary directory, and the tests compare its whole content after
 * the call. Failing writes are provoked in a forked child with a file-size limit, and the parent
 * then reads the same file to see what the child left. The last test covers the helpers that read
 * a port out of text.
 */
#include <gtest/gtest.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/wait.h>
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
        // The process id and the test's name keep runs at the same time from sharing a file.
        path_ =
            std::filesystem::temp_directory_path() / ("hosts-" + std::to_string(::getpid()) + "-" +
                                                      ::testing::UnitTest::GetInstance()->current_test_info()->name());
        Write("127.0.0.1 localhost\n");
    }
    void TearDown() override { std::filesystem::remove(path_); }
    // Replaces the whole content, and the unnamed stream is closed on return, so a following
    // SetHostsEntry sees all of the text.
    void Write(const std::string& text) { std::ofstream(path_, std::ios::binary) << text; }
    std::string Read() {
        std::ifstream in(path_, std::ios::binary);
        std::stringstream s;
        s << in.rdbuf();
        return s.str();
    }
    std::filesystem::path path_;
};

// The disabled form is the same line with # in front. Switching changes the line where it stands,
// and enabling it twice adds no second one.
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
    // The matched line is written anew with the name as the caller spelled it, hence the lower
    // case. The appended line takes over the file's CR LF ending.
    EXPECT_EQ(Read(), "#127.0.0.1 mail.example.com\r\n127.0.0.1  other.org\r\n127.0.0.1 other.org\r\n");
}

TEST_F(HostsFileTest, DisablingANameWithoutLineAddsTheDisabledLine) {
    SetHostsEntry(path_, "pop.example.com", false);
    EXPECT_EQ(Read(), "127.0.0.1 localhost\n#127.0.0.1 pop.example.com\n");
}

TEST_F(HostsFileTest, AddressesAndUnsafeNamesNeverTouchTheFile) {
    // A line feed in a name would add a second mapping of its own, a blank would add another name
    // to the line, and # would turn the rest into a comment.
    for (const char* host : {"10.1.2.3", "", "evil.org\n0.0.0.0 bank.com", "a b", "x#y", "name\r"}) {
        SetHostsEntry(path_, host, true);
    }
    // The letters themselves are allowed, so only the length can refuse this name: a DNS name has
    // at most 253 characters.
    SetHostsEntry(path_, std::string(254, 'a'), true);
    EXPECT_EQ(Read(), "127.0.0.1 localhost\n");
}

TEST_F(HostsFileTest, MissingFileIsLeftAloneWithAnErrorLine) {
    std::filesystem::remove(path_);
    ClearErrorLog();
    SetHostsEntry(path_, "mail.example.com", true);
    EXPECT_FALSE(std::filesystem::exists(path_));
    // A file that cannot be opened is reported as "not read", in contrast to the "not written" of
    // the tests below, and it is not created.
    EXPECT_NE(ReadLastError().find("Hosts file " + path_.string() + ": the line of mail.example.com was not read"),
              std::string::npos)
        << ReadLastError();
}

TEST_F(HostsFileTest, AFileThatCannotBeWrittenIsLeftAloneWithAnErrorLineNamingTheReason) {
    // The user may not write the system's hosts file. Root may write any
    // file, but no one writes /proc/version.
    const bool root = ::geteuid() == 0;
    // The directory stays writable, so renaming a new file over this one would work. The test
    // demands that the file's own mode is respected all the same.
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

// Runs body in a child process with the file-size limit set, so that a write
// beyond limit bytes fails (as on a full disk); the child's exit status.
template <typename Body>
int WithFileSizeLimit(rlim_t limit, Body body) {
    // The limit binds the whole process and, being set as the hard limit too, cannot be lifted by
    // an ordinary user, so it is confined to a child.
    const pid_t child = ::fork();
    if (child == 0) {
        ::signal(SIGXFSZ, SIG_IGN);  // a write past the limit then fails with EFBIG
        const rlimit r{limit, limit};
        ::setrlimit(RLIMIT_FSIZE, &r);
        ::_exit(body());
    }
    int status = 0;
    ::waitpid(child, &status, 0);
    // A death by signal maps to 128 and more, for example 139 for signal 11, so it cannot be
    // mistaken for the 0, 1 or 77 that the bodies return.
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

std::string LongHostsFile() {
    std::string text = "127.0.0.1 localhost\n";
    // Stops at 2016 bytes, after host95, so the last part of the address does not wrap here.
    for (int i = 0; text.size() < 2000; ++i) text += "10.0.0." + std::to_string(i % 250) + " host" + std::to_string(i) + ".lan\n";
    return text;
}

TEST_F(HostsFileTest, AWriteThatFailsHalfwayLeavesTheFileWhole) {
    const std::string original = LongHostsFile();
    Write(original);
    std::filesystem::permissions(path_, std::filesystem::perms(0644));
    // The new content would be 2016 + 27 = 2043 bytes. Under this limit the old 2016 bytes could
    // not be written back either, so the original must not be cut short at any moment.
    const int status = WithFileSizeLimit(1000, [&] {
        ClearErrorLog();
        SetHostsEntry(path_, "mail.example.com", true);
        return ReadLastError().find("was not written (File too large)") != std::string::npos ? 0 : 1;
    });
    EXPECT_EQ(status, 0);
    EXPECT_EQ(Read(), original);
    // Nothing is left beside it.
    for (const auto& entry : std::filesystem::directory_iterator(path_.parent_path()))
        EXPECT_EQ(entry.path().filename().string().find(path_.filename().string() + ".tarnwix"), std::string::npos);
}

TEST_F(HostsFileTest, TheNewFileKeepsOwnerModeAndTheLinkToIt) {
    Write("127.0.0.1 localhost\n");
    std::filesystem::permissions(path_, std::filesystem::perms(0640));
    const std::filesystem::path link = path_.string() + "-link";
    std::filesystem::create_symlink(path_, link);
    // The call goes through the link: a rename over the link itself would leave a plain file there
    // and the target unchanged.
    SetHostsEntry(link, "mail.example.com", true);
    EXPECT_TRUE(std::filesystem::is_symlink(link));
    EXPECT_EQ(Read(), "127.0.0.1 localhost\n127.0.0.1 mail.example.com\n");
    EXPECT_EQ(std::filesystem::status(path_).permissions(), std::filesystem::perms(0640));
    std::filesystem::remove(link);
}

// A hosts file bind-mounted over another (as in containers) cannot be renamed
// over: it is written in place, and a write that fails there puts the old
// content back. Needs the right to make a mount namespace.
TEST_F(HostsFileTest, ABindMountedFileIsWrittenInPlaceAndRestoredWhenTheWriteFails) {
    const std::string original = LongHostsFile();
    Write(original);
    const std::filesystem::path mountedOver = path_.string() + "-mounted";
    // A bind mount of a file needs an existing file as its mount point.
    std::ofstream(mountedOver) << "placeholder\n";
    // Has to differ from the 0 and 1 of the bodies, so that a missing right is not taken for a
    // result.
    constexpr int kSkip = 77;
    const auto inNamespace = [&](auto body) {
        // Runs only in the child, so the mount goes away with it. body is captured by value
        // because the returned lambda outlives the parameter.
        return [&, body] {
            // Making the mounts private keeps the bind mount from spreading back to the namespace
            // of the parent.
            if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
                ::mount(path_.c_str(), mountedOver.c_str(), nullptr, MS_BIND, nullptr) != 0)
                return kSkip;
            return body();
        };
    };
    // The limit is 2026 bytes: the new content of 2016 + 59 = 2075 does not fit, but the old 2016
    // bytes do, so they can be put back.
    const int failed = WithFileSizeLimit(original.size() + 10, inNamespace([&] {
        // The new content passes the limit: the write fails part way.
        ClearErrorLog();
        SetHostsEntry(mountedOver, "a-rather-long-name-to-pass-the-limit.example.com", true);
        return ReadLastError().find("was not written (File too large)") != std::string::npos ? 0 : 1;
    }));
    // GTEST_SKIP leaves the test at once and TearDown removes only path_, so the mount point has
    // to go first.
    if (failed == kSkip) {
        std::filesystem::remove(mountedOver);
        GTEST_SKIP() << "no mount namespace here";
    }
    EXPECT_EQ(failed, 0);
    EXPECT_EQ(Read(), original);
    const int written = WithFileSizeLimit(RLIM_INFINITY, inNamespace([&] {
        SetHostsEntry(mountedOver, "mail.example.com", true);
        return 0;
    }));
    EXPECT_EQ(written, 0);
    // Both paths name the same file while mounted, so the write through mountedOver is read back
    // through path_.
    EXPECT_EQ(Read(), original + "127.0.0.1 mail.example.com\n");
    for (const auto& entry : std::filesystem::directory_iterator(path_.parent_path()))
        EXPECT_EQ(entry.path().filename().string().find(".tarnwix-old"), std::string::npos) << entry.path();
    std::filesystem::remove(mountedOver);
}

TEST(PortText, CleanPortText) {
    EXPECT_EQ(CleanPortText("110 [POP3 MAIL]"), "110");
    EXPECT_EQ(CleanPortText("80  [HTTP WEB]"), "80");
    EXPECT_EQ(CleanPortText("8080"), "8080");
    EXPECT_EQ(CleanPortText(""), "");
    EXPECT_EQ(CleanPortText("[x]"), "");
    EXPECT_EQ(PortNumber("8110"), 8110);
    // One character that is not a digit voids the whole text; the leading 81 is not used.
    EXPECT_FALSE(PortNumber("81a").has_value());
    EXPECT_FALSE(PortNumber("").has_value());
}

}  // namespace
}  // namespace tarnwix
