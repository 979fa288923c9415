// Field lists and packets: the byte layouts of every record the system stores,
// sends to the relay or receives from it.
//
// A field list is a run of fields "tag, length, value" with nothing between them.
// Values of up to 239 bytes use one length byte; longer values the marker byte
// 0xFF followed by a 16-bit little-endian length. A reader takes any length byte
// of 0xF0..0xFF as the long-form marker. Positions are 1-based.
//
// A packet is a byte string whose first two bytes hold, little-endian, the count
// of bytes after them; a whole packet is at most MaxPacketSize bytes.
//
// All functions are pure and safe to call from any thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace tarnwix {

// A field value can hold at most this many bytes. Longer values are cut to it.
inline constexpr std::size_t MaxFieldValueSize = 65535;
// The largest whole packet, header included.
inline constexpr std::size_t MaxPacketSize = 65521;

// Appends one field. A value longer than MaxFieldValueSize is stored cut to
// MaxFieldValueSize bytes (the length could not say more).
void AppendField(std::string& list, std::uint8_t tag, std::string_view value);
// Turns the list into one field of the given tag whose value is the former list.
void WrapField(std::string& list, std::uint8_t tag);
// The value of the first field with the tag whose tag byte is at or after the
// 1-based position start; empty when there is none. Never reads outside list.
std::string FindField(std::string_view list, std::uint8_t tag, std::size_t start = 1);

std::string EncodeInt16(std::uint16_t value);
// 0 for fewer than 2 bytes; bytes after the second are ignored.
std::uint16_t DecodeInt16(std::string_view bytes);
std::string EncodeInt32(std::uint32_t value);
// 0 unless exactly 4 bytes.
std::uint32_t DecodeInt32(std::string_view bytes);

// A dotted IPv4 text (classic inet_addr rules) becomes its 4 bytes in network
// order; anything else (including 255.255.255.255) stays text.
std::string EncodeAddress(std::string_view host);
// 4 bytes read back as a dotted address; anything else as text.
std::string DecodeAddress(std::string_view value);

// Writes (length - 2) into the first two bytes. Raises ECodeException -996
// ("Data Size large than 64K!") for a packet longer than MaxPacketSize, leaving
// it unchanged. The packet must be at least 2 bytes long.
void SetPacketLength(std::string& packet);

}  // namespace tarnwix
