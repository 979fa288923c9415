#include "proxy/TcpServer.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <system_error>

#include "common/ErrorCodes.h"
#include "common/ErrorLog.h"
#include "proxy/ServiceTypes.h"

namespace tarnwix {

namespace {

constexpr auto kStopWait = std::chrono::milliseconds(5000);
constexpr auto kStopCheck = std::chrono::milliseconds(250);
// Pauses of the leading thread while the process is out of descriptors.
constexpr auto kFirstBackOff = std::chrono::milliseconds(10);
constexpr auto kLastBackOff = std::chrono::milliseconds(1000);
// How long a connection thread beyond the idle ones kept waits for another
// connection: clients such as browsers open connections in bursts, and
// starting a thread costs more than the connection's own setting up.
constexpr auto kSurplusLinger = std::chrono::seconds(3);
// Refused connections leave at most one error line in this time.
constexpr auto kRefusalLineGap = std::chrono::seconds(1);

}  // namespace

TAcceptedConnection::~TAcceptedConnection() { ::close(m_fd); }

void TAcceptedConnection::Disconnect() {
    if (!m_disconnected.exchange(true)) ::shutdown(m_fd, SHUT_RDWR);
}

TTcpServer::TTcpServer() = default;

TTcpServer::~TTcpServer() { StopAndJoinAll(); }

void TTcpServer::StopAndJoinAll() {
    TTcpServer::SetActive(false);
    std::list<std::thread> threads;
    {
        std::lock_guard lock(m_connectionsLock);
        m_closing = true;
        threads.swap(m_threads);
    }
    m_work.notify_all();
    // Handlers that outlived the stop wait are waited for here, however long.
    for (std::thread& t : threads) t.join();
    std::lock_guard lock(m_connectionsLock);
    m_connections.clear();
    m_liveConnections = 0;
    m_endedThreads.clear();
}

void TTcpServer::SetActive(bool active) {
    if (active == m_active.load()) return;
    if (active) {
        try {
            for (int port : m_bindings) m_listenFds.push_back(OpenServicePort(port));
            m_wakeFd = ::eventfd(0, EFD_CLOEXEC);
            if (m_wakeFd < 0) throw std::system_error(errno, std::generic_category(), "eventfd");
        } catch (...) {
            CloseListeners();
            throw;
        }
        m_active = true;
        std::unique_lock lock(m_connectionsLock);
        m_listening = true;
        try {
            if (CallLeader()) {
                lock.unlock();
                m_work.notify_one();
            }
        } catch (...) {
            m_listening = false;
            lock.unlock();
            m_active = false;
            CloseListeners();
            throw;
        }
        return;
    }

    m_active = false;
    {
        // No thread leads from here on; the one that may be polling is woken
        // and waited for before its descriptors close.
        std::unique_lock lock(m_connectionsLock);
        m_listening = false;
        lock.unlock();
        const std::uint64_t one = 1;
        [[maybe_unused]] ssize_t w = ::write(m_wakeFd, &one, sizeof one);
        lock.lock();
        m_leaderLeft.wait(lock, [this] { return !m_leading; });
    }
    CloseListeners();

    std::unique_lock lock(m_connectionsLock);
    for (Connection& c : m_connections) c.conn->Disconnect();
    const auto deadline = std::chrono::steady_clock::now() + kStopWait;
    while (std::chrono::steady_clock::now() < deadline) {
        bool running = false;
        for (const Connection& c : m_connections) running = running || !c.finished;
        if (!running) break;
        m_connectionEnded.wait_for(lock, kStopCheck);
    }
    lock.unlock();
    ReapFinished();
}

int TTcpServer::ActiveConnections() const {
    std::lock_guard lock(m_connectionsLock);
    int n = 0;
    for (const Connection& c : m_connections) n += c.finished ? 0 : 1;
    return n;
}

void TTcpServer::CloseListeners() {
    for (int fd : m_listenFds) ::close(fd);
    m_listenFds.clear();
    if (m_wakeFd >= 0) ::close(m_wakeFd);
    m_wakeFd = -1;
}

int TTcpServer::Lead() {
    std::vector<pollfd> fds;
    for (int fd : m_listenFds) fds.push_back({fd, POLLIN, 0});
    fds.push_back({m_wakeFd, POLLIN, 0});
    const std::size_t listeners = m_listenFds.size();
    auto backOff = kFirstBackOff;
    while (m_active.load()) {
        ReapFinished();
        if (::poll(fds.data(), fds.size(), -1) < 0) {
            if (errno == EINTR) continue;
            // The system had no memory for the wait: look again a little
            // later instead of giving the lead up and taking it back at once.
            std::this_thread::sleep_for(backOff);
            backOff = std::min(backOff * 2, kLastBackOff);
            continue;
        }
        if (fds.back().revents != 0) return -1;
        bool outOfDescriptors = false;
        // Each turn starts at the listener after the last one served, so
        // that a busy port cannot keep the others waiting.
        for (std::size_t n = 0; n < listeners; ++n) {
            const std::size_t i = (m_nextListener + n) % listeners;
            if ((fds[i].revents & POLLIN) == 0) continue;
            const int client = AcceptOne(fds[i].fd);
            if (client >= 0) {
                m_nextListener = i + 1;
                return client;
            }
            outOfDescriptors = outOfDescriptors || client == -2;
        }
        if (!outOfDescriptors) {
            backOff = kFirstBackOff;
            continue;
        }
        // The waiting connection stays queued and the listener stays readable:
        // wait (for the stop signal only) instead of polling it again at once,
        // a little longer each time until a descriptor is free again.
        pollfd wake{m_wakeFd, POLLIN, 0};
        if (::poll(&wake, 1, static_cast<int>(backOff.count())) > 0) return -1;
        backOff = std::min(backOff * 2, kLastBackOff);
    }
    return -1;
}

int TTcpServer::AcceptOne(int listener) {
    for (;;) {
        const int client = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
        if (client < 0) {
            if (errno == EINTR || errno == ECONNABORTED) continue;
            if (errno != EMFILE && errno != ENFILE) return -1;  // nothing waits here
            if (!m_outOfDescriptorsLogged) {
                m_outOfDescriptorsLogged = true;
                FormatErrorText(this, SocketErrorFromErrno(errno),
                                "Out of descriptors: new connections wait until one is free");
            }
            return -2;
        }
        m_outOfDescriptorsLogged = false;
        // Replies and relayed data go out as soon as they are written.
        const int one = 1;
        ::setsockopt(client, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        return client;
    }
}

void TTcpServer::Refuse(int fd, const std::string& why) {
    ++m_refusedSinceLine;
    const auto now = std::chrono::steady_clock::now();
    if (now - m_lastRefusalLine >= kRefusalLineGap) {
        m_lastRefusalLine = now;
        const int refused = m_refusedSinceLine;
        m_refusedSinceLine = 0;
        FormatErrorText(this, code::None, why + (refused > 1 ? " (" + std::to_string(refused) + " refused)" : ""));
    }
    // Closed once the line is written: the client that sees the close finds it.
    if (fd >= 0) ::close(fd);
}

bool TTcpServer::CallLeader() {
    if (m_idleThreads > 0) return true;
    m_threads.emplace_back([this] { ServeConnections(); });
    return false;
}

TTcpServer::Connection* TTcpServer::Admit(int fd, std::unique_lock<std::mutex>& lock) {
    if (m_liveConnections >= m_maxConnections.load()) {
        lock.unlock();
        Refuse(fd, "Connection refused: " + std::to_string(m_maxConnections.load()) + " connections are open");
        lock.lock();
        return nullptr;
    }
    // Another thread leads before this one serves: the listeners are never
    // left unwatched for the length of a connection.
    bool wake = false;
    try {
        wake = CallLeader();
    } catch (const std::system_error& e) {
        // The system gives no thread: the connection is closed unserved and
        // this thread leads on.
        lock.unlock();
        Refuse(fd, std::string("Connection refused: ") + e.what());
        lock.lock();
        return nullptr;
    }
    m_connections.emplace_back();
    Connection* c = &m_connections.back();
    c->conn = std::make_unique<TAcceptedConnection>(fd);
    ++m_liveConnections;
    m_leading = false;
    m_leaderLeft.notify_all();
    // Woken after the unlock, so that the thread does not wake only to wait
    // for the lock this one still holds.
    lock.unlock();
    if (wake) m_work.notify_one();
    return c;
}

void TTcpServer::ServeConnections() {
    std::unique_lock lock(m_connectionsLock);
    while (!m_closing) {
        if (LeaderWanted()) {
            m_leading = true;
            Connection* c = nullptr;
            // A refused connection leaves this thread leading: the leader's
            // own counts (refusals, descriptors) have one thread at a time.
            while (c == nullptr) {
                lock.unlock();
                const int fd = Lead();
                lock.lock();
                if (fd < 0) break;
                c = Admit(fd, lock);
            }
            if (c == nullptr) {
                m_leading = false;
                m_leaderLeft.notify_all();
                continue;
            }
            // Admit has handed the lead on and unlocked.
            RunConnection(c);
            lock.lock();
            // Ended and, below, idle again in one step: whoever sees the
            // connection finished finds this thread waiting to lead.
            c->finished = true;
            --m_liveConnections;
            m_connectionEnded.notify_all();
            continue;
        }
        ++m_idleThreads;
        if (m_idleThreads > MaxIdleThreads) {
            // A surplus thread stays for the next burst a while, then ends;
            // one that is called as it times out still leads.
            const bool called = m_work.wait_for(lock, kSurplusLinger, [this] { return m_closing || LeaderWanted(); });
            --m_idleThreads;
            if (!called) break;
            continue;
        }
        m_work.wait(lock, [this] { return m_closing || LeaderWanted(); });
        --m_idleThreads;
    }
    // Joined by the next reaping (or by the server's end).
    m_endedThreads.push_back(std::this_thread::get_id());
}

void TTcpServer::RunConnection(Connection* c) {
    try {
        if (m_handler) m_handler(*c->conn);
    } catch (...) {
        // A failure ends this connection only; its error line is already logged.
    }
    c->conn->Disconnect();
}

void TTcpServer::ReapFinished() {
    std::list<Connection> done;
    std::list<std::thread> ended;
    {
        std::lock_guard lock(m_connectionsLock);
        for (auto it = m_connections.begin(); it != m_connections.end();) {
            auto next = std::next(it);
            if (it->finished) done.splice(done.end(), m_connections, it);
            it = next;
        }
        for (const std::thread::id id : m_endedThreads) {
            for (auto it = m_threads.begin(); it != m_threads.end(); ++it) {
                if (it->get_id() != id) continue;
                ended.splice(ended.end(), m_threads, it);
                break;
            }
        }
        m_endedThreads.clear();
    }
    for (std::thread& t : ended) t.join();
}

}  // namespace tarnwix
