/*
 * Builds the relay's configuration, from a TOML file in LoadConfig or from fixed loopback values
 * in DefaultConfig, and encodes two parts of it as tagged fields. LoadConfig parses the file, then
 * walks it section by section through ReadAddresses, ReadValue and ReadInt, which accept an absent
 * key and report a bad one through Bad. The first error therefore ends the load with an exception
 * that names the file, and no half-read configuration is returned. Checks that span several keys
 * run after those keys have been read.
 */
#include "relay/RelayConfig.h"

#include <charconv>
#include <cstdlib>
#include <stdexcept>
#include <toml++/toml.h>

#include "common/ChannelWire.h"
#include "common/FieldList.h"

namespace tarnwix::relay {

// The last colon splits host and port, so [::1]:443 gives host [::1] and port 443. The host may be
// empty, as in :443; the port may not.
std::optional<HostPort> ParseHostPort(const std::string& text) {
    const auto colon = text.rfind(':');
    if (colon == std::string::npos || colon + 1 >= text.size()) return std::nullopt;
    unsigned port = 0;
    const char* first = text.data() + colon + 1;
    const char* last = text.data() + text.size();
    auto [end, ec] = std::from_chars(first, last, port);
    // from_chars stops at the first character that is no digit, so end must reach the end of the
    // text: 443x is refused, and 70000 is refused for its range.
    if (ec != std::errc() || end != last || port > 65535) return std::nullopt;
    return HostPort{text.substr(0, colon), uint16_t(port)};
}

namespace {

// A variable that is set but empty counts as unset. With HOME=/home/relay and no XDG_STATE_HOME
// the result is /home/relay/.local/state/tarnwix-relay.
std::string StateDir() {
    if (const char* s = std::getenv("XDG_STATE_HOME"); s && *s) return std::string(s) + "/tarnwix-relay";
    if (const char* h = std::getenv("HOME"); h && *h) return std::string(h) + "/.local/state/tarnwix-relay";
    return "/var/lib/tarnwix-relay";
}

// Callers go on to dereference the value they have just tested, so this must not return.
[[noreturn]] void Bad(const std::string& path, const std::string& key, const std::string& why) {
    throw std::runtime_error(path + ": " + key + ": " + why);
}

// An absent key gives an empty list, which callers must check where an address is required. One
// bad item fails the load, so a shortened list is not returned.
std::vector<HostPort> ReadAddresses(const toml::node_view<const toml::node>& node, const std::string& path,
                                    const std::string& key) {
    std::vector<HostPort> out;
    if (!node) return out;
    const toml::array* arr = node.as_array();
    if (!arr) Bad(path, key, "expected a list of \"host:port\" texts");
    for (const auto& item : *arr) {
        auto text = item.value<std::string>();
        auto hp = text ? ParseHostPort(*text) : std::nullopt;
        if (!hp) Bad(path, key, "expected \"host:port\"");
        out.push_back(*hp);
    }
    return out;
}

// An absent key leaves target as it was, so the caller's default stands; a value that cannot be
// read as T throws.
template <typename T>
void ReadValue(const toml::node_view<const toml::node>& node, const std::string& path, const std::string& key,
               T& target) {
    if (!node) return;
    auto v = node.value<T>();
    if (!v) Bad(path, key, "has the wrong type");
    target = *v;
}

// Both bounds are allowed values, and they must fit target's type, because the cast below would
// change a number that does not fit without notice.
void ReadInt(const toml::node_view<const toml::node>& node, const std::string& path, const std::string& key,
             int64_t min, int64_t max, auto& target) {
    if (!node) return;
    auto v = node.value<int64_t>();
    if (!v || *v < min || *v > max) {
        Bad(path, key, "expected a number from " + std::to_string(min) + " to " + std::to_string(max));
    }
    target = static_cast<std::remove_reference_t<decltype(target)>>(*v);
}

}  // namespace

RelayConfig DefaultConfig() {
    RelayConfig c;
    c.relayListen = {{"127.0.0.2", 443}, {"127.0.0.3", 443}, {"127.0.0.4", 443}, {"127.0.0.5", 443}};
    c.entryListen = {{"127.0.0.1", 80}, {"127.0.0.5", 80}};
    c.entryRelays = {{"127.0.0.2", 443}, {"127.0.0.3", 443}, {"127.0.0.4", 443}};
    c.forwardRelay = HostPort{"127.0.0.5", 443};
    c.openMode = true;
    c.accountsDb = StateDir() + "/accounts.db";
    c.ticketKeyFile = StateDir() + "/ticket.key";
    c.allowTargets = {"127.0.0.0/8"};
    c.providerName = "Glenmarrow";
    c.providerDisplay = "Glenmarrow";
    c.providerSite = "http://localhost";
    return c;
}

RelayConfig LoadConfig(const std::string& path) {
    // The views taken from root point into this table, so it must live as long as they are used.
    toml::table tbl;
    try {
        tbl = toml::parse_file(path);
    } catch (const toml::parse_error& e) {
        std::string where;
        // Tests false when the parser has no position to give; the message then names only the
        // path and the reason.
        if (e.source().begin) where = " (line " + std::to_string(e.source().begin.line) + ")";
        throw std::runtime_error(path + where + ": " + std::string(e.description()));
    }
    // Starts from the struct's own defaults and not from DefaultConfig, so a file that omits its
    // listen lists gets none of the loopback addresses.
    RelayConfig c;
    c.accountsDb = StateDir() + "/accounts.db";
    c.ticketKeyFile = StateDir() + "/ticket.key";
    const auto root = toml::node_view<const toml::node>(tbl);

    ReadInt(root["threads"], path, "threads", 0, 256, c.threads);

    const auto relay = root["relay"];
    c.relayListen = ReadAddresses(relay["listen"], path, "relay.listen");
    if (auto tls = relay["tls"]) {
        const toml::array* arr = tls.as_array();
        // A plain [relay.tls] is a table and not an array, so it fails here even with the right
        // keys inside.
        if (!arr) Bad(path, "relay.tls", "expected [[relay.tls]] tables");
        for (const auto& item : *arr) {
            const toml::table* t = item.as_table();
            if (!t) Bad(path, "relay.tls", "expected [[relay.tls]] tables");
            const auto e = toml::node_view<const toml::node>(*t);
            TlsListen listen;
            listen.addresses = ReadAddresses(e["listen"], path, "relay.tls.listen");
            ReadValue(e["cert"], path, "relay.tls.cert", listen.certFile);
            ReadValue(e["key"], path, "relay.tls.key", listen.keyFile);
            // Catches a missing listen as well as an empty one, since ReadAddresses returns an
            // empty list for both.
            if (listen.addresses.empty()) Bad(path, "relay.tls.listen", "is required");
            if (listen.certFile.empty()) Bad(path, "relay.tls.cert", "is required");
            if (listen.keyFile.empty()) Bad(path, "relay.tls.key", "is required");
            c.relayTlsListen.push_back(std::move(listen));
        }
    }
    std::string mode = "open";
    // Recorded apart from the value, because openMode is true both for a file that says open and
    // for one without the key.
    c.modeChosen = static_cast<bool>(relay["mode"]);
    ReadValue(relay["mode"], path, "relay.mode", mode);
    if (mode != "open" && mode != "accounts") Bad(path, "relay.mode", "expected \"open\" or \"accounts\"");
    c.openMode = mode == "open";
    ReadValue(relay["accounts"], path, "relay.accounts", c.accountsDb);
    ReadValue(relay["ticket_key_file"], path, "relay.ticket_key_file", c.ticketKeyFile);
    ReadInt(relay["ticket_lifetime"], path, "relay.ticket_lifetime", 60, int64_t(10) * 365 * 24 * 3600,
            c.ticketLifetimeSeconds);
    ReadInt(relay["ticket_key_rotation"], path, "relay.ticket_key_rotation", 10, int64_t(365) * 24 * 3600,
            c.ticketKeyRotationSeconds);
    ReadValue(relay["redirect"], path, "relay.redirect", c.redirectUrl);
    ReadValue(relay["notice"], path, "relay.notice", c.notice);
    ReadValue(relay["bind_address"], path, "relay.bind_address", c.bindAddress);
    if (auto allow = relay["allow_targets"]) {
        const toml::array* arr = allow.as_array();
        if (!arr) Bad(path, "relay.allow_targets", "expected a list of ranges");
        for (const auto& item : *arr) {
            auto text = item.value<std::string>();
            // Only the type is checked here; a text that is no valid range passes this point.
            if (!text) Bad(path, "relay.allow_targets", "expected a list of ranges");
            c.allowTargets.push_back(*text);
        }
    }

    const auto database = root["database"];
    ReadValue(database["url"], path, "database.url", c.databaseUrl);
    ReadInt(database["wait_ms"], path, "database.wait_ms", 0, 60000, c.databaseWaitMs);

    // Indexing an absent table yields an empty view, so a file without a [fleet] section skips
    // this block.
    if (auto address = root["fleet"]["address"]) {
        auto text = address.value<std::string>();
        auto hp = text ? ParseHostPort(*text) : std::nullopt;
        if (!hp) Bad(path, "fleet.address", "expected \"host:port\"");
        c.fleetAddress = *hp;
    }
    ReadValue(root["fleet"]["tls"], path, "fleet.tls", c.fleetTls);
    ReadValue(root["fleet"]["pin"], path, "fleet.pin", c.fleetPin);
    if (!c.fleetPin.empty() && !IsKeyPinText(c.fleetPin))
        Bad(path, "fleet.pin", "expected the 44 characters that \"cert create\" prints");
    // A pin implies TLS. This must come after fleet.tls is read: tls = false together with a pin
    // ends up true.
    if (!c.fleetPin.empty()) c.fleetTls = true;

    if (auto listen = root["metrics"]["listen"]) {
        auto text = listen.value<std::string>();
        auto hp = text ? ParseHostPort(*text) : std::nullopt;
        if (!hp) Bad(path, "metrics.listen", "expected \"host:port\"");
        c.metricsListen = *hp;
    }

    const auto provider = root["provider"];
    ReadValue(provider["name"], path, "provider.name", c.providerName);
    ReadValue(provider["display"], path, "provider.display", c.providerDisplay);
    ReadValue(provider["site"], path, "provider.site", c.providerSite);

    const auto list = root["relay_list"];
    ReadInt(list["version"], path, "relay_list.version", 0, 65535, c.relayListVersion);
    if (auto entries = list["entry"]) {
        const toml::array* arr = entries.as_array();
        if (!arr) Bad(path, "relay_list.entry", "expected [[relay_list.entry]] tables");
        for (const auto& item : *arr) {
            const toml::table* t = item.as_table();
            if (!t) Bad(path, "relay_list.entry", "expected [[relay_list.entry]] tables");
            const auto e = toml::node_view<const toml::node>(*t);
            RelayListEntry entry;
            ReadValue(e["host"], path, "relay_list.entry.host", entry.host);
            // host is the one key an entry must have; the others keep RelayListEntry's defaults
            // when absent.
            if (entry.host.empty()) Bad(path, "relay_list.entry.host", "is required");
            ReadInt(e["port"], path, "relay_list.entry.port", 1, 65535, entry.port);
            ReadValue(e["page"], path, "relay_list.entry.page", entry.page);
            ReadValue(e["display"], path, "relay_list.entry.display", entry.display);
            ReadValue(e["tls"], path, "relay_list.entry.tls", entry.tls.on);
            ReadValue(e["pin"], path, "relay_list.entry.pin", entry.tls.pin);
            if (!entry.tls.pin.empty() && !IsKeyPinText(entry.tls.pin))
                Bad(path, "relay_list.entry.pin", "expected the 44 characters that \"cert create\" prints");
            if (!entry.tls.pin.empty()) entry.tls.on = true;
            c.relayList.push_back(entry);
        }
    }
    // Entries with version 0 are accepted; a nonzero version without entries is not.
    if (c.relayListVersion != 0 && c.relayList.empty()) Bad(path, "relay_list", "a version needs entries");

    const auto entry = root["entry"];
    c.entryListen = ReadAddresses(entry["listen"], path, "entry.listen");
    c.entryRelays = ReadAddresses(entry["relays"], path, "entry.relays");
    ReadValue(entry["tls"], path, "entry.tls", c.entryTls);
    if (auto fwd = entry["forward"]) {
        auto text = fwd.value<std::string>();
        auto hp = text ? ParseHostPort(*text) : std::nullopt;
        if (!hp) Bad(path, "entry.forward", "expected \"host:port\"");
        c.forwardRelay = *hp;
    }
    ReadValue(entry["pages"], path, "entry.pages", c.pagesDir);

    const auto limits = root["limits"];
    Limits& l = c.limits;
    ReadInt(limits["login_timeout_ms"], path, "limits.login_timeout_ms", 100, 600000, l.loginTimeoutMs);
    ReadInt(limits["connect_timeout_ms"], path, "limits.connect_timeout_ms", 100, 600000, l.connectTimeoutMs);
    ReadInt(limits["bind_accept_timeout_ms"], path, "limits.bind_accept_timeout_ms", 100, 3600000,
            l.bindAcceptTimeoutMs);
    ReadInt(limits["stall_timeout_ms"], path, "limits.stall_timeout_ms", 100, 3600000, l.stallTimeoutMs);
    ReadInt(limits["send_queue_bytes"], path, "limits.send_queue_bytes", 65536, 64 << 20, l.sendQueueBytes);
    ReadInt(limits["node_read_bytes"], path, "limits.node_read_bytes", 512, 65518, l.nodeReadBytes);
    ReadInt(limits["node_write_bytes"], path, "limits.node_write_bytes", 65536, 64 << 20, l.nodeWriteBytes);
    ReadInt(limits["max_channels"], path, "limits.max_channels", 1, 1000000, l.maxChannels);
    ReadInt(limits["max_nodes"], path, "limits.max_nodes", 63, 65535, l.maxNodes);
    ReadInt(limits["idle_seconds"], path, "limits.idle_seconds", 0, 255, l.idleSeconds);
    ReadInt(limits["largest_window"], path, "limits.largest_window", 0, int64_t(wire::MaxWindow), l.largestWindow);
    // ReadInt can express only one unbroken range, so the gap is closed here: 0 passes, 1 up to
    // MinWindow - 1 does not.
    if (l.largestWindow != 0 && l.largestWindow < wire::MinWindow)
        Bad(path, "limits.largest_window", "0, or " + std::to_string(wire::MinWindow) + " to " +
                                               std::to_string(wire::MaxWindow));
    // The upper bound is 68719476736; the 1 is widened first because a 32-bit int cannot be
    // shifted by 36.
    ReadInt(limits["channel_buffer_bytes"], path, "limits.channel_buffer_bytes", 65536, int64_t(1) << 36,
            l.channelBufferBytes);

    // One relay, TLS or entry address is enough; metrics.listen alone does not count.
    if (c.relayListen.empty() && c.relayTlsListen.empty() && c.entryListen.empty())
        Bad(path, "relay.listen", "nothing to listen on");
    return c;
}

std::string EncodeRelayList(const std::vector<RelayListEntry>& entries) {
    // Built from the last entry backwards: each earlier entry wraps the rest in tag 10.
    std::string list;
    // For entries A, B, C the passes run C, B, A: C's fields end up innermost and A's stay
    // outermost, unwrapped.
    for (auto it = entries.rbegin(); it != entries.rend(); ++it) {
        // Empty only on the first pass, as tags 1 and 2 are appended for each entry; without the
        // test the last entry would start with a wrapped nothing.
        if (!list.empty()) WrapField(list, 10);
        AppendField(list, 1, EncodeAddress(it->host));
        AppendField(list, 2, EncodeInt16(it->port));
        if (!it->page.empty()) AppendField(list, 8, it->page);
        if (!it->display.empty()) AppendField(list, 9, it->display);
        if (it->tls.on) AppendField(list, RelayTlsTag, EncodeRelayTls(it->tls));
    }
    return list;
}

std::string EncodeProviderInfo(const RelayConfig& config) {
    // Three empty texts give an empty result; once one is set, all three are appended, the empty
    // ones too.
    if (config.providerName.empty() && config.providerDisplay.empty() && config.providerSite.empty()) return {};
    std::string info;
    AppendField(info, 12, config.providerName);
    AppendField(info, 9, config.providerDisplay);
    AppendField(info, 1, config.providerSite);
    return info;
}

}  // namespace tarnwix::relay
