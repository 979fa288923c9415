/*
 * Runs the helper through pkexec as a child process and turns the way it ended into a result. The
 * path and both programs are checked first, so those failures are reported before any process
 * exists. The child then runs with its stderr on a pipe, which is read to its end before the child
 * is reaped; the exit status and the first line of that text decide the outcome. The caller is
 * blocked throughout, also while a password dialog is open.
 */
#include "platform/PrivilegedHostsHelper.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

extern char** environ;

namespace tarnwix {

namespace {

constexpr const char* kPkexec = "/usr/bin/pkexec";

// The helper's own first error line, kept short for the error view.
std::string ReadBounded(int fd) {
    // Text past the limit is still read, only dropped, so that a talkative child cannot block on a
    // full pipe. With 500 bytes held, a read of 256 is still appended (756); later ones are not.
    std::string text;
    char buffer[256];
    for (;;) {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        if (text.size() < 512) text.append(buffer, static_cast<std::size_t>(n));
    }
    const std::size_t end = text.find('\n');
    if (end != std::string::npos) text.resize(end);
    if (text.size() > 200) text.resize(200);
    return text;
}

}  // namespace

HostsHelperResult HostsHelperResultFromStatus(int exitStatus, const std::string& helperError) {
    using Outcome = HostsHelperResult::Outcome;
    switch (exitStatus) {
        case 0: return {Outcome::Done, {}};
        case 126: return {Outcome::Declined, "the request for the administrator's password was dismissed"};
        case 127: return {Outcome::Declined, "the administrator's authorisation was not given"};
        default:
            // Status 3 with nothing on stderr gives "the hosts-file helper ended with status 3".
            return {Outcome::Failed, helperError.empty() ? "the hosts-file helper ended with status " +
                                                               std::to_string(exitStatus)
                                                         : helperError};
    }
}

HostsHelperResult RunPrivilegedHostsHelper(const std::string& path, const std::string& host, bool enable) {
    using Outcome = HostsHelperResult::Outcome;
    // The path is only compared here; it is not among the helper's arguments.
    if (path != TARNWIX_HOSTS_FILE) return {Outcome::Failed, "the hosts-file helper writes only " TARNWIX_HOSTS_FILE};
    if (::access(TARNWIX_HOSTS_HELPER, X_OK) != 0) return {Outcome::Failed, "the hosts-file helper is not installed"};
    if (::access(kPkexec, X_OK) != 0) return {Outcome::Failed, "pkexec is not installed"};

    int errors[2];
    // Close-on-exec keeps both pipe ends out of the child; only the copy that adddup2 makes on its
    // stderr survives the exec.
    if (::pipe2(errors, O_CLOEXEC) != 0) return {Outcome::Failed, std::strerror(errno)};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, errors[1], STDERR_FILENO);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    std::string helper = TARNWIX_HOSTS_HELPER, action = enable ? "enable" : "disable", name = host;
    std::string program = kPkexec;
    // argv points into these local strings, so they must live until posix_spawn returns. No shell
    // is involved: host arrives as one argument whatever it contains.
    std::vector<char*> argv{program.data(), helper.data(), action.data(), name.data(), nullptr};
    pid_t child = -1;
    const int spawned = ::posix_spawn(&child, kPkexec, &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(errors[1]);
    // posix_spawn returns the error number itself, so errno is not consulted.
    if (spawned != 0) {
        ::close(errors[0]);
        return {Outcome::Failed, std::string("pkexec did not start: ") + std::strerror(spawned)};
    }
    // Must come before waitpid: a child stuck on a full pipe would never exit. End of file arrives
    // only because the parent has closed its own write end.
    const std::string helperError = ReadBounded(errors[0]);
    ::close(errors[0]);
    int status = 0;
    while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
    if (!WIFEXITED(status)) return {Outcome::Failed, "the hosts-file helper was stopped by a signal"};
    return HostsHelperResultFromStatus(WEXITSTATUS(status), helperError);
}

}  // namespace tarnwix
