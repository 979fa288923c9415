#include "proxy/HostsFile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <mutex>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <vector>

#include "common/ErrorLog.h"

namespace tarnwix {

namespace {

bool EqualNoCase(const std::string& a, const std::string& b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
           });
}

// The hosts file is left alone when it cannot be read or written (the user
// usually may not write the system's); the error line tells why a mapped name
// does not resolve to this machine.
void ReportHostsFileFailure(const std::string& path, const std::string& host, const char* what, int error,
                            const std::string& more = {}) {
    FormatErrorText(nullptr, code::None,
                    "Hosts file " + path + ": the line of " + host + " " + what + " (" + std::strerror(error) + ")" +
                        more);
}

// Writes all of data at offset 0 on; 0 or the errno of the failure. written
// tells how many bytes reached the file.
int WriteAllAt(int fd, const std::string& data, std::size_t& written) {
    written = 0;
    if (::lseek(fd, 0, SEEK_SET) < 0 && errno != ESPIPE) return errno;
    while (written < data.size()) {
        const ssize_t n = ::write(fd, data.data() + written, data.size() - written);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return n < 0 ? errno : EIO;
        written += static_cast<std::size_t>(n);
    }
    return 0;
}

// A new file beside target with the new content and target's owner and mode,
// renamed over target: a reader sees the old file or the new one, never a
// part. 0 when done; else the errno, with mayTryInPlace set when the failure
// is one of renaming or owning (a bind-mounted file, a directory the user may
// not write) rather than of writing.
int ReplaceByRename(const std::string& target, const struct stat& info, const std::string& content,
                    bool& mayTryInPlace) {
    mayTryInPlace = false;
    const std::filesystem::path where(target);
    std::string temp = (where.parent_path() / ("." + where.filename().string() + ".tarnwix-XXXXXX")).string();
    const int fd = ::mkostemp(temp.data(), O_CLOEXEC);
    if (fd < 0) {
        mayTryInPlace = true;
        return errno;
    }
    int error = 0;
    if (::fchmod(fd, info.st_mode & 07777) != 0) error = errno;
    // A file that would change its owner by being replaced is written in place.
    if (error == 0 && (info.st_uid != ::geteuid() || info.st_gid != ::getegid()) &&
        ::fchown(fd, info.st_uid, info.st_gid) != 0) {
        error = errno;
        mayTryInPlace = true;
    }
    std::size_t written = 0;
    if (error == 0) error = WriteAllAt(fd, content, written);
    if (error == 0 && ::fsync(fd) != 0) error = errno;
    if (::close(fd) != 0 && error == 0) error = errno;
    if (error == 0 && ::rename(temp.c_str(), target.c_str()) != 0) {
        error = errno;
        mayTryInPlace = true;
    }
    if (error != 0) {
        ::unlink(temp.c_str());
        return error;
    }
    // The rename itself survives a crash once the directory is on disk.
    const int dir = ::open(where.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir >= 0) {
        ::fsync(dir);
        ::close(dir);
    }
    return 0;
}

// A copy of the old content, beside target or else in the temporary
// directory; its path, or empty when none could be made.
std::string KeepCopy(const std::string& target, const std::string& old) {
    const std::filesystem::path where(target);
    std::error_code ignored;
    for (const std::filesystem::path& dir : {where.parent_path(), std::filesystem::temp_directory_path(ignored)}) {
        if (dir.empty()) continue;
        std::string copy = (dir / (where.filename().string() + ".tarnwix-old-XXXXXX")).string();
        const int fd = ::mkostemp(copy.data(), O_CLOEXEC);
        if (fd < 0) continue;
        std::size_t written = 0;
        const bool kept = WriteAllAt(fd, old, written) == 0 && ::fsync(fd) == 0;
        ::close(fd);
        if (kept) return copy;
        ::unlink(copy.c_str());
    }
    return {};
}

// Where a file cannot be renamed over (a bind mount, as in containers), it is
// written in place, and only once the whole new content is in memory: new
// bytes over the old from the start, then the length cut. A copy of the old
// content is kept until the write has succeeded; a failed write puts the old
// content back. 0 or the errno; keptCopy names a copy left behind when even
// that failed.
int ReplaceInPlace(const std::string& target, const std::string& old, const std::string& content,
                   std::string& keptCopy) {
    const int fd = ::open(target.c_str(), O_WRONLY | O_CLOEXEC);
    if (fd < 0) return errno;
    const std::string copy = KeepCopy(target, old);
    std::size_t written = 0;
    int error = WriteAllAt(fd, content, written);
    bool touched = written > 0;
    if (error == 0) {
        touched = true;
        if (::ftruncate(fd, static_cast<off_t>(content.size())) != 0 || ::fsync(fd) != 0) error = errno;
    }
    if (error != 0 && touched) {
        std::size_t restored = 0;
        const bool back = WriteAllAt(fd, old, restored) == 0 &&
                          ::ftruncate(fd, static_cast<off_t>(old.size())) == 0 && ::fsync(fd) == 0;
        if (!back) keptCopy = copy;
    }
    ::close(fd);
    if (!copy.empty() && keptCopy.empty()) ::unlink(copy.c_str());
    return error;
}

// Replaces the content of the hosts file (of the file a symbolic link names)
// by content; old is what it holds now. 0 or the errno of the failure.
int ReplaceHostsFile(const std::string& path, const std::string& old, const std::string& content,
                     std::string& keptCopy) {
    char resolved[PATH_MAX];
    if (!::realpath(path.c_str(), resolved)) return errno;
    const std::string target = resolved;
    struct stat info {};
    if (::stat(target.c_str(), &info) != 0) return errno;
    bool mayTryInPlace = false;
    int error = ReplaceByRename(target, info, content, mayTryInPlace);
    if (error != 0 && mayTryInPlace) error = ReplaceInPlace(target, old, content, keptCopy);
    return error;
}

// The installed escalation and the time of the user's last refusal.
struct Escalation {
    std::mutex lock;  // guards both fields: switches may come from several threads
    HostsEscalation run;
    std::chrono::steady_clock::time_point declinedAt{};
    bool declined = false;
};

Escalation& TheEscalation() {
    static Escalation escalation;
    return escalation;
}

constexpr auto kNoNewRequestAfterRefusal = std::chrono::minutes(1);

enum class Escalated { NotTried, Done, Failed };

// The write failed for want of permission: the escalation, when there is
// one, switches the line; a failure leaves its error line.
Escalated Escalate(const std::string& path, const std::string& host, bool enable, int error) {
    Escalation& e = TheEscalation();
    std::unique_lock<std::mutex> hold(e.lock);
    if (!e.run) return Escalated::NotTried;
    const auto now = std::chrono::steady_clock::now();
    if (e.declined && now - e.declinedAt < kNoNewRequestAfterRefusal) {
        hold.unlock();
        ReportHostsFileFailure(path, host, "was not written", error,
                               "; the administrator's authorisation was declined a moment ago");
        return Escalated::Failed;
    }
    HostsEscalation run = e.run;
    hold.unlock();
    // The user may take a while to answer; nothing is held meanwhile.
    const HostsHelperResult result = run(path, host, enable);
    hold.lock();
    e.declined = result.outcome == HostsHelperResult::Outcome::Declined;
    if (e.declined) e.declinedAt = std::chrono::steady_clock::now();
    hold.unlock();
    if (result.outcome == HostsHelperResult::Outcome::Done) return Escalated::Done;
    const bool declined = result.outcome == HostsHelperResult::Outcome::Declined;
    ReportHostsFileFailure(path, host, "was not written", error,
                           (declined ? "; declined: " : "; the administrator's write failed: ") + result.why);
    return Escalated::Failed;
}

}  // namespace

bool IsHostsFileName(const std::string& host) {
    if (host.empty() || host.size() > 253) return false;
    return std::all_of(host.begin(), host.end(),
                       [](char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '.'; });
}

bool IsSwitchableHostsName(const std::string& host) {
    return !host.empty() && !std::isdigit(static_cast<unsigned char>(host[0])) && IsHostsFileName(host);
}

HostsSwitchResult SwitchHostsLine(const std::string& path, const std::string& host, bool enable) {
    using Status = HostsSwitchResult::Status;
    if (!IsSwitchableHostsName(host)) return {Status::Refused, 0, {}};

    errno = 0;
    std::ifstream in(path, std::ios::binary);
    if (!in) return {Status::ReadFailed, errno != 0 ? errno : ENOENT, {}};
    std::stringstream whole;
    whole << in.rdbuf();
    if (in.bad()) return {Status::ReadFailed, errno != 0 ? errno : EIO, {}};
    const std::string text = whole.str();

    // The file keeps its own line ending: CR LF when its first line has one.
    const std::size_t firstLf = text.find('\n');
    const bool crlf = firstLf != std::string::npos && firstLf > 0 && text[firstLf - 1] == '\r';
    std::vector<std::string> lines;
    std::size_t start = 0;
    while (start < text.size()) {
        std::size_t end = text.find('\n', start);
        if (end == std::string::npos) end = text.size();
        std::string line = text.substr(start, end - start);
        if (!line.empty() && line.back() == '\r') line.pop_back();
        lines.push_back(std::move(line));
        start = end + 1;
    }

    const std::string enabled = "127.0.0.1 " + host;
    const std::string disabled = "#" + enabled;
    const std::string& wanted = enable ? enabled : disabled;
    const std::string& other = enable ? disabled : enabled;

    bool replaced = false;
    for (std::string& line : lines) {
        if (EqualNoCase(line, wanted)) return {Status::Unchanged, 0, {}};
        if (EqualNoCase(line, other)) {
            line = wanted;
            replaced = true;
            break;
        }
    }
    if (!replaced) lines.push_back(wanted);

    std::string out;
    for (const std::string& line : lines) out += line + (crlf ? "\r\n" : "\n");
    HostsSwitchResult result{Status::Written, 0, {}};
    result.error = ReplaceHostsFile(path, text, out, result.keptCopy);
    if (result.error != 0) result.status = Status::WriteFailed;
    return result;
}

bool SetHostsEntry(const std::string& path, const std::string& host, bool enable, HostsPrompt prompt) {
    using Status = HostsSwitchResult::Status;
    const HostsSwitchResult result = SwitchHostsLine(path, host, enable);
    if (result.status == Status::ReadFailed) ReportHostsFileFailure(path, host, "was not read", result.error);
    if (result.status == Status::Written || result.status == Status::Unchanged) return true;
    if (result.status != Status::WriteFailed) return false;
    if ((result.error == EACCES || result.error == EPERM) && prompt == HostsPrompt::Allowed) {
        const Escalated escalated = Escalate(path, host, enable, result.error);
        if (escalated != Escalated::NotTried) return escalated == Escalated::Done;
    }
    ReportHostsFileFailure(path, host, "was not written", result.error);
    if (!result.keptCopy.empty()) {
        FormatErrorText(nullptr, code::None, "Hosts file " + path + ": the old content is kept in " + result.keptCopy);
    }
    return false;
}

void SetHostsEscalation(HostsEscalation escalation) {
    Escalation& e = TheEscalation();
    const std::lock_guard<std::mutex> hold(e.lock);
    e.run = std::move(escalation);
    e.declined = false;
}

}  // namespace tarnwix
