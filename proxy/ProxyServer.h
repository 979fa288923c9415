// What the program asks of the local proxy service (the SOCKS and HTTP ports
// and the port mappings; LocalService.h serves them). Every operation is
// thread-safe; the settings take effect at the next start.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "proxy/ServiceTypes.h"
#include "proxy/TargetPublisher.h"

namespace tarnwix {

class IProxyServer {
public:
    virtual ~IProxyServer() = default;

    // On: tests the service ports (a busy one is reported through the
    // port-busy notice) and opens every listener; throws std::system_error
    // when one cannot be opened. Off: closes them and ends every connection.
    virtual void SetActive(bool active) = 0;
    virtual bool Active() const = 0;

    virtual int SocksPort() const = 0;
    virtual int HttpPort() const = 0;
    virtual void SetSocksPort(int port) = 0;
    virtual void SetHttpPort(int port) = 0;
    virtual void SetLocalConnectOnly(bool on) = 0;
    virtual bool LocalConnectOnly() const = 0;
    virtual std::vector<PortMapping> Mappings() const = 0;
    virtual void SetMappings(std::vector<PortMapping> mappings) = 0;
    // The listening ports beyond the SOCKS and HTTP ports: a mapping's port.
    virtual void AddBinding(int port) = 0;
    virtual void RemoveBinding(int port) = 0;
    virtual bool HasBinding(int port) const = 0;
    virtual void SetPortBusyNotice(std::function<void(const std::string&)> notice) = 0;
    virtual void SetHandshakeTimes(const HandshakeTimes& times) = 0;

    // Accepted connections not yet ended, and the most recent target.
    virtual int ConnectionCount() const = 0;
    virtual LastTarget ReadLastTarget() const = 0;
};

}  // namespace tarnwix
