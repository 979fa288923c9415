// Carries a relay connection's bytes through its TLS session on a thread of
// its own, so that the owner keeps a plain socket: one end of a socket pair,
// on which the channel polls, reads and writes exactly as on a TCP socket.
// What the owner writes there is encrypted to the relay; what the relay sends
// is decrypted and written there.
//
// The owner ends it by closing its end: the relay then gets a TLS close and
// its socket is closed. An owner that shuts down only its sending side gets
// the relay's TLS close after what it wrote, and reads on until the relay
// ends the connection. When the relay's side ends (a
// close, a reset, a bad record), what it sent before is handed on and the
// owner's end then reads the end of the stream; a failure of the TLS layer
// leaves one error line with the relay's address.
#pragma once

#include <memory>
#include <thread>

#include "common/TObject.h"
#include "conn/TlsSession.h"

namespace tarnwix {

class TTlsPump : public TObject {
public:
    // Takes a session whose handshake has passed. ownerEnd receives the
    // owner's end of the socket pair (-1 when none could be made).
    TTlsPump(std::unique_ptr<TTlsSession> session, int& ownerEnd);
    // Waits for the thread: the owner closes its end first.
    ~TTlsPump() override;
    TTlsPump(const TTlsPump&) = delete;
    TTlsPump& operator=(const TTlsPump&) = delete;

    const TTlsInfo& Info() const { return m_session->Info(); }

private:
    void Run();

    std::unique_ptr<TTlsSession> m_session;
    int m_pumpEnd = -1;
    std::thread m_thread;
};

}  // namespace tarnwix
