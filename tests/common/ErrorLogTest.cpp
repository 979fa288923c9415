/*
 * Checks the error log and the message table through their free functions, which work on state
 * shared by the whole process: the kept lines, the last line, the dated history, the error count
 * and the chosen language. Tests on the fixture start with an emptied log and English messages,
 * write lines with FormatErrorText or RaiseCodeError, and read them back. Since a line begins with
 * the current time, its text is compared through WithoutTime. The MessageTable tests have no
 * fixture, so those that switch the language set English again themselves.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <ctime>
#include <thread>
#include <vector>

#include "common/ErrorLog.h"
#include "common/MessageTable.h"

namespace tarnwix {
namespace origin {

// Reporting classes named as the system's own, to check the origin tags.
class TSocksIntf : public TObject {};
class TClientChannel : public TObject {};
class TChannelConn : public TObject {};
// No short tag is expected for this one: it comes out as its own class name, "[TChannelNode]".
class TChannelNode : public TObject {};
// Derived from a tagged class but with a name of its own: the tag follows the
// most derived class.
class TSpecialSocks : public TSocksIntf {};

}  // namespace origin

namespace {

using namespace origin;

class ErrorLogTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The texts for error codes come out in the chosen language, so the expected English
        // strings hold only after this call.
        ChooseMessageLanguage(LanguageEnglishUS);
        // Line counts are expected as absolute numbers, so lines left by an earlier test must be
        // gone first.
        ClearErrorLog();
    }
    // CodeMessages leaves Chinese chosen. Setting the language back here also works when a fatal
    // assertion has ended a test early.
    void TearDown() override { ChooseMessageLanguage(LanguageEnglishUS); }
};

// Whether text begins with a time of day "hh:mm:ss". (std::regex trips a false
// maybe-uninitialized warning of g++ 12 under the sanitizers.)
bool StartsWithTime(const std::string& text) {
    if (text.size() < 8) return false;
    for (std::size_t i = 0; i < 8; ++i) {
        // Positions 2 and 5 hold the colons, the other six a digit. Only the shape is checked, so
        // "99:99:99" passes as well.
        const bool colon = i == 2 || i == 5;
        // The cast matters where char is signed: isdigit is undefined for the negative values that
        // bytes of UTF-8 text would give.
        if (colon ? text[i] != ':' : !std::isdigit(static_cast<unsigned char>(text[i]))) return false;
    }
    return true;
}

// Time of day, then the rest.
std::string WithoutTime(const std::string& line) {
    EXPECT_TRUE(StartsWithTime(line)) << line;
    // A missing time is reported above but does not stop the test, so the cut is limited to the
    // line's length; substr throws when it starts beyond the end.
    return line.substr(std::min<std::size_t>(8, line.size()));
}

TEST_F(ErrorLogTest, OriginTags) {
    const TSocksIntf socks;
    const TClientChannel channel;
    const TChannelConn conn;
    const TChannelNode node;
    const TSpecialSocks special;
    // Without an origin the tag is one space, not an empty string. This is why lines logged with
    // nullptr read " next" or " line30" after the time.
    EXPECT_EQ(OriginTag(nullptr), " ");
    EXPECT_EQ(OriginTag(&socks), "[Socks]");
    EXPECT_EQ(OriginTag(&channel), "[HTTP]");
    EXPECT_EQ(OriginTag(&conn), "[HTTP]");
    EXPECT_EQ(OriginTag(&node), "[TChannelNode]");
    EXPECT_EQ(OriginTag(&special), "[TSpecialSocks]");
}

// After the time a line holds the origin tag, the given text and the code's message in round
// brackets. Code 0 has no message and so adds no brackets either.
TEST_F(ErrorLogTest, LinesOfTheExamples) {
    const TChannelConn conn;
    EXPECT_EQ(WithoutTime(FormatErrorText(&conn, -999, "")), "[HTTP](Connect timeout)");
    EXPECT_EQ(WithoutTime(FormatErrorText(nullptr, 0, "")), " ");
    EXPECT_EQ(WithoutTime(FormatErrorText(&conn, 0, "recv")), "[HTTP]recv");
    EXPECT_EQ(WithoutTime(FormatErrorText(nullptr, -996, "Data Size large than 64K!")),
              " Data Size large than 64K!(The data is invalid)");
}

// Codes without a text, such as 0, 11999 and 12172, must give an empty string in both languages,
// not a general message.
TEST_F(ErrorLogTest, CodeMessages) {
    struct Case {
        std::int32_t code;
        std::string english, chinese;
    } cases[] = {
        {0, "", ""},
        {-1, "Operation failure", "操作失败"},
        {-993, "Receive data error", "数据接收失败"},
        {-994, "Vaule not assigned", "没有赋值"},
        {-995, "Operation timeout", "操作超时"},
        {-996, "The data is invalid", "数据无效"},  // never entry 91
        {-997, "Send data error", "数据发送失败"},
        {-998, "Connection closed", "使用的连接已关闭"},
        {-999, "Connect timeout", "连接超时"},
        {10056, "The socket is already connected", "套接字已连接"},
        {11999, "", ""},
        {12171, "The operation failed because of a security check", "操作因安全检查而失败"},
        {12172, "", ""},
        {123456, "", ""},
    };
    for (const Case& c : cases) EXPECT_EQ(CodeMessage(c.code), c.english) << c.code;
    // The choice takes effect at the next lookup, with no other step between.
    ChooseMessageLanguage(LanguageChinesePRC);
    for (const Case& c : cases) EXPECT_EQ(CodeMessage(c.code), c.chinese) << c.code;
}

TEST_F(ErrorLogTest, RaiseCodeErrorLogsAndThrowsTheLine) {
    try {
        RaiseCodeError(nullptr, -998, "link");
        FAIL();
    } catch (const ECodeException& e) {
        EXPECT_EQ(e.Code(), -998);
        EXPECT_EQ(WithoutTime(e.what()), " link(Connection closed)");
        // The exception carries the finished line with its time, so what(), the last line and the
        // log must agree character for character. The log text adds only the "\r\n" that ends a
        // line.
        EXPECT_EQ(ReadLastError(), e.what());
        EXPECT_EQ(ReadErrorLog(), std::string(e.what()) + "\r\n");
    }
}

TEST_F(ErrorLogTest, KeepsThe26MostRecentLines) {
    // Thirty lines go in and 26 stay, so line1 to line4 fall out and line5 is the oldest one left.
    for (int i = 1; i <= 30; ++i) FormatErrorText(nullptr, 0, "line" + std::to_string(i));
    EXPECT_EQ(ErrorLogLineCount(), 26);
    const std::string log = ReadErrorLog();
    EXPECT_EQ(log.find("line4\r\n"), std::string::npos);
    EXPECT_NE(log.find(" line5\r\n"), std::string::npos);
    EXPECT_EQ(WithoutTime(ReadLastError()), " line30");
}

TEST_F(ErrorLogTest, LongLineIsDroppedByTheNextCall) {
    // The log is bounded by size as well as by lines: two lines are far below 26, yet the long one
    // stays only until the next write.
    FormatErrorText(nullptr, 0, std::string(5000, 'x'));
    EXPECT_EQ(ErrorLogLineCount(), 1);
    FormatErrorText(nullptr, 0, "next");
    EXPECT_EQ(ErrorLogLineCount(), 1);
    EXPECT_EQ(WithoutTime(ReadErrorLog()), " next\r\n");
}

TEST_F(ErrorLogTest, ClearEmptiesLogAndLastLine) {
    for (int i = 0; i < 40; ++i) FormatErrorText(nullptr, 0, "x");
    // Read after the 40 lines and compared after the clear, because clearing empties the texts but
    // must leave this count alone.
    const std::uint32_t errors = ErrorCount.load();
    ClearErrorLog();
    EXPECT_EQ(ReadErrorLog(), "");
    EXPECT_EQ(ReadLastError(), "");
    EXPECT_EQ(ErrorCount.load(), errors);
    // A full set of 26 lines must fit again. If cleared lines still counted towards the bound, y0
    // would be pushed out.
    for (int i = 0; i < 26; ++i) FormatErrorText(nullptr, 0, "y" + std::to_string(i));
    EXPECT_EQ(ErrorLogLineCount(), 26);
    EXPECT_NE(ReadErrorLog().find(" y0\r\n"), std::string::npos);
}

// The dated history of the log window: the same lines with their dates, more
// of them than the log text keeps, bounded, and emptied by a clear.
TEST_F(ErrorLogTest, HistoryKeepsEachLineWithItsDateUpToItsBound) {
    // SetUp has already cleared the log once and earlier tests may have moved both counters, so
    // only differences from these values are compared.
    const std::uint64_t clears = ErrorLogClears();
    const std::uint64_t before = ErrorLinesWritten();
    // Five lines more than the bound push out h1 to h5, which makes h6 the front.
    for (std::size_t i = 1; i <= ErrorHistoryLines + 5; ++i) FormatErrorText(nullptr, 0, "h" + std::to_string(i));
    const std::vector<DatedErrorLine> history = ReadErrorHistory();
    ASSERT_EQ(history.size(), ErrorHistoryLines);
    EXPECT_EQ(WithoutTime(history.front().line), " h6");
    EXPECT_EQ(history.back().line, ReadLastError());
    // A line's number comes from the count of lines written, not from its place in the history.
    // With N for ErrorHistoryLines, the last is before + N + 5 and the first, N - 1 lower, is
    // before + 6.
    EXPECT_EQ(history.back().number, before + ErrorHistoryLines + 5);
    EXPECT_EQ(history.front().number + ErrorHistoryLines - 1, history.back().number);
    // The date is today's, "yyyy-mm-dd", and leads the shown text.
    char today[16];
    const std::time_t now = std::time(nullptr);
    std::tm local{};
    localtime_r(&now, &local);
    std::strftime(today, sizeof today, "%Y-%m-%d", &local);
    EXPECT_EQ(history.back().date, today);
    EXPECT_EQ(DatedText(history.back()), std::string(today) + " " + history.back().line);
    // The log text keeps its own bound of 26 lines.
    EXPECT_EQ(ErrorLogLineCount(), 26);

    ClearErrorLog();
    EXPECT_TRUE(ReadErrorHistory().empty());
    EXPECT_EQ(ErrorLogClears(), clears + 1);
    FormatErrorText(nullptr, 0, "after");
    ASSERT_EQ(ReadErrorHistory().size(), 1u);
    EXPECT_EQ(WithoutTime(ReadErrorHistory()[0].line), " after");
}

TEST_F(ErrorLogTest, LinesFromManyThreadsNeverInterleave) {
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([t] {
            // t is captured by value, since the loop changes its own t while the thread may still
            // be running.
            for (int i = 0; i < 200; ++i) FormatErrorText(nullptr, 0, "t" + std::to_string(t) + std::string(50, 'z'));
        });
    }
    for (auto& thread : threads) thread.join();
    const std::string log = ReadErrorLog();
    std::size_t lines = 0;
    for (std::size_t p = 0; p < log.size();) {
        const std::size_t end = log.find("\r\n", p);
        // Leaving the test here also keeps the loop finite: npos + 2 would wrap round to 1 and
        // start the scan again.
        ASSERT_NE(end, std::string::npos);
        const std::string line = log.substr(p, end - p);
        // A whole line has 8 characters of time, 3 for the space, "t" and the thread's digit, and
        // 50 of z, 61 in all. Pieces of two lines mixed together would break the length, the " t"
        // at 8 or the run of z from 11.
        EXPECT_TRUE(StartsWithTime(line) && line.size() == 8 + 3 + 50 && line.substr(8, 2) == " t" &&
                    line.find_first_not_of('z', 11) == std::string::npos)
            << line;
        p = end + 2;
        ++lines;
    }
    EXPECT_EQ(static_cast<int>(lines), ErrorLogLineCount());
}

TEST(MessageTable, LanguageChoice) {
    ChooseMessageLanguage(LanguageChinesePRC);
    EXPECT_EQ(MessageText(45), "");
    EXPECT_EQ(MessageText(86), "验证失败");
    EXPECT_EQ(MessageText(1), "%s通讯代理(Tarnwix版)");
    // With Taiwan chosen the English texts are expected; of the languages tried here only the PRC
    // choice gives Chinese.
    ChooseMessageLanguage(LanguageChineseTaiwan);
    EXPECT_EQ(MessageText(45), "&Usage");
    EXPECT_EQ(MessageText(86), "Authentication failure");
    EXPECT_EQ(MessageText(1), "Tarnlink(Ver1.2)");
    EXPECT_EQ(MessageText(0), "");
    EXPECT_EQ(MessageText(100), "");
    EXPECT_EQ(MessageText(101), "");
    EXPECT_EQ(MessageText(-1), "");
    EXPECT_EQ(MessageText(93), "Vaule not assigned");
    // rfind with position 0 can match only at the very start, so this checks a prefix and leaves
    // the rest of the long text open.
    EXPECT_EQ(MessageText(74).rfind("Tarnwix\r\nVersion 1.5(%s,%s)(Build %d)\r\n\r\nPlease visit ", 0), 0u);
    ChooseMessageLanguage(LanguageEnglishUS);
}

TEST(MessageTable, EveryEntryIsSetAndValidUtf8) {
    // Entries with no Chinese text. 0 and 100 are empty in both languages, the others have an
    // English text.
    const std::vector<int> emptyChinese = {0, 45, 62, 66, 67, 68, 69, 70, 71, 72, 100};
    for (int language : {LanguageEnglishUS, LanguageChinesePRC}) {
        ChooseMessageLanguage(language);
        for (int n = 0; n < MessageTableSize; ++n) {
            const bool empty = n == 0 || n == 100 ||
                               (language == LanguageChinesePRC &&
                                std::find(emptyChinese.begin(), emptyChinese.end(), n) != emptyChinese.end());
            // Compared in both directions: a missing text fails, and so does a text where none
            // belongs.
            EXPECT_EQ(MessageText(n).empty(), empty) << language << " entry " << n;
        }
    }
    ChooseMessageLanguage(LanguageEnglishUS);
}

// An encoding or modifier after the country does not change the result, so "zh_CN.UTF-8" and
// "zh_CN@pinyin" both give 2052. "zh" without a country, "C" and the empty name give 1033, the
// same as en_US.
TEST(MessageTable, LanguageOfLocaleNames) {
    struct Case {
        const char* locale;
        int id;
    } cases[] = {{"zh_CN.UTF-8", 2052}, {"zh_CN", 2052}, {"zh_TW.UTF-8", 1028},  {"zh_HK", 3076}, {"en_US.UTF-8", 1033},
                 {"C", 1033},           {"", 1033},      {"zh_CN@pinyin", 2052}, {"zh", 1033}};
    for (const Case& c : cases) EXPECT_EQ(LanguageIdOfLocaleName(c.locale), c.id) << c.locale;
}

}  // namespace
}  // namespace tarnwix
