#include "proxy/TServiceSettings.h"

#include <unistd.h>

#include <algorithm>

#include "common/MessageTable.h"
#include "common/ProcessValues.h"
#include "common/SocketHelpers.h"
#include "common/TextHelpers.h"
#include "platform/SettingsIndex.h"
#include "platform/SettingsStore.h"
#include "proxy/HostsFile.h"
#include "proxy/PortText.h"
#include "proxy/ProxyServer.h"
#include "common/SocketHelpers.h"

namespace tarnwix {

namespace {

constexpr int kEntryPort = 4;
constexpr int kEntryCheck = 11;
constexpr int kEntryFailure = 16;
constexpr int kEntrySuccess = 17;

int ToPort(const std::string& text) {
    const std::optional<int> n = PortNumber(text);
    if (!n) throw EPortConversion("'" + text + "' is not a valid integer value");
    return *n;
}

// Whether a TCP listener can be opened on the port on all local addresses.
bool CanListen(int port) {
    const int fd = OpenListenSocket(port, 1);
    if (fd < 0) return false;
    ::close(fd);
    return true;
}

}  // namespace

TServiceSettings::TServiceSettings(IProxyServer& server, std::string databasePath, std::string hostsPath)
    : m_server(server), m_databasePath(std::move(databasePath)), m_hostsPath(std::move(hostsPath)) {}

const std::vector<std::string>& TServiceSettings::PortChoices() {
    static const std::vector<std::string> choices = {"110 [POP3 MAIL]", "80  [HTTP WEB]", "25  [SMTP MAIL]",
                                                     "23  [TELNET]"};
    return choices;
}

std::unique_ptr<SettingsStore> TServiceSettings::Store() const {
    return m_databasePath.empty() ? std::make_unique<SettingsStore>() : std::make_unique<SettingsStore>(m_databasePath);
}

std::string TServiceSettings::RememberedValue(const std::string& name) const {
    auto store = Store();
    if (!store->OpenKeyReadOnly(settings::SettingsKey) || !store->ValueExists(name)) return {};
    return store->ReadString(name);
}

void TServiceSettings::Load() {
    auto store = Store();
    if (!store->OpenKey(SettingsRoot, false)) return;
    if (store->ValueExists(settings::SocksPort)) socksPort = std::to_string(store->ReadInteger(settings::SocksPort));
    if (store->ValueExists(settings::HttpPort)) httpPort = std::to_string(store->ReadInteger(settings::HttpPort));
    if (store->ValueExists(settings::LocalResolution)) useOnline = store->ReadBool(settings::LocalResolution);
    store->CloseKey();

    if (store->OpenKeyReadOnly(settings::SettingsKey)) {
        hostList = store->ValueNames();
        std::sort(hostList.begin(), hostList.end());
        if (!hostList.empty() && hostList.front().empty()) hostList.erase(hostList.begin());
        const std::string last = store->ValueExists("") ? store->ReadString("") : std::string();
        host = std::find(hostList.begin(), hostList.end(), last) != hostList.end() ? last
               : hostList.empty()                                                  ? std::string()
                                                                                   : hostList.front();
        store->CloseKey();
        HostChanged();
    }

    if (!store->OpenKeyReadOnly(settings::MappingsKey)) return;
    const std::vector<std::string> names = store->ValueNames();
    std::vector<PortMapping> loaded;
    // From the last to the first; a name that is not a port ends the loading
    // there, leaving the rest unloaded.
    for (auto it = names.rbegin(); it != names.rend(); ++it) {
        const std::optional<int> local = PortNumber(*it);
        if (!local) break;
        m_server.AddBinding(*local);
        const SplitResult target = SplitAt(":", store->ReadString(*it));
        const std::string portText = CleanPortText(target.after);
        PortMapping m;
        m.localPort = *it;
        m.target.host = target.before;
        m.target.port = static_cast<std::uint16_t>(portText.empty() ? 0 : PortNumber(portText).value_or(0));
        loaded.insert(loaded.begin(), m);
        if (useOnline) SetHostsEntry(m_hostsPath, m.target.host, true);
    }
    m_server.SetMappings(std::move(loaded));
}

void TServiceSettings::Unload() {
    std::vector<PortMapping> mappings = m_server.Mappings();
    for (const PortMapping& m : mappings) SetHostsEntry(m_hostsPath, m.target.host, false);
    m_server.SetMappings({});
}

void TServiceSettings::HostChanged() {
    if (host.empty()) {
        port.clear();
        localPort.clear();
        return;
    }
    applyEnabled = true;
    const SplitResult remembered = SplitAt(":", RememberedValue(host));
    port = remembered.before;
    localPort = CleanPortText(remembered.after);
}

void TServiceSettings::PortChanged(bool fromPortBox) {
    applyEnabled = true;
    if (fromPortBox) localPort = CleanPortText(port);
}

void TServiceSettings::Apply() {
    m_server.SetLocalConnectOnly(localConnectOnly);
    m_server.SetSocksPort(ToPort(socksPort));
    m_server.SetHttpPort(ToPort(httpPort));
    {
        auto store = Store();
        if (store->OpenKey(SettingsRoot, true)) {
            store->WriteInteger(settings::SocksPort, m_server.SocksPort());
            store->WriteInteger(settings::HttpPort, m_server.HttpPort());
        }
    }
    if (host.empty() || port.empty() || localPort.empty()) return;

    // Both port fields are checked before anything is stored, so a mapping
    // that could never be loaded again is never written.
    const int local = ToPort(localPort);
    const std::string targetPortText = CleanPortText(port);
    const int targetPort = targetPortText.empty() ? 0 : ToPort(targetPortText);

    auto store = Store();
    if (store->OpenKey(SettingsRoot, true)) store->WriteBool(settings::LocalResolution, useOnline);
    if (store->OpenKey(settings::SettingsKey, true)) {
        store->WriteString(host, port + ":" + localPort);
        store->WriteString("", host);
    }
    if (store->OpenKey(settings::MappingsKey, true)) store->WriteString(localPort, host + ":" + port);
    store->CloseKey();

    if (std::find(hostList.begin(), hostList.end(), host) == hostList.end()) {
        hostList.insert(std::upper_bound(hostList.begin(), hostList.end(), host), host);
    }
    std::vector<PortMapping> mappings = m_server.Mappings();
    auto existing =
        std::find_if(mappings.begin(), mappings.end(), [&](const PortMapping& m) { return m.localPort == localPort; });
    if (existing != mappings.end()) SetHostsEntry(m_hostsPath, existing->target.host, false);
    SetHostsEntry(m_hostsPath, host, useOnline);
    applyEnabled = false;
    if (existing != mappings.end()) {
        existing->target.host = host;
        existing->target.port = static_cast<std::uint16_t>(targetPort);
    } else {
        PortMapping m;
        m.localPort = localPort;
        m.target.host = host;
        m.target.port = static_cast<std::uint16_t>(targetPort);
        mappings.push_back(m);
        m_server.AddBinding(local);
    }
    m_server.SetMappings(std::move(mappings));
}

void TServiceSettings::Ok() {
    if (applyEnabled) Apply();
}

void TServiceSettings::Delete() {
    {
        auto store = Store();
        if (store->OpenKey(settings::SettingsKey, true)) {
            store->DeleteValue(host);
            if (store->ValueExists("") && store->ReadString("") == host) store->DeleteValue("");
        }
    }
    SetHostsEntry(m_hostsPath, host, false);

    std::vector<PortMapping> mappings = m_server.Mappings();
    auto it = std::find_if(mappings.begin(), mappings.end(),
                           [&](const PortMapping& m) { return m.localPort == localPort && m.target.host == host; });
    if (it != mappings.end()) {
        auto store = Store();
        if (store->OpenKey(settings::MappingsKey, true)) store->DeleteValue(localPort);
        mappings.erase(it);
        m_server.SetMappings(std::move(mappings));
        if (const std::optional<int> local = PortNumber(localPort)) m_server.RemoveBinding(*local);
    }

    hostList.erase(std::remove(hostList.begin(), hostList.end(), host), hostList.end());
    host = hostList.empty() ? std::string() : hostList.front();
    HostChanged();
}

std::string TServiceSettings::TestLocalPort() {
    const int p = ToPort(localPort);
    std::string text;
    if (p == m_server.SocksPort()) {
        text = std::to_string(p) + " " + NotAvailableText("Socks");
    } else if (p == m_server.HttpPort()) {
        text = std::to_string(p) + " " + NotAvailableText("HTTP");
    } else if (!CanListen(p)) {
        text = std::to_string(p) + " " + NotAvailableText("");
    }
    if (!text.empty()) return MessageText(kEntryCheck) + " " + MessageText(kEntryFailure) + ": " + text;
    return MessageText(kEntryCheck) + " " + MessageText(kEntrySuccess);
}

bool TServiceSettings::TestServicePorts(std::string& message) {
    for (const std::string& text : {socksPort, httpPort}) {
        const int p = ToPort(text);
        if (!IsPortFree(p)) {
            message = MessageText(kEntryPort) + " " + std::to_string(p) + " " + NotAvailableText("");
            return false;
        }
    }
    message = MessageText(kEntryCheck) + " " + MessageText(kEntrySuccess);
    return true;
}

}  // namespace tarnwix
