#pragma once
// The node ids one channel holds and what each holds: a live node, or (with
// wide node ids) only the id, from the relay's close until the client's. Ids
// run up to 65535; only held ones take room, so a channel with a few nodes
// stays small however high their ids. Used on the session's one thread.
#include <cstddef>
#include <memory>
#include <unordered_map>
#include <vector>

#include "common/ChannelWire.h"

namespace tarnwix::relay {

class Node;

class NodeTable {
public:
    // The live node of the id; null when the id is free or closing.
    std::shared_ptr<Node> Find(wire::NodeId id) const {
        const auto it = m_ids.find(id);
        return it == m_ids.end() ? nullptr : it->second;
    }
    bool Held(wire::NodeId id) const { return m_ids.count(id) != 0; }
    bool Closing(wire::NodeId id) const {
        const auto it = m_ids.find(id);
        return it != m_ids.end() && !it->second;
    }
    // Ids held, live or closing.
    size_t HeldCount() const { return m_ids.size(); }

    // The id must be free.
    void Add(wire::NodeId id, std::shared_ptr<Node> node) { m_ids.emplace(id, std::move(node)); }
    // The id stays held without its node until the client's close.
    void KeepClosing(wire::NodeId id) { m_ids[id].reset(); }
    // Frees the id; returns its node, null when it had none (closing or free).
    std::shared_ptr<Node> Release(wire::NodeId id) {
        const auto it = m_ids.find(id);
        if (it == m_ids.end()) return nullptr;
        std::shared_ptr<Node> node = std::move(it->second);
        m_ids.erase(it);
        return node;
    }
    // Frees every id; returns the live nodes.
    std::vector<std::shared_ptr<Node>> ReleaseAll() {
        std::vector<std::shared_ptr<Node>> nodes;
        for (auto& [id, node] : m_ids)
            if (node) nodes.push_back(std::move(node));
        m_ids.clear();
        return nodes;
    }

private:
    std::unordered_map<wire::NodeId, std::shared_ptr<Node>> m_ids;  // null: closing
};

}  // namespace tarnwix::relay
