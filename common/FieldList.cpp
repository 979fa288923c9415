/*
 * Packs tagged values into byte strings and finds them again, with integers stored low byte first.
 * A field is a tag, a length and the value; lists grow by appending fields, and a whole list can
 * become the value of an outer field, which gives nesting. The finished packet gets its length
 * written into its first two bytes.
 */
#include "common/FieldList.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cctype>

#include "common/ErrorLog.h"

namespace tarnwix {

namespace {

constexpr std::size_t ShortFormLimit = 240;  // lengths below use one length byte
constexpr std::uint8_t LongFormMarker = 0xFF;

std::string FieldHeader(std::uint8_t tag, std::size_t length) {
    std::string header(1, static_cast<char>(tag));
    if (length < ShortFormLimit) {
        header += static_cast<char>(length);
    } else {
        header += static_cast<char>(LongFormMarker);
        // Length 239 is written as the single byte EF, 240 as FF F0 00. Both callers cut the value
        // to MaxFieldValueSize first, so that the length fits these 16 bits.
        header += EncodeInt16(static_cast<std::uint16_t>(length));
    }
    return header;
}

}  // namespace

void AppendField(std::string& list, std::uint8_t tag, std::string_view value) {
    if (value.size() > MaxFieldValueSize) value = value.substr(0, MaxFieldValueSize);
    list += FieldHeader(tag, value.size());
    list.append(value);
}

void WrapField(std::string& list, std::uint8_t tag) {
    if (list.size() > MaxFieldValueSize) list.resize(MaxFieldValueSize);
    // The header goes in front of the existing bytes: a 300-byte list gets the tag and FF 2C 01
    // and becomes 304 bytes long.
    list.insert(0, FieldHeader(tag, list.size()));
}

// Returns the first match at this level. Values are skipped whole, so fields inside a wrapped one
// need another search on its value. A missing field and an empty one look the same to the caller.
std::string FindField(std::string_view list, std::uint8_t tag, std::size_t start) {
    // p is a 0-based offset; a field needs its tag byte and a length byte.
    std::size_t p = start == 0 ? 0 : start - 1;
    while (p + 1 < list.size()) {
        const auto t = static_cast<std::uint8_t>(list[p]);
        const auto n = static_cast<std::uint8_t>(list[p + 1]);
        std::size_t length = n;
        std::size_t value = p + 2;
        if (n >= ShortFormLimit) {
            length = DecodeInt16(list.substr(p + 2, 2));
            value = p + 4;
        }
        if (t == tag) {
            if (value >= list.size()) return {};
            // substr stops at the end of the list, so a value cut short comes back as far as it
            // goes.
            return std::string(list.substr(value, length));
        }
        p = value + length;
    }
    return {};
}

std::string EncodeInt16(std::uint16_t value) {
    return {static_cast<char>(value & 0xFF), static_cast<char>(value >> 8)};
}

std::uint16_t DecodeInt16(std::string_view bytes) {
    if (bytes.size() < 2) return 0;
    return static_cast<std::uint16_t>(static_cast<std::uint8_t>(bytes[0]) | (static_cast<std::uint8_t>(bytes[1]) << 8));
}

std::string EncodeInt32(std::uint32_t value) {
    std::string out(4, '\0');
    for (int i = 0; i < 4; ++i) out[i] = static_cast<char>((value >> (8 * i)) & 0xFF);
    return out;
}

std::uint32_t DecodeInt32(std::string_view bytes) {
    if (bytes.size() != 4) return 0;
    std::uint32_t value = 0;
    for (int i = 3; i >= 0; --i) value = (value << 8) | static_cast<std::uint8_t>(bytes[i]);
    return value;
}

std::string EncodeAddress(std::string_view host) {
    std::string text(host);
    if (text.empty() || !std::isdigit(static_cast<unsigned char>(text[0]))) return text;
    in_addr address{};
    // inet_aton follows the classic rules (octal, hex, fewer than four parts);
    // an embedded zero byte cuts the text, as it would for the C library call.
    if (inet_aton(text.c_str(), &address) == 0 || address.s_addr == INADDR_NONE) return text;
    return std::string(reinterpret_cast<const char*>(&address.s_addr), 4);
}

std::string DecodeAddress(std::string_view value) {
    // The length alone decides: exactly four bytes are read as an address, anything else is
    // returned as a host name.
    if (value.size() != 4) return std::string(value);
    std::string text;
    for (int i = 0; i < 4; ++i) {
        if (i) text += '.';
        text += std::to_string(static_cast<std::uint8_t>(value[i]));
    }
    return text;
}

// The caller reserves the first two bytes, which are overwritten here. The stored length leaves
// them out, so a 10-byte packet starts with 08 00.
void SetPacketLength(std::string& packet) {
    if (packet.size() > MaxPacketSize) RaiseCodeError(nullptr, -996, "Data Size large than 64K!");
    if (packet.size() < 2) packet.resize(2);
    const std::string header = EncodeInt16(static_cast<std::uint16_t>(packet.size() - 2));
    packet.replace(0, 2, header);
}

}  // namespace tarnwix
