/*
 * Finds where SOCKS messages end in a byte buffer, reads them into structs and builds the replies.
 * A measure checks the framing only, so a complete message can still be unreadable; the request
 * and UDP parsers then say so in their result instead of throwing. The UDP pair converts between
 * the client's SOCKS datagram header and the node message, whose header length is its first byte.
 */
#include "proxy/SocksMessages.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cctype>

#include "common/FieldList.h"

namespace tarnwix {

namespace {

// The cast keeps bytes from 0x80 up positive; a signed char would turn 0xFF into -1 and spoil
// lengths and ports. The index is not checked, so callers test the size first.
unsigned Byte(std::string_view s, std::size_t i) { return static_cast<unsigned char>(s[i]); }

// High byte first: 1F 90 gives 31 * 256 + 144 = 8080.
int PortAt(std::string_view s, std::size_t i) { return static_cast<int>(Byte(s, i) << 8 | Byte(s, i + 1)); }

bool IsSocks4a(std::string_view m) {
    return m.size() >= 8 && Byte(m, 4) == 0 && Byte(m, 5) == 0 && Byte(m, 6) == 0 && Byte(m, 7) != 0;
}

}  // namespace

std::string DottedFromBytes(std::string_view b) {
    return std::to_string(Byte(b, 0)) + "." + std::to_string(Byte(b, 1)) + "." + std::to_string(Byte(b, 2)) + "." +
           std::to_string(Byte(b, 3));
}

MessageLength MeasureSocksFirst(std::string_view buf) {
    if (buf.empty()) return kNeedMore;
    if (Byte(buf, 0) == 5) {
        if (buf.size() < 2) return kNeedMore;
        // Version, count, then one byte per method: 05 02 00 02 gives 2 + 2 = 4.
        const std::size_t n = 2 + Byte(buf, 1);
        return buf.size() >= n ? n : kNeedMore;
    }
    if (Byte(buf, 0) != 4) return buf.size();
    // SOCKS4: eight fixed bytes, the USERID up to a NUL, for SOCKS4a a host name
    // up to a second NUL.
    if (buf.size() < 9) return kNeedMore;
    // The search starts behind the eight fixed bytes, because port and address may hold zero bytes
    // themselves.
    const std::size_t userEnd = buf.find('\0', 8);
    if (userEnd == std::string_view::npos) return kNeedMore;
    if (!IsSocks4a(buf)) return userEnd + 1;
    const std::size_t hostEnd = buf.find('\0', userEnd + 1);
    return hostEnd == std::string_view::npos ? kNeedMore : hostEnd + 1;
}

// A leading 5 is also accepted where the bytes cannot be a request: byte 2, reserved there, is not
// zero, or the command is 0. So 05 03 62 is a sub-negotiation and 05 01 00 a request.
bool IsSubNegotiation(std::string_view m) {
    if (m.size() < 3) return !m.empty() && Byte(m, 0) == 1;
    return Byte(m, 0) == 1 || (Byte(m, 0) == 5 && (Byte(m, 2) != 0 || Byte(m, 1) == 0));
}

MessageLength MeasureAuthOrRequest(std::string_view buf) {
    if (buf.empty()) return kNeedMore;
    if (Byte(buf, 0) != 1 && buf.size() < 3) return kNeedMore;
    if (!IsSubNegotiation(buf)) return MeasureSocks5Request(buf);
    // VER ULEN UNAME PLEN PASSWD
    if (buf.size() < 2) return kNeedMore;
    // The password length follows the name: ULEN 3 puts it at byte 5, and PLEN 4 then makes 5 + 1
    // + 4 = 10 bytes.
    const std::size_t plenAt = 2 + Byte(buf, 1);
    if (buf.size() <= plenAt) return kNeedMore;
    const std::size_t n = plenAt + 1 + Byte(buf, plenAt);
    return buf.size() >= n ? n : kNeedMore;
}

MessageLength MeasureSocks5Request(std::string_view buf) {
    if (buf.size() < 4) return kNeedMore;
    std::size_t n = 0;
    switch (Byte(buf, 3)) {
        case 1: n = 10; break;
        case 3:
            if (buf.size() < 5) return kNeedMore;
            // Four fixed bytes, a length byte, the name and two port bytes: an 11-byte name gives
            // 18.
            n = 7 + Byte(buf, 4);
            break;
        // IPv6 is measured in full (4 + 16 + 2), although ParseRequestAddress reports it as
        // unreadable.
        case 4: n = 22; break;
        default: return buf.size();  // unreadable as it stands
    }
    return buf.size() >= n ? n : kNeedMore;
}

bool IsHostName(std::string_view name) {
    if (name.empty()) return false;
    return std::all_of(name.begin(), name.end(), [](char ch) {
        const auto c = static_cast<unsigned char>(ch);
        return std::isalnum(c) || c == '-' || c == '.' || c == '_';
    });
}

RequestAddress ParseRequestAddress(std::string_view d) {
    RequestAddress r;
    // Eight bytes is the shortest name form, with a one-letter host; the check also covers the
    // reads of bytes 3 and 4 below.
    if (d.size() < 8) return r;
    if (Byte(d, 3) == 1) {
        if (d.size() < 10) return r;
        r.host = DottedFromBytes(d.substr(4, 4));
        if (r.host == "0.0.0.0") r.host.clear();
        r.port = PortAt(d, 8);
        r.length = 10;
    } else if (Byte(d, 3) == 3) {
        const std::size_t len = Byte(d, 4);
        // Leaving before a field is written keeps host empty and length at -1.
        if (d.size() < 7 + len || !IsHostName(d.substr(5, len))) return r;
        r.host = std::string(d.substr(5, len));
        r.port = PortAt(d, 5 + len);
        r.length = static_cast<int>(7 + len);
    }
    return r;
}

Socks4Request ParseSocks4Request(std::string_view m) {
    Socks4Request r;
    if (m.size() < 8) return r;
    r.command = static_cast<int>(Byte(m, 1));
    r.port = PortAt(m, 2);
    if (IsSocks4a(m)) {
        const std::size_t userEnd = m.find('\0', 8);
        // Nothing after the USERID means no host name: readable stays false, though command and
        // port are already filled in.
        if (userEnd == std::string_view::npos || userEnd + 1 >= m.size()) return r;
        // Without a second NUL, find gives npos, which min cuts to the end of the message.
        const std::size_t hostEnd = std::min(m.find('\0', userEnd + 1), m.size());
        r.host = std::string(m.substr(userEnd + 1, hostEnd - userEnd - 1));
    } else {
        r.host = DottedFromBytes(m.substr(4, 4));
    }
    r.readable = true;
    return r;
}

Socks5Greeting ParseSocks5Greeting(std::string_view m) {
    Socks5Greeting g;
    // Each byte after the count is taken as an offered method, so the message must be cut to its
    // measured length beforehand.
    for (std::size_t i = 2; i < m.size(); ++i) {
        if (Byte(m, i) == 0) g.noAuth = true;
        if (Byte(m, i) == 2) g.userPassword = true;
    }
    return g;
}

std::string ReplyAddressBytes(const std::string& host) {
    in_addr a{};
    if (!host.empty() && inet_pton(AF_INET, host.c_str(), &a) == 1) {
        return std::string(reinterpret_cast<const char*>(&a.s_addr), 4);
    }
    return std::string(4, '\0');
}

std::string Socks4Reply(bool granted, int port, const std::string& addressBytes) {
    std::string r;
    // A SOCKS4 reply starts with 0, not with the version 4 of the request.
    r += '\0';
    r += static_cast<char>(granted ? 0x5A : 0x5B);
    r += static_cast<char>((port >> 8) & 0xFF);
    r += static_cast<char>(port & 0xFF);
    r += addressBytes.size() == 4 ? addressBytes : std::string(4, '\0');
    return r;
}

std::string Socks5Reply(int rep, const std::string& addressBytes, int port) {
    std::string r("\x05", 1);
    r += static_cast<char>(rep);
    r += '\0';
    r += '\x01';
    r += addressBytes.size() == 4 ? addressBytes : std::string(4, '\0');
    r += static_cast<char>((port >> 8) & 0xFF);
    r += static_cast<char>(port & 0xFF);
    return r;
}

std::string Socks5NamedReply(int rep, const std::string& name, int port) {
    std::string r("\x05", 1);
    r += static_cast<char>(rep);
    r += '\0';
    r += '\x03';
    r += static_cast<char>(name.size());
    r += name;
    r += static_cast<char>((port >> 8) & 0xFF);
    r += static_cast<char>(port & 0xFF);
    return r;
}

namespace {
constexpr std::size_t kMaxUdpHeader = 255;  // its length travels in one byte
}  // namespace

std::string UdpMessageFromDatagram(const RequestAddress& target, std::string_view datagram) {
    std::string header;
    AppendField(header, 1, EncodeAddress(target.host));
    AppendField(header, 2, EncodeInt16(static_cast<std::uint16_t>(target.port)));
    if (header.size() > kMaxUdpHeader) return {};
    const auto dataAt = static_cast<std::size_t>(target.length);
    std::string message;
    // The subtraction relies on target having been read from this same datagram, so that its
    // length is at most the datagram's size.
    message.reserve(1 + header.size() + datagram.size() - dataAt);
    message += static_cast<char>(header.size());
    message += header;
    message.append(datagram.substr(dataAt));
    return message;
}

UdpDatagram DatagramFromUdpMessage(std::string_view message) {
    UdpDatagram d;
    if (message.empty()) return d;
    const std::size_t h = Byte(message, 0);
    // A message may end with its header: H = 12 and 13 bytes in all is a datagram without data.
    if (message.size() < 1 + h) return d;
    const std::string_view header = message.substr(1, h);
    const std::string address = FindField(header, 1);
    // Set before the address is judged, so a sender whose name is too long still yields host and
    // port, with datagram left empty.
    d.readable = true;
    d.host = DecodeAddress(address);
    d.port = DecodeInt16(FindField(header, 2));
    // A sender named by the relay: the header names it as a host name.
    if (address.size() > 255) return d;
    d.datagram.assign("\0\0\0", 3);
    if (address.size() == 4) {
        d.datagram += '\x01';
    } else {
        d.datagram += '\x03';
        d.datagram += static_cast<char>(address.size());
    }
    d.datagram += address;
    d.datagram += static_cast<char>((d.port >> 8) & 0xFF);
    d.datagram += static_cast<char>(d.port & 0xFF);
    d.datagram.append(message.substr(1 + h));
    return d;
}

}  // namespace tarnwix
