/*
 * Converts a relay's TLS setting to its list field and back, and computes key pins. EncodeRelayTls
 * and DecodeRelayTls pass the pin through as it stands; IsKeyPinText is the separate test of its
 * form.
 */
#include "common/RelayEntryTls.h"

#include <openssl/evp.h>
#include <openssl/sha.h>
#include <openssl/x509.h>

#include "common/TextHelpers.h"

namespace tarnwix {

namespace {
constexpr std::string_view TlsWord = "TLS";
constexpr std::string_view PinSeparator = ":";
constexpr std::size_t PinTextLength = 44;  // Base64 of 32 bytes
}  // namespace

std::string EncodeRelayTls(const TRelayTls& tls) {
    if (!tls.on) return {};
    std::string value(TlsWord);
    if (!tls.pin.empty()) {
        value += PinSeparator;
        value += tls.pin;
    }
    return value;
}

TRelayTls DecodeRelayTls(std::string_view value) {
    TRelayTls tls;
    if (value.empty()) return tls;
    tls.on = true;
    const std::string prefix = std::string(TlsWord) + std::string(PinSeparator);
    // "TLS:abc" gives the pin "abc". Without the exact prefix, as in "TLS" or "tls:abc", the pin
    // stays empty and TLS is still on.
    if (value.substr(0, prefix.size()) == prefix) {
        tls.pin = std::string(value.substr(prefix.size()));
        // A pin field that holds nothing still asks for a pin: it matches no key.
        if (tls.pin.empty()) tls.pin = std::string(PinSeparator);
    }
    return tls;
}

bool IsKeyPinText(std::string_view text) {
    // 32 bytes are ten groups of three and two left over, so their Base64 is 44 characters ending
    // in exactly one '='.
    if (text.size() != PinTextLength || text.back() != '=') return false;
    for (std::size_t i = 0; i + 1 < text.size(); ++i) {
        const char c = text[i];
        const bool base64 = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' ||
                            c == '/';
        if (!base64) return false;
    }
    return DecodeBase64(std::string(text)).size() == SHA256_DIGEST_LENGTH;
}

std::string KeyPinOf(const x509_st* certificate) {
    if (!certificate) return {};
    const X509_PUBKEY* key = X509_get_X509_PUBKEY(certificate);
    if (!key) return {};
    unsigned char* der = nullptr;
    // With der null, OpenSSL allocates the buffer and points der at it, so it has to be released
    // with OPENSSL_free after hashing.
    const int length = i2d_X509_PUBKEY(key, &der);
    if (length <= 0) return {};
    unsigned char digest[SHA256_DIGEST_LENGTH];
    SHA256(der, static_cast<std::size_t>(length), digest);
    OPENSSL_free(der);
    return EncodeBase64(std::string(reinterpret_cast<const char*>(digest), sizeof digest));
}

}  // namespace tarnwix
