// A child process for the end-to-end tests: started with arguments and extra
// environment, its standard output read line by line, its standard error kept
// in a file, stopped by signal and awaited.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

extern char** environ;

namespace tarnwix::test {

// Owns one child and the reading end of its output. A test constructs it, checks Started(), reads
// lines, and then signals the child and waits for it; the destructor clears up whatever is left
// running.
class Process {
public:
    Process(const std::vector<std::string>& argv, const std::vector<std::string>& extraEnv, const std::string& errFile,
            const std::string& stdinText = "")
        : m_errFile(errFile) {
        int out[2], in[2];
        // Close-on-exec keeps the original pipe ends out of the child, while the copies made by
        // dup2 stay open there. Otherwise the child would hold the writing end of its own input
        // and never see that input end.
        if (::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(in, O_CLOEXEC) != 0) return;
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, out[1], 1);
        posix_spawn_file_actions_adddup2(&actions, in[0], 0);
        posix_spawn_file_actions_addopen(&actions, 2, errFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        std::vector<std::string> env;
        for (char** e = environ; *e; ++e) env.emplace_back(*e);
        for (const std::string& e : extraEnv) env.push_back(e);
        std::vector<char*> args, envp;
        for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
        args.push_back(nullptr);
        // The pointers refer to the strings in env, so they are taken only after the last entry
        // was added; a growing vector would move the strings.
        for (const std::string& e : env) envp.push_back(const_cast<char*>(e.c_str()));
        envp.push_back(nullptr);
        // posix_spawn returns an error number and does not search PATH, so argv[0] must be a path
        // to the program. The -1 makes Started() false.
        if (posix_spawn(&m_pid, args[0], &actions, nullptr, args.data(), envp.data()) != 0) m_pid = -1;
        posix_spawn_file_actions_destroy(&actions);
        ::close(out[1]);
        ::close(in[0]);
        // The parent has closed its copy of the writing end, so reading reports the end of output
        // once the child's side is closed.
        m_out = out[0];
        if (!stdinText.empty()) [[maybe_unused]]
            auto n = ::write(in[1], stdinText.data(), stdinText.size());
        ::close(in[1]);
    }
    // A child that was not awaited is killed and then reaped, so that no zombie stays behind.
    ~Process() {
        if (m_pid > 0 && !m_exited) {
            ::kill(m_pid, SIGKILL);
            Wait(5000);
        }
        if (m_out >= 0) ::close(m_out);
    }

    bool Started() const { return m_pid > 0; }
    pid_t Pid() const { return m_pid; }

    // The next line of standard output, or empty when none came in time.
    bool ReadLine(std::string& line, int timeoutMs) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
        // Looks in the buffer before reading: after a read of "a\nb" this call returns "a", and
        // "b" stays for the next one.
        for (;;) {
            const std::size_t nl = m_buffer.find('\n');
            if (nl != std::string::npos) {
                line = m_buffer.substr(0, nl);
                m_buffer.erase(0, nl + 1);
                return true;
            }
            const auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            pollfd p{m_out, POLLIN, 0};
            if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0) return false;
            char buf[4096];
            const ssize_t n = ::read(m_out, buf, sizeof buf);
            // At the end of output, text without a closing newline stays in the buffer and is not
            // handed out as a line.
            if (n <= 0) return false;
            m_buffer.append(buf, static_cast<std::size_t>(n));
        }
    }
    // Reads lines until one contains the text; false when output ends first.
    bool WaitForLine(const std::string& text, int timeoutMs, std::string* found = nullptr) {
        std::string line;
        // The time limit starts afresh for each line, so a child that keeps writing can hold this
        // loop longer than timeoutMs.
        while (ReadLine(line, timeoutMs)) {
            m_seen += line + "\n";
            if (line.find(text) != std::string::npos) {
                if (found) *found = line;
                return true;
            }
        }
        return false;
    }
    const std::string& Seen() const { return m_seen; }

    void Signal(int sig) {
        // Once the child is reaped the system may give its pid to another process, so no signal is
        // sent after that.
        if (m_pid > 0 && !m_exited) ::kill(m_pid, sig);
    }
    // The exit status, or -1 when it has not ended in time (killed by signal: 128 + signal).
    int Wait(int timeoutMs) {
        // A child can be reaped only once, so later calls return the status kept from the first.
        if (m_exited) return m_status;
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
        while (std::chrono::steady_clock::now() < deadline) {
            int status = 0;
            if (::waitpid(m_pid, &status, WNOHANG) == m_pid) {
                m_exited = true;
                // A child killed by SIGKILL, signal 9, gives 128 + 9 = 137, as in a shell.
                m_status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
                return m_status;
            }
            ::usleep(5000);
        }
        return -1;
    }
    std::string ErrorOutput() const {
        std::ifstream in(m_errFile);
        std::stringstream s;
        s << in.rdbuf();
        return s.str();
    }

private:
    pid_t m_pid = -1;
    int m_out = -1;
    bool m_exited = false;
    int m_status = -1;
    std::string m_buffer;
    std::string m_seen;
    std::string m_errFile;
};

}  // namespace tarnwix::test
