// A relay for tests that says exactly what the test tells it: it listens on a
// loopback port that the system picks and runs a script for each accepted
// connection on a thread of its own. Scripts read and write raw bytes, so they
// can send what no real relay would (cut replies, frames for other nodes,
// unroutable control frames, late results).
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace tarnwix::test {

// One accepted connection, as a script sees it. Reads fail the script (throw)
// when nothing arrives within the time limit.
class TRelayPeer {
public:
    explicit TRelayPeer(int socket) : m_socket(socket) {}
    ~TRelayPeer();

    // Exactly count bytes; throws on time-out or end of stream.
    std::string ReadBytes(std::size_t count, int timeoutMs = 10000);
    // The login request's body (checks the leading byte 3).
    std::string ReadLogin(int timeoutMs = 10000);
    // Sends a login reply: tag byte, length (long form 0xFF for 240+), body.
    void SendReply(const std::string& body);
    // One frame's payload.
    std::string ReadFrame(int timeoutMs = 10000);
    // Whether the client closed the connection within the time limit (frames
    // that arrive meanwhile are collected in `drained`).
    bool WaitClosed(int timeoutMs, std::vector<std::string>* drained = nullptr);
    void SendFrame(const std::string& payload);
    void SendRaw(const std::string& bytes);
    void Close();
    int Socket() const { return m_socket; }

private:
    int m_socket;
};

class TScriptedRelay {
public:
    using Script = std::function<void(TRelayPeer& peer, int connectionIndex)>;
    explicit TScriptedRelay(Script script);
    ~TScriptedRelay();

    int Port() const { return m_port; }
    // Connections accepted so far.
    int Connections() const { return m_connections; }
    // Stops listening (new connections are refused); running scripts go on.
    void StopListening();
    // The first failure a script reported (empty when all went well).
    std::string Failure();

private:
    void AcceptLoop();

    Script m_script;
    int m_listener = -1;
    int m_port = 0;
    std::atomic<int> m_connections{0};
    std::atomic<bool> m_stop{false};
    std::mutex m_lock;  // m_failure, m_threads
    std::string m_failure;
    std::vector<std::thread> m_threads;
    std::thread m_acceptor;
};

// Login reply bodies and frames for scripts.
std::string SuccessReply(const std::string& ticket = "T1");
std::string OpenResultFrame(int id, int code, const std::string& host = "10.0.0.2",
                            int port = 4000);

// Polls cond every millisecond until it holds or timeoutMs passes.
bool WaitUntil(const std::function<bool()>& cond, int timeoutMs = 10000);

std::string Hex(const std::string& bytes);
std::string Unhex(const std::string& hex);

}  // namespace tarnwix::test
