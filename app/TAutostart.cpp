/*
 * Switches the program's start with the desktop session on or off by writing or deleting one
 * desktop entry file in the user's configuration folder. The folder and program are settled once
 * in the constructor, from its arguments or else from the environment and /proc. The switch itself
 * is not cached: Enabled reads the file anew on each call, and SetEnabled reports failure through
 * its return value and error text.
 */
#include "app/TAutostart.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "common/MessageTable.h"

namespace tarnwix {

namespace {

std::string DefaultConfigHome() {
    // A relative XDG_CONFIG_HOME is ignored and HOME decides; with neither usable the result is
    // empty, which SetEnabled refuses.
    if (const char* xdg = std::getenv("XDG_CONFIG_HOME"); xdg && *xdg == '/') return xdg;
    if (const char* home = std::getenv("HOME"); home && *home) return std::string(home) + "/.config";
    return {};
}

std::string RunningProgram() {
    std::error_code ec;
    const auto self = std::filesystem::read_symlink("/proc/self/exe", ec);
    return ec ? std::string("tarnwix") : self.string();
}

// The Exec key's quoting: a path with characters the desktop entry format
// reserves goes in double quotes, with ", `, $ and \ escaped by a backslash,
// which the string escape of the file doubles; % is written %%.
std::string ExecArgument(const std::string& program) {
    // A control character (a line break would start a new key) cannot be
    // written: the installed program is then started by its name.
    for (char c : program) {
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) return "tarnwix";
    }
    if (program.find_first_of(" \t\n\"'\\><~|&;$*?#()`%=") == std::string::npos) return program;
    std::string quoted = "\"";
    for (char c : program) {
        if (c == '\\') {
            // One backslash becomes four: quoting makes it two, and the file's string escape
            // doubles both.
            quoted += "\\\\\\\\";
            continue;
        }
        // Two backslashes go before the character itself, so the path a$b is written as "a\\$b",
        // quotes included.
        if (c == '"' || c == '`' || c == '$') quoted += "\\\\";
        if (c == '%') {
            quoted += "%%";
            continue;
        }
        quoted += c;
    }
    return quoted + "\"";
}

std::string ErrnoText(const std::string& what, const std::string& path) {
    return what + " " + path + " (" + std::strerror(errno) + ")";
}

}  // namespace

TAutostart::TAutostart(std::string configHome, std::string program)
    : m_configHome(configHome.empty() ? DefaultConfigHome() : std::move(configHome)),
      m_program(program.empty() ? RunningProgram() : std::move(program)) {}

std::string TAutostart::EntryPath() const { return m_configHome + "/autostart/" + kAppId + ".desktop"; }

std::string TAutostart::EntryText(const std::string& program) {
    std::ostringstream text;
    text << "[Desktop Entry]\n"
         << "Type=Application\n"
         << "Name=Tarnwix\n"
         << "Comment=Carry the connections of your programs through a relay\n"
         << "Exec=" << ExecArgument(program) << "\n"
         << "Icon=" << kAppId << "\n"
         << "Terminal=false\n"
         << "X-GNOME-Autostart-enabled=true\n"
         << "X-GNOME-Autostart-Delay=" << kStartDelaySeconds << "\n";
    return text.str();
}

std::string TAutostart::Caption() {
    return MessageLanguage() == LanguageChinesePRC ? "随桌面会话启动(&D)" : "Start with the &desktop session";
}

bool TAutostart::Enabled() const {
    std::ifstream in(EntryPath());
    if (!in) return false;
    for (std::string line; std::getline(in, line);) {
        // Whole lines are compared, so a variant in spacing or case does not count as off. A file
        // with neither line means on.
        if (line == "Hidden=true" || line == "X-GNOME-Autostart-enabled=false") return false;
    }
    return true;
}

bool TAutostart::SetEnabled(bool enabled, std::string& error) {
    error.clear();
    if (m_configHome.empty()) {
        error = "No configuration folder (neither XDG_CONFIG_HOME nor HOME is set)";
        return false;
    }
    const std::string path = EntryPath();
    if (!enabled) {
        // A file already gone is the wanted result, so ENOENT counts as success.
        if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
            error = ErrnoText("Could not remove", path);
            return false;
        }
        return true;
    }
    std::error_code ec;
    std::filesystem::create_directories(m_configHome + "/autostart", ec);
    if (ec) {
        error = "Could not create " + m_configHome + "/autostart (" + ec.message() + ")";
        return false;
    }
    // A new file renamed over the old: the session never reads half an entry.
    std::string temp = path + ".XXXXXX";
    // mkostemp replaces the Xs with a unique ending. The temporary file shares the entry's folder,
    // which keeps the rename within one directory.
    const int fd = ::mkostemp(temp.data(), O_CLOEXEC);
    if (fd < 0) {
        error = ErrnoText("Could not write", path);
        return false;
    }
    const std::string text = EntryText(m_program);
    // mkostemp creates the file for its owner alone, so the mode is widened to 0644; writing fewer
    // bytes than the text holds counts as failure.
    bool ok = ::fchmod(fd, 0644) == 0 && ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    // The close stands before ok in the condition so that the descriptor is released even when
    // writing failed.
    ok = ::close(fd) == 0 && ok;
    if (!ok || ::rename(temp.c_str(), path.c_str()) != 0) {
        error = ErrnoText("Could not write", path);
        ::unlink(temp.c_str());
        return false;
    }
    return true;
}

}  // namespace tarnwix
