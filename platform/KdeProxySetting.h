// KDE's system proxy: the group "Proxy Settings" of kioslaverc in the user's
// configuration directory (ProxyType 1 for a manual proxy, httpProxy,
// httpsProxy and socksProxy as "scheme://host port", NoProxyFor as a comma
// list). Written through kwriteconfig6 or kwriteconfig5 where one is
// installed, otherwise by editing the file as KConfig does (only the keys of
// that group change; every other line stays). KIO is then told over the
// session bus to read its configuration again.
#pragma once

#include <string>

#include "platform/DesktopProxySetting.h"

namespace tarnwix {

class TKdeProxySetting : public IDesktopProxySetting {
public:
    // configDir: where kioslaverc lives (empty: $XDG_CONFIG_HOME, else
    // ~/.config); writer: the kwriteconfig program to use ("" looks for
    // kwriteconfig6 and kwriteconfig5 on PATH; "-" edits the file itself).
    explicit TKdeProxySetting(std::string configDir = {}, std::string writer = {});

    std::string Name() const override { return "KDE"; }
    // A KDE session (XDG_CURRENT_DESKTOP or KDE_FULL_SESSION) or a
    // kioslaverc that is already there.
    bool Present() const override;
    // One line per key of ours: "key=value", or the key alone when absent.
    std::optional<std::string> Save() override;
    bool Apply(const TOwnProxy& ours) override;
    bool Restore(const std::string& record) override;

    std::string FilePath() const;

private:
    // Sets (value given) or deletes (nullopt) one key of the group.
    bool Write(const std::vector<std::pair<std::string, std::optional<std::string>>>& changes);
    std::string m_configDir;
    std::string m_writer;
};

// The text of a kioslaverc with the keys of one group set or deleted: lines
// of other groups and other keys stay as they are; a missing key goes at the
// end of its group, a missing group at the end of the file.
std::string EditIniGroup(const std::string& text, const std::string& group,
                         const std::vector<std::pair<std::string, std::optional<std::string>>>& changes);
// The value of key in group, nullopt when absent.
std::optional<std::string> ReadIniValue(const std::string& text, const std::string& group, const std::string& key);

}  // namespace tarnwix
