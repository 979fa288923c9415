/*
 * Puts a sorted list behind a lock that Contains and Take hold for one call, and Lock and Unlock
 * across several.
 */
#include "common/TIndexList.h"

namespace tarnwix {

TIndexList::TIndexList() { m_list.SetCompare(CompareBytes); }

TBinaryList& TIndexList::Lock() {
    m_lock.lock();
    return m_list;
}

void TIndexList::Unlock() { m_lock.unlock(); }

bool TIndexList::Contains(const std::string& key) {
    std::lock_guard guard(m_lock);
    std::size_t index = 0;
    return m_list.Find(key, index);
}

TObject* TIndexList::Take(const std::string& key) {
    // One holding covers search and removal, so the index found is still right at Delete.
    std::lock_guard guard(m_lock);
    std::size_t index = 0;
    if (!m_list.Find(key, index)) return nullptr;
    TObject* object = m_list.Object(index);
    m_list.Delete(index);
    return object;
}

}  // namespace tarnwix
