/*
 * Chooses and assembles the texts of the main window's menus, labels, title and About box, and the
 * addresses its help items open. Each caption table pairs an object name with a built-in Chinese
 * caption and a message entry; the caption functions pick between the two by the language at the
 * moment of the call, so the tables need no rebuilding when it changes. Title and About text fill
 * message placeholders with fields of the provider information.
 */
#include "app/MainMenuTexts.h"

#include "Deployment.h"
#include "app/TServiceControl.h"
#include "common/FieldList.h"
#include "common/MessageTable.h"
#include "common/ProcessValues.h"

namespace tarnwix {

namespace {

constexpr int kTitle = 1;
constexpr int kAbout = 15;
constexpr int kVersion = 74;
constexpr int kFree = 75;
constexpr int kRegistered = 76;
constexpr int kEdition = 77;

bool ChineseUi() { return MessageLanguage() == LanguageChinesePRC; }

// Strips every trailing slash so that a path starting with one can be appended: "site//" becomes
// "site".
std::string SiteAddress() {
    std::string site = deployment::SiteAddress;
    while (!site.empty() && site.back() == '/') site.pop_back();
    return site;
}

std::string ForumAddress() {
    std::string forum = deployment::ForumAddress;
    while (!forum.empty() && forum.back() == '/') forum.pop_back();
    return forum;
}

}  // namespace

// The table is built on the first call and lives until the program ends, so callers may keep the
// reference.
const std::vector<CaptionItem>& MainMenuCaptions() {
    // The service settings item reads "&System" in English, like the System
    // menu: both take entry 28.
    static const std::vector<CaptionItem> items = {
        {"N1", "系统(&S)", 28},         {"R1", "重启(&R)", 29},     {"N2", "停止(&T)", 30},
        {"X1", "退出(&X)", 31},         {"V1", "显示(&V)", 32},     {"N6", "错误(&E)", 33},
        {"C1", "清除(&C)", 34},         {"N8", "启动最小化(&M)", 35}, {"O2", "设置(&O)", 36},
        {"U1", "登录帐号(&U)", 37},     {"C2", "通讯设置(&C)", 39}, {"S1", "服务设置(&S)", 28},
        {"H1", "帮助(&H)", 41},         {"O1", "使用说明(&C)", 42}, {"Q1", "常见问题(&S)", 43},
        {"U2", "案例说明(&U)", 45},     {"R2", "问题反馈(&K)", 44}, {"A1", "关于产品(&A)", 46},
    };
    return items;
}

const std::vector<CaptionItem>& PopMenuCaptions() {
    static const std::vector<CaptionItem> items = {{"V2", "显示(&V)", 32}, {"X2", "退出(&X)", 31}};
    return items;
}

const std::vector<CaptionItem>& StatusLabelCaptions() {
    static const std::vector<CaptionItem> items = {
        {"Label1", "主机: ", 3}, {"Label2", "端口: ", 4}, {"Label3", "发送：", 6},
        {"Label5", "接收: ", 7}, {"Label4", "错误: ", 18},
    };
    return items;
}

std::string MenuCaption(const CaptionItem& item) { return ChineseUi() ? item.chinese : MessageText(item.entry); }

std::string LabelCaption(const CaptionItem& item) {
    // Only the message table's text gets ": " added, since the Chinese captions carry their own
    // colon: "Port" would become "Port: ".
    return ChineseUi() ? item.chinese : MessageText(item.entry) + ": ";
}

std::string WindowTitle() { return FillPlaceholders(MessageText(kTitle), {FindField(ProviderInfo.Get(), 12, 1)}); }

std::string AboutText(const std::string& applicationTitle, int memberLevel) {
    // One copy supplies both provider fields below, so they come from the same reading.
    const std::string provider = ProviderInfo.Get();
    const std::string kind = MessageText(memberLevel > 0 ? kRegistered : kFree);
    return applicationTitle + "\r\n" +
           FillPlaceholders(MessageText(kVersion), {kind, MessageText(kEdition), std::to_string(BuildNumber),
                                                    FindField(provider, 9, 1), FindField(provider, 1, 1)});
}

std::string AboutCaption() { return MessageText(kAbout); }

std::string HelpPageAddress(HelpPage page) {
    const std::string main = SiteAddress() + "/main.asp";
    switch (page) {
        case HelpPage::Guide: return main + "?Query=Tarnlink";
        case HelpPage::Questions: return main + "?Url=" + SiteAddress() + "/Glenmarrow/faq/";
        case HelpPage::Usage: return main + "?Url=" + SiteAddress() + "/Glenmarrow/usage/";
        case HelpPage::Forum: return main + "?Url=" + ForumAddress() + "/Glenmarrow/bbs/showbbs.asp?ColumnName=Tarnlink";
    }
    // Reached only by a value outside the enumerators, which still gets the site's main page.
    return main;
}

}  // namespace tarnwix
