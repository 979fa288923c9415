/*
 * Turns a relay list in field-list text into choice items and keeps them with one selected index,
 * under a mutex. ItemsOf only parses and touches no shared state; its result takes effect once
 * passed to Fill. The index is either -1 or a valid place in m_items, which SelectedText relies on
 * when it indexes unchecked.
 */
#include "channel/RelayChoice.h"

#include <strings.h>

#include "common/FieldList.h"

namespace tarnwix {

namespace {
constexpr std::uint16_t DefaultRelayPort = 443;
// A relay list from outside (a login reply, the settings store) may be
// malformed; no real list comes near this many entries.
constexpr int MaxEntries = 1000;
}  // namespace

std::vector<TRelayChoiceItem> TRelayChoice::ItemsOf(const std::string& relayList) {
    std::vector<TRelayChoiceItem> items;
    std::string entry = relayList;
    // Entries are nested, not laid side by side: field 10 of each holds the whole rest of the
    // list, so an entry without it ends the loop.
    while (!entry.empty() && static_cast<int>(items.size()) < MaxEntries) {
        TRelayChoiceItem item;
        item.agent.host = DecodeAddress(FindField(entry, 1));
        std::uint16_t port = DecodeInt16(FindField(entry, 2));
        item.agent.port = port == 0 ? DefaultRelayPort : port;
        item.agent.page = FindField(entry, 8);
        item.agent.tls = DecodeRelayTls(FindField(entry, RelayTlsTag));
        std::string shown = FindField(entry, 9);
        item.text = shown.empty() ? item.agent.host : shown;
        items.push_back(std::move(item));
        entry = FindField(entry, 10);
    }
    return items;
}

void TRelayChoice::Fill(std::vector<TRelayChoiceItem> items) {
    std::lock_guard lock(m_lock);
    m_items = std::move(items);
    // The old index would point into the replaced list, so callers select again after each Fill.
    m_selected = -1;
}

std::vector<TRelayChoiceItem> TRelayChoice::Items() const {
    std::lock_guard lock(m_lock);
    return m_items;
}

std::size_t TRelayChoice::Count() const {
    std::lock_guard lock(m_lock);
    return m_items.size();
}

int TRelayChoice::SelectedIndex() const {
    std::lock_guard lock(m_lock);
    return m_selected;
}

void TRelayChoice::Select(int index) {
    std::lock_guard lock(m_lock);
    // With three items, 2 is kept, while 3 or -5 clears the selection.
    m_selected = index >= 0 && index < static_cast<int>(m_items.size()) ? index : -1;
}

void TRelayChoice::SelectText(const std::string& text) {
    std::lock_guard lock(m_lock);
    m_selected = -1;
    for (std::size_t i = 0; i < m_items.size(); ++i) {
        // Case is ignored and the first of equal texts wins; no match leaves nothing selected.
        if (::strcasecmp(m_items[i].text.c_str(), text.c_str()) == 0) {
            m_selected = static_cast<int>(i);
            return;
        }
    }
}

std::string TRelayChoice::SelectedText() const {
    std::lock_guard lock(m_lock);
    return m_selected >= 0 ? m_items[static_cast<std::size_t>(m_selected)].text : std::string();
}

}  // namespace tarnwix
