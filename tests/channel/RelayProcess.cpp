/*
 * Starts the relay binary as a child process for the tests and offers small TCP servers as targets
 * for its connections. A relay's constructor returns only once the child has announced its address
 * and printed its ready line, so the port is known and usable from then on. A certificate is made
 * by the same binary and handed over as file paths, so it must exist before a TLS relay starts. A
 * target server runs one accepting thread and one thread per connection, all sharing a State that
 * the destructor takes down in a fixed order.
 */
#include "RelayProcess.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

namespace tarnwix::test {

// The fallback is a relative path, so without the variable the result depends on the working
// directory.
std::string TRelayProcess::BinaryPath() {
    const char* dir = std::getenv("TARNWIX_BIN_DIR");
    return std::string(dir ? dir : "build/bin") + "/tarnwix-relay";
}

bool TRelayProcess::Available() { return ::access(BinaryPath().c_str(), X_OK) == 0; }

namespace {

std::string NewKeyFileName() {
    // mkstemp replaces the X characters in place, so this must be a writable array and not a
    // pointer to a literal.
    char name[] = "/tmp/tarnwix-ticket-key-XXXXXX";
    int fd = ::mkstemp(name);
    if (fd < 0) throw std::runtime_error("relay: no key file");
    ::close(fd);
    ::unlink(name);  // the relay creates it with a random key
    return name;
}

// Runs the relay binary with args; its standard output.
std::string RunRelayCommand(const std::vector<std::string>& args) {
    std::string command = TRelayProcess::BinaryPath();
    // The command goes through a shell. Single quotes keep each argument in one piece, so an
    // argument must not contain a single quote itself.
    for (const std::string& arg : args) command += " '" + arg + "'";
    FILE* pipe = ::popen(command.c_str(), "r");
    if (!pipe) throw std::runtime_error("relay: popen");
    std::string text;
    char buffer[512];
    std::size_t n;
    while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) text.append(buffer, n);
    // The exit status is known only after the output has been read to its end. A shell that cannot
    // find the binary also gives a nonzero status.
    if (::pclose(pipe) != 0) throw std::runtime_error("relay command failed: " + command);
    return text;
}

}  // namespace

TRelayCertificate::TRelayCertificate(const std::vector<std::string>& names) {
    char name[] = "/tmp/tarnwix-cert-XXXXXX";
    if (!::mkdtemp(name)) throw std::runtime_error("certificate: no directory");
    directory = name;
    certFile = directory + "/relay.crt";
    keyFile = directory + "/relay.key";
    std::vector<std::string> args{"cert", "create", "--cert", certFile, "--key", keyFile};
    for (const std::string& n : names) {
        args.push_back("--name");
        args.push_back(n);
    }
    const std::string out = RunRelayCommand(args);
    const auto at = out.find("pin: ");
    if (at == std::string::npos) throw std::runtime_error("certificate: no pin in " + out);
    // Skips the five characters of "pin: " and stops before the line's end. With "pin: AB" at
    // position 0 the newline is at 7, and 7 - 0 - 5 leaves the two characters AB.
    pin = out.substr(at + 5, out.find('\n', at) - at - 5);
}

TRelayCertificate::~TRelayCertificate() { std::filesystem::remove_all(directory); }

TRelayProcess::TRelayProcess(int port, std::string keyFile, std::vector<std::string> extraArgs)
    : m_keyFile(std::move(keyFile)) {
    // Only a key file named here is deleted by the destructor. One passed in by the caller stays,
    // so several relays can share a key.
    if (m_keyFile.empty()) {
        m_keyFile = NewKeyFileName();
        m_ownsKey = true;
    }
    std::vector<std::string> args{"--listen", "127.0.0.1:" + std::to_string(port), "--no-entry", "--open", "--allow",
                                  "127.0.0.0/8", "--key-file", m_keyFile, "--threads", "1"};
    args.insert(args.end(), extraArgs.begin(), extraArgs.end());
    Start(args, "relay listening on ");
}

TRelayProcess::TRelayProcess(const TRelayCertificate& tls, std::vector<std::string> extraArgs, std::string keyFile)
    : m_keyFile(std::move(keyFile)) {
    if (m_keyFile.empty()) {
        m_keyFile = NewKeyFileName();
        m_ownsKey = true;
    }
    std::vector<std::string> args{"--tls-listen", "127.0.0.1:0", "--cert",     tls.certFile, "--key", tls.keyFile,
                                  "--no-entry",   "--open",      "--allow",    "127.0.0.0/8", "--key-file",
                                  m_keyFile,      "--threads",   "1"};
    args.insert(args.end(), extraArgs.begin(), extraArgs.end());
    // The TLS announcement has its own wording, and Start has to be given the matching one to find
    // the port. Port 0 above leaves the choice to the system.
    Start(args, "relay listening with TLS on ");
}

// Forks the relay with its standard output on a pipe and collects that output until the ready
// line, then takes the port from the announcement.
void TRelayProcess::Start(const std::vector<std::string>& args, const std::string& announcement) {
    int out[2];
    if (::pipe(out) != 0) throw std::runtime_error("relay: pipe");
    std::string binary = BinaryPath();
    // These pointers refer to the strings in binary and copies, which must stay unchanged until
    // execv. All of it is prepared before the fork, so the child allocates nothing.
    std::vector<char*> argv{binary.data()};
    std::vector<std::string> copies = args;
    for (std::string& arg : copies) argv.push_back(arg.data());
    argv.push_back(nullptr);
    m_pid = ::fork();
    if (m_pid == 0) {
        ::dup2(out[1], 1);
        ::close(out[0]);
        ::close(out[1]);
        ::execv(binary.c_str(), argv.data());
        // Reached only when execv fails. _Exit skips the exit handlers and buffered output the
        // child inherited from the test process.
        std::_Exit(127);
    }
    ::close(out[1]);
    std::string text;
    char buffer[512];
    for (;;) {
        pollfd fd{out[0], POLLIN, 0};
        // The 20 seconds limit each wait for more output, not the whole start.
        if (::poll(&fd, 1, 20000) <= 0) break;
        ssize_t n = ::read(out[0], buffer, sizeof buffer);
        // The parent has closed its copy of the write end, so a child that dies early ends the
        // stream here instead of using up the timeout.
        if (n <= 0) break;
        text.append(buffer, static_cast<std::size_t>(n));
        if (text.find("ready\n") != std::string::npos) break;
    }
    ::close(out[0]);
    auto at = text.find(announcement);
    if (text.find("ready\n") == std::string::npos || at == std::string::npos) {
        // The destructor does not run when a constructor throws, so the child must be ended and
        // reaped here.
        Kill();
        throw std::runtime_error("relay did not start: " + text);
    }
    auto line = text.substr(at, text.find('\n', at) - at);
    m_port = std::atoi(line.substr(line.rfind(':') + 1).c_str());
}

TRelayProcess::~TRelayProcess() {
    // After Kill the id is -1, and kill with -1 would signal every process the user may signal, so
    // the check is essential.
    if (m_pid > 0) {
        ::kill(m_pid, SIGTERM);
        ::waitpid(m_pid, nullptr, 0);
    }
    if (m_ownsKey) std::filesystem::remove(m_keyFile);
}

void TRelayProcess::Kill() {
    if (m_pid <= 0) return;
    ::kill(m_pid, SIGKILL);
    ::waitpid(m_pid, nullptr, 0);
    m_pid = -1;
}

// The threads hold a plain pointer to this object, so it may be freed only after all of them have
// been joined.
struct TTargetServer::State {
    Kind kind;
    int listener = -1;
    std::atomic<bool> stop{false};
    std::thread acceptor;
    std::mutex lock;  // threads, sockets
    std::vector<std::thread> threads;
    std::vector<int> sockets;

    // Source and Feed first read an 8-byte count in host byte order and send that many pattern
    // bytes. Source does this once, Feed until the peer ends. The loop below then reads to the end
    // of the stream, and Echo sends back what it reads.
    void Serve(int socket) {
        std::vector<char> buffer(1 << 16);
        while (kind == Kind::Source || kind == Kind::Feed) {
            std::uint64_t count = 0;
            std::size_t got = 0;
            while (got < 8) {
                ssize_t n = ::recv(socket, reinterpret_cast<char*>(&count) + got, 8 - got, 0);
                if (n <= 0) return;
                got += static_cast<std::size_t>(n);
            }
            for (std::uint64_t sent = 0; sent < count && !stop;) {
                std::size_t piece = static_cast<std::size_t>(std::min<std::uint64_t>(buffer.size(), count - sent));
                // The pattern follows the position within the current request and starts again at
                // 0 for the next one. After a partial send the buffer is refilled from the bytes
                // really sent, so the stream has no gap.
                for (std::size_t i = 0; i < piece; ++i) buffer[i] = PatternByte(sent + i);
                ssize_t n = ::send(socket, buffer.data(), piece, MSG_NOSIGNAL);
                if (n <= 0) return;
                sent += static_cast<std::uint64_t>(n);
            }
            if (kind == Kind::Source) {
                ::shutdown(socket, SHUT_WR);
                break;
            }
        }
        for (;;) {
            ssize_t n = ::recv(socket, buffer.data(), buffer.size(), 0);
            if (n <= 0) break;
            if (kind != Kind::Echo) continue;
            for (ssize_t sent = 0; sent < n;) {
                ssize_t m = ::send(socket, buffer.data() + sent, static_cast<std::size_t>(n - sent), MSG_NOSIGNAL);
                if (m <= 0) return;
                sent += m;
            }
        }
        ::shutdown(socket, SHUT_WR);
    }
};

TTargetServer::TTargetServer(Kind kind) : m_state(std::make_unique<State>()) {
    m_state->kind = kind;
    m_state->listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(m_state->listener, reinterpret_cast<sockaddr*>(&address), sizeof address);
    ::listen(m_state->listener, 128);
    // The bind used port 0, so the port the system picked has to be asked for.
    socklen_t length = sizeof address;
    ::getsockname(m_state->listener, reinterpret_cast<sockaddr*>(&address), &length);
    m_port = ntohs(address.sin_port);
    State* state = m_state.get();
    state->acceptor = std::thread([state] {
        while (!state->stop) {
            pollfd fd{state->listener, POLLIN, 0};
            // The short timeout lets the loop notice stop even when nobody connects.
            if (::poll(&fd, 1, 10) <= 0) continue;
            int socket = ::accept4(state->listener, nullptr, nullptr, SOCK_CLOEXEC);
            if (socket < 0) continue;
            std::lock_guard lock(state->lock);
            state->sockets.push_back(socket);
            state->threads.emplace_back([state, socket] { state->Serve(socket); });
        }
    });
}

TTargetServer::~TTargetServer() {
    m_state->stop = true;
    // Once the acceptor has ended, no socket or thread can be added, so the lists below are final.
    m_state->acceptor.join();
    {
        std::lock_guard lock(m_state->lock);
        // Shutdown wakes threads blocked in recv or send. The descriptors are closed only after
        // the joins, as a closed number could be reused while a thread still works with it.
        for (int socket : m_state->sockets) ::shutdown(socket, SHUT_RDWR);
    }
    for (auto& t : m_state->threads) t.join();
    for (int socket : m_state->sockets) ::close(socket);
    ::close(m_state->listener);
}

}  // namespace tarnwix::test
