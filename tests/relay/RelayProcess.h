// Test helper: runs the real tarnwix-relay (from TARNWIX_BIN_DIR) with the
// given arguments, waits for its "ready" line and reads the addresses it
// listens on. Its log goes to a file that tests may read. Stopped with SIGTERM.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

namespace tarnwix::test {

// Starts the relay as a child process and turns what it prints into port numbers a test can use.
// The constructor forks, then blocks in ReadLine on the child's stdout until "ready", collecting
// ports on the way, so the port getters hold their final values once it returns. Stderr goes to
// the log file, which Log() reads afresh on each call.
inline std::string RelayBinary() {
    const char* dir = std::getenv("TARNWIX_BIN_DIR");
    return std::string(dir ? dir : "build/bin") + "/tarnwix-relay";
}

class RelayProcess {
public:
    explicit RelayProcess(std::vector<std::string> args, const std::string& logPath) : m_logPath(logPath) {
        int out[2];
        if (pipe(out) != 0) throw std::runtime_error("pipe");
        m_pid = fork();
        if (m_pid == 0) {
            dup2(out[1], STDOUT_FILENO);
            const int log = open(logPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            dup2(log, STDERR_FILENO);
            close(out[0]);
            args.insert(args.begin(), RelayBinary());
            std::vector<char*> argv;
            for (auto& a : args) argv.push_back(a.data());
            argv.push_back(nullptr);
            execv(argv[0], argv.data());
            _exit(127);
        }
        // The parent must drop its copy of the write end: only then does a child that exits early
        // give end of file at once, rather than a 30-second wait in poll.
        close(out[1]);
        m_out = out[0];
        std::string line;
        while (ReadLine(line)) {
            if (line == "ready") return;
            const auto colon = line.rfind(':');
            if (line.rfind("relay listening on ", 0) == 0) m_relayPorts.push_back(std::stoi(line.substr(colon + 1)));
            if (line.rfind("entry listening on ", 0) == 0) m_entryPorts.push_back(std::stoi(line.substr(colon + 1)));
            if (line.rfind("metrics listening on ", 0) == 0) m_metricsPort = std::stoi(line.substr(colon + 1));
        }
        throw std::runtime_error("tarnwix-relay did not start: " + Log());
    }

    ~RelayProcess() {
        // Kill() leaves m_pid at -1; without this check, kill(-1, SIGTERM) would signal every
        // process the user may signal.
        if (m_pid > 0) {
            kill(m_pid, SIGTERM);
            int status = 0;
            waitpid(m_pid, &status, 0);
        }
        close(m_out);
    }

    // Ends the relay at once, as a crash would: no word to anyone.
    void Kill() {
        kill(m_pid, SIGKILL);
        int status = 0;
        waitpid(m_pid, &status, 0);
        m_pid = -1;
    }

    int RelayPort(size_t i = 0) const { return m_relayPorts.at(i); }
    int EntryPort(size_t i = 0) const { return m_entryPorts.at(i); }
    int MetricsPort() const { return m_metricsPort; }
    std::string Log() const {
        std::ifstream in(m_logPath);
        std::stringstream ss;
        ss << in.rdbuf();
        return ss.str();
    }

private:
    // Reads one byte at a time. The 30000 ms limit applies to each byte, not the whole line;
    // timeout, end of file and errors all return false.
    bool ReadLine(std::string& line) {
        line.clear();
        for (;;) {
            pollfd p{m_out, POLLIN, 0};
            if (poll(&p, 1, 30000) <= 0) return false;
            char c;
            if (read(m_out, &c, 1) != 1) return false;
            if (c == '\n') return true;
            line += c;
        }
    }

    pid_t m_pid = -1;
    int m_out = -1;
    std::string m_logPath;
    std::vector<int> m_relayPorts, m_entryPorts;
    // Stays 0 if no metrics line came before "ready".
    int m_metricsPort = 0;
};

}  // namespace tarnwix::test
