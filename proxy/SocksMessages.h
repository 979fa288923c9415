// The SOCKS4/4a/5 messages a local client sends, read from a byte buffer.
//
// Clients may send a message in pieces or several messages in one write, so
// every message has a measure: given the bytes buffered so far, it says how
// long the message at the front is, or that more bytes are needed. The parse
// functions then read one whole message. All functions are pure.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace tarnwix {

// Result of a measure: the message at the front of the buffer is complete and
// this many bytes long (> 0), or more bytes are needed (0).
using MessageLength = std::size_t;
inline constexpr MessageLength kNeedMore = 0;

// The first message on the SOCKS port: a SOCKS4 request or a SOCKS5 greeting.
// A buffer whose first byte is neither 4 nor 5 is complete as it stands (the
// handshake then refuses it).
MessageLength MeasureSocksFirst(std::string_view buffer);

// After the method reply 05 02, a client sends its user name/password
// sub-negotiation, or goes straight on to its request.
bool IsSubNegotiation(std::string_view message);
MessageLength MeasureAuthOrRequest(std::string_view buffer);

// A SOCKS5 request: VER CMD RSV ATYP DST.ADDR DST.PORT.
MessageLength MeasureSocks5Request(std::string_view buffer);

// Target of a SOCKS5 request or UDP datagram header (ATYP at byte 3).
struct RequestAddress {
    std::string host;  // dotted IPv4 text, a host name, or empty for 0.0.0.0
    int port = 0;
    int length = -1;  // bytes up to and including DST.PORT; -1 when unreadable
};
// Unreadable: fewer than 8 bytes, an ATYP other than 1 and 3, or a host name
// whose length byte points past the data or that holds a byte no host name
// holds (IsHostName). Never reads beyond the data.
RequestAddress ParseRequestAddress(std::string_view data);
// Letters, digits, '-', '.' and '_' only, at least one: what a host name
// (or a dotted address) can hold. "127.0.0.1\0evil" is none.
bool IsHostName(std::string_view name);

// A SOCKS4 or SOCKS4a request (VN CD DSTPORT DSTIP USERID NUL [HOST NUL]).
struct Socks4Request {
    bool readable = false;  // false: SOCKS4a without a host name after the USERID
    int command = 0;        // CD
    std::string host;       // dotted DSTIP, or the SOCKS4a host name
    int port = 0;
};
Socks4Request ParseSocks4Request(std::string_view message);

// The methods a SOCKS5 greeting offers (bytes from 2 on).
struct Socks5Greeting {
    bool noAuth = false;
    bool userPassword = false;
};
Socks5Greeting ParseSocks5Greeting(std::string_view message);

// Replies written to the client.
std::string Socks4Reply(bool granted, int port, const std::string& addressBytes);
std::string Socks5Reply(int rep, const std::string& addressBytes, int port);
// A SOCKS5 reply naming a host by name (ATYP 3): 1 to 255 bytes.
std::string Socks5NamedReply(int rep, const std::string& name, int port);
inline const std::string kSocks4Rejected("\x00\x5B\x00\x00\x00\x00\x00\x00", 8);
inline const std::string kSocks5GeneralFailure("\x05\x01\x00\x01\x00\x00\x00\x00\x00\x00", 10);
inline const std::string kSocks5NotSupported("\x05\x07\x00\x01\x00\x00\x00\x00\x00\x00", 10);

// Four address bytes for a reply: the dotted address itself, or 0.0.0.0 when
// the host is a name (a late answer to a request that named its target).
std::string ReplyAddressBytes(const std::string& host);

// The datagrams of a UDP association. The client's side carries the SOCKS UDP
// header (RSV RSV FRAG ATYP DST.ADDR DST.PORT, then the data); the relay's
// side one node message per datagram: a byte H, H bytes of a field list with
// the remote address (tag 1, EncodeAddress form) and port (tag 2, EncodeInt16),
// then the data.

// The node message of a client datagram whose header `target` has read
// (ParseRequestAddress, length > 0); empty when its address would not fit the
// header's length byte.
std::string UdpMessageFromDatagram(const RequestAddress& target, std::string_view datagram);

// The datagram for the client of a node message from the relay.
struct UdpDatagram {
    bool readable = false;  // false: empty, or shorter than its header says
    std::string host;       // the sender as the status display shows it
    int port = 0;
    std::string datagram;  // empty when the sender's name is too long to name
};
UdpDatagram DatagramFromUdpMessage(std::string_view message);

// Dotted text of four address bytes in network order.
std::string DottedFromBytes(std::string_view fourBytes);

}  // namespace tarnwix
