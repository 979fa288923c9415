#include "conn/SSLConn.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <exception>

#include "common/ErrorLog.h"
#include "common/SocketHelpers.h"
#include "common/TextHelpers.h"
#include "platform/HttpRequest.h"
#include "platform/InternetErrors.h"
#include "platform/UrlParts.h"

namespace tarnwix {

namespace {

// Errors of the HTTP client are reported as the client channel reports them,
// with the origin tag "[HTTP]", also from a plain TSSLConn.
class THttpClientReporter final : public TObject {
public:
    std::string ClassName() const override { return "TClientChannel"; }
};
const THttpClientReporter kHttpReporter;

// Ends a request that failed in the expected way: neither logged nor shown.
class ESilentAbort final : public std::exception {
public:
    const char* what() const noexcept override { return "silent abort"; }
};

// Results of the response check.
constexpr int kSendAgain = 2;
constexpr int kRedirected = 3;
// What the HTTP client reports while it works offline.
constexpr int kErrorFileNotFound = 2;

// The header reads of the response check hold at most this many bytes.
constexpr std::size_t kHeaderBufferSize = 4096;
// The redirects one Open follows; an entry server (or a proxy) that keeps
// redirecting would otherwise keep it busy for ever.
constexpr int kRedirectLimit = 10;
// How much longer than the listener the HTTP client waits for the tunnel.
constexpr int kClientLimitMargin = 5000;
// A proxy's answer to the CONNECT must end its header block within this many bytes.
constexpr std::size_t kTunnelHeadLimit = 64 * 1024;

// Deactivates the listener however a tunnel attempt ends.
class ListenerActivation {
public:
    explicit ListenerActivation(TTunnelListener& listener) : m_listener(listener) {}
    ~ListenerActivation() { m_listener.Deactivate(); }
    ListenerActivation(const ListenerActivation&) = delete;
    ListenerActivation& operator=(const ListenerActivation&) = delete;

private:
    TTunnelListener& m_listener;
};

bool ParsePort(const std::string& text, int& port) {
    const char* end = text.data() + text.size();
    auto [rest, error] = std::from_chars(text.data(), end, port);
    return error == std::errc() && rest == end && port > 0 && port <= 65535;
}

// A host name rather than an address (IPv4 or IPv6).
bool IsHostName(const std::string& host) {
    in_addr v4{};
    return !host.empty() && host.find_first_of(":[]") == std::string::npos &&
           ::inet_pton(AF_INET, host.c_str(), &v4) != 1;
}

// Whether a piece of the proxy's answer says the tunnel is open: an optional
// leading CR LF, "HTTP/" and the version, spaces, then status 200.
bool AnnouncesTunnel(std::string data) {
    if (data.rfind("\r\n", 0) == 0) data.erase(0, 2);
    if (data.size() >= 5) {
        std::string start = data.substr(0, 5);
        for (char& c : start) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
        if (start == "HTTP/") {
            data.erase(0, std::min(data.find(' '), data.size()));
            data.erase(0, std::min(data.find_first_not_of(' '), data.size()));
        }
    }
    return data.rfind("200", 0) == 0;
}

// Waits until fd is readable or the client has hung up, at most limitMs.
// Returns 1 when fd is readable, 0 when the time ran out, -1 when the client
// went away (or the wait failed).
int WaitProxyOrHangUp(int fd, int client, int limitMs) {
    pollfd fds[2] = {{fd, POLLIN, 0}, {client, POLLRDHUP, 0}};
    int ready;
    do {
        ready = ::poll(fds, 2, limitMs);
    } while (ready < 0 && errno == EINTR);
    if (ready < 0 || (fds[1].revents & (POLLRDHUP | POLLHUP | POLLERR | POLLNVAL))) return -1;
    return ready == 0 ? 0 : 1;
}

// Receives what the socket has now (after a wait said it is readable); empty
// when the peer closed or failed.
std::string ReceiveAvailable(int fd) {
    char buffer[16384];
    ssize_t got;
    do {
        got = ::recv(fd, buffer, sizeof buffer, 0);
    } while (got < 0 && errno == EINTR);
    return got > 0 ? std::string(buffer, static_cast<std::size_t>(got)) : std::string();
}

bool SendAll(int fd, const std::string& data) {
    std::size_t sent = 0;
    while (sent < data.size()) {
        ssize_t n = ::send(fd, data.data() + sent, data.size() - sent, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        sent += static_cast<std::size_t>(n);
    }
    return true;
}

// Connects to the proxy; gives up when the client hangs up (the attempt is
// over) or after limitMs. Returns the socket, or -1.
int ConnectToProxy(const std::string& host, int port, int client, int limitMs) {
    std::uint32_t address = LookupHostAddress(host);
    if (address == NoAddress) return -1;
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) return -1;
    sockaddr_in target{};
    target.sin_family = AF_INET;
    target.sin_addr.s_addr = address;
    target.sin_port = htons(static_cast<std::uint16_t>(port));
    bool connected = ::connect(fd, reinterpret_cast<const sockaddr*>(&target), sizeof target) == 0;
    if (!connected && errno == EINPROGRESS) {
        pollfd fds[2] = {{fd, POLLOUT, 0}, {client, POLLRDHUP, 0}};
        int ready;
        do {
            ready = ::poll(fds, 2, limitMs);
        } while (ready < 0 && errno == EINTR);
        int error = 0;
        socklen_t length = sizeof error;
        connected = ready > 0 && !(fds[1].revents & (POLLRDHUP | POLLHUP | POLLERR | POLLNVAL)) &&
                    (fds[0].revents & POLLOUT) && ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length) == 0 &&
                    error == 0;
    }
    if (!connected) {
        ::close(fd);
        return -1;
    }
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    return fd;
}

}  // namespace

TSSLConn::TSSLConn(int silenceLimitMs)
    : TTlsTcpConn(-1),
      m_silenceLimitMs(silenceLimitMs),
      m_listener([this](TTunnelClient& client) { AcceptTunnelClient(client); }) {}

TSSLConn::~TSSLConn() {
    TTlsTcpConn::Close();
    m_listener.Deactivate();
}

int TSSLConn::Open(std::string& host, int& port, int /*timeout*/) {
    const bool named = !host.empty();
    std::optional<bool> redirectHttps;
    redirectHttps.swap(m_redirectHttps);
    {
        std::lock_guard lock(m_failureLock);
        m_failureText.clear();
    }
    const int result = OpenRoute(host, port);
    if (result != 0 || !Connected()) return result;
    // The configured relay's trust is read after the entry server's redirect;
    // a login's redirect is as trusted as the connection it came over.
    if (named && redirectHttps)
        m_currentTrust = m_currentTrust.Redirected(m_routeHost, *redirectHttps, m_currentTrust.Tls().on);
    else if (named)
        m_currentTrust = TRelayTrust(m_routeHost, RelayTls.Get());
    else
        m_currentTrust = ConfiguredRelayTrust();
    if (!m_currentTrust.Tls().on) return 0;
    return StartTls(m_currentTrust);
}

void TSSLConn::PrepareRedirect(bool https) { m_redirectHttps = https; }

std::string TSSLConn::OpenFailureText() const {
    std::lock_guard lock(m_failureLock);
    return m_failureText;
}

int TSSLConn::StartTls(const TRelayTrust& trust) {
    const int socket = m_socket.load();
    // The session works on a descriptor of its own: a Close meanwhile shuts
    // the socket down (which ends the handshake) but cannot close the number
    // under it.
    const int own = socket >= 0 ? ::fcntl(socket, F_DUPFD_CLOEXEC, 0) : -1;
    if (own < 0) {
        const int error = socket >= 0 ? SaveSocketErrno() : code::WsaNotSocket;
        Close();
        return error;
    }
    auto session = std::make_unique<TTlsSession>(own, trust, m_routePort);
    const int result = session->Handshake(std::min(m_silenceLimitMs, kTlsHandshakeLimitMs), AbandonFd());
    if (result != 0) {
        {
            std::lock_guard lock(m_failureLock);
            m_failureText = "relay " + session->Relay() + ": " + session->Failure();
        }
        Close();
        return result;
    }
    // The handshake made the socket non-blocking (its descriptor shares the
    // flag); the connection's own reads and writes choose per call.
    ::fcntl(socket, F_SETFL, ::fcntl(socket, F_GETFL) & ~O_NONBLOCK);
    const std::string relay = session->Relay();
    std::shared_ptr<TTlsStream> stream;
    try {
        stream = std::make_shared<TTlsStream>(std::move(session));
    } catch (const std::exception& e) {
        {
            std::lock_guard lock(m_failureLock);
            m_failureText = "relay " + relay + ": " + e.what();
        }
        Close();
        return code::TlsHandshakeFailed;
    }
    // Closed while the handshake ran.
    return AdoptTls(socket, std::move(stream)) ? 0 : code::WsaShutdown;
}

int TSSLConn::OpenRoute(std::string& host, int& port) {
    int attempts = 0;
    int redirects = 0;
    for (;;) {
        while (port == 0 && RelayPort.load() == 80) {
            if (DirectoryRequest() != kRedirected) break;
            if (++redirects > kRedirectLimit) RaiseCodeError(&kHttpReporter, code::None, "Too many redirects");
        }
        if (OpensAbandoned()) return code::WsaInterrupted;
        if (host.empty()) {
            host = RelayHost.Get();
            port = RelayPort.load();
        }
        m_routeHost = host;
        m_routePort = port;
        const std::string proxy = ProxyAddress.Get();
        if (proxy.empty() || proxy == ":") return TIaTcpConn::Open(host, port, -1);
        TunnelAttempt(host, port);
        ++attempts;
        if (Connected() || attempts >= kTunnelAttempts || OpensAbandoned()) break;
    }
    if (Connected()) return 0;
    if (OpensAbandoned()) return code::WsaInterrupted;
    const int error = m_tunnelError.load();
    return error != 0 ? error : -1;
}

int TSSLConn::DirectoryRequest() {
    const std::string proxy = ProxyAddress.Get();
    THttpRequestSettings settings;
    // Without a proxy of its own the request goes the way the system's proxy
    // setting says; ":" names an explicit proxy without a name, which is no proxy.
    settings.access = proxy.empty() ? THttpProxyAccess::System : THttpProxyAccess::Explicit;
    settings.proxyName = proxy == ":" ? std::string() : proxy;
    settings.host = RelayHost.Get();
    settings.port = RelayPort.load();
    settings.object = RelayPath.Get();
    if (!proxy.empty() && !ProxyUser.Get().empty()) {
        settings.proxyUser = ProxyUser.Get();
        settings.proxyPassword = ProxyPassword.Get();
    }
    settings.connectTimeout = std::chrono::milliseconds(m_silenceLimitMs);
    settings.idleTimeout = std::chrono::milliseconds(m_silenceLimitMs);
    settings.cancel = &m_abandoned;

    THttpRequest request(settings);
    int result;
    do {
        const int error = request.Send();
        // An abandoned open is not judged; Open gives up after this step.
        if (OpensAbandoned()) return 0;
        CheckInternetCall(error != 0, error, 0);
        result = CheckHttpResponse(request, 0);
    } while (result == kSendAgain);
    return result;
}

void TSSLConn::TunnelAttempt(const std::string& host, int port) {
    const int activated = m_listener.Activate();
    if (activated != 0) RaiseCodeError(this, activated, "Listen");
    ListenerActivation activation(m_listener);
    m_clientLeft = false;

    const std::string proxy = ProxyAddress.Get();
    THttpRequestSettings settings;
    settings.access = THttpProxyAccess::Explicit;
    settings.proxyName = "127.0.0.1:" + std::to_string(m_listener.Port());
    // The HTTP client names its proxy to Negotiate (it asks for a ticket to
    // HTTP@host): a proxy known by name keeps its name, which is taken to
    // mean the listener's address.
    const std::string proxyHost = SplitAt(":", proxy).before;
    if (IsHostName(proxyHost)) {
        settings.proxyName = proxyHost + ":" + std::to_string(m_listener.Port());
        settings.proxyHostAddress = "127.0.0.1";
    }
    settings.proxyShownInPrompt = proxy;
    settings.host = host;
    settings.port = port;
    settings.object = "/";
    settings.secure = true;
    if (!proxy.empty() && !ProxyUser.Get().empty()) {
        settings.proxyUser = ProxyUser.Get();
        settings.proxyPassword = ProxyPassword.Get();
    }
    // The listener's own silence limit decides a silent proxy's fate (and
    // logs it); the HTTP client's limit is only a backstop behind it.
    settings.connectTimeout = std::chrono::milliseconds(m_silenceLimitMs + kClientLimitMargin);
    // An abandoned open ends the HTTP client's request, which drops its
    // listener connection; the handler then gives up on the proxy as well.
    settings.cancel = &m_abandoned;

    for (int redirects = 0;; ++redirects) {
        THttpRequest request(settings);
        int result = 0;
        try {
            do {
                // A failed send is the expected end once the listener has taken
                // the tunnel over and dropped the HTTP client: it is judged by
                // the response check alone, which expects exactly that failure.
                request.Send();
                if (OpensAbandoned()) break;
                result = CheckHttpResponse(request, code::HttpInvalidResponse);
            } while (result == kSendAgain);
        } catch (const ECodeException& e) {
            m_tunnelError = e.Code();
        } catch (...) {
            m_tunnelError = -1;
        }
        if (result != kRedirected || redirects >= kRedirectLimit) break;
    }
    m_listener.Deactivate();
    // A handler that found its HTTP client gone (after a refusal, say) had the
    // last word: the attempt found no tunnel. The HTTP client here closes its
    // connection before the request ends, where the design closes it after.
    if (m_clientLeft.exchange(false) && !Connected()) m_tunnelError = code::HttpInvalidResponse;
}

int TSSLConn::CheckInternetCall(bool failed, int code, int expected) {
    if (!failed || code == 0) return 0;
    if (code == kErrorFileNotFound) return kSendAgain;  // "offline": going online always succeeds here
    if (code == expected) throw ESilentAbort();
    RaiseCodeError(&kHttpReporter, code, "");
}

int TSSLConn::CheckHttpResponse(THttpRequest& request, int expected) {
    const int status = request.StatusCode();
    const int lastError = request.LastError();

    // Where the user is asked for a proxy user name and password.
    const int handled = request.HandleError();
    if (handled == code::Cancelled) RaiseCodeError(nullptr, code::Cancelled, "");
    if (handled == kInternetForceRetry) return kSendAgain;

    if (status == 0 || lastError != 0) CheckInternetCall(true, lastError, expected);

    if (status == 301 || status == 302) {
        const std::string& location = request.Location();
        if (!location.empty() && location.size() < kHeaderBufferSize) {
            const TUrlParts parts = SplitUrl(location);
            CheckInternetCall(parts.error != 0, parts.error, expected);
            // The page came over plain HTTP: it moves the client, but the
            // relay's certificate stays checked against the name fixed before.
            NoteEntryRedirect(parts.host, parts.port);
            RelayHost.Set(parts.host);
            RelayPort = parts.port;
            if (parts.scheme == "https") {
                TRelayTls tls = RelayTls.Get();
                tls.on = true;
                RelayTls.Set(tls);
            }
            return kRedirected;
        }
    }
    if (status < 300) return 0;
    const std::string& text = request.StatusText();
    if (text.size() >= kHeaderBufferSize) return 0;
    RaiseCodeError(&kHttpReporter, code::None, text + " (" + std::to_string(status) + ")");
}

void TSSLConn::AcceptTunnelClient(TTunnelClient& client) {
    m_tunnelError = 0;
    if (Connected()) return;  // an earlier client connection has set up the tunnel

    const SplitResult proxy = SplitAt(":", ProxyAddress.Get());
    int proxyPort = 0;
    if (!ParsePort(proxy.after, proxyPort)) {
        FormatErrorText(this, code::None, "Invalid proxy port \"" + proxy.after + "\"");
        return;
    }
    TunnelOutcome outcome = TunnelOutcome::Failed;
    const int socket = ConnectToProxy(proxy.before, proxyPort, client.Socket(), m_silenceLimitMs);
    if (socket != -1) outcome = RelayToProxy(client, socket);
    if (outcome == TunnelOutcome::Up) return;

    if (socket != -1) ::close(socket);
    // Set before the client is dropped: Open's thread, which waits for the
    // HTTP client's request to end, then finds it.
    m_tunnelError = code::HttpInvalidResponse;
    if (outcome == TunnelOutcome::ClientLeft) m_clientLeft = true;
    client.Disconnect();
}

TSSLConn::TunnelOutcome TSSLConn::RelayToProxy(TTunnelClient& client, int proxy) {
    try {
        for (;;) {
            pollfd fds[2] = {{client.Socket(), POLLIN, 0}, {proxy, POLLIN, 0}};
            int ready;
            do {
                ready = ::poll(fds, 2, m_silenceLimitMs);
            } while (ready < 0 && errno == EINTR);
            if (ready < 0) return TunnelOutcome::Failed;
            if (ready == 0) RaiseCodeError(this, code::ConnectTimeout, "");

            if (fds[1].revents) {
                std::string data = ReceiveAvailable(proxy);
                if (data.empty()) return TunnelOutcome::Failed;  // the proxy closed
                if (AnnouncesTunnel(data)) {
                    std::size_t end;
                    while ((end = data.find("\r\n\r\n")) == std::string::npos) {
                        if (data.size() > kTunnelHeadLimit)
                            RaiseCodeError(this, code::InvalidData, "Data Error on Connect");
                        const int waited = WaitProxyOrHangUp(proxy, client.Socket(), m_silenceLimitMs);
                        if (waited < 0) return TunnelOutcome::ClientLeft;
                        if (waited == 0) RaiseCodeError(this, code::ConnectTimeout, "");
                        const std::string more = ReceiveAvailable(proxy);
                        if (more.empty()) RaiseCodeError(this, code::ConnectionClosed, "On building connection");
                        data += more;
                    }
                    if (data.size() > end + 4) RaiseCodeError(this, code::InvalidData, "Data Error on Connect");
                    if (!AdoptTunnel(proxy)) return TunnelOutcome::Failed;
                    // The HTTP client never sees the 200: it only learns that
                    // its proxy went away.
                    client.Disconnect();
                    return TunnelOutcome::Up;
                }
                if (!SendAll(client.Socket(), data)) return TunnelOutcome::ClientLeft;
            }
            if (fds[0].revents) {
                const std::string data = ReceiveAvailable(client.Socket());
                if (data.empty()) return TunnelOutcome::ClientLeft;
                if (!SendAll(proxy, data)) {
                    FormatErrorText(this, SaveSocketErrno(), "send");
                    return TunnelOutcome::Failed;
                }
            }
        }
    } catch (...) {
        // Logged where raised.
    }
    return TunnelOutcome::Failed;
}

bool TSSLConn::AdoptTunnel(int proxy) {
    std::lock_guard<std::mutex> guard(m_tunnelLock);
    if (Connected()) return false;
    m_socket.store(proxy);
    m_tunnelError = 0;
    return true;
}

}  // namespace tarnwix
