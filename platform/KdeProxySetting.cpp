/*
 * Records, replaces and puts back KDE's proxy keys. Save has to run before Apply, since Apply
 * overwrites the values that the record is made from; Restore turns the record back into a list of
 * changes. Apply and Restore both end in Write, which hands the changes one by one to a
 * kwriteconfig program, or else passes the file's text through EditIniGroup and swaps the file by
 * a rename, and then signals KIO. The object keeps only the directory and the writer, so the
 * caller has to keep the record.
 */
#include "platform/KdeProxySetting.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gio/gio.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

extern char** environ;

namespace tarnwix {

namespace {

namespace fs = std::filesystem;
using Changes = std::vector<std::pair<std::string, std::optional<std::string>>>;

constexpr const char* kGroup = "Proxy Settings";
// Every key Apply writes, and so every key Save records.
constexpr const char* kKeys[] = {"ProxyType", "httpProxy", "httpsProxy", "socksProxy", "NoProxyFor",
                                 "ReversedException"};

std::string Trim(const std::string& text) {
    const std::size_t begin = text.find_first_not_of(" \t\r");
    if (begin == std::string::npos) return {};
    const std::size_t end = text.find_last_not_of(" \t\r");
    return text.substr(begin, end - begin + 1);
}

bool IsGroupLine(const std::string& line) {
    const std::string t = Trim(line);
    return t.size() >= 2 && t.front() == '[' && t.back() == ']';
}

// Only for lines that IsGroupLine accepted: on a shorter text size() - 2 would wrap round. A
// nested header stays one name, so "[A][B]" gives "A][B" and is not taken for group A.
std::string GroupOf(const std::string& line) {
    const std::string t = Trim(line);
    return t.substr(1, t.size() - 2);
}

// The key of a "key=value" line; empty for comments and other lines.
std::string KeyOf(const std::string& line) {
    const std::string t = Trim(line);
    if (t.empty() || t.front() == '#') return {};
    const std::size_t eq = t.find('=');
    return eq == std::string::npos ? std::string() : Trim(t.substr(0, eq));
}

std::string ValueOf(const std::string& line) {
    const std::size_t eq = line.find('=');
    return eq == std::string::npos ? std::string() : Trim(line.substr(eq + 1));
}

// A newline at the end yields no extra empty line: "a\n\nb\n" gives "a", "" and "b". EditIniGroup
// relies on this to give back unchanged lines without adding a blank one at each edit.
std::vector<std::string> SplitLines(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line)) lines.push_back(line);
    return lines;
}

// A file that cannot be opened reads as empty text, just like one without any keys; Save tells the
// two apart before it calls this.
std::string ReadWhole(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// The new content beside the file, renamed over it: a reader never sees half.
bool WriteWhole(const std::string& path, const std::string& text) {
    std::error_code error;
    fs::create_directories(fs::path(path).parent_path(), error);
    struct stat old {};
    // The rename puts a new file in the old one's place, so the old permission bits are carried
    // over, less what the umask takes away; a first kioslaverc asks for 0644.
    const mode_t mode = ::stat(path.c_str(), &old) == 0 ? (old.st_mode & 07777) : 0644;
    const std::string temporary = path + ".tarnwix-new";
    const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
    if (fd < 0) return false;
    std::size_t written = 0;
    // write may take only a part, so the loop goes on from where it stopped. An error leaves
    // written short of the size, which makes complete false.
    while (written < text.size()) {
        const ssize_t n = ::write(fd, text.data() + written, text.size() - written);
        if (n <= 0) break;
        written += static_cast<std::size_t>(n);
    }
    // The data must reach the disk before the rename, or a crash could leave the real name on an
    // empty or partial file. On failure the temporary file goes and the old one stays as it was.
    const bool complete = written == text.size() && ::fsync(fd) == 0;
    ::close(fd);
    if (!complete || ::rename(temporary.c_str(), path.c_str()) != 0) {
        ::unlink(temporary.c_str());
        return false;
    }
    return true;
}

std::string FindOnPath(const char* name) {
    const char* path = std::getenv("PATH");
    std::istringstream dirs(path ? path : "/usr/bin:/bin");
    std::string dir;
    while (std::getline(dirs, dir, ':')) {
        // By convention an empty PATH entry means the current directory; it is passed over here.
        if (dir.empty()) continue;
        const std::string candidate = dir + "/" + name;
        if (::access(candidate.c_str(), X_OK) == 0) return candidate;
    }
    return {};
}

// Runs the program with its arguments, its output dropped; true when it ended with 0.
bool Run(const std::vector<std::string>& args) {
    std::vector<char*> argv;
    // argv borrows the strings of args, which outlive the spawn. posix_spawn does not search PATH,
    // so args must not be empty and its first entry has to be a path.
    for (const std::string& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    pid_t child = 0;
    const int spawned = ::posix_spawn(&child, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (spawned != 0) return false;
    int status = 0;
    // A signal can interrupt the wait; without the retry the child would stay unreaped and status
    // would not hold its result.
    while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// KIO's running programs read their proxy settings again (what KDE's own
// settings module does after a change). Only on a bus that is already there.
void TellKio() {
    gchar* address = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
    // An "autolaunch:" address (11 characters with the colon) means that no bus is known yet and
    // that connecting would start one.
    const bool known = address && std::strncmp(address, "autolaunch:", 11) != 0;
    g_free(address);
    if (!known) return;
    GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
    if (!bus) return;
    g_dbus_connection_emit_signal(bus, nullptr, "/KIO/Scheduler", "org.kde.KIO.Scheduler",
                                  "reparseSlaveConfiguration", g_variant_new("(s)", ""), nullptr);
    // Emitting only queues the signal; the flush sends it even if the program ends right
    // afterwards. The unref then gives back our own reference to the shared connection.
    g_dbus_connection_flush_sync(bus, nullptr, nullptr);
    g_object_unref(bus);
}

}  // namespace

// The first matching line wins. "key=" gives an empty string and a missing key nullopt, a
// difference that Save writes into its record.
std::optional<std::string> ReadIniValue(const std::string& text, const std::string& group, const std::string& key) {
    bool inGroup = false;
    for (const std::string& line : SplitLines(text)) {
        if (IsGroupLine(line)) {
            inGroup = GroupOf(line) == group;
        } else if (inGroup && KeyOf(line) == key) {
            return ValueOf(line);
        }
    }
    return std::nullopt;
}

// Copies the lines to out and rewrites the group on the way. With ProxyType=1 and httpProxy=x to
// set, the lines "[Proxy Settings]", "ProxyType=0", "", "[Other]" become "[Proxy Settings]",
// "ProxyType=1", "httpProxy=x", "", "[Other]": the first key changes in place, the second is added
// when the next header shows that the group is over.
std::string EditIniGroup(const std::string& text, const std::string& group, const Changes& changes) {
    std::vector<std::string> lines = SplitLines(text);
    std::vector<std::string> out;
    std::vector<bool> done(changes.size(), false);
    bool inGroup = false;
    bool groupSeen = false;
    // done keeps a change from being written twice, even when the same group header occurs again
    // further down. A deletion is marked done without adding a line.
    auto addMissing = [&] {
        for (std::size_t i = 0; i < changes.size(); ++i) {
            if (done[i]) continue;
            done[i] = true;
            if (changes[i].second) out.push_back(changes[i].first + "=" + *changes[i].second);
        }
    };
    for (const std::string& line : lines) {
        if (IsGroupLine(line)) {
            if (inGroup) {
                // The group's blank lines before the next header stay after the new keys.
                std::size_t blanks = 0;
                while (!out.empty() && Trim(out.back()).empty()) {
                    out.pop_back();
                    ++blanks;
                }
                addMissing();
                out.insert(out.end(), blanks, "");
            }
            inGroup = GroupOf(line) == group;
            groupSeen = groupSeen || inGroup;
            out.push_back(line);
            continue;
        }
        if (inGroup) {
            const std::string key = KeyOf(line);
            auto change = std::find_if(changes.begin(), changes.end(), [&](const auto& c) { return c.first == key; });
            if (!key.empty() && change != changes.end()) {
                const std::size_t i = static_cast<std::size_t>(change - changes.begin());
                // A repeated key: the first line carries the value, the others go.
                if (!done[i] && change->second) out.push_back(key + "=" + *change->second);
                done[i] = true;
                continue;
            }
        }
        out.push_back(line);
    }
    // No header follows the last group of the text, so its missing keys are added here.
    if (inGroup) addMissing();
    // Deletions alone must not create the group: when it is absent, there is nothing to delete.
    const bool anyToAdd = std::any_of(changes.begin(), changes.end(), [](const auto& c) { return c.second.has_value(); });
    if (!groupSeen && anyToAdd) {
        if (!out.empty() && !Trim(out.back()).empty()) out.push_back("");
        out.push_back("[" + group + "]");
        addMissing();
    }
    std::string result;
    for (const std::string& line : out) result += line + "\n";
    return result;
}

TKdeProxySetting::TKdeProxySetting(std::string configDir, std::string writer)
    : m_configDir(std::move(configDir)), m_writer(std::move(writer)) {}

std::string TKdeProxySetting::FilePath() const {
    if (!m_configDir.empty()) return m_configDir + "/kioslaverc";
    // A relative XDG_CONFIG_HOME is ignored, as the XDG base directory rules ask, and the path
    // under HOME is used instead.
    if (const char* xdg = std::getenv("XDG_CONFIG_HOME"); xdg && *xdg == '/') return std::string(xdg) + "/kioslaverc";
    const char* home = std::getenv("HOME");
    return std::string(home ? home : "") + "/.config/kioslaverc";
}

bool TKdeProxySetting::Present() const {
    const char* desktop = std::getenv("XDG_CURRENT_DESKTOP");
    if (desktop && std::strstr(desktop, "KDE")) return true;
    if (std::getenv("KDE_FULL_SESSION")) return true;
    return ::access(FilePath().c_str(), F_OK) == 0;
}

std::optional<std::string> TKdeProxySetting::Save() {
    const std::string path = FilePath();
    // A file that exists but cannot be read gives no record. Otherwise its keys would be recorded
    // as absent, and Restore would delete the user's settings.
    if (::access(path.c_str(), F_OK) == 0 && ::access(path.c_str(), R_OK) != 0) return std::nullopt;
    const std::string text = ReadWhole(path);
    std::string record;
    for (const char* key : kKeys) {
        const std::optional<std::string> value = ReadIniValue(text, kGroup, key);
        // With only ProxyType=0 in the group, the record starts "ProxyType=0", "httpProxy",
        // "httpsProxy"; Restore later sets the first and deletes the bare ones. A missing file
        // gives six bare keys.
        record += value ? std::string(key) + "=" + *value + "\n" : std::string(key) + "\n";
    }
    return record;
}

bool TKdeProxySetting::Apply(const TOwnProxy& ours) {
    const std::string text = ReadWhole(FilePath());
    // The user's own exceptions stay; ours are added after them.
    std::vector<std::string> direct;
    std::istringstream current(ReadIniValue(text, kGroup, "NoProxyFor").value_or(""));
    std::string entry;
    while (std::getline(current, entry, ',')) {
        entry = Trim(entry);
        if (!entry.empty()) direct.push_back(entry);
    }
    // Networks already listed are not added again, so a second Apply does not lengthen the list.
    // The user's "a, b" and our "b" and "c" give "a,b,c".
    for (const std::string& network : DirectNetworks())
        if (std::find(direct.begin(), direct.end(), network) == direct.end()) direct.push_back(network);
    std::string noProxy;
    for (const std::string& d : direct) noProxy += (noProxy.empty() ? "" : ",") + d;

    const std::string http = "http://" + ours.host + " " + std::to_string(ours.httpPort);
    return Write({{"ProxyType", "1"},
                  {"httpProxy", http},
                  {"httpsProxy", http},
                  {"socksProxy", "socks://" + ours.host + " " + std::to_string(ours.socksPort)},
                  {"NoProxyFor", noProxy},
                  {"ReversedException", "false"}});
}

// The whole record is checked before Write is called, so a bad line at its end still leaves the
// setting untouched. An empty record is refused as well.
bool TKdeProxySetting::Restore(const std::string& record) {
    Changes changes;
    for (const std::string& line : SplitLines(record)) {
        const std::size_t eq = line.find('=');
        // Only the first "=" separates, so a value may contain more of them. Without one, eq is
        // npos and substr takes the whole line as the key.
        const std::string key = line.substr(0, eq);
        if (std::find_if(std::begin(kKeys), std::end(kKeys), [&](const char* k) { return key == k; }) ==
            std::end(kKeys))
            return false;  // not a record of ours: nothing is written
        if (eq == std::string::npos) {
            changes.emplace_back(key, std::nullopt);
        } else {
            changes.emplace_back(key, line.substr(eq + 1));
        }
    }
    return !changes.empty() && Write(changes);
}

// An empty m_writer is looked up at each call, version 6 before 5; when neither is found, or the
// writer is "-", the file is edited directly.
bool TKdeProxySetting::Write(const Changes& changes) {
    std::string writer = m_writer;
    if (writer.empty()) {
        writer = FindOnPath("kwriteconfig6");
        if (writer.empty()) writer = FindOnPath("kwriteconfig5");
    }
    bool ok = true;
    if (!writer.empty() && writer != "-") {
        for (const auto& [key, value] : changes) {
            std::vector<std::string> args = {writer, "--file", FilePath(), "--group", kGroup, "--key", key};
            if (value) {
                args.push_back(*value);
            } else {
                args.push_back("--delete");
            }
            // Run stands before ok, so the remaining keys are still written after one has failed;
            // the other order would skip them.
            ok = Run(args) && ok;
        }
    } else {
        ok = WriteWhole(FilePath(), EditIniGroup(ReadWhole(FilePath()), kGroup, changes));
    }
    // KIO is told even after a failure, because some of the keys may have changed by then.
    TellKio();
    return ok;
}

}  // namespace tarnwix
