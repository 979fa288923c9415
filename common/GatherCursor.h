// The way through a list of byte pieces that one gathered send after another
// writes out: each send takes what is left (up to MaxPieces pieces at once),
// and may take less, ending inside a piece; the cursor steps over what went.
#pragma once

#include <sys/uio.h>

#include <cstddef>
#include <string_view>

namespace tarnwix {

class TGatherCursor {
public:
    static constexpr std::size_t MaxPieces = 64;  // well below IOV_MAX

    TGatherCursor(const std::string_view* pieces, std::size_t count) : m_pieces(pieces), m_count(count) {}

    // Fills vector (MaxPieces entries) with what is left, empty pieces
    // skipped; the number of entries used, 0 when nothing is left.
    std::size_t Fill(iovec* vector) const {
        std::size_t used = 0;
        for (std::size_t i = m_first; i < m_count && used < MaxPieces; ++i) {
            const std::size_t skip = i == m_first ? m_firstSent : 0;
            if (m_pieces[i].size() == skip) continue;
            vector[used].iov_base = const_cast<char*>(m_pieces[i].data() + skip);
            vector[used].iov_len = m_pieces[i].size() - skip;
            ++used;
        }
        return used;
    }

    // Steps over `sent` bytes: whole pieces, then part of one.
    void Advance(std::size_t sent) {
        while (m_first < m_count && sent >= m_pieces[m_first].size() - m_firstSent) {
            sent -= m_pieces[m_first].size() - m_firstSent;
            m_firstSent = 0;
            ++m_first;
        }
        m_firstSent += sent;
    }

private:
    const std::string_view* m_pieces;
    std::size_t m_count;
    std::size_t m_first = 0;      // the first piece not yet sent whole
    std::size_t m_firstSent = 0;  // bytes of it already sent
};

}  // namespace tarnwix
