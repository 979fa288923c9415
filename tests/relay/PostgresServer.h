// Test helper: a PostgreSQL server of the test's own, made with initdb in a
// temporary directory and reached only through a unix socket there (no port
// to collide with). The server refuses to run as root, so a test run as
// root runs it as "nobody". Stop and Start let a test take it away and bring
// it back. Available() is false only when the PostgreSQL programs are not
// installed, so that a test can skip.
#pragma once

#include <pwd.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

#include "tests/relay/TempDir.h"

namespace tarnwix::test {

class PostgresServer {
public:
    PostgresServer() {
        m_bin = FindBinaries();
        if (m_bin.empty()) return;
        if (geteuid() == 0) {
            const passwd* nobody = getpwnam("nobody");
            if (!nobody) throw std::runtime_error("running as root, and there is no user nobody for PostgreSQL");
            std::filesystem::permissions(m_dir.Path(), std::filesystem::perms::owner_all);
            if (chown(m_dir.Path().c_str(), nobody->pw_uid, nobody->pw_gid) != 0)
                throw std::runtime_error("cannot hand the PostgreSQL folder to nobody");
            m_asUser = "runuser -u nobody -- ";
        }
        Shell(m_bin + "/initdb -D " + Data() + " -U tarnwix -A trust -E UTF8 --locale=C --no-sync >" +
              m_dir.Path("initdb.log") + " 2>&1");
        Start();
    }
    ~PostgresServer() {
        if (m_running) Stop();
    }
    PostgresServer(const PostgresServer&) = delete;
    PostgresServer& operator=(const PostgresServer&) = delete;

    bool Available() const { return !m_bin.empty(); }

    // Starts the server and waits until it takes connections.
    void Start() {
        Shell(m_bin + "/pg_ctl -D " + Data() + " -l " + m_dir.Path("server.log") +
              " -w -t 30 -o \"-k " + m_dir.Path() + " -c listen_addresses='' -F -c max_connections=200\" start >/dev/null");
        m_running = true;
    }
    // Stops it at once: its connections are cut, as when a database server dies.
    void Stop() {
        Shell(m_bin + "/pg_ctl -D " + Data() + " -m immediate -w -t 30 stop >/dev/null");
        m_running = false;
    }

    // A connection string for the database `name` (made by CreateDatabase).
    std::string Url(const std::string& name) const {
        return "host=" + m_dir.Path() + " port=5432 user=tarnwix dbname=" + name;
    }
    // A fresh empty database for one test.
    void CreateDatabase(const std::string& name) const { Psql("postgres", "CREATE DATABASE " + name); }
    // Runs SQL in the database; its output, trimmed.
    std::string Psql(const std::string& database, const std::string& sql) const {
        const std::string command =
            m_bin + "/psql -X -q -A -t -v ON_ERROR_STOP=1 \"" + Url(database) + "\" -c \"" + sql + "\" 2>&1";
        std::string out;
        FILE* p = popen(command.c_str(), "r");
        char buffer[512];
        while (p && fgets(buffer, sizeof buffer, p)) out += buffer;
        const int status = p ? pclose(p) : -1;
        if (status != 0) throw std::runtime_error("psql: " + sql + ": " + out);
        while (!out.empty() && (out.back() == '\n' || out.back() == ' ')) out.pop_back();
        return out;
    }

private:
    std::string Data() const { return m_dir.Path("data"); }

    void Shell(const std::string& command) const {
        const std::string line = m_asUser + command;
        if (std::system(line.c_str()) != 0) {
            throw std::runtime_error("failed: " + line + "\n" + Read("initdb.log") + Read("server.log"));
        }
    }
    std::string Read(const std::string& name) const {
        std::ifstream in(m_dir.Path(name));
        return std::string(std::istreambuf_iterator<char>(in), {});
    }

    // Debian keeps the server's programs out of PATH, one folder per major
    // version: the newest is taken.
    static std::string FindBinaries() {
        std::vector<std::string> found;
        std::error_code ec;
        for (const auto& entry : std::filesystem::directory_iterator("/usr/lib/postgresql", ec)) {
            if (std::filesystem::exists(entry.path() / "bin" / "initdb")) found.push_back(entry.path() / "bin");
        }
        std::sort(found.begin(), found.end(), [](const std::string& a, const std::string& b) {
            return a.size() != b.size() ? a.size() < b.size() : a < b;
        });
        return found.empty() ? std::string() : found.back();
    }

    TempDir m_dir;
    std::string m_bin;
    std::string m_asUser;  // the prefix that runs a command as nobody, when we are root
    bool m_running = false;
};

}  // namespace tarnwix::test
