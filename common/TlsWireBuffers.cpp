/*
 * Carries TLS records through two memory buffers that an OpenSSL session uses as its BIO. For
 * input, the owner calls ReceiveSpace, fills the room and calls Received, after which the
 * session's Read consumes the bytes. For output, the session's Write appends records until
 * TakeOutgoing collects them. ReceiveSpace may move or reallocate the input, so a span from an
 * earlier call must not be used after the next one.
 */
#include "common/TlsWireBuffers.h"

#include <openssl/bio.h>

#include <algorithm>
#include <cstring>
#include <stdexcept>

namespace tarnwix {

namespace {

BIO_METHOD* MakeMethod(int (*read)(BIO*, char*, std::size_t, std::size_t*),
                       int (*write)(BIO*, const char*, std::size_t, std::size_t*),
                       long (*control)(BIO*, int, long, void*)) {
    BIO_METHOD* method = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "TLS wire buffers");
    if (!method || BIO_meth_set_read_ex(method, read) != 1 || BIO_meth_set_write_ex(method, write) != 1 ||
        BIO_meth_set_ctrl(method, control) != 1 ||
        BIO_meth_set_create(method, [](BIO* bio) {
            // OpenSSL refuses reads and writes on a BIO that is not marked as initialised.
            BIO_set_init(bio, 1);
            return 1;
        }) != 1)
        throw std::runtime_error("no BIO method for the TLS wire buffers");
    return method;
}

}  // namespace

bio_st* TTlsWireBuffers::NewBio() {
    // Made once and kept for the process's life, as OpenSSL's own methods are.
    static BIO_METHOD* const method = MakeMethod(&Read, &Write, &Control);
    BIO* bio = BIO_new(method);
    // The static callbacks find their buffers through this pointer.
    if (bio) BIO_set_data(bio, this);
    return bio;
}

std::span<char> TTlsWireBuffers::ReceiveSpace(std::size_t want) {
    if (m_inStart == m_inEnd) {
        m_inStart = m_inEnd = 0;
    } else if (m_in.size() - m_inEnd < want && m_inStart > 0) {
        // With a size of 100, start 60, end 90 and want 30, only 10 bytes are free; moving the 30
        // waiting bytes to the front frees 70 without growing.
        std::memmove(m_in.data(), m_in.data() + m_inStart, m_inEnd - m_inStart);
        m_inEnd -= m_inStart;
        m_inStart = 0;
    }
    if (m_in.size() - m_inEnd < want) m_in.resize(m_inEnd + want);
    return {m_in.data() + m_inEnd, m_in.size() - m_inEnd};
}

// The clamp keeps the end inside the buffer.
void TTlsWireBuffers::Received(std::size_t count) { m_inEnd = std::min(m_inEnd + count, m_in.size()); }

void TTlsWireBuffers::TakeOutgoing(std::string& records) {
    if (records.empty()) {
        // The swap also hands the caller's old capacity to m_out for reuse.
        records.swap(m_out);
    } else {
        records.append(m_out);
    }
    m_out.clear();
}

int TTlsWireBuffers::Read(BIO* bio, char* into, std::size_t size, std::size_t* read) {
    auto* self = static_cast<TTlsWireBuffers*>(BIO_get_data(bio));
    BIO_clear_retry_flags(bio);
    const std::size_t count = std::min(size, self->m_inEnd - self->m_inStart);
    *read = count;
    // The retry flag is what tells the session to try later; a bare 0 would look like a failed or
    // ended transport.
    if (count == 0) {
        // Nothing yet: the session asks again once more has been received.
        BIO_set_retry_read(bio);
        return 0;
    }
    std::memcpy(into, self->m_in.data() + self->m_inStart, count);
    self->m_inStart += count;
    return 1;
}

int TTlsWireBuffers::Write(BIO* bio, const char* from, std::size_t size, std::size_t* written) {
    auto* self = static_cast<TTlsWireBuffers*>(BIO_get_data(bio));
    BIO_clear_retry_flags(bio);
    self->m_out.append(from, size);
    *written = size;
    return 1;
}

long TTlsWireBuffers::Control(BIO* bio, int command, long, void*) {
    const auto* self = static_cast<const TTlsWireBuffers*>(BIO_get_data(bio));
    switch (command) {
        // OpenSSL flushes during the handshake and takes a result of 0 as a write that did not
        // finish.
        case BIO_CTRL_FLUSH: return 1;  // written records wait for the owner
        case BIO_CTRL_PENDING: return static_cast<long>(self->Incoming());
        case BIO_CTRL_WPENDING: return static_cast<long>(self->m_out.size());
        default: return 0;
    }
}

}  // namespace tarnwix
