/*
 * Puts one lock around a TLS connection's reads and its closing, so the socket is not closed under
 * a waiting reader.
 */
#include "channel/ChannelConn.h"

#include <sys/socket.h>

namespace tarnwix {

TChannelConn::~TChannelConn() { Close(); }

bool TChannelConn::IsReady() const { return Connected() && m_loggedIn; }

int TChannelConn::Close() {
    // The TLS close goes before the shutdown below, which ends all sending.
    SendTlsClose();
    // Shut down before locking: a waiting reader holds the lock, and taking it first would mean
    // sitting out that reader's timeout.
    int socket = m_socket.load();
    if (socket >= 0) ::shutdown(socket, SHUT_RDWR);
    std::lock_guard lock(m_connLock);
    m_loggedIn = false;
    return TSSLConn::Close();
}

bool TChannelConn::EndSending() {
    std::lock_guard lock(m_connLock);
    return TSSLConn::EndSending();
}

int TChannelConn::Receive(void* buffer, int count, int timeout) {
    std::lock_guard lock(m_connLock);
    return TSSLConn::Receive(buffer, count, timeout);
}

int TChannelConn::WaitData(int timeout) {
    std::lock_guard lock(m_connLock);
    return TSSLConn::WaitData(timeout);
}

}  // namespace tarnwix
