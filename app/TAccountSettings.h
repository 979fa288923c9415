// What the account dialog does, without the window: the stored account and
// password (read at start-up, written on OK), handed to the client channel,
// which sends them at its next login; and the registration page's address.
#pragma once

#include <atomic>
#include <string>

#include "app/AccountSettings.h"

namespace tarnwix {

class IRelayChannel;

class TAccountSettings {
public:
    // databasePath: the settings store (empty: the user's own).
    explicit TAccountSettings(IRelayChannel& channel, std::string databasePath = {});

    // Start-up: the stored values (empty when none, or when the store cannot
    // be read), handed to the channel.
    StoredAccount Load();
    // OK: an empty field deletes its value, a password is stored protected;
    // then both go to the channel. False when the store could not take them
    // (its error line is logged); the channel has them all the same.
    bool Store(const StoredAccount& account);
    // The values the channel holds: what the dialog shows again after Cancel.
    StoredAccount InUse() const;
    // The stored password is sealed with a key that cannot be reached and the
    // user has not given it again: no login may be tried (it would fail and
    // count against the account). Any thread.
    bool PasswordSealedAway() const { return m_sealedAway.load(); }
    // The user's text for that case, in the interface's language.
    static std::string SealedAwayText();

    // "main.asp?Query=Register" on the service web site.
    static std::string RegisterPageAddress();

private:
    IRelayChannel& m_channel;
    const std::string m_databasePath;
    std::atomic<bool> m_sealedAway{false};
};

}  // namespace tarnwix
