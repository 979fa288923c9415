// One relay entry of the relay list, or one user-defined port mapping.
#pragma once

#include <cstdint>
#include <string>
#include <utility>

#include "common/RelayEntryTls.h"
#include "common/TObject.h"

namespace tarnwix {

class TAgentInfo : public TObject {
public:
    TAgentInfo() = default;
    TAgentInfo(std::string host, std::uint16_t port, std::string page = {})
        : host(std::move(host)), port(port), page(std::move(page)) {}

    std::string host;        // host name or dotted IPv4 address
    std::uint16_t port = 0;  // TCP port
    std::string page;        // a relay's entry page requested before connecting; unused for a mapping
    TRelayTls tls;           // whether the relay speaks TLS, and its key pin; unused for a mapping
};

}  // namespace tarnwix
