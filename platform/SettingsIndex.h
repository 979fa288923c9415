// The index of every stored value: key paths and value names, so that every
// part writes and reads the same spelling. Names compare without regard to
// case in the store ("HTTPPort" and "HttpPort" are one value).
#pragma once

#include "common/ProcessValues.h"

namespace tarnwix::settings {

// Below SettingsRoot ("\Software\Brindlecom\Tarnwix\").
inline constexpr const char* State = "State";                      // integer: 1 start minimised
inline constexpr const char* User = "User";                        // string: the account
inline constexpr const char* Password = "Password";                // string: stored form of the password
inline constexpr const char* Agent = "Agent";                      // string: display name of the chosen relay
inline constexpr const char* Lists = "Lists";                      // string: Base64 of a relay list
inline constexpr const char* ListsUpdated = "ListsUpdated";        // integer: version of "Lists"
inline constexpr const char* SocksPort = "SocksPort";              // integer, default 1080
inline constexpr const char* HttpPort = "HTTPPort";                // integer, default 8080
inline constexpr const char* LocalResolution = "LocalResolution";  // boolean, default true
inline constexpr const char* UseSystemProxy = "UseSystemProxy";    // boolean, default false

// integer: 0 when the user switched desktop notifications off (absent: on)
inline constexpr const char* Notifications = "Notifications";

inline constexpr int DefaultSocksPort = 1080;
inline constexpr int DefaultHttpPort = 8080;

// SettingsRoot + "Settings\": default value = last chosen target host; one
// value per remembered host ("port:localport").
inline constexpr const char* SettingsKey = "\\Software\\Brindlecom\\Tarnwix\\Settings\\";
// SettingsRoot + "Mappings\": one value per mapping, named by the local port.
inline constexpr const char* MappingsKey = "\\Software\\Brindlecom\\Tarnwix\\Mappings\\";

// SettingsRoot + "HostsLines\": the mapped names whose hosts-file line the
// program has switched on and not yet off again (name = host, data = the hosts
// file's path), so that a line left behind by a crash is removed at the next start.
inline constexpr const char* HostsLinesKey = "\\Software\\Brindlecom\\Tarnwix\\HostsLines\\";

// SettingsRoot + "SystemProxySaved\": the desktop's proxy settings as they
// were before the program set itself as the system proxy, one value per
// desktop setting ("GNOME", "KDE"; string: its saved form), written before
// ours and removed once put back, so that a crash leaves them for the next
// start to put back.
inline constexpr const char* SystemProxySavedKey = "\\Software\\Brindlecom\\Tarnwix\\SystemProxySaved\\";

// The HTTP proxy settings, under another product's key.
inline constexpr const char* ProxyKey = "\\Software\\Brindlecom\\Morrowvane\\Https\\";
inline constexpr const char* ProxyHost = "Host";
inline constexpr const char* ProxyPort = "Port";  // string: port text
inline constexpr const char* ProxyUser = "User";
inline constexpr const char* ProxyPassword = "Password";    // string: Base64
inline constexpr const char* ProxyUseManual = "UseManual";  // boolean, written only as true

// System values, never written by the program.
inline constexpr const char* InternetSettingsKey = "\\Software\\Microsoft\\Windows\\CurrentVersion\\Internet Settings";
inline constexpr const char* ProxyEnable = "ProxyEnable";
inline constexpr const char* ProxyServer = "ProxyServer";

}  // namespace tarnwix::settings
