// A real squid on loopback for tunnel tests: its own configuration, log and
// pid files in a temporary directory, a free port, one proxy authentication
// scheme with squid's own helper. Started by the constructor (readiness is
// polled), stopped and reaped by the destructor.
#pragma once

#include <arpa/inet.h>
#include <crypt.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>

#include "FreePort.h"

namespace tarnwix::test {

// Waits up to 20 s until the child process pid listens on the loopback port:
// true once a connection is taken; false when the time ran out or the child
// ended (pid then becomes -1, as it has been reaped).
inline bool WaitUntilListening(pid_t& pid, int port) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (std::chrono::steady_clock::now() < deadline) {
        const int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        a.sin_port = htons(static_cast<uint16_t>(port));
        const bool up = ::connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
        ::close(s);
        if (up) return true;
        if (::waitpid(pid, nullptr, WNOHANG) == pid) {
            pid = -1;
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
}

// The service side of Negotiate: the proxy's key and the name it answers to.
struct NegotiateService {
    std::string keytab;     // holds the key of `principal`, readable by squid's user
    std::string principal;  // "HTTP/<proxy host>@REALM"
};

class SquidProxy {
public:
    enum class Scheme { Basic, Digest, Ntlm };

    // user and password: the one account the proxy accepts (NTLM's fake
    // helper accepts any account that completes the handshake).
    SquidProxy(Scheme scheme, const std::string& user, const std::string& password) {
        MakeDir();
        std::string auth;
        switch (scheme) {
            case Scheme::Basic: {
                // basic_ncsa_auth reads htpasswd lines; an MD5-crypt hash is one it knows.
                Write("passwd", user + ":" + ::crypt(password.c_str(), "$1$tarnwix$") + "\n");
                auth = "auth_param basic program /usr/lib/squid/basic_ncsa_auth " + m_dir +
                       "/passwd\n"
                       "auth_param basic realm tarnwix-test\n";
                break;
            }
            case Scheme::Digest:
                Write("passwd", user + ":" + password + "\n");
                auth = "auth_param digest program /usr/lib/squid/digest_file_auth " + m_dir +
                       "/passwd\n"
                       "auth_param digest realm tarnwix-test\n";
                break;
            case Scheme::Ntlm:
                auth =
                    "auth_param ntlm program /usr/lib/squid/ntlm_fake_auth\n"
                    "auth_param ntlm children 2\n";
                break;
        }
        m_auth = auth;
        // The free port is only free when it was picked: another test may take
        // it before squid binds, and squid then exits. A new port is tried.
        for (int attempt = 0; attempt < 5 && !m_ready; ++attempt) Start();
    }

    // Negotiate with squid's Kerberos helper, which accepts a ticket to the
    // service's principal only. With a basic user the proxy offers Basic
    // beside it, as proxies with a fallback for machines without a ticket do.
    explicit SquidProxy(const NegotiateService& service, const std::string& basicUser = "",
                        const std::string& basicPassword = "") {
        MakeDir();
        m_auth = "auth_param negotiate program /usr/lib/squid/negotiate_kerberos_auth -s " + service.principal +
                 " -k " + service.keytab +
                 "\n"
                 "auth_param negotiate children 2\n";
        if (!basicUser.empty()) {
            Write("passwd", basicUser + ":" + ::crypt(basicPassword.c_str(), "$1$tarnwix$") + "\n");
            m_auth += "auth_param basic program /usr/lib/squid/basic_ncsa_auth " + m_dir +
                      "/passwd\n"
                      "auth_param basic realm tarnwix-test\n";
        }
        for (int attempt = 0; attempt < 5 && !m_ready; ++attempt) Start();
    }

    ~SquidProxy() {
        if (m_pid > 0) {
            // squid's orderly shutdown takes seconds; nothing of it is kept, and
            // its helpers end when their input closes with it.
            ::kill(m_pid, SIGKILL);
            ::waitpid(m_pid, nullptr, 0);
        }
        std::error_code ignored;
        std::filesystem::remove_all(m_dir, ignored);
    }

    int Port() const { return m_port; }
    std::string Address() const { return "127.0.0.1:" + std::to_string(m_port); }
    bool Ready() const { return m_ready; }
    // What squid logged of each request so far: one line each, with the user
    // it authenticated ("- " when none).
    std::string AccessLog() const {
        std::ifstream in(m_dir + "/access.log");
        return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }

    // squid started as root works as its own user, which must be able to pass
    // through the temporary directory to reach its files.
    static std::string TraversableTempDir() {
        for (const char* dir : {"/tmp", "/var/tmp", "/dev/shm"}) {
            struct stat info {};
            if (::stat(dir, &info) == 0 && (info.st_mode & S_IXOTH)) return dir;
        }
        return "/tmp";
    }

private:
    void MakeDir() {
        std::string pattern = TraversableTempDir() + "/tarnwix-squid-XXXXXX";
        m_dir = ::mkdtemp(pattern.data());
        // squid started as root works as its own user, which must reach the files.
        ::chmod(m_dir.c_str(), 0777);
    }

    void Write(const std::string& name, const std::string& text) {
        std::ofstream(m_dir + "/" + name) << text;
        ::chmod((m_dir + "/" + name).c_str(), 0644);
    }

    void Start() {
        if (m_pid > 0) {  // a squid that never listened within the wait
            ::kill(m_pid, SIGKILL);
            ::waitpid(m_pid, nullptr, 0);
            m_pid = -1;
        }
        m_port = FreePort();
        const std::string port = std::to_string(m_port);
        std::string conf;
        conf += "http_port 127.0.0.1:" + port + "\n";
        conf += "pid_filename " + m_dir + "/squid.pid\n";
        conf += "cache_log " + m_dir + "/cache.log\n";
        conf += "access_log " + m_dir + "/access.log\n";
        conf += "coredump_dir " + m_dir + "\n";
        conf += "cache deny all\ncache_mem 4 MB\nnetdb_filename none\npinger_enable off\n";
        conf += "shutdown_lifetime 0 seconds\n";
        conf += m_auth;
        conf += "acl authed proxy_auth REQUIRED\nhttp_access allow authed\nhttp_access deny all\n";
        Write("squid.conf", conf);
        m_pid = ::fork();
        if (m_pid == 0) {
            std::string file = m_dir + "/squid.conf";
            ::execlp("squid", "squid", "-N", "-f", file.c_str(), static_cast<char*>(nullptr));
            ::_exit(127);
        }
        WaitReady();
    }

    void WaitReady() { m_ready = WaitUntilListening(m_pid, m_port); }

    std::string m_dir;
    std::string m_auth;
    int m_port = 0;
    pid_t m_pid = -1;
    bool m_ready = false;
};

}  // namespace tarnwix::test
