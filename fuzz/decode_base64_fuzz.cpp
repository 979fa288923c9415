// Fuzzes DecodeBase64 with arbitrary text: it never fails or overruns, its
// output is bounded by the input, and what EncodeBase64 writes decodes back.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "common/TextHelpers.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string input(reinterpret_cast<const char*>(data), size);

    const std::string decoded = tarnwix::DecodeBase64(input);
    if (decoded.size() > (size + 3) / 4 * 3) std::abort();

    if (tarnwix::DecodeBase64(tarnwix::EncodeBase64(input)) != input) std::abort();
    return 0;
}
