/*
 * Keeps the edited settings, their stored copies, the running proxy server and the hosts file in
 * step. Load reads the store into the fields and hands the port mappings to the server; Apply goes
 * the other way, and Delete takes the chosen host out of both. Hosts file lines are switched
 * through SwitchHostsName, which also notes them in the store, so that a later Load can remove
 * lines that no mapping wants any more. Ok calls Apply only while applyEnabled is set, which a
 * change of host or port does.
 */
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

// Throws on text that is no port, so a caller that must not store bad text converts it before
// writing.
int ToPort(const std::string& text) {
    const std::optional<int> n = PortNumber(text);
    if (!n) throw EPortConversion("'" + text + "' is not a valid integer value");
    return *n;
}

// Whether a TCP listener can be opened on the port on all local addresses.
bool CanListen(int port) {
    // A trial listener, closed again at once, so a backlog of 1 is enough.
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
    // An empty path leaves the choice of database to SettingsStore's own default.
    return m_databasePath.empty() ? std::make_unique<SettingsStore>() : std::make_unique<SettingsStore>(m_databasePath);
}

std::string TServiceSettings::RememberedValue(const std::string& name) const {
    auto store = Store();
    // A missing key and a missing value look the same to the caller: an empty string.
    if (!store->OpenKeyReadOnly(settings::SettingsKey)) return {};
    return store->FindString(name).value_or("");
}

void TServiceSettings::Load() {
    auto store = Store();
    if (!store->OpenKey(SettingsRoot, false)) return;
    // A value missing from the store leaves its field as it was, so the defaults survive.
    if (auto stored = store->FindInteger(settings::SocksPort)) socksPort = std::to_string(*stored);
    if (auto stored = store->FindInteger(settings::HttpPort)) httpPort = std::to_string(*stored);
    useOnline = store->FindBool(settings::LocalResolution).value_or(useOnline);
    store->CloseKey();

    if (store->OpenKeyReadOnly(settings::SettingsKey)) {
        hostList = store->ValueNames();
        std::sort(hostList.begin(), hostList.end());
        // The unnamed value holds the last chosen host and is no host itself; sorting has put its
        // empty name first, where it is dropped.
        if (!hostList.empty() && hostList.front().empty()) hostList.erase(hostList.begin());
        const std::string last = store->FindString("").value_or("");
        // The last host counts only if it is still listed; otherwise the first in order is chosen,
        // or none.
        host = std::find(hostList.begin(), hostList.end(), last) != hostList.end() ? last
               : hostList.empty()                                                  ? std::string()
                                                                                   : hostList.front();
        store->CloseKey();
        HostChanged();
    }

    // Noted lines that no mapping wants go out before the wanted ones are put in. With useOnline
    // off, wanted stays empty, so every noted name is up for removal.
    const std::vector<std::string> wanted = LoadMappings(*store);
    for (const std::string& name : NotedHostsLines()) {
        if (std::find(wanted.begin(), wanted.end(), name) == wanted.end()) SwitchHostsName(name, false);
    }
    for (const std::string& name : wanted) SwitchHostsName(name, true);
}

std::vector<std::string> TServiceSettings::LoadMappings(SettingsStore& store) {
    std::vector<std::string> wanted;
    // Without the key the server keeps its present mappings, because SetMappings is not reached.
    if (!store.OpenKeyReadOnly(settings::MappingsKey)) return wanted;
    const std::vector<std::string> names = store.ValueNames();
    std::vector<PortMapping> loaded;
    // From the last to the first; a name that is not a port ends the loading
    // there, leaving the rest unloaded.
    for (auto it = names.rbegin(); it != names.rend(); ++it) {
        const std::optional<int> local = PortNumber(*it);
        if (!local) break;
        const std::optional<std::string> stored = store.FindString(*it);
        if (!stored) continue;
        m_server.AddBinding(*local);
        // The value has the form Apply writes, host:port: mail.example:110 gives the host
        // mail.example and the port text 110.
        const SplitResult target = SplitAt(":", *stored);
        const std::string portText = CleanPortText(target.after);
        PortMapping m;
        m.localPort = *it;
        m.target.host = target.before;
        // A target port that is empty or unreadable becomes 0; the mapping is still loaded.
        m.target.port = static_cast<std::uint16_t>(portText.empty() ? 0 : PortNumber(portText).value_or(0));
        // Inserting at the front undoes the backward walk, so the server gets the mappings in the
        // order of ValueNames.
        loaded.insert(loaded.begin(), m);
        if (useOnline) wanted.push_back(m.target.host);
    }
    m_server.SetMappings(std::move(loaded));
    store.CloseKey();
    return wanted;
}

// The stored mappings stay, so a later Load can bring them back; what goes is the server's list
// and the hosts lines with their notes.
void TServiceSettings::Unload(HostsPrompt prompt) {
    std::vector<PortMapping> mappings = m_server.Mappings();
    for (const PortMapping& m : mappings) SwitchHostsName(m.target.host, false, prompt);
    m_server.SetMappings({});
}

void TServiceSettings::SwitchHostsName(const std::string& name, bool enable, HostsPrompt prompt) {
    if (!IsSwitchableHostsName(name)) return;
    // The note is written before a line is added and deleted only after its removal succeeded. A
    // stop or refusal in between thus leaves at worst a note without a line, never a line that
    // Load knows nothing of.
    if (enable) {
        NoteHostsLine(name, true);
        SetHostsEntry(m_hostsPath, name, true, prompt);
    } else if (SetHostsEntry(m_hostsPath, name, false, prompt)) {
        NoteHostsLine(name, false);
    }
}

void TServiceSettings::NoteHostsLine(const std::string& name, bool on) {
    try {
        auto store = Store();
        if (!store->OpenKey(settings::HostsLinesKey, true)) return;
        // Each note stores the path of the hosts file it belongs to. Switching off deletes it only
        // if that path is ours, so a note made for another hosts file stays.
        if (on)
            store->WriteString(name, m_hostsPath);
        else if (store->FindString(name) == m_hostsPath)
            store->DeleteValue(name);
    } catch (const std::exception&) {
        // The store's line is logged; the hosts file itself was still switched.
    }
}

// A failure of the store ends the list with the names found so far; Load then goes on and does not
// touch the lines it was not told of.
std::vector<std::string> TServiceSettings::NotedHostsLines() const {
    std::vector<std::string> names;
    try {
        auto store = Store();
        if (!store->OpenKeyReadOnly(settings::HostsLinesKey)) return names;
        for (const std::string& name : store->ValueNames()) {
            if (store->FindString(name) == m_hostsPath) names.push_back(name);
        }
    } catch (const std::exception&) {
    }
    return names;
}

void TServiceSettings::HostChanged() {
    if (host.empty()) {
        port.clear();
        localPort.clear();
        return;
    }
    applyEnabled = true;
    // Apply stores port:localPort, the port with its label: "110 [POP3 MAIL]:8110" gives back the
    // list entry and the local port 8110.
    const SplitResult remembered = SplitAt(":", RememberedValue(host));
    port = remembered.before;
    localPort = CleanPortText(remembered.after);
}

void TServiceSettings::PortChanged(bool fromPortBox) {
    applyEnabled = true;
    // A new target port also presets the local port with the same number; otherwise localPort is
    // left as it stands.
    if (fromPortBox) localPort = CleanPortText(port);
}

void TServiceSettings::Apply() {
    m_server.SetLocalConnectOnly(localConnectOnly);
    m_server.SetSocksPort(ToPort(socksPort));
    m_server.SetHttpPort(ToPort(httpPort));
    {
        auto store = Store();
        if (store->OpenKey(SettingsRoot, true)) {
            // Read back from the server, so the store holds the ports the server reports and not
            // the text of the fields.
            store->WriteInteger(settings::SocksPort, m_server.SocksPort());
            store->WriteInteger(settings::HttpPort, m_server.HttpPort());
        }
    }
    // Without a complete mapping only the service ports are applied; useOnline is not stored and
    // applyEnabled is not cleared.
    if (host.empty() || port.empty() || localPort.empty()) return;

    // Both port fields are checked before anything is stored, so a mapping
    // that could never be loaded again is never written.
    const int local = ToPort(localPort);
    const std::string targetPortText = CleanPortText(port);
    // Port text that cleans to nothing counts as port 0, while other unreadable text throws here.
    const int targetPort = targetPortText.empty() ? 0 : ToPort(targetPortText);

    auto store = Store();
    if (store->OpenKey(SettingsRoot, true)) store->WriteBool(settings::LocalResolution, useOnline);
    if (store->OpenKey(settings::SettingsKey, true)) {
        // The two keys mirror each other: this one is looked up by host and holds both ports,
        // MappingsKey is looked up by local port and holds the target. The unnamed value tells
        // Load which host was chosen last.
        store->WriteString(host, port + ":" + localPort);
        store->WriteString("", host);
    }
    if (store->OpenKey(settings::MappingsKey, true)) store->WriteString(localPort, host + ":" + port);
    store->CloseKey();

    if (std::find(hostList.begin(), hostList.end(), host) == hostList.end()) {
        // Inserting at upper_bound keeps the order that Load established, without sorting again.
        hostList.insert(std::upper_bound(hostList.begin(), hostList.end(), host), host);
    }
    std::vector<PortMapping> mappings = m_server.Mappings();
    auto existing =
        std::find_if(mappings.begin(), mappings.end(), [&](const PortMapping& m) { return m.localPort == localPort; });
    // The local port identifies a mapping, so its former host gives up its line first. The order
    // matters when the host is unchanged: switching off last would remove the line just set.
    if (existing != mappings.end()) SwitchHostsName(existing->target.host, false);
    SwitchHostsName(host, useOnline);
    applyEnabled = false;
    // A known local port is already bound and only gets a new target; AddBinding is for new ones.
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
            // The last choice is cleared only if it names this host, so another host stays
            // remembered.
            if (store->FindString("") == host) store->DeleteValue("");
        }
    }
    SwitchHostsName(host, false);

    std::vector<PortMapping> mappings = m_server.Mappings();
    // Both local port and host have to match. If the port now serves another host, that mapping
    // stays and only the remembered host is deleted.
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
    // This comes last because the steps above still need the old host and localPort. HostChanged
    // then loads the ports of the next host, or clears both fields when none is left.
    host = hostList.empty() ? std::string() : hostList.front();
    HostChanged();
}

std::string TServiceSettings::TestLocalPort() {
    const int p = ToPort(localPort);
    std::string text;
    // The service ports are compared first so that the message can name the service that uses the
    // port; the trial listener could only tell that it is taken.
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
    // The check stops at the first port that is taken, so the message names just that one. Text
    // that is no port throws from ToPort instead of giving false.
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
