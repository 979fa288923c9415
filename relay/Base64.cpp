/*
 * Decodes base64 text by trying the padded form first, then the unpadded one.
 */
#include "relay/Base64.h"

#include <sodium.h>

namespace tarnwix::relay {

std::optional<std::string> DecodeBase64Strict(const std::string& text) {
    if (text.empty()) return std::string();
    std::string out(text.size(), '\0');
    size_t len = 0;
    for (int variant : {sodium_base64_VARIANT_ORIGINAL, sodium_base64_VARIANT_ORIGINAL_NO_PADDING}) {
        const char* end = nullptr;
        // Given an end pointer, libsodium also succeeds when it stops early, so the end is
        // compared too: "TWE" passes only unpadded, giving "Ma".
        if (sodium_base642bin(reinterpret_cast<unsigned char*>(out.data()), out.size(), text.data(), text.size(),
                              nullptr, &len, &end, variant) == 0 &&
            end == text.data() + text.size()) {
            out.resize(len);
            return out;
        }
    }
    return std::nullopt;
}

}  // namespace tarnwix::relay
