#include "common/Defaults.h"

#include "Deployment.h"
#include "common/FieldList.h"
#include "common/ProcessValues.h"
#include "common/RelayEntryTls.h"

namespace tarnwix {

namespace {

// Relay-list tags: 1 address, 2 port, 8 entry page, 9 display name, 10 the rest.
constexpr std::uint8_t TagAddress = 1;
constexpr std::uint8_t TagPort = 2;
constexpr std::uint8_t TagPage = 8;
constexpr std::uint8_t TagName = 9;
constexpr std::uint8_t TagRest = 10;

// The built-in relays' TLS field; empty (no field) for a plain deployment.
std::string BuiltInTlsField() {
    return EncodeRelayTls(TRelayTls{deployment::RelayTls, deployment::RelayPin});
}

void AppendTls(std::string& list) {
    const std::string tls = BuiltInTlsField();
    if (!tls.empty()) AppendField(list, RelayTlsTag, tls);
}

// Provider tags.
constexpr std::uint8_t TagProviderName = 12;
constexpr std::uint8_t TagDisplayName = 9;
constexpr std::uint8_t TagSiteAddress = 1;

}  // namespace

std::string BuildProviderInfo() {
    std::string info;
    AppendField(info, TagProviderName, BuiltInProviderName);
    AppendField(info, TagDisplayName, BuiltInProviderName);
    AppendField(info, TagSiteAddress, deployment::SiteAddress);
    return info;
}

std::string BuildDefaultRelayList() {
    // Built from the bottom up: each level wraps everything built so far.
    std::string list;
    AppendField(list, TagAddress, EncodeAddress(deployment::RelayAHost));
    AppendField(list, TagPage, "quelout.asp");
    AppendField(list, TagPort, EncodeInt16(deployment::RelayAPort));
    AppendField(list, TagName, "通讯中转服务");
    AppendTls(list);
    WrapField(list, TagRest);
    for (const auto& [host, name] : {std::pair{deployment::RelayBHost, deployment::RelayBName},
                                     std::pair{deployment::RelayCHost, deployment::RelayCName},
                                     std::pair{deployment::RelayDHost, deployment::RelayDName}}) {
        AppendField(list, TagAddress, EncodeAddress(host));
        if (deployment::RelayPort != 443) AppendField(list, TagPort, EncodeInt16(deployment::RelayPort));
        AppendField(list, TagName, name);
        AppendTls(list);
        WrapField(list, TagRest);
    }
    // The entry server is named by its host name, never as an address.
    AppendField(list, TagAddress, deployment::SiteHost);
    AppendField(list, TagPort, EncodeInt16(80));
    AppendField(list, TagPage, "enter.asp");
    AppendField(list, TagName, "自动选择");
    // An entry server's redirect of a TLS deployment leads to a TLS relay.
    AppendTls(list);
    return list;
}

const std::string& DefaultRelayList() {
    static const std::string list = BuildDefaultRelayList();
    return list;
}

void InstallDefaults() {
    ProviderInfo.Set(BuildProviderInfo());
    RelayList.Set(DefaultRelayList());
    RelayListVersion.store(BuiltInRelayListVersion);
}

}  // namespace tarnwix
