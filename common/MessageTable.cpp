/*
 * Holds the system's texts in two constant tables, English and Chinese, and looks entries up in
 * the one in force. LanguageIdFromLocale turns the locale variables into an identifier;
 * ChooseMessageLanguage stores an identifier and publishes a pointer to the matching table.
 * MessageText reads through that pointer, while OwnText picks by the identifier. Until a language
 * is chosen, both give English. The tables never change once built, so a switch only moves the
 * pointer.
 */
#include "common/MessageTable.h"

#include <atomic>
#include <cstdlib>

#include "Deployment.h"

namespace tarnwix {

namespace {

// The two constant tables. Entry 74 (the About text) carries the service web
// site address of this build. Chinese entries that are empty belong to captions
// that the forms already carry in Chinese.
struct Tables {
    // An entry's number is its position; the numbers in the comments are not checked, so adding or
    // removing an entry in the middle shifts all later ones. Change both tables together, as one
    // number serves both languages. Entry 74 starts with a std::string because + cannot join two
    // literals.
    const std::string kEnglish[MessageTableSize] = {
        /* 0 */ "",
        /* 1 */ "Tarnlink(Ver1.2)",
        /* 2 */ "Port",
        /* 3 */ "Host",
        /* 4 */ "Port",
        /* 5 */ "Connected",
        /* 6 */ "Send",
        /* 7 */ "Recv",
        /* 8 */ "Local Port",
        /* 9 */ "Name Resolution",
        /* 10 */ "Delete",
        /* 11 */ "Check",
        /* 12 */ "Server",
        /* 13 */ "User",
        /* 14 */ "Member",
        /* 15 */ "About",
        /* 16 */ "Failure",
        /* 17 */ "Success",
        /* 18 */ "Error",
        /* 19 */ "Auto",
        /* 20 */ "Recommended",
        /* 21 */ "Manual",
        /* 22 */ "Reset",
        /* 23 */ "OK",
        /* 24 */ "Cancel",
        /* 25 */ "Default",
        /* 26 */ "Register",
        /* 27 */ "Apply(&A)",
        /* 28 */ "&System",
        /* 29 */ "&Restart",
        /* 30 */ "S&top",
        /* 31 */ "E&xit",
        /* 32 */ "&View",
        /* 33 */ "&Error",
        /* 34 */ "&Clear",
        /* 35 */ "Startup &Minimize",
        /* 36 */ "&Options",
        /* 37 */ "&Account",
        /* 38 */ "&System",
        /* 39 */ "&Proxy",
        /* 40 */ "&Mapping",
        /* 41 */ "&Help",
        /* 42 */ "&Guide",
        /* 43 */ "&Support",
        /* 44 */ "&Report",
        /* 45 */ "&Usage",
        /* 46 */ "&About",
        /* 47 */ "System",
        /* 48 */ "Started",
        /* 49 */ "Starting",
        /* 50 */ "Start failure",
        /* 51 */ "Stopped",
        /* 52 */ "Account Setting",
        /* 53 */ "Login Account",
        /* 54 */
        "You must provide your personal email address as your account ID, and SHOULD NOT share this account with "
        "others.",
        /* 55 */ "Account",
        /* 56 */ "Password",
        /* 57 */ "Proxy Setting",
        /* 58 */ "HTTP Proxy Setting",
        /* 59 */ "Agents Setting",
        /* 60 */ "System setting",
        /* 61 */ "User specified",
        /* 62 */ "System Service",
        /* 63 */ "Enhancive Mode(Proxy support)",
        /* 64 */
        "Some agents may restricted only members can access. Forwarding used for some condition which can not access "
        "directly.",
        /* 65 */ "Agent",
        /* 66 */ "Socks Proxy Port",
        /* 67 */ "Use to provide Socks4, Socks5 proxy service",
        /* 68 */ "Http Proxy Port",
        /* 69 */ "Use to provide Http proxy service",
        /* 70 */ "Accept local only",
        /* 71 */ "Connect to this service",
        /* 72 */ "via this port",
        /* 73 */ "Application must restart to take effect",
        /* 74 */ std::string("Tarnwix\r\nVersion 1.5(%s,%s)(Build %d)\r\n\r\n") + "Please visit " +
            deployment::SiteAddress + " to get more information",
        /* 75 */ "free",
        /* 76 */ "registered",
        /* 77 */ "beta",
        /* 78 */ "No error message",
        /* 79 */ "this operation will cause connection broken, still proceed?",
        /* 80 */ "Tarnlink account not filled",
        /* 81 */ "Quiting ...",
        /* 82 */ "Too many errors",
        /* 83 */ "Update data failure",
        /* 84 */ "Http not available",
        /* 85 */ "Connect failure",
        /* 86 */ "Authentication failure",
        /* 87 */ "Operation failure",
        /* 88 */ "Connect timeout",
        /* 89 */ "Connection closed",
        /* 90 */ "Send data error",
        /* 91 */ "Receive data error",
        /* 92 */ "Operation timeout",
        /* 93 */ "Vaule not assigned",
        /* 94 */ "Configuration error",
        /* 95 */ "not available",
        /* 96 */ "System start failure, use [View]-[Error] to get more detail",
        /* 97 */ "Ad is loading ...",
        /* 98 */ "Ad loaded.",
        /* 99 */ "The application already runing!",
        /* 100 */ "",
    };

    // Placeholders differ from the English table: entries 1 and 95 hold a %s only here, and entry
    // 74 takes %s, %s, %d, %s, %s where the English one takes %s, %s, %d. Code that formats these
    // must supply the arguments of the language in force. An empty entry is returned as empty,
    // with no fallback to English.
    const std::string kChinese[MessageTableSize] = {
        /* 0 */ "",
        /* 1 */ "%s通讯代理(Tarnwix版)",
        /* 2 */ "端口",
        /* 3 */ "主机",
        /* 4 */ "端口",
        /* 5 */ "连接数",
        /* 6 */ "发送",
        /* 7 */ "接收",
        /* 8 */ "对应本机端口",
        /* 9 */ "本地解析",
        /* 10 */ "删除",
        /* 11 */ "检测",
        /* 12 */ "服务器",
        /* 13 */ "用户",
        /* 14 */ "会员",
        /* 15 */ "关于",
        /* 16 */ "失败",
        /* 17 */ "成功",
        /* 18 */ "错误",
        /* 19 */ "系统判断",
        /* 20 */ "推荐",
        /* 21 */ "用户指定",
        /* 22 */ "重置",
        /* 23 */ "确定",
        /* 24 */ "取消",
        /* 25 */ "默认设置",
        /* 26 */ "登记注册",
        /* 27 */ "应用(&A)",
        /* 28 */ "系统(&S)",
        /* 29 */ "重启(&R)",
        /* 30 */ "停止(&T)",
        /* 31 */ "退出(&X)",
        /* 32 */ "显示(&V)",
        /* 33 */ "错误(&E)",
        /* 34 */ "清除(&C)",
        /* 35 */ "启动最小化(&M)",
        /* 36 */ "设置(&O)",
        /* 37 */ "登录帐号(&A)",
        /* 38 */ "系统设置(&S)",
        /* 39 */ "通讯设置(&C)",
        /* 40 */ "连接设置(&M)",
        /* 41 */ "帮助(&H)",
        /* 42 */ "使用说明(&C)",
        /* 43 */ "寻求帮助(&S)",
        /* 44 */ "问题反馈(&K)",
        /* 45 */ "",
        /* 46 */ "关于产品(&A)",
        /* 47 */ "系统",
        /* 48 */ "已启动",
        /* 49 */ "正在启动",
        /* 50 */ "启动失败",
        /* 51 */ "已停止",
        /* 52 */ "帐号设置",
        /* 53 */ "登录帐号",
        /* 54 */ "注意：帐号必须填入！帐号可填入你个人email地址，此帐号必须唯一，否则系统将无法正常工作！密码可不填。",
        /* 55 */ "帐号",
        /* 56 */ "密码",
        /* 57 */ "通讯设置",
        /* 58 */ "HTTP通讯设置",
        /* 59 */ "通讯服务选择",
        /* 60 */ "连接设置",
        /* 61 */ "端口映射设置",
        /* 62 */ "",
        /* 63 */ "增强通讯模式(需代理支持)",
        /* 64 */
        "说明：会员优先使用，部分服务只向会员开放。中转服务提供在无法直接访问服务器的情况下，通过中转服务器转发数据，实"
        "现访问。（推广期内欢迎非会员试用）",
        /* 65 */ "服务选择",
        /* 66 */ "",
        /* 67 */ "",
        /* 68 */ "",
        /* 69 */ "",
        /* 70 */ "",
        /* 71 */ "",
        /* 72 */ "",
        /* 73 */ "更改设置需要重启服务生效",
        /* 74 */ std::string("版本1.5(%s%s版)(Build %d)\r\n\r\n服务提供者：%s\r\n") + "\r\n网址：%s\r\n请访问" +
            deployment::SiteAddress + "获取更多资料",
        /* 75 */ "免费",
        /* 76 */ "注册",
        /* 77 */ "测试",
        /* 78 */ "无错误信息",
        /* 79 */ "服务仍在使用中，强制执行将导致连接中断，是否继续？",
        /* 80 */ "系统登录帐号尚未设置",
        /* 81 */ "正在退出，请稍候...",
        /* 82 */ "通讯因错误过多而关闭",
        /* 83 */ "更新数据失败",
        /* 84 */ "Http通讯不可用",
        /* 85 */ "连接失败",
        /* 86 */ "验证失败",
        /* 87 */ "操作失败",
        /* 88 */ "连接超时",
        /* 89 */ "使用的连接已关闭",
        /* 90 */ "数据发送失败",
        /* 91 */ "数据接收失败",
        /* 92 */ "操作超时",
        /* 93 */ "没有赋值",
        /* 94 */ "配置错误",
        /* 95 */ "已被%s占用",
        /* 96 */ "系统启动失败！请点击[显示]-[错误]查看失败原因。",
        /* 97 */ "正在加载公告,请稍等...",
        /* 98 */ "公告加载完成.",
        /* 99 */ "本程序已在运行！",
        /* 100 */ "",
    };
};

// Both tables are built on the first call, and C++ makes concurrent first calls wait for that.
// They live until static objects are destroyed, so pointers into them can be kept without copying.
const Tables& ConstantTables() {
    static const Tables tables;
    return tables;
}

// The table in force: one of the two constant tables, swapped whole so that
// readers on other threads never see a half-copied table.
std::atomic<const std::string*> g_inForce{nullptr};
std::atomic<int> g_languageId{LanguageEnglishUS};

// Null means that no language was chosen yet. The acquire load pairs with the release store in
// ChooseMessageLanguage, so a thread that sees the new pointer also sees the strings behind it.
const std::string* TableInForce() {
    const std::string* table = g_inForce.load(std::memory_order_acquire);
    return table ? table : ConstantTables().kEnglish;
}

}  // namespace

// The match is exact and case-sensitive. "zh_CN.UTF-8" is cut at the '.' to "zh_CN" and gives
// 2052; a name without '.' or '@' is used whole, since substr accepts npos as a length. "zh", "C"
// and an empty name fall through to 1033.
int LanguageIdOfLocaleName(const std::string& locale) {
    // "zh_CN.UTF-8@variant": language and territory are the part before '.' and '@'.
    const std::string name = locale.substr(0, locale.find_first_of(".@"));
    if (name == "zh_CN") return LanguageChinesePRC;
    if (name == "zh_TW") return LanguageChineseTaiwan;
    if (name == "zh_HK") return LanguageChineseHongKong;
    return LanguageEnglishUS;
}

int LanguageIdFromLocale() {
    for (const char* variable : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
        const char* value = std::getenv(variable);
        // An empty variable counts as not set. The first one with a value decides alone, even when
        // it names no Chinese locale: LC_ALL=C with LANG=zh_CN.UTF-8 gives 1033.
        if (value && *value) return LanguageIdOfLocaleName(value);
    }
    return LanguageEnglishUS;
}

void ChooseMessageLanguage(int languageId) {
    const Tables& tables = ConstantTables();
    // The identifier is kept as given, so after 1028 MessageLanguage reports 1028 although the
    // English table serves it. Storing it before the release store lets a thread that acquires the
    // new table pointer see this identifier too.
    g_languageId.store(languageId, std::memory_order_relaxed);
    g_inForce.store(languageId == LanguageChinesePRC ? tables.kChinese : tables.kEnglish, std::memory_order_release);
}

int MessageLanguage() { return g_languageId.load(std::memory_order_relaxed); }

// Tests the identifier by the same rule as ChooseMessageLanguage, so a change to which identifiers
// mean Chinese has to be made in both. The chosen text must not be null, as a std::string is built
// from it.
std::string OwnText(const char* english, const char* chinese) {
    return MessageLanguage() == LanguageChinesePRC ? chinese : english;
}

// The returned reference keeps its text after a later language switch, because it refers to a
// constant table or to the static empty string. Numbers such as -1 and 101 give that empty string,
// which looks the same as an entry that is itself empty, such as 0.
const std::string& MessageText(int entry) {
    static const std::string empty;
    if (entry < 0 || entry >= MessageTableSize) return empty;
    return TableInForce()[entry];
}

}  // namespace tarnwix
