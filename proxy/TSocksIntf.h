// The local proxy server: the SOCKS4/4a/5 port, the HTTP proxy port and one
// port per port mapping. Every accepted connection runs on a thread of its
// own: the handshake reads the client's request in the way its local port
// calls for, opens a channel node to the target through the relay, and the
// channel's pump then moves the bytes both ways.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "channel/NodeLink.h"
#include "proxy/ServiceTypes.h"
#include "proxy/TargetPublisher.h"
#include "proxy/ProxyServer.h"
#include "proxy/TcpServer.h"

namespace tarnwix {

class TClientChannel;
class TChannelNode;
class TCommConn;
class TMessageReader;

class TSocksIntf : public TTcpServer, public IProxyServer {
public:
    explicit TSocksIntf(TClientChannel& channel);
    ~TSocksIntf() override;
    std::string ClassName() const override { return "TSocksIntf"; }

    // Tests each service port first and reports one that another program
    // holds through the port-busy notice; then opens every endpoint. Raises
    // std::system_error when a listener cannot be opened.
    void SetActive(bool active) override;

    bool Active() const override { return TTcpServer::Active(); }
    int SocksPort() const override;
    int HttpPort() const override;
    // Change a port while stopped; the new endpoint opens at the next start.
    void SetSocksPort(int port) override;
    void SetHttpPort(int port) override;
    void SetLocalConnectOnly(bool on) override { m_localConnectOnly = on; }
    bool LocalConnectOnly() const override { return m_localConnectOnly.load(); }

    // Port mappings, changed only while stopped (and at start-up).
    std::vector<PortMapping> Mappings() const override;
    void SetMappings(std::vector<PortMapping> mappings) override;

    // Removes the last endpoint on port (the first match from the end).
    void RemoveBinding(int port) override;
    bool HasBinding(int port) const override;
    void AddBinding(int port) override {
        if (!HasBinding(port)) Bindings().push_back(port);
    }

    // Shown once per busy service port when switching on ("Port 1080 not available").
    void SetPortBusyNotice(std::function<void(const std::string&)> notice) override {
        m_portBusyNotice = std::move(notice);
    }
    void SetHandshakeTimes(const HandshakeTimes& times) override { m_times = times; }

    // Accepted connections whose handling has not yet ended.
    int ConnectionCount() const override { return m_connectionCount.load(); }
    LastTarget ReadLastTarget() const override { return m_lastTarget.Read(); }

    // The per-connection handler; the server runs it on the connection's thread.
    void HandleConnection(TAcceptedConnection& connection);

private:
    std::unique_ptr<TChannelNode> Handshake(std::unique_ptr<TCommConn>& client, TAcceptedConnection& connection);
    std::unique_ptr<TChannelNode> HttpRequest(TCommConn& client, TMessageReader& reader);
    std::unique_ptr<TChannelNode> Mapping(int localPort);
    std::unique_ptr<TChannelNode> Socks(std::unique_ptr<TCommConn>& client, TMessageReader& reader);
    std::unique_ptr<TChannelNode> Socks4(TCommConn& client, TMessageReader& reader, const std::string& request);
    std::unique_ptr<TChannelNode> Socks5(std::unique_ptr<TCommConn>& client, TMessageReader& reader,
                                         const std::string& greeting);
    std::unique_ptr<TChannelNode> Bind(TCommConn& client, TMessageReader& reader, bool socks5, std::string host,
                                       int port);
    std::unique_ptr<TChannelNode> UdpAssociate(std::unique_ptr<TCommConn>& client, std::string host, int port);

    // A new node and its open request; with a client and its success reply,
    // the channel's reader sends the reply as soon as the relay accepts.
    std::unique_ptr<TChannelNode> OpenNode(std::uint8_t kind, std::string& host, int& port, int timeout, int& result,
                                           const TCommConn* client = nullptr,
                                           INodeLink::TOpenReplyBuilder reply = nullptr);
    // What of the success reply the channel's reader has not sent.
    static void SendOpenReply(TCommConn& client, const TChannelNode& node, const std::string& reply);
    int LateAnswer(TChannelNode& node, int waitMs);
    void SendSurplus(TChannelNode& node, TMessageReader& reader);
    [[noreturn]] void Fail(std::unique_ptr<TChannelNode>& node, TCommConn* client, const std::string& reply, int code,
                           const std::string& text, bool counted);

    TClientChannel& m_channel;
    std::atomic<bool> m_localConnectOnly{true};
    std::atomic<int> m_connectionCount{0};
    TTargetPublisher m_lastTarget;
    HandshakeTimes m_times;
    std::function<void(const std::string&)> m_portBusyNotice;

    // m_settingsLock guards the ports and the mappings: they change only while
    // the server is stopped, but a connection thread of an earlier run may
    // still read them. Taken alone, never with another lock.
    mutable std::mutex m_settingsLock;
    int m_socksPort = 1080;
    int m_httpPort = 8080;
    std::vector<PortMapping> m_mappings;
};

}  // namespace tarnwix
