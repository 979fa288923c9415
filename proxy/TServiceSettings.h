// The service settings without a window: the values of the service settings
// dialog (service ports, local-only flag, the port mapping being edited) and
// what its buttons do to the settings store, the proxy server's mappings and
// endpoints, and the hosts file. A window only shows and edits these values.
//
// Everything here runs on the user-interface thread while the proxy server
// is stopped.
#pragma once

#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "proxy/HostsFile.h"

namespace tarnwix {

class SettingsStore;
class IProxyServer;

// A port field that is not a decimal integer; what() names the text.
class EPortConversion : public std::invalid_argument {
public:
    using std::invalid_argument::invalid_argument;
};

class TServiceSettings {
public:
    // databasePath: the settings database (empty: the user's own);
    // hostsPath: the hosts file that mapped names are written to.
    TServiceSettings(IProxyServer& server, std::string databasePath, std::string hostsPath);

    // The dialog's fields.
    std::string socksPort = "1080";
    std::string httpPort = "8080";
    bool localConnectOnly = true;
    std::vector<std::string> hostList;  // remembered target hosts, sorted
    std::string host;
    std::string port;  // target port, optionally with a description: "110 [POP3 MAIL]"
    std::string localPort;
    bool useOnline = true;  // point mapped names at 127.0.0.1 in the hosts file
    bool applyEnabled = true;

    static const std::vector<std::string>& PortChoices();

    // Loads the stored ports and remembered hosts and all stored mappings into
    // the server (endpoints included), switching their names on in the hosts
    // file when useOnline is set; a line of ours that an earlier run left on
    // (it crashed, or ended where no prompt could be shown) and that no
    // mapping wants now is switched off. Once, at start-up.
    void Load();
    // Exit: every mapped name's hosts line is switched off and the mappings
    // leave the server (their endpoints stay). An end that nobody watches
    // passes Never: a line that needs the administrator's password stays
    // until the next start.
    void Unload(HostsPrompt prompt = HostsPrompt::Allowed);

    void HostChanged();
    void PortChanged(bool fromPortBox);

    // Apply the fields; raises EPortConversion for a port field that is not a
    // number, with what was done before that step kept.
    void Apply();
    // OK: apply when something is pending.
    void Ok();
    // Forget the host's remembered settings and delete its mapping.
    void Delete();

    // "Check Failure: 8110 not available" or "Check Success".
    std::string TestLocalPort();
    // Tests the service ports; false with "Port 1080 not available" when one
    // is taken, else true with "Check Success".
    bool TestServicePorts(std::string& message);

    const std::string& HostsPath() const { return m_hostsPath; }

private:
    std::unique_ptr<SettingsStore> Store() const;
    std::string RememberedValue(const std::string& host) const;
    // The stored mappings into the server; the names whose line goes on.
    std::vector<std::string> LoadMappings(SettingsStore& store);
    // Switches a mapped name's hosts line and keeps the record of the lines
    // that are on: noted before a line goes on, dropped once it is off.
    void SwitchHostsName(const std::string& name, bool enable, HostsPrompt prompt = HostsPrompt::Allowed);
    void NoteHostsLine(const std::string& name, bool on);
    std::vector<std::string> NotedHostsLines() const;

    IProxyServer& m_server;
    std::string m_databasePath;
    std::string m_hostsPath;
};

}  // namespace tarnwix
