// One datagram of a UDP association's client on its way to the relay: its
// SOCKS UDP header judged, its target published, the node message made.
#pragma once

#include <string>
#include <string_view>

namespace tarnwix {

class TObject;
class TTargetPublisher;

// The node message for one datagram of the client, its target published:
// empty when the datagram is to be dropped (its address would not fit the
// message's header). A header that cannot be read, or a fragment, raises
// ECodeException -996 with reporter's tag (a header shorter than 8 bytes
// also leaves a line without one).
std::string RelayMessageOfClientDatagram(const TObject& reporter, TTargetPublisher& publisher,
                                         std::string_view datagram);

}  // namespace tarnwix
