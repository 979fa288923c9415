// Our real relay (build/bin/tarnwix-relay, found through TARNWIX_BIN_DIR) run
// by a test or benchmark on a loopback port: open mode, no entry server,
// loopback targets allowed, a ticket key in a temporary file so that a
// restarted relay accepts the tickets of the one before.
#pragma once

#include <sys/types.h>

#include <memory>
#include <string>
#include <vector>

namespace tarnwix::test {

// A certificate and key made by `tarnwix-relay cert create` in a temporary
// directory (removed with the object), and the pin it printed.
struct TRelayCertificate {
    // names: what the certificate is for (host names or addresses).
    explicit TRelayCertificate(const std::vector<std::string>& names = {"127.0.0.1"});
    ~TRelayCertificate();
    TRelayCertificate(const TRelayCertificate&) = delete;
    TRelayCertificate& operator=(const TRelayCertificate&) = delete;
    std::string directory, certFile, keyFile, pin;
};

class TRelayProcess {
public:
    // port 0: the system picks one. Throws when the relay does not start.
    explicit TRelayProcess(int port = 0, std::string keyFile = {}, std::vector<std::string> extraArgs = {});
    // A relay that speaks TLS with this certificate on a port of its choice
    // (and nothing else); extraArgs go to its command line as well.
    explicit TRelayProcess(const TRelayCertificate& tls, std::vector<std::string> extraArgs = {},
                           std::string keyFile = {});
    ~TRelayProcess();
    TRelayProcess(const TRelayProcess&) = delete;
    TRelayProcess& operator=(const TRelayProcess&) = delete;

    int Port() const { return m_port; }
    const std::string& KeyFile() const { return m_keyFile; }
    // SIGKILL: connections end without a word.
    void Kill();
    // Whether the relay binary was built.
    static bool Available();
    static std::string BinaryPath();

private:
    void Start(const std::vector<std::string>& args, const std::string& announcement);

    pid_t m_pid = -1;
    int m_port = 0;
    std::string m_keyFile;
    bool m_ownsKey = false;
};

// A loopback TCP server that echoes every byte back, one thread per
// connection; or, as a sink, swallows everything; or, as a source, answers a
// connection's first 8 bytes (a little-endian count) with that many bytes and
// ends; or, as a feed, answers every such count with that many bytes.
class TTargetServer {
public:
    enum class Kind { Echo, Sink, Source, Feed };
    explicit TTargetServer(Kind kind);
    ~TTargetServer();
    int Port() const { return m_port; }

private:
    struct State;
    std::unique_ptr<State> m_state;
    int m_port = 0;
};

// The byte at offset i of the test streams: easy to check, hard to shift.
inline char PatternByte(std::size_t i) { return static_cast<char>((i * 131 + (i >> 16)) & 0xFF); }

}  // namespace tarnwix::test
