/*
 * Turns each accepted local connection into a channel node that is open to the client's target.
 * The local port picks the handshake: HTTP, SOCKS, or otherwise a port mapping. A handshake
 * returns a connected node for the pump, returns null when there is nothing to carry, or raises
 * after any refusal has been sent. One reader serves the whole handshake and may read past the
 * request, so those extra bytes must reach the node before the pump starts. Connection threads
 * read ports and mappings under m_settingsLock.
 */
#include "proxy/TSocksIntf.h"

#include <arpa/inet.h>

#include <algorithm>

#include "channel/ChannelNode.h"
#include "channel/ClientChannel.h"
#include "common/ErrorCodes.h"
#include "common/ErrorLog.h"
#include "common/FieldList.h"
#include "common/MessageTable.h"
#include "common/SocketHelpers.h"
#include "proxy/HttpTarget.h"
#include "proxy/MessageReader.h"
#include "proxy/PortText.h"
#include "proxy/SocksMessages.h"
#include "proxy/TIdTcpConn.h"
#include "proxy/TUdpAssocNode.h"

namespace tarnwix {

namespace {

constexpr int kEntryPort = 4;
constexpr int kEntryConnectFailure = 85;
constexpr int kEntryConfigurationError = 94;
constexpr std::size_t kSocksMessageCap = 8 * 1024;

// The kind byte given to NewNode. A port mapping opens the same kind as a SOCKS CONNECT; HTTP has
// its own.
constexpr std::uint8_t kNodeConnect = 0;
constexpr std::uint8_t kNodeUdp = 1;
constexpr std::uint8_t kNodeBind = 2;
constexpr std::uint8_t kNodeHttp = 4;

// Counts and decrements the connection count on every way out of the handler.
class ConnectionCounted {
public:
    explicit ConnectionCounted(std::atomic<int>& count) : m_count(count) { ++m_count; }
    ~ConnectionCounted() { --m_count; }
    // A copy would decrement the count a second time for one connection.
    ConnectionCounted(const ConnectionCounted&) = delete;
    ConnectionCounted& operator=(const ConnectionCounted&) = delete;

private:
    std::atomic<int>& m_count;
};

// Builds one byte as a string, so that a zero byte counts as content: Char(5) + Char(0) is two
// bytes long.
std::string Char(int c) { return std::string(1, static_cast<char>(c)); }

}  // namespace

TSocksIntf::TSocksIntf(TClientChannel& channel) : m_channel(channel) {
    SetHandler([this](TAcceptedConnection& c) { HandleConnection(c); });
}

// Joined here and not left to the base class: connection threads run HandleConnection on this
// object, and its members are gone before the base destructor starts.
TSocksIntf::~TSocksIntf() { StopAndJoinAll(); }

int TSocksIntf::SocksPort() const {
    std::lock_guard lock(m_settingsLock);
    return m_socksPort;
}

int TSocksIntf::HttpPort() const {
    std::lock_guard lock(m_settingsLock);
    return m_httpPort;
}

void TSocksIntf::RemoveBinding(int port) {
    auto& b = Bindings();
    auto it = std::find(b.rbegin(), b.rend(), port);
    // A reverse iterator's base() lies one past its element, hence the extra step. With endpoints
    // 1080, 8080, 1080, removing 1080 erases the third.
    if (it != b.rend()) b.erase(std::next(it).base());
}

bool TSocksIntf::HasBinding(int port) const {
    return std::find(Bindings().begin(), Bindings().end(), port) != Bindings().end();
}

void TSocksIntf::SetSocksPort(int port) {
    std::lock_guard lock(m_settingsLock);
    // The old endpoint has to go, or the next start would open it again and its connections would
    // be looked up as a mapping. RemoveBinding takes no lock itself, so it can be called while
    // m_settingsLock is held.
    RemoveBinding(m_socksPort);
    m_socksPort = port;
}

void TSocksIntf::SetHttpPort(int port) {
    std::lock_guard lock(m_settingsLock);
    RemoveBinding(m_httpPort);
    m_httpPort = port;
}

std::vector<PortMapping> TSocksIntf::Mappings() const {
    std::lock_guard lock(m_settingsLock);
    return m_mappings;
}

void TSocksIntf::SetMappings(std::vector<PortMapping> mappings) {
    std::lock_guard lock(m_settingsLock);
    m_mappings = std::move(mappings);
}

void TSocksIntf::SetActive(bool active) {
    // The test makes sense only while stopped, because a running server holds these ports itself.
    if (active && !Active()) {
        // Copied first, so that m_settingsLock is not held while the notice callback runs.
        const int socksPort = SocksPort();
        const int httpPort = HttpPort();
        for (int port : {socksPort, httpPort}) {
            // A busy port is only reported here; the start goes on, and opening the listener below
            // decides whether it fails.
            if (!IsPortFree(port) && m_portBusyNotice) {
                m_portBusyNotice(MessageText(kEntryPort) + " " + std::to_string(port) + " " + NotAvailableText(""));
            }
        }
        // Checking first keeps a port from being listed twice: if both service ports are 8080, the
        // second push is skipped.
        if (!HasBinding(socksPort)) Bindings().push_back(socksPort);
        if (!HasBinding(httpPort)) Bindings().push_back(httpPort);
    }
    TTcpServer::SetActive(active);
}

void TSocksIntf::HandleConnection(TAcceptedConnection& connection) {
    // Declared first and so destroyed last: the count drops only after node, client and connection
    // have been dealt with, also when an exception leaves the handler.
    ConnectionCounted counted(m_connectionCount);
    // Held by unique_ptr because a UDP association replaces it during the handshake; the pump then
    // works on the replacement.
    std::unique_ptr<TCommConn> client = std::make_unique<TIdTcpConn>(connection);
    std::unique_ptr<TChannelNode> node;
    try {
        node = Handshake(client, connection);
        if (node) m_channel.Pump(node.get(), *client);
    } catch (...) {
        // Same order as on the normal way out. The client object was built on the connection, so
        // it goes before the connection is closed, and the error is passed on only after that.
        node.reset();
        client.reset();
        connection.Disconnect();
        throw;
    }
    node.reset();
    client.reset();
    connection.Disconnect();
}

std::unique_ptr<TChannelNode> TSocksIntf::Handshake(std::unique_ptr<TCommConn>& client,
                                                    TAcceptedConnection& connection) {
    const sockaddr_in local = LocalAddressOf(connection.Handle());
    if (m_localConnectOnly.load() && PeerAddressOf(connection.Handle()).sin_addr.s_addr != local.sin_addr.s_addr) {
        client->Close();
        return nullptr;
    }
    const int localPort = ntohs(local.sin_port);
    TMessageReader reader(*client, std::chrono::milliseconds(m_times.messagePieces));
    // HTTP is tested first, so it wins if both service ports are set to the same number.
    if (localPort == HttpPort()) return HttpRequest(*client, reader);
    if (localPort == SocksPort()) return Socks(client, reader);
    return Mapping(localPort);
}

// host and port go in as the target and may come back changed by Open; callers pass copies and put
// the result in their success replies. The node is returned even when the open failed, so each
// caller must test Connected() and use result as the error code.
std::unique_ptr<TChannelNode> TSocksIntf::OpenNode(std::uint8_t kind, std::string& host, int& port, int timeout,
                                                   int& result, const TCommConn* client,
                                                   INodeLink::TOpenReplyBuilder reply) {
    std::unique_ptr<TChannelNode> node = m_channel.NewNode(kind);
    // Must be set before Open: the relay can accept while Open is still waiting, and the channel's
    // reader then sends the reply at once.
    if (client && reply) node->SetOpenReply(client->SteadySocket(), std::move(reply));
    result = node->Open(host, port, timeout);
    return node;
}

void TSocksIntf::SendOpenReply(TCommConn& client, const TChannelNode& node, const std::string& reply) {
    // If the reader got 3 bytes of an 8-byte SOCKS4 reply out, the other 5 follow here. This works
    // only if reply holds the same bytes as the builder produced.
    const std::size_t sent = std::min(node.OpenReplySent(), reply.size());
    if (sent < reply.size()) client.SendText(reply.substr(sent));
}

int TSocksIntf::LateAnswer(TChannelNode& node, int waitMs) {
    node.WaitData(waitMs);
    std::string data;
    const int r = node.ReceiveText(data, 0);
    // Nothing received becomes ConnectTimeout, so the result is never 0. Socks5 and UdpAssociate
    // rely on that to avoid sending their success reply twice.
    return r == 0 ? code::ConnectTimeout : r;
}

void TSocksIntf::SendSurplus(TChannelNode& node, TMessageReader& reader) {
    // The pump reads from the connection and would never see bytes that already sit in the reader,
    // such as data sent right behind the request.
    const std::string rest = reader.TakeRest();
    if (!rest.empty()) node.SendText(rest);
}

void TSocksIntf::Fail(std::unique_ptr<TChannelNode>& node, TCommConn* client, const std::string& reply, int code,
                      const std::string& text, bool counted) {
    // The node is closed before the client hears of the failure. A null client or an empty reply
    // means that nothing is sent, as for HTTP and mapped ports.
    node.reset();
    if (client && !reply.empty()) client->SendText(reply);
    if (counted) ++ErrorCount;
    RaiseCodeError(this, code, text);
}

std::unique_ptr<TChannelNode> TSocksIntf::HttpRequest(TCommConn& client, TMessageReader& reader) {
    // The whole header block is read before the target is looked for, and
    // everything read goes to the relay unchanged.
    const std::string header = reader.Next(MeasureHttpHeader, kHttpHeaderCap);
    // Closed or silent before its first byte: nothing to carry.
    if (header.empty()) return nullptr;
    // Includes whatever was read past the header, such as the start of a POST body, so no
    // SendSurplus is needed here.
    const std::string request = header + reader.TakeRest();
    const HttpTarget target = ParseHttpTarget(header);
    m_lastTarget.Publish(target.host, target.port);
    std::string host = target.host;
    int port = target.port;
    int r = 0;
    // No reply builder is passed: whatever the HTTP client receives comes through the relay.
    std::unique_ptr<TChannelNode> node = OpenNode(kNodeHttp, host, port, m_times.streamOpen, r);
    if (!node->Connected()) Fail(node, nullptr, "", r, MessageText(kEntryConnectFailure), true);
    if (!request.empty()) node->SendText(request);
    (void)client;
    return node;
}

std::unique_ptr<TChannelNode> TSocksIntf::Mapping(int localPort) {
    // Mappings keep the local port as text, so the match is on the decimal string: "110" matches
    // port 110, "0110" does not.
    const std::string key = std::to_string(localPort);
    std::string host;
    int port = 0;
    bool found = false;
    {
        // Held for the search only; the open below may wait a long time, and the settings must
        // stay available meanwhile.
        std::lock_guard lock(m_settingsLock);
        for (const PortMapping& m : m_mappings) {
            if (m.localPort == key) {
                host = m.target.host;
                port = m.target.port;
                found = true;
                break;
            }
        }
    }
    if (!found) RaiseCodeError(this, code::InvalidData, MessageText(kEntryConfigurationError));
    m_lastTarget.Publish(host, port);
    int r = 0;
    std::unique_ptr<TChannelNode> node = OpenNode(kNodeConnect, host, port, m_times.streamOpen, r);
    if (!node->Connected()) Fail(node, nullptr, "", r, MessageText(kEntryConnectFailure), true);
    return node;
}

std::unique_ptr<TChannelNode> TSocksIntf::Socks(std::unique_ptr<TCommConn>& client, TMessageReader& reader) {
    const std::string first = reader.Next(MeasureSocksFirst, kSocksMessageCap);
    if (first.empty()) return nullptr;
    // A SOCKS4 request has 8 fixed bytes and a user name ending in a zero byte, so 9 is the
    // shortest. A SOCKS5 greeting needs version, method count and one method: 3 bytes.
    if (first.size() > 8 && first[0] == 4) return Socks4(*client, reader, first);
    if (first.size() >= 3 && first[0] == 5) return Socks5(client, reader, first);
    ++ErrorCount;
    RaiseCodeError(this, code::InvalidData, "shake hands");
}

std::unique_ptr<TChannelNode> TSocksIntf::Socks4(TCommConn& client, TMessageReader& reader,
                                                 const std::string& request) {
    const Socks4Request req = ParseSocks4Request(request);
    std::unique_ptr<TChannelNode> none;
    // An unreadable request is raised without a reply to the client.
    if (!req.readable) Fail(none, nullptr, "", code::InvalidData, "", true);
    m_lastTarget.Publish(req.host, req.port);
    if (req.command == 2) return Bind(client, reader, false, req.host, req.port);
    if (req.command != 1)
        Fail(none, &client, kSocks4Rejected, code::NotSupported, MessageText(kEntryConnectFailure), true);

    std::string host = req.host;
    int port = req.port;
    int r = 0;
    // The one builder serves both the early reply by the channel's reader and the remainder sent
    // below, which keeps the two byte for byte alike.
    auto granted = [](const std::string& boundHost, int boundPort) {
        return Socks4Reply(true, boundPort, ReplyAddressBytes(boundHost));
    };
    std::unique_ptr<TChannelNode> node = OpenNode(kNodeConnect, host, port, m_times.socksOpen, r, &client, granted);
    // Nothing has been promised to the client yet, so a late acceptance is still granted and a
    // late refusal still rejected.
    if (!node->Connected() && r == code::ConnectTimeout) r = LateAnswer(*node, m_times.socks4LateAnswer);
    if (!node->Connected()) Fail(node, &client, kSocks4Rejected, r, MessageText(kEntryConnectFailure), true);
    SendOpenReply(client, *node, granted(host, port));
    SendSurplus(*node, reader);
    return node;
}

std::unique_ptr<TChannelNode> TSocksIntf::Socks5(std::unique_ptr<TCommConn>& client, TMessageReader& reader,
                                                 const std::string& greeting) {
    int version = static_cast<unsigned char>(greeting[0]);
    const Socks5Greeting methods = ParseSocks5Greeting(greeting);
    std::string data;
    // The password method is chosen only when "no authentication" is not offered: 05 02 00 02 is
    // answered 05 00, while 05 01 02 is answered 05 02.
    if (!methods.noAuth && methods.userPassword) {
        client->SendText(Char(version) + Char(2));
        // A client that leaves here is judged by the request it did not send.
        data = reader.Next(MeasureAuthOrRequest, kSocksMessageCap);
        // The user name and password are not checked: the account that the
        // relay judges is the service account, not the local client's.
        if (IsSubNegotiation(data)) {
            // The status reply carries the sub-negotiation's own version, so a client that sent 01
            // gets 01 00. Clearing data makes the block below send it and read the request.
            version = static_cast<unsigned char>(data[0]);
            data.clear();
        }
    }
    // Still filled when the client skipped the sub-negotiation and sent its request at once; that
    // request is then used without another method reply.
    if (data.empty()) {
        client->SendText(Char(version) + Char(0));
        // Nothing (the client left after the method reply) is a request too
        // short to read: "not supported", counted and logged below.
        data = reader.Next(MeasureSocks5Request, kSocksMessageCap);
    }

    std::unique_ptr<TChannelNode> none;
    const RequestAddress target = ParseRequestAddress(data);
    if (target.length < 0) {
        if (data.size() < 8) FormatErrorText(nullptr, code::InvalidData, "");
        Fail(none, client.get(), kSocks5NotSupported, code::InvalidData, "", true);
    }
    m_lastTarget.Publish(target.host, target.port);
    const int command = data.size() > 1 ? static_cast<unsigned char>(data[1]) : 0;
    if (command == 2) return Bind(*client, reader, true, target.host, target.port);
    // Passes the owning pointer, because the association takes over the client connection.
    if (command == 3) return UdpAssociate(client, target.host, target.port);
    if (command != 1) {
        Fail(none, client.get(), kSocks5NotSupported, code::NotSupported, MessageText(kEntryConnectFailure), true);
    }

    std::string host = target.host;
    int port = target.port;
    int r = 0;
    auto succeeded = [](const std::string& boundHost, int boundPort) {
        return Socks5Reply(0, ReplyAddressBytes(boundHost), boundPort);
    };
    std::unique_ptr<TChannelNode> node =
        OpenNode(kNodeConnect, host, port, m_times.socksOpen, r, client.get(), succeeded);
    if (!node->Connected() && r == code::ConnectTimeout) {
        // The relay has not answered yet, so this reply carries the requested target instead of a
        // bound address.
        client->SendText(succeeded(target.host, target.port));
        r = LateAnswer(*node, m_times.socks5LateAnswer);
    }
    if (!node->Connected()) Fail(node, client.get(), kSocks5GeneralFailure, r, MessageText(kEntryConnectFailure), true);
    // r is 0 only if Open itself succeeded. After the late path it is not, and the client already
    // has its reply.
    if (r == 0) SendOpenReply(*client, *node, succeeded(host, port));
    SendSurplus(*node, reader);
    return node;
}

std::unique_ptr<TChannelNode> TSocksIntf::Bind(TCommConn& client, TMessageReader& reader, bool socks5, std::string host,
                                               int port) {
    const std::string& failure = socks5 ? kSocks5GeneralFailure : kSocks4Rejected;
    // The two reply builders take port and address in opposite orders; this hides the difference.
    auto granted = [socks5](int p, const std::string& addressBytes) {
        return socks5 ? Socks5Reply(0, addressBytes, p) : Socks4Reply(true, p, addressBytes);
    };

    int r = 0;
    std::unique_ptr<TChannelNode> node = OpenNode(kNodeBind, host, port, m_times.bindOpen, r);
    if (!node->Connected()) Fail(node, &client, failure, r, MessageText(kEntryConnectFailure), true);
    // The first of two BIND replies: host and port as Open left them, for the client to pass to
    // its peer. The second, below, names the peer that connected.
    client.SendText(granted(port, ReplyAddressBytes(host)));

    // The relay announces the peer that connected to its listener in the
    // node's first data message.
    const auto start = std::chrono::steady_clock::now();
    std::string notice;
    for (;;) {
        std::string data;
        // Waits at most a second at a time, so that a client that left and the overall limit are
        // noticed between waits.
        const int n = node->ReceiveText(data, 1000);
        // Only data is the notice; a node status (its code, no bytes) is not,
        // and the wait goes on.
        if (n > 0 && !data.empty()) {
            notice = data;
            break;
        }
        if (n < 0) break;  // the relay closed the node: nobody will come
        client.WaitData(0);
        // Nobody is left to answer, so no failure is sent; returning destroys the node.
        if (!client.Connected()) return nullptr;
        if (std::chrono::steady_clock::now() - start > std::chrono::milliseconds(m_times.bindIncoming)) break;
    }
    if (notice.empty()) Fail(node, &client, failure, code::OperationTimeout, MessageText(kEntryConnectFailure), true);

    // The relay's address bytes are passed on unchanged: four bytes as an
    // IPv4 address; a host name, in a SOCKS5 reply, as a domain name. A SOCKS4
    // reply has room for an address only.
    const std::string peerAddress = FindField(notice, 1, 2);
    const int peerPort = DecodeInt16(FindField(notice, 2, 2));
    if (socks5 && peerAddress.size() != 4 && !peerAddress.empty() && peerAddress.size() <= 255)
        client.SendText(Socks5NamedReply(0, peerAddress, peerPort));
    else
        client.SendText(granted(peerPort, peerAddress.size() == 4 ? peerAddress : std::string(4, '\0')));
    SendSurplus(*node, reader);
    return node;
}

std::unique_ptr<TChannelNode> TSocksIntf::UdpAssociate(std::unique_ptr<TCommConn>& client, std::string host, int port) {
    const sockaddr_in reached = LocalAddressOf(client->Handle());
    // Stays valid after the move, since the association owns the connection. Replies must go this
    // way, because client is the UDP socket from here on.
    TCommConn* control = client.get();
    auto association = std::make_unique<TUdpAssocNode>(std::move(client), m_lastTarget);
    const int udpPort = ntohs(LocalAddressOf(association->Handle()).sin_port);
    client = std::move(association);

    const std::string success =
        Socks5Reply(0, std::string(reinterpret_cast<const char*>(&reached.sin_addr.s_addr), 4), udpPort);
    int r = 0;
    // Opened without a reply builder, so the success reply is sent whole, either before the late
    // wait or after it, never both.
    std::unique_ptr<TChannelNode> node = OpenNode(kNodeUdp, host, port, m_times.socksOpen, r);
    if (!node->Connected() && r == code::ConnectTimeout) {
        control->SendText(success);
        r = LateAnswer(*node, m_times.socks5LateAnswer);
    }
    if (!node->Connected()) Fail(node, control, kSocks5GeneralFailure, r, MessageText(kEntryConnectFailure), true);
    if (r == 0) control->SendText(success);
    return node;
}

}  // namespace tarnwix
