// What the main window's menus, caption labels, title, About box and help
// items say, without a window: the built-in Chinese captions stay under
// language 2052, every other language takes the English entries of the
// message table (accelerators kept). The window only applies these.
#pragma once

#include <string>
#include <vector>

namespace tarnwix {

struct CaptionItem {
    const char* objectName;  // the control's object name
    const char* chinese;     // the built-in caption
    int entry;               // message table entry of the English caption
};

// MainMenu1's items and submenus, PopMenu's items (separators excluded).
const std::vector<CaptionItem>& MainMenuCaptions();
const std::vector<CaptionItem>& PopMenuCaptions();
// The five caption labels of the status panel; English: "%s: " with the entry.
const std::vector<CaptionItem>& StatusLabelCaptions();

// The caption of a menu item or of a caption label in the language in force.
std::string MenuCaption(const CaptionItem& item);
std::string LabelCaption(const CaptionItem& item);

// Entry 1 with the provider name; with a member level above 0 the suffix
// "-(Member)" is the status timer's to add.
std::string WindowTitle();

// The About box: the application title, then the version text (kind "free"
// or "registered" by the member level, the edition word, the build number,
// the provider's display name and web site address).
std::string AboutText(const std::string& applicationTitle, int memberLevel);
// Its caption (entry 15).
std::string AboutCaption();

enum class HelpPage { Guide, Questions, Usage, Forum };
// The page of the service web site that a help item opens ("main.asp" with
// its query).
std::string HelpPageAddress(HelpPage page);

}  // namespace tarnwix
