/*
 * Tries the way to a login step by step and reports each step's result, time and explanation in
 * Chinese or English. Run settles the proxy, connects to it, asks the entry server when the port
 * is 80, opens the relay directly or through a tunnel, adds TLS where it is wanted and logs in; a
 * failed step ends the test. The steps hand their findings on in a Road, which also owns the relay
 * connection and closes it at the end. A login that is redirected goes back to opening the relay.
 */
#include "app/TPathTest.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdio>
#include <memory>

#include "app/TServiceControl.h"
#include "channel/ChannelProtocol.h"
#include "common/ErrorCodes.h"
#include "common/FieldList.h"
#include "common/MessageTable.h"
#include "common/ProcessValues.h"
#include "common/SocketHelpers.h"
#include "conn/RelayTrust.h"
#include "conn/TlsStream.h"
#include "platform/HttpRequest.h"
#include "platform/SystemProxy.h"
#include "platform/TunnelProbe.h"
#include "platform/UrlParts.h"

namespace tarnwix {

namespace {

using Clock = std::chrono::steady_clock;

// How often a wait looks at the cancel flag.
constexpr int kCancelSliceMs = 100;
// Redirects of the entry server and of the login that the test follows, as
// the relay connection does.
constexpr int kEntryRedirectLimit = 10;
// The limit counts redirects, not logins: with 3, up to four relays are asked, and a redirect by
// the fourth fails the test.
constexpr int kLoginRedirectLimit = 3;

bool Chinese() { return MessageLanguage() == LanguageChinesePRC; }

// "(10061 Connection refused)": a code and the platform's text for it.
std::string CodeText(int code) {
    // Codes of zero or below get no text, so 0 reads "(0)".
    const std::string text = code > 0 ? SystemErrorText(code) : std::string();
    return "(" + std::to_string(code) + (text.empty() ? "" : " " + text) + ")";
}

bool ParsePort(const std::string& text, int& port) {
    const char* end = text.data() + text.size();
    auto [rest, error] = std::from_chars(text.data(), end, port);
    // The whole text must be the number: "80x" leaves a rest and fails, "70000" is parsed but out
    // of range, and an empty field fails too. The port may have been overwritten even when this
    // returns false, so callers use it only on success.
    return !text.empty() && error == std::errc() && rest == end && port > 0 && port <= 65535;
}

std::string HostPort(const std::string& host, int port) { return host + ":" + std::to_string(port); }

// Waits until fd has one of events, looking at cancel between slices: 1 when
// ready, 0 when the deadline passed, -1 when cancelled or the wait failed.
int WaitFor(int fd, short events, Clock::time_point deadline, const std::atomic<bool>& cancel) {
    for (;;) {
        if (cancel.load()) return -1;
        // The time left is cut to whole milliseconds, so less than one counts as passed.
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
        if (left <= 0) return 0;
        pollfd p{fd, events, 0};
        // With 250 ms left the waits are 100, 100 and 50 ms, and the cancel flag is read before
        // each of them.
        const int ready = ::poll(&p, 1, static_cast<int>(std::min<long long>(left, kCancelSliceMs)));
        if (ready < 0 && errno != EINTR) return -1;
        // An error or hang-up on the socket also makes poll report it, so 1 means that the next
        // call will not block, not that it will succeed.
        if (ready > 0) return 1;
    }
}

// A TCP connection to address:port within limit; the socket, or -1 with
// error set (a socket number, 10060 on time-out, 1223 when cancelled).
int ConnectWithin(std::uint32_t address, int port, std::chrono::milliseconds limit, const std::atomic<bool>& cancel,
                  int& error) {
    // Non-blocking, so that connect returns at once and the waiting is done by WaitFor, which
    // keeps to the limit and sees the cancel flag. The socket stays non-blocking for the caller,
    // who has to close it.
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) {
        error = SocketErrorFromErrno(errno);
        return -1;
    }
    sockaddr_in target{};
    target.sin_family = AF_INET;
    // The address is already in network byte order, as the lookup delivers it; only the port needs
    // converting.
    target.sin_addr.s_addr = address;
    target.sin_port = htons(static_cast<std::uint16_t>(port));
    error = 0;
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&target), sizeof target) != 0) {
        if (errno != EINPROGRESS) {
            error = SocketErrorFromErrno(errno);
        } else {
            const int waited = WaitFor(fd, POLLOUT, Clock::now() + limit, cancel);
            // WaitFor returns -1 both for a cancellation and for a failed poll, so the flag is
            // read again to tell them apart.
            if (waited == 0) error = code::WsaTimedOut;
            else if (waited < 0) error = cancel.load() ? code::Cancelled : code::OperationFailed;
            else {
                // A socket becomes writable when its connection attempt has failed as well;
                // SO_ERROR holds the actual outcome.
                int soError = 0;
                socklen_t length = sizeof soError;
                ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &soError, &length);
                if (soError != 0) error = SocketErrorFromErrno(soError);
            }
        }
    }
    if (error != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// Sends all of data within the deadline (sealed first when the relay
// connection speaks TLS); false when it could not.
bool SendWithin(int fd, TTlsStream* tls, const std::string& data, Clock::time_point deadline,
                const std::atomic<bool>& cancel) {
    std::string sealed;
    if (tls) {
        const iovec piece{const_cast<char*>(data.data()), data.size()};
        // Sealed once, before the loop: after a partial send the rest of the same sealed bytes
        // must follow, as sealing the data again would make different records.
        if (!tls->Seal(&piece, 1, sealed)) return false;
    }
    const std::string& bytes = tls ? sealed : data;
    std::size_t sent = 0;
    while (sent < bytes.size()) {
        if (WaitFor(fd, POLLOUT, deadline, cancel) <= 0) return false;
        // MSG_NOSIGNAL turns a connection closed by the other side into an error instead of a
        // SIGPIPE that would end the program. MSG_DONTWAIT keeps the call from blocking past the
        // deadline, whatever mode the socket is in.
        const ssize_t n = ::send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)) continue;
        if (n <= 0) return false;
        sent += static_cast<std::size_t>(n);
    }
    return true;
}

// Closed also stands for a failed read, a failed wait and an error in the TLS stream.
enum class ReadOutcome { Done, TimedOut, Closed, Cancelled };

// Reads count bytes within the deadline (opened from TLS records when the
// relay connection speaks TLS).
ReadOutcome ReadWithin(int fd, TTlsStream* tls, std::string& into, std::size_t count, Clock::time_point deadline,
                       const std::atomic<bool>& cancel) {
    into.clear();
    char buffer[4096];
    // A count of 0 is done at once without touching the socket. On a failure, into keeps the part
    // that had arrived.
    while (into.size() < count) {
        if (tls) {
            // What arrived before may already hold the bytes.
            const int opened = tls->Open(buffer, std::min(sizeof buffer, count - into.size()));
            if (opened < 0) return ReadOutcome::Closed;
            // Zero means that no complete record is at hand yet; the loop then goes on to wait for
            // more bytes from the socket.
            if (opened > 0) {
                into.append(buffer, static_cast<std::size_t>(opened));
                continue;
            }
        }
        const int waited = WaitFor(fd, POLLIN, deadline, cancel);
        if (waited == 0) return ReadOutcome::TimedOut;
        if (waited < 0) return cancel.load() ? ReadOutcome::Cancelled : ReadOutcome::Closed;
        if (tls) {
            const std::span<char> space = tls->ReceiveSpace();
            const ssize_t n = ::recv(fd, space.data(), space.size(), MSG_DONTWAIT);
            if (n < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)) continue;
            if (n <= 0) return ReadOutcome::Closed;
            // The bytes just received may be only part of a record, so the loop goes back to Open,
            // which decides whether there is anything to read.
            tls->Received(static_cast<std::size_t>(n));
            continue;
        }
        // Never asks for more than is missing. The reply is read in pieces (first 2 bytes, then
        // the length or the body), and what follows must stay in the socket for the next call.
        const ssize_t n = ::recv(fd, buffer, std::min(sizeof buffer, count - into.size()), MSG_DONTWAIT);
        if (n < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)) continue;
        if (n <= 0) return ReadOutcome::Closed;
        into.append(buffer, static_cast<std::size_t>(n));
    }
    return ReadOutcome::Done;
}

std::string Cancelled() { return Chinese() ? "已取消" : "cancelled"; }

std::string JoinSchemes(const std::vector<std::string>& schemes) {
    std::string text;
    for (const std::string& scheme : schemes) text += (text.empty() ? "" : ", ") + scheme;
    return text;
}

}  // namespace

std::string PathStepName(PathStepKind kind) {
    const bool zh = Chinese();
    switch (kind) {
        case PathStepKind::Proxy: return zh ? "代理" : "Proxy";
        case PathStepKind::ProxyConnect: return zh ? "连接代理" : "Connect to proxy";
        case PathStepKind::EntryServer: return zh ? "入口服务器" : "Entry server";
        case PathStepKind::Tunnel: return zh ? "代理隧道" : "Proxy tunnel";
        case PathStepKind::Relay: return zh ? "连接中转服务器" : "Connect to relay";
        case PathStepKind::Tls: return zh ? "TLS 握手" : "TLS handshake";
        case PathStepKind::Login: return zh ? "登录" : "Login";
    }
    return {};
}

std::string PathStep::Line() const {
    const bool zh = Chinese();
    char time[32];
    // The fixed width keeps the steps of a report aligned: 42 ms is padded with four blanks.
    std::snprintf(time, sizeof time, "%6lld ms  ", static_cast<long long>(elapsed.count()));
    const std::string result = passed ? (zh ? "成功  " : "OK      ") : (zh ? "失败  " : "FAILED  ");
    return time + result + PathStepName(kind) + ": " + detail;
}

// What the steps found so far, and the connection to the relay.
struct TPathTest::Road {
    // Holds references only: the report function and the cancel flag must outlive the Road, as
    // they do within Run.
    Road(const std::function<void(const PathStep&)>& report, const std::atomic<bool>& cancel)
        : report(report), cancel(cancel) {}
    Road(const Road&) = delete;
    Road& operator=(const Road&) = delete;

    const std::function<void(const PathStep&)>& report;
    const std::atomic<bool>& cancel;
    Clock::time_point stepStart = Clock::now();

    std::string proxy;  // "host:port"; empty: direct
    bool systemDirect = false;  // direct because the system setting says so
    std::string proxyHost;
    int proxyPort = 0;
    std::uint32_t proxyAddress = NoAddress;

    std::string relayHost;
    int relayPort = 0;
    // Whether the relay speaks TLS and what it must prove: the entry's wish,
    // changed by redirects as the relay connection changes it.
    TRelayTrust trust;
    // A relay connection is either this tunnel or directSocket below, never both; RelaySocket
    // picks the one in use and gives -1 when there is none.
    std::unique_ptr<TTunnelProbe> tunnel;
    int directSocket = -1;
    // With TLS the login is sealed and opened by the session on this thread.
    std::unique_ptr<TTlsStream> tls;

    ~Road() { CloseRelay(); }
    // The order matters: the TLS close notice needs the socket, so it goes out before the tunnel
    // or the direct socket is given up. Everything is left empty afterwards, so a second call, as
    // from the destructor, does nothing.
    void CloseRelay() {
        if (tls) {
            // The relay learns that the test ended on purpose; one try, no wait.
            std::string close;
            if (tls->SealClose(close) && RelaySocket() >= 0) {
                [[maybe_unused]] const ssize_t sent =
                    ::send(RelaySocket(), close.data(), close.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
            }
            tls.reset();
        }
        tunnel.reset();
        if (directSocket >= 0) ::close(directSocket);
        directSocket = -1;
    }
    int RelaySocket() const { return tunnel ? tunnel->Socket() : directSocket; }

    void Begin() { stepStart = Clock::now(); }
    // Returns passed unchanged, so that a step can report and end in one statement. The time runs
    // from the last Begin; a step that did not call it would be charged with the time of the one
    // before.
    bool Finish(PathStepKind kind, bool passed, std::string detail) {
        PathStep step;
        step.kind = kind;
        step.passed = passed;
        step.elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - stepStart);
        step.detail = std::move(detail);
        report(step);
        return passed;
    }
};

TPathTest::TPathTest(TPathTestSettings settings) : m_settings(std::move(settings)) {}

bool TPathTest::Run(const std::function<void(const PathStep&)>& report, const std::atomic<bool>& cancel) {
    Road road(report, cancel);
    road.relayHost = m_settings.entry.host;
    road.relayPort = m_settings.entry.port;
    road.trust = TRelayTrust(m_settings.entry.host, m_settings.entry.tls);
    if (!ResolveProxy(road)) return false;
    if (!road.proxy.empty() && !ConnectProxy(road)) return false;
    // Port 80 marks an entry server that is asked over HTTP for the relay. With another port the
    // entry itself is taken as the relay, and this step is left out of the report.
    if (road.relayPort == 80 && !AskEntryServer(road)) return false;
    for (int redirects = 0;; ++redirects) {
        if (redirects > kLoginRedirectLimit) {
            road.Begin();
            return road.Finish(PathStepKind::Login, false,
                               Chinese() ? "登录重定向过多" : "the login was sent elsewhere too often");
        }
        if (!OpenRelay(road)) return false;
        if (road.trust.Tls().on && !StartTls(road)) return false;
        if (LogIn(road)) return true;
        // Only a relay that sent the login elsewhere leaves a new relay here.
        if (road.relayHost.empty()) return false;
    }
}

bool TPathTest::ResolveProxy(Road& road) {
    road.Begin();
    const bool zh = Chinese();
    const TProxySettings& typed = m_settings.proxy;
    std::string origin;
    if (typed.useManual) {
        origin = zh ? "手动设置" : "manual";
        // Two empty fields make the address ":", which the relay connection
        // reads as no proxy.
        if (typed.host.empty() && typed.port.empty())
            return road.Finish(PathStepKind::Proxy, true,
                               zh ? "直接连接(手动设置未填代理)" : "direct (manual setting without a proxy)");
        if (typed.host.empty())
            return road.Finish(PathStepKind::Proxy, false, zh ? "未填代理服务器" : "no proxy host is set");
        if (!ParsePort(typed.port, road.proxyPort))
            return road.Finish(PathStepKind::Proxy, false,
                               (zh ? "代理端口不是 1 到 65535 之间的数字: \"" : "the proxy port is no number from 1 to 65535: \"") +
                                   typed.port + "\"");
        road.proxyHost = typed.host;
    } else {
        origin = zh ? "系统设置" : "system setting";
        const auto lookup = m_settings.systemProxy ? m_settings.systemProxy
                                                   : TCommSettings::SystemProxyLookup(SystemProxyAddress);
        // The system is asked once, for the entry's host; the relays found through redirects later
        // use the same proxy.
        std::string text = lookup(m_settings.entry.host);
        // A per-scheme list ("http=a:1;https=b:2") names the HTTPS proxy.
        const std::size_t at = text.find("https=");
        if (at != std::string::npos) {
            // For "http=a:1;https=b:2" the first erase takes 15 characters and leaves "b:2". The
            // min is needed when no semicolon follows: find then gives npos, and erase from there
            // would throw.
            text.erase(0, at + 6);
            text.erase(std::min(text.find(';'), text.size()));
        }
        if (text.empty()) {
            road.systemDirect = true;
            return road.Finish(PathStepKind::Proxy, true, zh ? "直接连接(系统设置)" : "direct (system setting)");
        }
        // Splits at the last colon, since the port is what follows it; a text without a usable
        // port fails here instead of being tried with a guessed one.
        const std::size_t colon = text.rfind(':');
        if (colon == std::string::npos || !ParsePort(text.substr(colon + 1), road.proxyPort))
            return road.Finish(PathStepKind::Proxy, false,
                               (zh ? "系统代理无法使用: \"" : "the system proxy is unusable: \"") + text + "\"");
        road.proxyHost = text.substr(0, colon);
    }
    road.proxy = HostPort(road.proxyHost, road.proxyPort);
    const std::string named = road.proxy + " (" + origin + ")";
    // The lookup below is not given the cancel flag, so this is the last chance to stop before it
    // may take its time.
    if (road.cancel) return road.Finish(PathStepKind::Proxy, false, named + ": " + Cancelled());
    road.proxyAddress = LookupHostAddress(road.proxyHost);
    if (road.proxyAddress == NoAddress)
        return road.Finish(PathStepKind::Proxy, false,
                           named + (zh ? ": 无法解析地址 " : ": the address cannot be resolved ") +
                               CodeText(LastSocketError()));
    return road.Finish(PathStepKind::Proxy, true,
                       named + (zh ? ", 地址 " : ", address ") + DottedAddress(road.proxyAddress));
}

bool TPathTest::ConnectProxy(Road& road) {
    road.Begin();
    int error = 0;
    // The address was resolved by ResolveProxy, which has to run first; the name is used here for
    // the messages only.
    const int fd = ConnectWithin(road.proxyAddress, road.proxyPort, m_settings.stepLimit, road.cancel, error);
    if (fd < 0)
        return road.Finish(PathStepKind::ProxyConnect, false,
                           road.proxy + ": " + (error == code::Cancelled ? Cancelled() : CodeText(error)));
    // Only whether the proxy takes connections: the tunnel makes its own.
    ::close(fd);
    return road.Finish(PathStepKind::ProxyConnect, true, (Chinese() ? "已连接 " : "connected to ") + road.proxy);
}

bool TPathTest::AskEntryServer(Road& road) {
    road.Begin();
    const bool zh = Chinese();
    const std::string provider = FindField(ProviderInfo.Get(), 12, 1);
    THttpRequestSettings request;
    // As the relay connection asks: the proxy in use, or with none the
    // system's setting for plain HTTP, or (a manual setting without a proxy)
    // none at all.
    request.access = road.proxy.empty() && road.systemDirect ? THttpProxyAccess::System : THttpProxyAccess::Explicit;
    request.proxyName = road.proxy;
    request.object = TServiceControl::BuildRelayPath(m_settings.entry.page, provider, m_settings.account);
    // The typed user and password go to the typed proxy only, not to one that the system setting
    // names.
    if (!road.proxy.empty() && m_settings.proxy.useManual && !m_settings.proxy.user.empty()) {
        request.proxyUser = m_settings.proxy.user;
        request.proxyPassword = m_settings.proxy.password;
    }
    request.connectTimeout = m_settings.stepLimit;
    request.idleTimeout = m_settings.stepLimit;
    request.cancel = &road.cancel;

    // Put together before the loop, so the messages name the address first asked, even after
    // several redirects.
    const std::string asked = HostPort(road.relayHost, road.relayPort) + "/" + m_settings.entry.page;
    // A redirect to a port other than 80 ends the loop, and its target is the relay. An entry on
    // port 80 that answers 302 with an address on port 443 thus takes one request and reports
    // success below the loop.
    for (int redirects = 0; road.relayPort == 80; ++redirects) {
        if (redirects > kEntryRedirectLimit)
            return road.Finish(PathStepKind::EntryServer, false,
                               asked + (zh ? ": 重定向过多" : ": too many redirects"));
        request.host = road.relayHost;
        request.port = road.relayPort;
        THttpRequest http(request);
        const int error = http.Send();
        // Looked at before the error, so that a cancelled request is reported as cancelled and not
        // with whatever code Send returned.
        if (road.cancel) return road.Finish(PathStepKind::EntryServer, false, asked + ": " + Cancelled());
        if (error != 0) return road.Finish(PathStepKind::EntryServer, false, asked + ": " + CodeText(error));
        const int status = http.StatusCode();
        const std::string answer = std::to_string(status) + " " + http.StatusText();
        // A 301 or 302 without a Location, like the other codes from 300 on, ends up as a failure
        // further down.
        if ((status == 301 || status == 302) && !http.Location().empty()) {
            const TUrlParts location = SplitUrl(http.Location());
            if (location.error != 0)
                return road.Finish(PathStepKind::EntryServer, false,
                                   asked + ": " + answer + ", Location \"" + http.Location() + "\" " +
                                       CodeText(location.error));
            // Only host and port are taken from the redirect; the object asked for stays the same
            // in the next request.
            road.relayHost = location.host;
            road.relayPort = location.port;
            // The last argument is false because this redirect came over plain HTTP; LogIn passes
            // whether its connection spoke TLS.
            road.trust = road.trust.Redirected(location.host, location.scheme == "https", false);
            continue;
        }
        if (status == 407)
            return road.Finish(PathStepKind::EntryServer, false,
                               asked + ": " + answer + (zh ? " (代理要求登录)" : " (the proxy asks for credentials)"));
        if (status >= 300) return road.Finish(PathStepKind::EntryServer, false, asked + ": " + answer);
        // An answer without a redirect leaves the entry's own address as the relay.
        return road.Finish(PathStepKind::EntryServer, true,
                           asked + ": " + answer + (zh ? ", 未重定向, 中转服务器即 " : ", no redirect: the relay is ") +
                               HostPort(road.relayHost, road.relayPort));
    }
    return road.Finish(PathStepKind::EntryServer, true,
                       asked + (zh ? " 重定向到 " : " redirects to ") + HostPort(road.relayHost, road.relayPort));
}

bool TPathTest::OpenRelay(Road& road) {
    road.Begin();
    // After a redirected login the connection to the former relay is still open and has to go
    // before the new one takes its place in the Road.
    road.CloseRelay();
    const bool zh = Chinese();
    const std::string relay = HostPort(road.relayHost, road.relayPort);
    // Without a proxy the relay's name is resolved here and the step is reported as Relay. With
    // one, the name is passed to the tunnel unresolved and the step is reported as Tunnel.
    if (road.proxy.empty()) {
        const std::uint32_t address = LookupHostAddress(road.relayHost);
        if (address == NoAddress)
            return road.Finish(PathStepKind::Relay, false,
                               relay + (zh ? ": 无法解析地址 " : ": the address cannot be resolved ") +
                                   CodeText(LastSocketError()));
        int error = 0;
        road.directSocket = ConnectWithin(address, road.relayPort, m_settings.stepLimit, road.cancel, error);
        if (road.directSocket < 0)
            return road.Finish(PathStepKind::Relay, false,
                               relay + ": " + (error == code::Cancelled ? Cancelled() : CodeText(error)));
        return road.Finish(PathStepKind::Relay, true,
                           (zh ? "已连接 " : "connected to ") + relay + " (" + DottedAddress(address) + ")");
    }

    const TProxySettings& typed = m_settings.proxy;
    // Empty when the proxy comes from the system setting; the 407 message below then says that no
    // user is set.
    const std::string user = typed.useManual ? typed.user : std::string();
    road.tunnel = std::make_unique<TTunnelProbe>();
    const TTunnelProbeResult result =
        road.tunnel->Open(road.proxy, user, typed.password, road.relayHost, road.relayPort, m_settings.stepLimit,
                          road.cancel);
    std::string detail = "CONNECT " + relay + ": ";
    if (result.error == code::Cancelled) return road.Finish(PathStepKind::Tunnel, false, detail + Cancelled());
    // Status 0 means that the proxy gave no HTTP answer, so the error code is all there is to
    // show. Once there is a status, it tells more than the code and is shown instead.
    if (result.error != 0 && result.status == 0)
        return road.Finish(PathStepKind::Tunnel, false, detail + CodeText(result.error));
    detail += std::to_string(result.status) + (result.statusText.empty() ? "" : " " + result.statusText);
    if (!result.offeredSchemes.empty())
        detail += (zh ? "; 代理提供的认证方式: " : "; the proxy offers ") + JoinSchemes(result.offeredSchemes);
    // Both are required, as the login that follows sends and receives on this socket.
    const bool up = result.status == 200 && road.RelaySocket() >= 0;
    if (up) {
        detail += result.usedScheme.empty() ? (zh ? "; 无需认证" : "; no authentication")
                                            : (zh ? "; 使用 " : "; answered with ") + result.usedScheme;
    } else if (result.status == 407) {
        if (user.empty()) detail += zh ? "; 未设置代理用户" : "; no proxy user is set";
        else detail += (zh ? "; 代理拒绝用户 \"" : "; the proxy refused the user \"") + user + "\"" +
                       (result.usedScheme.empty() ? "" : (zh ? " (" : " (with ") + result.usedScheme + ")");
    }
    return road.Finish(PathStepKind::Tunnel, up, detail);
}

bool TPathTest::StartTls(Road& road) {
    road.Begin();
    const bool zh = Chinese();
    const std::string relay = HostPort(road.relayHost, road.relayPort);
    // The session gets a duplicate descriptor. The original stays with the tunnel or directSocket,
    // through which the Road goes on sending, receiving and closing.
    const int own = ::fcntl(road.RelaySocket(), F_DUPFD_CLOEXEC, 0);
    if (own < 0) return road.Finish(PathStepKind::Tls, false, relay + ": " + CodeText(SaveSocketErrno()));
    auto session = std::make_unique<TTlsSession>(own, road.trust, road.relayPort);
    // The limit is a wide count of milliseconds and Handshake takes an int; the cap of 2^30 ms,
    // about 12 days, keeps the conversion from overflowing.
    const int limit = static_cast<int>(std::min<std::chrono::milliseconds::rep>(m_settings.stepLimit.count(), 1 << 30));
    const int result = session->Handshake(limit);
    if (result != 0) return road.Finish(PathStepKind::Tls, false, relay + ": " + session->Failure() + " " + CodeText(result));
    // Has to be fetched now: the session is moved into the stream below, and the pointer is empty
    // after that.
    const TTlsInfo info = session->Info();
    // An exception here becomes a failed TLS step, so that the report stays complete and nothing
    // is thrown out of Run.
    try {
        road.tls = std::make_unique<TTlsStream>(std::move(session));
    } catch (const std::exception& e) {
        return road.Finish(PathStepKind::Tls, false, relay + ": " + e.what());
    }
    std::string detail = relay + ": " + info.version + ", " + info.cipher + ", " + (zh ? "证书 " : "certificate ") +
                         info.subject + ", ";
    // Says what the trust rests on: the pinned key; the system's trust for a name that came from
    // an unencrypted redirect, which is then spelled out; or the system's trust for the expected
    // name.
    if (info.pinChecked) detail += zh ? "密钥与固定值相符" : "the key matches the pin";
    else if (road.trust.NamedByPlainRedirect())
        detail += (zh ? "受系统信任, 名称为 " : "trusted by the system for ") + road.trust.CheckedName();
    else detail += zh ? "受系统信任, 名称相符" : "trusted by the system for this name";
    if (info.resumed) detail += zh ? ", 恢复了会话" : ", session resumed";
    return road.Finish(PathStepKind::Tls, true, detail);
}

bool TPathTest::LogIn(Road& road) {
    road.Begin();
    const bool zh = Chinese();
    const std::string relay = HostPort(road.relayHost, road.relayPort);
    // Run reads this field after a failed login: empty means that the test is over, filled means
    // that a new relay is to be tried. The old address therefore has to be put into the text above
    // first.
    road.relayHost.clear();  // set again only by a redirect
    const std::string body = BuildLoginBody({}, m_settings.account, m_settings.password, RelayListVersion.load());
    if (body.size() > MaxLoginBody)
        return road.Finish(PathStepKind::Login, false,
                           zh ? "账号和密码太长, 无法登录" : "the account and password are too long for the login");
    const int fd = road.RelaySocket();
    // One deadline covers the sending and all parts of the reply: with a limit of 10 s, a request
    // that took 4 s leaves 6 s for the answer.
    const Clock::time_point deadline = Clock::now() + m_settings.stepLimit;
    auto failed = [&](ReadOutcome outcome) {
        // The flag is read as well, since a cancelled SendWithin only returns false and arrives
        // here as Closed.
        if (outcome == ReadOutcome::Cancelled || road.cancel) return road.Finish(PathStepKind::Login, false, Cancelled());
        if (outcome == ReadOutcome::TimedOut)
            return road.Finish(PathStepKind::Login, false,
                               relay + (zh ? ": 等待回应超时 " : ": no answer within the time limit ") +
                                   CodeText(code::OperationTimeout));
        return road.Finish(PathStepKind::Login, false,
                           relay + (zh ? ": 中转服务器关闭了连接" : ": the relay closed the connection"));
    };
    if (!SendWithin(fd, road.tls.get(), BuildLoginRequest(body), deadline, road.cancel)) return failed(ReadOutcome::Closed);

    std::string header, more, replyBody;
    ReadOutcome outcome = ReadWithin(fd, road.tls.get(), header, 2, deadline, road.cancel);
    if (outcome != ReadOutcome::Done) return failed(outcome);
    std::size_t length = 0;
    // The first two bytes either contain the length themselves or announce two more bytes that do.
    // Those are read only in the second case, as otherwise they would be taken from the body.
    if (auto shortLength = ReplyShortLength(header)) {
        length = *shortLength;
    } else {
        outcome = ReadWithin(fd, road.tls.get(), more, 2, deadline, road.cancel);
        if (outcome != ReadOutcome::Done) return failed(outcome);
        length = ReplyLongLength(more);
    }
    outcome = ReadWithin(fd, road.tls.get(), replyBody, length, deadline, road.cancel);
    if (outcome != ReadOutcome::Done) return failed(outcome);

    // What the reply brings (a ticket, a relay list, a notice) is not kept.
    const LoginReply reply = ParseLoginReply(replyBody);
    const std::string who = "\"" + m_settings.account + "\"";
    switch (reply.status) {
        case loginstatus::Success:
        case loginstatus::SuccessHttp: {
            // Ends the session at once; the relay then forgets it.
            SendWithin(fd, road.tls.get(), PacketOf(std::string(1, '\0')), Clock::now() + std::chrono::seconds(1), road.cancel);
            // Whether that last packet went out is not checked: the login has succeeded by now. It
            // has a second of its own because the login's deadline may be almost used up.
            std::string detail = relay + (zh ? ": 已登录 " : ": logged in as ") + who;
            if (reply.memberLevel) detail += (zh ? ", 会员等级 " : ", member level ") + std::to_string(*reply.memberLevel);
            return road.Finish(PathStepKind::Login, true, detail);
        }
        case loginstatus::Redirect: {
            // With this status the field holds the new relay's address, not a relay list.
            const TUrlParts url = SplitUrl(reply.relayListOrUrl);
            if (url.error != 0)
                return road.Finish(PathStepKind::Login, false,
                                   relay + ": 302 \"" + reply.relayListOrUrl + "\" " + CodeText(url.error));
            road.relayHost = url.host;
            road.relayPort = url.port;
            road.trust = road.trust.Redirected(url.host, url.scheme == "https", road.tls != nullptr);
            // The step is reported as passed, yet the method returns false: true would tell Run
            // that the login is complete. With relayHost filled again, Run goes on to the new
            // relay.
            road.Finish(PathStepKind::Login, true,
                        relay + (zh ? ": 登录转到 " : ": the relay sends the login to ") + HostPort(url.host, url.port));
            return false;
        }
        case loginstatus::Refused:
            return road.Finish(PathStepKind::Login, false,
                               relay + (zh ? ": 拒绝 " : ": refused ") + who +
                                   (reply.failureText.empty() ? " (401)" : ": " + reply.failureText));
        // A status that is not known here fails the step and is shown by its number, together with
        // the relay's text if it sent one.
        default:
            return road.Finish(PathStepKind::Login, false,
                               relay + (zh ? ": 未知的登录状态 " : ": unknown login status ") +
                                   std::to_string(reply.status) +
                                   (reply.failureText.empty() ? "" : " " + reply.failureText));
    }
}

}  // namespace tarnwix
