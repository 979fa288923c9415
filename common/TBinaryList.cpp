/*
 * Keeps pairs sorted by key in one vector, so a lookup halves the range while inserts and deletes
 * shift the later pairs. Add relies on Find, whose position on a miss is also the insertion point,
 * and this keeps the order intact. The comparison must stay the same while pairs are stored, since
 * the search trusts their order.
 */
#include "common/TBinaryList.h"

#include <algorithm>
#include <cctype>

namespace tarnwix {

int CompareBytes(const std::string& a, const std::string& b) {
    // std::string::compare compares char_traits<char>, which orders as unsigned.
    const int c = a.compare(b);
    return c < 0 ? -1 : (c > 0 ? 1 : 0);
}

int TBinaryList::CompareKeys(const std::string& a, const std::string& b) const {
    if (m_compare) return m_compare(a, b);
    const std::size_t n = std::min(a.size(), b.size());
    for (std::size_t i = 0; i < n; ++i) {
        // The cast keeps bytes from 0x80 up non-negative, as tolower requires.
        const int x = std::tolower(static_cast<unsigned char>(a[i]));
        const int y = std::tolower(static_cast<unsigned char>(b[i]));
        if (x != y) return x < y ? -1 : 1;
    }
    return a.size() == b.size() ? 0 : (a.size() < b.size() ? -1 : 1);
}

bool TBinaryList::Find(const std::string& key, std::size_t& index) const {
    std::size_t low = 0;
    std::size_t high = m_items.size();
    // Everything before low sorts below the key, and everything from high on sorts above it.
    while (low < high) {
        const std::size_t mid = low + (high - low) / 2;
        const int c = CompareKeys(m_items[mid].first, key);
        if (c < 0) {
            low = mid + 1;
        } else if (c > 0) {
            high = mid;
        } else {
            index = mid;
            return true;
        }
    }
    // With keys b and d, looking for c ends with low = 1, between them.
    index = low;
    return false;
}

std::size_t TBinaryList::Add(const std::string& key, TObject* object) {
    std::size_t index = 0;
    if (Find(key, index)) return index;
    m_items.insert(m_items.begin() + static_cast<std::ptrdiff_t>(index), {key, object});
    return index;
}

void TBinaryList::Delete(std::size_t index) {
    if (index < m_items.size()) m_items.erase(m_items.begin() + static_cast<std::ptrdiff_t>(index));
}

}  // namespace tarnwix
