// What the program (the window, tarnwixd, their service control) asks of the
// channel to the relay (ClientChannel.h carries it). Every operation is
// thread-safe; Activate blocks until the start or the stop is done.
#pragma once

#include <functional>
#include <string>

#include "channel/ConnectionTest.h"

namespace tarnwix {

class IRelayChannel {
public:
    virtual ~IRelayChannel() = default;

    // On: connect to the configured relay and log in (failures go to the
    // error log; IsActive tells the outcome). Off: the nodes end, the logout
    // goes, the connection closes; the ticket is forgotten.
    virtual void Activate(bool on) = 0;
    virtual bool IsActive() const = 0;
    // An open in progress gives up at once, and every later one fails (the
    // program is quitting).
    virtual void AbandonOpens() = 0;
    // The open in progress gives up at once (the user stopped the start);
    // later ones go on as usual.
    virtual void CancelOpen() {}

    // Values of the account dialog, read by every full login.
    virtual void SetAccount(std::string account, std::string password) = 0;
    virtual std::string Account() const = 0;
    virtual std::string Password() const = 0;
    virtual std::string LoginTicket() const = 0;
    virtual int MemberLevel() const = 0;
    // The relay's text when it refused the account and password at the last
    // login ("Account or password incorrect"); empty otherwise.
    virtual std::string LoginRefusal() const { return {}; }
    // Called after a login reply brought a new relay list; set before Activate.
    virtual void SetRelayListHandler(std::function<void()> handler) = 0;

    // Tests the connection now and replaces it when it is dead (blocks).
    virtual TConnectionTest TestConnection() = 0;
    // A reconnect waiting for its next attempt makes it now.
    virtual void HurryReconnect() = 0;
    // The numeric address of the far end of the current connection; empty
    // while there is none.
    virtual std::string PeerAddress() const = 0;
    virtual bool EchoAgreed() const = 0;
};

}  // namespace tarnwix
