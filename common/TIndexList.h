// The thread-safe keyed table of objects (the channel's node table): a
// TBinaryList with byte-wise key order under one recursive lock. The objects
// are not owned: taking a key out or destroying the table leaves them alive.
#pragma once

#include <mutex>
#include <string>

#include "common/TBinaryList.h"
#include "common/TObject.h"

namespace tarnwix {

class TIndexList : public TObject {
public:
    TIndexList();
    TIndexList(const TIndexList&) = delete;
    TIndexList& operator=(const TIndexList&) = delete;

    // Takes the lock and hands out the inner list for several operations under
    // one holding; every Lock must be matched by Unlock on the same thread.
    TBinaryList& Lock();
    void Unlock();

    bool Contains(const std::string& key);
    // Removes the key and returns its object; nullptr when the key is absent.
    TObject* Take(const std::string& key);

private:
    // Guards every use of m_list. Recursive: a thread holding it through Lock
    // may call Contains and Take. No other lock is taken while it is held here.
    std::recursive_mutex m_lock;
    TBinaryList m_list;
};

}  // namespace tarnwix
