// Whether a relay speaks TLS, and which key it must show. A relay-list entry
// says so in a field of its own (tag 11), so a reader that does not know the
// tag ignores it and reaches the relay as before:
//
//   "TLS"               TLS; the certificate is checked against the system's
//                       trust store and the relay's host name (or address)
//   "TLS:" + pin        TLS; the certificate's public key must have this pin
//
// The pin is the Base64 text (44 characters) of the SHA-256 of the DER form
// of the certificate's SubjectPublicKeyInfo: it stays the same when the relay
// renews its certificate with the same key. `tarnwix-relay cert create`
// prints it. Any other value of the field also means TLS (an entry that asks
// for protection never gets less because this reader does not understand the
// rest of its wish); a malformed pin matches no key.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

struct x509_st;

namespace tarnwix {

inline constexpr std::uint8_t RelayTlsTag = 11;

struct TRelayTls {
    bool on = false;
    std::string pin;  // empty: checked against the trust store and the name

    bool operator==(const TRelayTls&) const = default;
};

// The field's value; empty for an entry without TLS (which then has no field).
std::string EncodeRelayTls(const TRelayTls& tls);
// An empty value (an absent field) means a plain relay.
TRelayTls DecodeRelayTls(std::string_view value);

// Whether text has the form of a pin (Base64 of 32 bytes).
bool IsKeyPinText(std::string_view text);
// The pin of a certificate's public key; empty when the certificate has none.
std::string KeyPinOf(const x509_st* certificate);

}  // namespace tarnwix
