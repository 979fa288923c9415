// Fuzzes the reading of a relay list from outside (a login reply, the settings
// store) with the entries' TLS field: every entry is read without a read past
// the list, the list's length bounds the entries, a TLS field reads back the
// same after it is written again, and a field that asks for TLS never reads as
// a plain relay.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "channel/RelayChoice.h"
#include "common/FieldList.h"
#include "common/RelayEntryTls.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string list(reinterpret_cast<const char*>(data), size);
    const auto items = tarnwix::TRelayChoice::ItemsOf(list);
    // Each entry takes at least one field header of its own, and the reader stops at 1000.
    if (items.size() > 1000 || (list.empty() && !items.empty())) std::abort();

    std::string entry = list;
    for (const auto& item : items) {
        if (item.agent.port == 0) std::abort();
        const std::string field = tarnwix::FindField(entry, tarnwix::RelayTlsTag);
        const tarnwix::TRelayTls& tls = item.agent.tls;
        if (tls.on != !field.empty()) std::abort();
        if (tls.on && tarnwix::DecodeRelayTls(tarnwix::EncodeRelayTls(tls)) != tls) std::abort();
        if (tarnwix::IsKeyPinText(tls.pin) && tls.pin.size() != 44) std::abort();
        entry = tarnwix::FindField(entry, 10);
    }
    return 0;
}
