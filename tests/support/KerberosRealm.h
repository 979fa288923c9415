// A Kerberos realm of its own on loopback for tests of Negotiate: a KDC on a
// free port with its database, configuration and logs in a temporary
// directory, a service principal for a proxy and a user principal, each with
// its key in a keytab. The process's Kerberos configuration (KRB5_CONFIG) and
// credential cache (KRB5CCNAME) point into that directory while the realm
// lives and are restored afterwards; nothing of the machine's configuration
// is read or touched. The KDC is stopped and reaped by the destructor.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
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
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "FreePort.h"
#include "SquidProxy.h"

namespace tarnwix::test {

class KerberosRealm {
public:
    static constexpr const char* kRealm = "TARNWIX.TEST";
    static constexpr const char* kUser = "alice";

    // serviceHost: the host name the proxy is known by; its principal is
    // HTTP/<serviceHost>.
    explicit KerberosRealm(const std::string& serviceHost = "localhost") : m_serviceHost(serviceHost) {
        for (const char* tool : {"/usr/sbin/kdb5_util", "/usr/sbin/kadmin.local", "/usr/sbin/krb5kdc", "/usr/bin/kinit",
                                 "/usr/lib/squid/negotiate_kerberos_auth"}) {
            if (::access(tool, X_OK) != 0) {
                m_problem = std::string(tool) +
                            " is missing (packages krb5-kdc, krb5-admin-server, krb5-user and squid; "
                            "scripts/install-deps installs them)";
                return;
            }
        }
        std::string pattern = SquidProxy::TraversableTempDir() + "/tarnwix-krb5-XXXXXX";
        m_dir = ::mkdtemp(pattern.data());
        // squid, started as root, reads the service keytab as its own user.
        ::chmod(m_dir.c_str(), 0755);
        Remember("KRB5_CONFIG", m_oldConfig);
        Remember("KRB5CCNAME", m_oldCache);
        ::setenv("KRB5_CONFIG", (m_dir + "/krb5.conf").c_str(), 1);
        DropTicket();
        // The KDC's port is only free when it was picked; another is tried
        // when the KDC could not bind it.
        for (int attempt = 0; attempt < 5 && !m_ready && m_problem.empty(); ++attempt) Start();
        if (!m_ready && m_problem.empty()) m_problem = "the KDC did not start; see " + m_dir + "/kdc.log";
    }

    ~KerberosRealm() {
        StopKdc();
        Restore("KRB5_CONFIG", m_oldConfig);
        Restore("KRB5CCNAME", m_oldCache);
        if (!m_dir.empty()) {
            std::error_code ignored;
            std::filesystem::remove_all(m_dir, ignored);
        }
    }
    KerberosRealm(const KerberosRealm&) = delete;
    KerberosRealm& operator=(const KerberosRealm&) = delete;

    bool Ready() const { return m_ready; }
    // Why the realm is not ready.
    const std::string& Problem() const { return m_problem; }

    std::string UserPrincipal() const { return std::string(kUser) + "@" + kRealm; }
    NegotiateService Service() const { return {m_dir + "/http.keytab", "HTTP/" + m_serviceHost + "@" + kRealm}; }

    // Obtains the user's ticket with the user's keytab, as a login would,
    // into the realm's own credential cache (KRB5CCNAME points there).
    bool GetTicket() {
        ::setenv("KRB5CCNAME", ("FILE:" + m_dir + "/ccache").c_str(), 1);
        return Run("/usr/bin/kinit -k -t " + m_dir + "/user.keytab " + kUser);
    }
    // Points KRB5CCNAME at a cache that holds no ticket.
    void DropTicket() { ::setenv("KRB5CCNAME", ("FILE:" + m_dir + "/no-ticket").c_str(), 1); }

private:
    void Start() {
        StopKdc();
        m_port = FreePort();
        const std::string port = std::to_string(m_port);
        // TCP only on the client's side (udp_preference_limit 1), no DNS and
        // no reverse lookups: the proxy's name is the name in its principal.
        Write("krb5.conf", std::string("[libdefaults]\n") + "  default_realm = " + kRealm +
                               "\n"
                               "  dns_lookup_kdc = false\n  dns_lookup_realm = false\n"
                               "  rdns = false\n  dns_canonicalize_hostname = false\n"
                               "  udp_preference_limit = 1\n"
                               "[realms]\n  " +
                               kRealm + " = {\n    kdc = 127.0.0.1:" + port + "\n  }\n");
        Write("kdc.conf", std::string("[kdcdefaults]\n") + "  kdc_listen = 127.0.0.1:" + port +
                              "\n  kdc_tcp_listen = 127.0.0.1:" + port + "\n[realms]\n  " + kRealm +
                              " = {\n    database_name = " + m_dir + "/principal\n    key_stash_file = " + m_dir +
                              "/stash\n    acl_file = " + m_dir + "/kadm5.acl\n  }\n[logging]\n  kdc = FILE:" + m_dir +
                              "/kdc.log\n");
        if (!m_created) {
            const std::string admin = "/usr/sbin/kadmin.local -r " + std::string(kRealm) + " -q ";
            const std::string service = "HTTP/" + m_serviceHost;
            m_created = Run("/usr/sbin/kdb5_util -r " + std::string(kRealm) + " create -s -P tarnwix-master") &&
                        Run(admin + "'addprinc -randkey " + service + "'") &&
                        Run(admin + "'addprinc -randkey " + kUser + "'") &&
                        Run(admin + "'ktadd -k " + m_dir + "/http.keytab " + service + "'") &&
                        Run(admin + "'ktadd -k " + m_dir + "/user.keytab " + kUser + "'");
            if (!m_created) {
                m_problem = "the realm could not be created; see " + m_dir + "/tools.log";
                return;
            }
            // Read by squid's helper, which runs as squid's own user.
            ::chmod((m_dir + "/http.keytab").c_str(), 0644);
        }
        // Everything the child needs is made before the fork: the test
        // process has threads, and the child only calls what is safe then.
        std::vector<std::string> env;
        for (char** e = environ; *e; ++e) env.emplace_back(*e);
        env.push_back("KRB5_KDC_PROFILE=" + m_dir + "/kdc.conf");
        std::vector<char*> envp;
        for (std::string& e : env) envp.push_back(e.data());
        envp.push_back(nullptr);
        const int log = ::open((m_dir + "/kdc.out").c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
        m_pid = ::fork();
        if (m_pid == 0) {
            ::dup2(log, 1);
            ::dup2(log, 2);
            ::execle("/usr/sbin/krb5kdc", "krb5kdc", "-n", static_cast<char*>(nullptr), envp.data());
            ::_exit(127);
        }
        if (log >= 0) ::close(log);
        WaitReady();
    }

    void WaitReady() { m_ready = WaitUntilListening(m_pid, m_port); }

    void StopKdc() {
        if (m_pid > 0) {
            ::kill(m_pid, SIGKILL);
            ::waitpid(m_pid, nullptr, 0);
            m_pid = -1;
        }
    }

    // Runs a tool of the realm with its own configuration; its output goes
    // to tools.log.
    bool Run(const std::string& command) const {
        const std::string line = "KRB5_CONFIG=" + m_dir + "/krb5.conf KRB5_KDC_PROFILE=" + m_dir + "/kdc.conf " +
                                 command + " >>" + m_dir + "/tools.log 2>&1 </dev/null";
        const int status = std::system(line.c_str());
        return status != -1 && WIFEXITED(status) && WEXITSTATUS(status) == 0;
    }

    void Write(const std::string& name, const std::string& text) const {
        std::ofstream(m_dir + "/" + name) << text;
        ::chmod((m_dir + "/" + name).c_str(), 0644);
    }

    static void Remember(const char* name, std::optional<std::string>& into) {
        if (const char* value = std::getenv(name)) into = value;
    }
    static void Restore(const char* name, const std::optional<std::string>& value) {
        if (value)
            ::setenv(name, value->c_str(), 1);
        else
            ::unsetenv(name);
    }

    std::string m_serviceHost;
    std::string m_dir;
    std::string m_problem;
    std::optional<std::string> m_oldConfig, m_oldCache;
    int m_port = 0;
    pid_t m_pid = -1;
    bool m_created = false;
    bool m_ready = false;
};

}  // namespace tarnwix::test
