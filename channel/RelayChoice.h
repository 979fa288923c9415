// The relay choice: one item per entry of the relay list in use (its shown text
// and its TAgentInfo), and the selected index. The communication settings fill
// it from the relay list; the window only shows and edits it; the service
// start reads the selection and the entries. Item 0 is the automatic choice.
//
// Thread-safe: a login may refill it on its own thread while the window reads.
#pragma once

#include <mutex>
#include <string>
#include <vector>

#include "common/TAgentInfo.h"

namespace tarnwix {

struct TRelayChoiceItem {
    std::string text;     // tag 9 of the entry, else its host text
    TAgentInfo agent;     // host, port (443 when the list gives 0), page, TLS
};

class TRelayChoice {
public:
    // The items of a relay list, first entry first.
    static std::vector<TRelayChoiceItem> ItemsOf(const std::string& relayList);

    // Replaces the items; the selection becomes -1 (none).
    void Fill(std::vector<TRelayChoiceItem> items);
    std::vector<TRelayChoiceItem> Items() const;
    std::size_t Count() const;
    // -1 when nothing is selected.
    int SelectedIndex() const;
    void Select(int index);
    // Selects the item whose text equals text without regard to letter case;
    // none when no item does.
    void SelectText(const std::string& text);
    // The selected item's text; empty when none is selected.
    std::string SelectedText() const;

private:
    mutable std::mutex m_lock;  // m_items, m_selected
    std::vector<TRelayChoiceItem> m_items;
    int m_selected = -1;
};

}  // namespace tarnwix
