// Whom the client trusts with a password or a login ticket on a relay that
// speaks TLS. The rule:
//
//   A TLS relay's trust never comes from plain input alone. What the client
//   learns without authentication (the entry server's page, which comes over
//   plain HTTP; a login's redirect from a relay without TLS) may send it to
//   another address or port and may ask for TLS, but it can choose neither a
//   pin nor the name that a certificate is checked against. So a relay gets
//   the login only when
//   - its key has the pin of its relay entry (the built-in list, or a list a
//     relay pushed at login), or of the pinned relay that redirected to it; or
//   - without a pin, the system trusts its certificate for a name fixed
//     before any plain input: the entry's own host, or the host named by a
//     redirect that came over a TLS connection whose relay passed this check.
//   After a plain redirect to another name the certificate is still checked
//   against the name fixed before it: an attacker on the path can send the
//   client to a relay of their own, but that relay cannot prove the name.
//
// A relay that fails the check fails the TLS handshake, before a byte of the
// login is sent (TTlsSession).
#pragma once

#include <string>

#include "common/RelayEntryTls.h"

namespace tarnwix {

class TRelayTrust {
public:
    TRelayTrust() = default;
    // A relay as its entry names it.
    TRelayTrust(std::string host, TRelayTls tls);

    // Where a redirect to host leads, as told by the relay (or entry server)
    // that this trust describes. https: the redirect's scheme. overTls: it
    // came over a TLS connection that passed this trust's check (so it is as
    // trusted as that relay); otherwise it is plain input.
    TRelayTrust Redirected(std::string host, bool https, bool overTls) const;

    const std::string& Host() const { return m_host; }
    const TRelayTls& Tls() const { return m_tls; }
    // The name the certificate must carry when there is no pin.
    const std::string& CheckedName() const { return m_checkedName; }
    // A plain redirect chose the host, and it differs from the checked name.
    bool NamedByPlainRedirect() const { return m_host != m_checkedName; }
    // For an error line when the check fails: why the relay's own name was
    // not enough; empty when it was its own name that failed.
    std::string Explanation() const;

    bool operator==(const TRelayTrust&) const = default;

private:
    std::string m_host;
    TRelayTls m_tls;
    std::string m_checkedName;
};

// The trust of the configured relay (RelayHost, RelayTls), with what an entry
// server's plain redirect changed (RelaySettings.h). Read on Open's thread.
TRelayTrust ConfiguredRelayTrust();
// Records an entry server's plain redirect to host and port, before RelayHost
// and RelayPort take them: the name fixed before it stays the checked name.
void NoteEntryRedirect(const std::string& host, int port);

}  // namespace tarnwix
