/*
 * Checks the text helpers with tables of cases, and Base64 also with random bytes. SplitAt and
 * FindFrom report positions counted from 1, with 0 for not found. EncodeBase64 and DecodeBase64
 * must undo each other, while decoding also accepts line breaks and malformed text.
 */
#include <gtest/gtest.h>

#include <random>

#include "common/TextHelpers.h"

namespace tarnwix {
namespace {

// "abc" and "abc:" give the same two parts; only the position, 0 or 4, tells whether the separator
// was there.
TEST(SplitAt, Cases) {
    struct Case {
        std::string separator, text;
        std::size_t position;
        std::string before, after;
    } cases[] = {
        {":", "myproxy:8080", 8, "myproxy", "8080"},
        {":", "abc", 0, "abc", ""},
        {":", ":abc", 1, "", "abc"},
        {":", "abc:", 4, "abc", ""},
        {"\r\n\r\n", "HTTP/1.0 200\r\nA: b\r\n\r\nbody", 19, "HTTP/1.0 200\r\nA: b", "body"},
    };
    for (const Case& c : cases) {
        const SplitResult r = SplitAt(c.separator, c.text);
        EXPECT_EQ(r.position, c.position) << c.text;
        EXPECT_EQ(r.before, c.before) << c.text;
        EXPECT_EQ(r.after, c.after) << c.text;
    }
}

// The result counts from the beginning of the text, not from start: "b" from 3 passes the one at 2
// and gives 5. A start below 1 counts as 1, and an empty pattern is not found.
TEST(FindFrom, Cases) {
    struct Case {
        std::string pattern, text;
        std::int64_t start;
        std::size_t expected;
    } cases[] = {
        {"b", "abcabc", 1, 2}, {"b", "abcabc", 3, 5}, {"bc", "abcabc", 6, 0}, {"abc", "abcabc", 5, 0},
        {"a", "abc", -5, 1},   {"a", "abc", 0, 1},    {"", "abc", 1, 0},      {"B", "abc", 1, 0},
    };
    for (const Case& c : cases) EXPECT_EQ(FindFrom(c.pattern, c.text, c.start), c.expected) << c.pattern << c.start;
}

// From 102400 (100 * 1024) on, whole K are shown, cut and not rounded: 204799 gives "199K". Zero
// gives an empty text, and negative counts stay in full.
TEST(FormatByteCount, Cases) {
    struct Case {
        std::int64_t count;
        const char* text;
    } cases[] = {{0, ""},          {1023, "1023"},           {-5, "-5"},         {102399, "102399"},
                 {102400, "100K"}, {200 * 1024 - 1, "199K"}, {1048576, "1024K"}, {-200000, "-200000"}};
    for (const Case& c : cases) EXPECT_EQ(FormatByteCount(c.count), c.text) << c.count;
}

TEST(Base64, Vectors) {
    struct Case {
        std::string bytes, text;
    } cases[] = {{"", ""},
                 {"a", "YQ=="},
                 {"ab", "YWI="},
                 {"abc", "YWJj"},
                 {"foobar", "Zm9vYmFy"},
                 {"fooba", "Zm9vYmE="},
                 {std::string("\xff\xfe\0", 3), "//4A"}};
    for (const Case& c : cases) {
        EXPECT_EQ(EncodeBase64(c.bytes), c.text);
        EXPECT_EQ(DecodeBase64(c.text), c.bytes) << c.text;
    }
    EXPECT_EQ(DecodeBase64("YWJj\r\nYQ=="), "abca");
}

TEST(Base64, OddInputIsDecodedWithoutFailure) {
    // Characters outside the alphabet read as value 0; an unpadded last group
    // still gives three bytes.
    EXPECT_EQ(DecodeBase64("YW*j").size(), 3u);
    EXPECT_EQ(DecodeBase64("YWJ").size(), 3u);
    // Each "=" takes one byte off the three of the last group, even if the group is not full: "="
    // leaves two, "==" one.
    EXPECT_EQ(DecodeBase64("=").size(), 2u);
    EXPECT_EQ(DecodeBase64("=="), std::string(1, '\0'));
    EXPECT_EQ(DecodeBase64("\r\n"), "");
}

TEST(Base64, RoundTripOfRandomBytes) {
    // The fixed seed gives the same bytes in each run, so a failure can be repeated. The lengths
    // cover all three remainders by 3, and with them each form of padding.
    std::mt19937 random(7);
    for (int length = 0; length < 300; ++length) {
        std::string bytes(static_cast<std::size_t>(length), '\0');
        for (char& c : bytes) c = static_cast<char>(random());
        const std::string text = EncodeBase64(bytes);
        // Encoded text stays on one line, however long the input.
        EXPECT_EQ(text.find_first_of("\r\n"), std::string::npos);
        EXPECT_EQ(DecodeBase64(text), bytes) << length;
    }
}

}  // namespace
}  // namespace tarnwix
