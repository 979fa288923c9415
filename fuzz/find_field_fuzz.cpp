// Fuzzes FindField with arbitrary lists: it must never read outside the list,
// and a field it wrote must read back whole.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "common/FieldList.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 2) return 0;
    const std::uint8_t tag = data[0];
    const std::size_t start = data[1];
    // The list gets a buffer of its own, so ASan sees any read past its end.
    const std::string list(reinterpret_cast<const char*>(data + 2), size - 2);

    const std::string found = tarnwix::FindField(list, tag, start);
    if (found.size() > list.size()) std::abort();
    if (!found.empty() && std::string_view(list).find(found) == std::string_view::npos) std::abort();

    std::string written = list;
    const std::size_t position = written.size() + 1;
    tarnwix::AppendField(written, tag, list);
    if (tarnwix::FindField(written, tag, position) != list) std::abort();
    return 0;
}
