// The user-visible texts of the system: 101 numbered entries (0..100), English
// or Chinese (UTF-8). The language is chosen once at start-up; every reader then
// takes entries by number with MessageText(n).
#pragma once

#include <string>

namespace tarnwix {

inline constexpr int MessageTableSize = 101;

// Language identifiers as the system numbers them.
inline constexpr int LanguageEnglishUS = 1033;
inline constexpr int LanguageChinesePRC = 2052;  // the only one that chooses Chinese
inline constexpr int LanguageChineseTaiwan = 1028;
inline constexpr int LanguageChineseHongKong = 3076;

// The user's language identifier from the locale variables LC_ALL, LC_MESSAGES
// and LANG (the first one set): zh_CN 2052, zh_TW 1028, zh_HK 3076, else 1033.
int LanguageIdFromLocale();
// The identifier for one locale name such as "zh_CN.UTF-8".
int LanguageIdOfLocaleName(const std::string& locale);

// Puts the Chinese table in force for 2052 and the English one for anything
// else. Called once at start-up (tests call it to switch).
void ChooseMessageLanguage(int languageId);
// The language identifier last chosen (1033 until ChooseMessageLanguage runs).
int MessageLanguage();

// Entries that code names rather than numbers.
namespace entry {
inline constexpr int Port = 4;
inline constexpr int ConnectFailure = 85;
inline constexpr int ReceiveDataError = 91;
inline constexpr int ConfigurationError = 94;
}  // namespace entry

// Entry n of the table in force; empty for a number outside 0..100.
const std::string& MessageText(int entry);

// A text of our own beyond the table, in the language in force: the Chinese
// one in the Chinese interface, else the English one.
std::string OwnText(const char* english, const char* chinese);

}  // namespace tarnwix
