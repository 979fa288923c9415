// A sorted list of (key, object) pairs searched by binary search. The objects
// are not owned. Its comparison is the routine set with SetCompare, else a
// case-insensitive ASCII comparison. Not thread-safe by itself: TIndexList
// guards one with its lock.
#pragma once

#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "common/TObject.h"

namespace tarnwix {

class TBinaryList {
public:
    // Negative, zero or positive, as a < b, a == b or a > b.
    using Compare = std::function<int(const std::string& a, const std::string& b)>;

    void SetCompare(Compare compare) { m_compare = std::move(compare); }

    // Whether key is present; index is where it is or where it would go.
    bool Find(const std::string& key, std::size_t& index) const;
    // Adds the pair in order and returns its index. A key that is present keeps
    // its first pair; the index of that pair is returned.
    std::size_t Add(const std::string& key, TObject* object);
    void Delete(std::size_t index);

    std::size_t Count() const { return m_items.size(); }
    const std::string& Key(std::size_t index) const { return m_items.at(index).first; }
    TObject* Object(std::size_t index) const { return m_items.at(index).second; }

private:
    int CompareKeys(const std::string& a, const std::string& b) const;

    Compare m_compare;
    std::vector<std::pair<std::string, TObject*>> m_items;
};

// Byte-wise comparison: unsigned bytes, first difference decides, a prefix first.
int CompareBytes(const std::string& a, const std::string& b);

}  // namespace tarnwix
