#include "conn/RelayTrust.h"

#include "conn/RelaySettings.h"

namespace tarnwix {

TRelayTrust::TRelayTrust(std::string host, TRelayTls tls)
    : m_host(std::move(host)), m_tls(std::move(tls)), m_checkedName(m_host) {}

TRelayTrust TRelayTrust::Redirected(std::string host, bool https, bool overTls) const {
    TRelayTrust next = *this;
    next.m_host = std::move(host);
    // A redirect never turns TLS off, and the pin goes with it: a pinned
    // relay vouches only for relays with its own key.
    next.m_tls.on = m_tls.on || https;
    if (overTls) next.m_checkedName = next.m_host;
    return next;
}

std::string TRelayTrust::Explanation() const {
    if (!NamedByPlainRedirect() || !m_tls.pin.empty()) return {};
    return "the relay was named by a plain redirect, so without a pin its certificate must name " + m_checkedName;
}

TRelayTrust ConfiguredRelayTrust() {
    const TRelayTls tls = RelayTls.Get();
    const std::string host = RelayHost.Get();
    const TEntryRedirect redirect = EntryRedirect.Get();
    if (redirect.host == host && redirect.port == RelayPort.load() && !redirect.fixedName.empty())
        return TRelayTrust(redirect.fixedName, tls).Redirected(host, false, false);
    return TRelayTrust(host, tls);
}

void NoteEntryRedirect(const std::string& host, int port) {
    // A chain of redirects keeps the name of the entry that began it.
    TEntryRedirect redirect;
    redirect.host = host;
    redirect.port = port;
    redirect.fixedName = ConfiguredRelayTrust().CheckedName();
    EntryRedirect.Set(std::move(redirect));
}

}  // namespace tarnwix
