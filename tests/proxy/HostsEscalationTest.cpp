// The hosts file that the user may not write: SetHostsEntry hands the switch
// to the installed escalation (the privileged helper in the desktop program),
// and its error line says when the user declined. Each case runs in a child
// process without the right to write the file (root drops to nobody there).
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "common/ErrorLog.h"
#include "proxy/HostsFile.h"

namespace tarnwix {
namespace {

// Keeps the arguments of one escalation. The strings are copies, because the callback gets
// references and the checks run after SetHostsEntry has returned.
struct Call {
    std::string path, host;
    bool enable;
};

// Each case gets its own directory, and both the directory and the hosts file in it are read-only.
// An ordinary user can then neither write the file in place nor rename a new one over it.
class HostsEscalationTest : public ::testing::Test {
protected:
    void SetUp() override {
        // mkdtemp writes the chosen name over the X's, so the pattern has to be a writable array.
        char pattern[] = "/tmp/tarnwix-hosts-escalation-XXXXXX";
        dir_ = ::mkdtemp(pattern);
        path_ = dir_ + "/hosts";
        // The unnamed stream closes at the end of this statement, so the text is in the file
        // before the write right is taken away.
        std::ofstream(path_) << "127.0.0.1 localhost\n";
        // Readable by anyone, writable by no one but root.
        ::chmod(path_.c_str(), 0444);
        ::chmod(dir_.c_str(), 0555);
    }
    // The directory needs its write right back before its entries can be removed; the file's own
    // 0444 mode does not hinder that.
    void TearDown() override {
        ::chmod(dir_.c_str(), 0755);
        std::filesystem::remove_all(dir_);
        SetHostsEscalation(nullptr);
    }

    // Runs body in a child that may not write the file; true when body did.
    template <typename Body>
    bool InChildWithoutWriteRight(Body body) {
        // The child works on a copy of the memory, so an escalation installed or a counter raised
        // there never reaches the parent. Only the exit status comes back, which is why body
        // returns its verdict instead of using EXPECT macros.
        const pid_t child = ::fork();
        if (child == 0) {
            // The group goes first, since after setuid the process may no longer change it. A
            // failed drop exits with 3, which fails the case instead of running body as root.
            if (::geteuid() == 0 && (::setgid(65534) != 0 || ::setuid(65534) != 0)) ::_exit(3);
            ::_exit(body() ? 0 : 1);
        }
        int status = 0;
        ::waitpid(child, &status, 0);
        // WEXITSTATUS has a meaning only after a normal exit, so a child killed by a signal gives
        // false as well.
        return WIFEXITED(status) && WEXITSTATUS(status) == 0;
    }

    std::string dir_, path_;
};

// Prints the mismatch itself, because the parent sees only that the child failed. stderr is
// unbuffered, so the text survives the _exit that follows.
bool Contains(const std::string& text, const std::string& part) {
    if (text.find(part) != std::string::npos) return true;
    std::fprintf(stderr, "expected \"%s\" in \"%s\"\n", part.c_str(), text.c_str());
    return false;
}

TEST_F(HostsEscalationTest, APermissionFailureIsHandedToTheEscalationWhichSwitchesTheLine) {
    EXPECT_TRUE(InChildWithoutWriteRight([&] {
        std::vector<Call> calls;
        SetHostsEscalation([&](const std::string& path, const std::string& host, bool enable) {
            calls.push_back({path, host, enable});
            return HostsHelperResult{HostsHelperResult::Outcome::Done, {}};
        });
        ClearErrorLog();
        SetHostsEntry(path_, "mail.example.com", false);
        // The empty log shows that Done counts as success, although this stub changes nothing in
        // the file.
        return calls.size() == 1 && calls[0].path == path_ && calls[0].host == "mail.example.com" &&
               !calls[0].enable && ReadLastError().empty();
    }));
}

// An end of the program that nobody watches never shows the password prompt;
// the caller learns whether the line is as wanted.
TEST_F(HostsEscalationTest, AnEndWithoutPromptsLeavesTheLineAndSaysSo) {
    EXPECT_TRUE(InChildWithoutWriteRight([&] {
        int calls = 0;
        SetHostsEscalation([&](const std::string&, const std::string&, bool) {
            ++calls;
            return HostsHelperResult{HostsHelperResult::Outcome::Done, {}};
        });
        // Never gives false without calling the stub, and Allowed then calls it and gives true, so
        // calls ends at 1.
        const bool unattended = SetHostsEntry(path_, "mail.example.com", false, HostsPrompt::Never);
        const bool attended = SetHostsEntry(path_, "mail.example.com", false, HostsPrompt::Allowed);
        return !unattended && attended && calls == 1;
    }));
}

TEST_F(HostsEscalationTest, ARefusalIsTheErrorLineAndIsNotAskedAgainAtOnce) {
    EXPECT_TRUE(InChildWithoutWriteRight([&] {
        int calls = 0;
        SetHostsEscalation([&](const std::string&, const std::string&, bool) {
            ++calls;
            // Status 126 becomes Declined, the outcome that both error lines below rest on.
            return HostsHelperResultFromStatus(126, {});
        });
        ClearErrorLog();
        SetHostsEntry(path_, "mail.example.com", true);
        const bool first = Contains(ReadLastError(), "Hosts file " + path_ +
                                                         ": the line of mail.example.com was not written (Permission "
                                                         "denied); declined: the request for the administrator's "
                                                         "password was dismissed");
        // The next mapping of the same start does not ask again.
        SetHostsEntry(path_, "pop.example.com", true);
        // Another host is refused without a call as well, so the remembered refusal is not tied to
        // one name.
        const bool second = Contains(ReadLastError(), "pop.example.com was not written (Permission denied); the "
                                                      "administrator's authorisation was declined a moment ago");
        return first && second && calls == 1;
    }));
}

TEST_F(HostsEscalationTest, AFailedHelperNamesItsReason) {
    EXPECT_TRUE(InChildWithoutWriteRight([&] {
        SetHostsEscalation([&](const std::string&, const std::string&, bool) {
            // The text is passed on word for word after "the administrator's write failed: ",
            // which is why /etc/hosts appears here and not path_.
            return HostsHelperResultFromStatus(1, "/etc/hosts was not written: No space left on device");
        });
        ClearErrorLog();
        SetHostsEntry(path_, "mail.example.com", true);
        return Contains(ReadLastError(), "(Permission denied); the administrator's write failed: /etc/hosts was not "
                                         "written: No space left on device");
    }));
}

TEST_F(HostsEscalationTest, OtherFailuresAndRefusedNamesNeverAskForTheAdministrator) {
    ::chmod(dir_.c_str(), 0755);
    ::chmod(path_.c_str(), 0644);
    // This child keeps its user and the file is writable again, so the failures below are not
    // about permission. The fork is still needed, because a lowered hard limit cannot be raised
    // again by an ordinary process.
    const pid_t child = ::fork();
    if (child == 0) {
        int calls = 0;
        SetHostsEscalation([&](const std::string&, const std::string&, bool) {
            ++calls;
            return HostsHelperResult{HostsHelperResult::Outcome::Done, {}};
        });
        SetHostsEntry(path_, "10.0.0.1", true);
        SetHostsEntry(path_, "bad name", true);
        SetHostsEntry(dir_ + "/missing", "mail.example.com", true);
        // A full disk: the new file cannot be written.
        ::signal(SIGXFSZ, SIG_IGN);
        // The file already holds 20 bytes, so new content passes 10 bytes in any case. With the
        // signal ignored, the write returns EFBIG instead of killing the child.
        const rlimit limit{10, 10};
        ::setrlimit(RLIMIT_FSIZE, &limit);
        // Cleared only now, so that the error line checked below comes from the size limit and not
        // from the missing file.
        ClearErrorLog();
        SetHostsEntry(path_, "mail.example.com", true);
        ::_exit(calls == 0 && ReadLastError().find("(File too large)") != std::string::npos ? 0 : 1);
    }
    int status = 0;
    ::waitpid(child, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

TEST(HostsHelperStatus, PkexecAnswersAreTheUsersRefusal) {
    using Outcome = HostsHelperResult::Outcome;
    EXPECT_EQ(HostsHelperResultFromStatus(0, {}).outcome, Outcome::Done);
    EXPECT_EQ(HostsHelperResultFromStatus(126, {}).outcome, Outcome::Declined);
    EXPECT_EQ(HostsHelperResultFromStatus(127, {}).outcome, Outcome::Declined);
    // A status other than 0, 126 and 127 is a failure that keeps the helper's text; without text,
    // a sentence with the status number takes its place.
    const HostsHelperResult refused = HostsHelperResultFromStatus(2, "refused: not a host name");
    EXPECT_EQ(refused.outcome, Outcome::Failed);
    EXPECT_EQ(refused.why, "refused: not a host name");
    EXPECT_EQ(HostsHelperResultFromStatus(1, {}).why, "the hosts-file helper ended with status 1");
}

TEST(HostsHelperStatus, OnlyTheSystemsHostsFileIsEverHandedToTheHelper) {
    const HostsHelperResult result = RunPrivilegedHostsHelper("/tmp/not-the-hosts-file", "mail.example.com", true);
    EXPECT_EQ(result.outcome, HostsHelperResult::Outcome::Failed);
    // The wording tells this refusal from a helper that ran and failed for another reason.
    EXPECT_NE(result.why.find("writes only"), std::string::npos) << result.why;
}

}  // namespace
}  // namespace tarnwix
