#include "proxy/HostsFile.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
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
void ReportHostsFileFailure(const std::string& path, const std::string& host, const char* what, int error) {
    FormatErrorText(nullptr, code::None,
                    "Hosts file " + path + ": the line of " + host + " " + what + " (" + std::strerror(error) + ")");
}

}  // namespace

bool IsHostsFileName(const std::string& host) {
    if (host.empty() || host.size() > 253) return false;
    return std::all_of(host.begin(), host.end(),
                       [](char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '.'; });
}

void SetHostsEntry(const std::string& path, const std::string& host, bool enable) {
    if (host.empty() || std::isdigit(static_cast<unsigned char>(host[0]))) return;
    if (!IsHostsFileName(host)) return;

    errno = 0;
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        ReportHostsFileFailure(path, host, "was not read", errno != 0 ? errno : ENOENT);
        return;
    }
    std::stringstream whole;
    whole << in.rdbuf();
    if (in.bad()) {
        ReportHostsFileFailure(path, host, "was not read", errno != 0 ? errno : EIO);
        return;
    }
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
        if (EqualNoCase(line, wanted)) return;
        if (EqualNoCase(line, other)) {
            line = wanted;
            replaced = true;
            break;
        }
    }
    if (!replaced) lines.push_back(wanted);

    std::string out;
    for (const std::string& line : lines) out += line + (crlf ? "\r\n" : "\n");
    errno = 0;
    std::ofstream file(path, std::ios::binary | std::ios::trunc);
    if (!file) {
        ReportHostsFileFailure(path, host, "was not written", errno != 0 ? errno : EACCES);
        return;
    }
    file << out;
    file.flush();
    if (!file) ReportHostsFileFailure(path, host, "was not written", errno != 0 ? errno : EIO);
}

}  // namespace tarnwix
