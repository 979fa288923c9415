// The bad-network lab for tests: tarnwix-netlab's two namespaces joined by an
// emulated link, our relay and a web server on the relay's side, tarnwixd on
// the client's side and curl through its SOCKS5 port.
#pragma once

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "tests/app/Process.h"

namespace tarnwix::test {

// The emulator and its namespaces, named after this process so that labs of
// tests that run side by side never meet.
class TNetLab {
public:
    static constexpr const char* ClientAddress = "10.77.0.1";
    static constexpr const char* RelayAddress = "10.77.0.2";

    // conditions: the emulator's options, e.g. {"--delay", "20", "--rate", "100"}.
    explicit TNetLab(const std::vector<std::string>& conditions);
    ~TNetLab();
    TNetLab(const TNetLab&) = delete;
    TNetLab& operator=(const TNetLab&) = delete;

    // Empty when the lab is up; otherwise one line that says why it is not.
    const std::string& Unavailable() const { return m_unavailable; }
    // One command to the emulator ("link down 20", "blackhole on", ...); its reply.
    std::string Control(const std::string& command) const;
    // The command line that runs argv in the client's or the relay's namespace.
    std::vector<std::string> InClient(const std::vector<std::string>& argv) const;
    std::vector<std::string> InRelay(const std::vector<std::string>& argv) const;
    // A fresh directory of this lab, removed with it.
    const std::filesystem::path& Dir() const { return m_dir; }

private:
    std::string m_name;
    std::filesystem::path m_dir;
    std::unique_ptr<Process> m_emulator;
    std::string m_unavailable;
};

// What one curl run through tarnwixd did.
struct TFetch {
    int status = -1;      // curl's exit status; -1 when it did not end in time
    double seconds = 0;   // curl's time_total
    std::string error;    // curl's standard error
};

// The relay (plain or TLS) and a web server in the relay's namespace,
// tarnwixd in the client's; files "big" (64 MiB of a known pattern) and
// "small" (2 KiB) served.
class TLabDeployment {
public:
    static constexpr std::size_t BigBytes = 64u << 20;

    TLabDeployment(TNetLab& lab, bool tls);
    // Empty when all three are up (tarnwixd logged in); otherwise what failed.
    std::string Start();
    ~TLabDeployment();

    // Fetches a file through tarnwixd's SOCKS5 port into Dir()/out.
    TFetch Fetch(const std::string& file, const std::string& out, int maxSeconds);
    // The same, running: the caller waits for it.
    std::unique_ptr<Process> StartFetch(const std::string& file, const std::string& out, int maxSeconds);
    // Whether Dir()/out holds exactly what the server has as file.
    bool SameAsServed(const std::string& out, const std::string& file) const;
    std::uintmax_t SizeOf(const std::string& out) const;
    std::string RelayLog() const { return m_relay ? m_relay->ErrorOutput() : std::string(); }
    std::string DaemonLog() const { return m_daemon ? m_daemon->Seen() + m_daemon->ErrorOutput() : std::string(); }
    const std::filesystem::path& Dir() const { return m_lab.Dir(); }

private:
    std::string StartRelay();
    std::string StartWeb();
    std::string StartDaemon();
    std::vector<std::string> CurlCommand(const std::string& file, const std::string& out, int maxSeconds) const;

    TNetLab& m_lab;
    bool m_tls;
    int m_relayPort = 0, m_webPort = 0;
    std::string m_pin;
    std::unique_ptr<Process> m_relay, m_web, m_daemon;
};

}  // namespace tarnwix::test
