/*
 * Turns one client datagram into a node message in a fixed order: parse the address, publish the
 * target, refuse fragments, build the message. A parse failure raises before anything is
 * published.
 */
#include "proxy/ClientDatagram.h"

#include "common/ErrorCodes.h"
#include "common/ErrorLog.h"
#include "proxy/SocksMessages.h"
#include "proxy/TargetPublisher.h"

namespace tarnwix {

std::string RelayMessageOfClientDatagram(const TObject& reporter, TTargetPublisher& publisher,
                                         std::string_view datagram) {
    const RequestAddress target = ParseRequestAddress(datagram);
    if (target.length <= 0) {
        if (datagram.size() < 8) FormatErrorText(nullptr, code::InvalidData, "");
        RaiseCodeError(&reporter, code::InvalidData, "");
    }
    // Publishing comes before the fragment check, so a refused fragment has still published its
    // target.
    publisher.Publish(target.host, target.port);
    if (datagram[2] != 0) RaiseCodeError(&reporter, code::InvalidData, "");  // fragments are not served
    return UdpMessageFromDatagram(target, datagram);
}

}  // namespace tarnwix
