/*
 * Encodes and searches lists of tagged fields held in strings. A field is a tag byte, a length and
 * the value, with integers low byte first. Lists nest: wrapping turns a whole list into the value
 * of one field, and a search walks only the level it is given.
 */
#pragma once
// Stand-in for the shared field-list codec until it lands in common/.
#include <cstdint>
#include <string>
#include <arpa/inet.h>

namespace tarnwix {

inline std::string EncodeInt16(uint16_t v) { return std::string{char(v & 0xFF), char(v >> 8)}; }
// Short input gives 0 and bytes past the second are ignored, whereas DecodeInt32 wants exactly
// four.
inline uint16_t DecodeInt16(const std::string& s) {
  if (s.size() < 2) return 0;
  return uint16_t(uint8_t(s[0]) | (uint8_t(s[1]) << 8));
}
inline std::string EncodeInt32(int32_t v) {
  uint32_t u = uint32_t(v);
  return std::string{char(u & 0xFF), char((u >> 8) & 0xFF), char((u >> 16) & 0xFF), char(u >> 24)};
}
inline int32_t DecodeInt32(const std::string& s) {
  if (s.size() != 4) return 0;
  // The top byte is widened before its shift, since 0x80 or more shifted by 24 does not fit a
  // signed int.
  uint32_t u = uint8_t(s[0]) | (uint8_t(s[1]) << 8) | (uint8_t(s[2]) << 16) | (uint32_t(uint8_t(s[3])) << 24);
  return int32_t(u);
}
inline void AppendField(std::string& list, uint8_t tag, const std::string& value) {
  list.push_back(char(tag));
  if (value.size() < 240) {
    list.push_back(char(value.size()));
  } else {
    // A 300-byte value gets the length bytes FF 2C 01; one of 239 bytes gets just EF.
    list.push_back(char(0xFF));
    list += EncodeInt16(uint16_t(value.size()));
  }
  list += value;
}
inline void WrapField(std::string& list, uint8_t tag) {
  std::string inner;
  // Leaves the list empty, so the new field becomes its sole content.
  inner.swap(list);
  AppendField(list, tag, inner);
}
// Gives the first match. A missing field and an empty one both return an empty string. The start
// position counts from 1 and must not be 0, which would wrap around.
inline std::string FindField(const std::string& list, uint8_t tag, size_t start = 1) {
  size_t p = start - 1;
  while (p + 1 < list.size()) {
    uint8_t t = uint8_t(list[p]);
    uint8_t n = uint8_t(list[p + 1]);
    size_t len, value;
    if (n >= 240) {
      len = DecodeInt16(list.substr(p + 2, 2));
      value = p + 4;
    } else {
      len = n;
      value = p + 2;
    }
    if (t == tag) {
      if (value >= list.size()) return {};
      // A value cut short by the end of the list is returned as far as it goes.
      return list.substr(value, len);
    }
    p = value + len;
  }
  return {};
}
inline std::string EncodeAddress(const std::string& host) {
  if (!host.empty() && host[0] >= '0' && host[0] <= '9') {
    in_addr_t a = inet_addr(host.c_str());
    // inet_addr gives network byte order, so the four bytes stand in the order written, as
    // DecodeAddress reads them.
    if (a != INADDR_NONE) return std::string(reinterpret_cast<const char*>(&a), 4);
  }
  return host;
}
inline std::string DecodeAddress(const std::string& value) {
  if (value.size() != 4) return value;
  return std::to_string(uint8_t(value[0])) + "." + std::to_string(uint8_t(value[1])) + "." +
         std::to_string(uint8_t(value[2])) + "." + std::to_string(uint8_t(value[3]));
}

}  // namespace tarnwix
