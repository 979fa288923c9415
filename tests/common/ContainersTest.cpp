/*
 * Checks the keyed pointer list by itself and inside its locking table. Lock hands out the list
 * for direct use until the matching Unlock, while Contains and Take are called on the table
 * without it. The tests own the objects and the list just points to them, so they must outlive
 * their entries.
 */
#include <gtest/gtest.h>

#include <memory>
#include <thread>
#include <vector>

#include "common/TAgentInfo.h"
#include "common/TIndexList.h"

namespace tarnwix {
namespace {

// Keys go in unsorted and come out in unsigned byte order, with 0xff last. 0x41 and 0x61 are "A"
// and "a", so the table does not ignore case as a bare TBinaryList does.
TEST(TIndexList, ByteKeysAreDistinctAndOrdered) {
    TIndexList table;
    TAgentInfo a, b, c;
    TBinaryList& list = table.Lock();
    list.Add("\x61", &c);
    list.Add("\x01", &a);
    list.Add("\x41", &b);
    // Built with a count, because the literal "\0" would give an empty key.
    list.Add(std::string(1, '\0'), &a);
    list.Add("\xff", &b);
    ASSERT_EQ(list.Count(), 5u);
    EXPECT_EQ(list.Key(0), std::string(1, '\0'));
    EXPECT_EQ(list.Key(1), "\x01");
    EXPECT_EQ(list.Key(2), "\x41");
    EXPECT_EQ(list.Key(3), "\x61");
    EXPECT_EQ(list.Key(4), "\xff");
    // The lock is recursive: Contains works while Lock is held.
    EXPECT_TRUE(table.Contains("\x41"));
    table.Unlock();
    EXPECT_FALSE(table.Contains("\x42"));
}

TEST(TIndexList, DuplicateKeepsFirstAndTakeLeavesObjectAlive) {
    TIndexList table;
    auto first = std::make_unique<TAgentInfo>("first", 1);
    auto second = std::make_unique<TAgentInfo>("second", 2);
    TBinaryList& list = table.Lock();
    list.Add("k", first.get());
    list.Add("k", second.get());
    EXPECT_EQ(list.Count(), 1u);
    table.Unlock();

    EXPECT_EQ(table.Take("absent"), nullptr);
    EXPECT_TRUE(table.Contains("k"));
    EXPECT_EQ(table.Take("k"), first.get());
    // Reading the object after Take shows that just the entry was removed.
    EXPECT_EQ(first->host, "first");
    EXPECT_FALSE(table.Contains("k"));
    EXPECT_EQ(table.Take("k"), nullptr);
}

TEST(TBinaryList, DefaultComparisonIgnoresAsciiCase) {
    TBinaryList list;
    TAgentInfo x;
    list.Add("abc", &x);
    // Starts at 9 so that the 0 below must have been written by Find.
    std::size_t index = 9;
    EXPECT_TRUE(list.Find("ABC", index));
    EXPECT_EQ(index, 0u);
    list.SetCompare(CompareBytes);
    EXPECT_FALSE(list.Find("ABC", index));
}

TEST(TIndexList, ManyThreadsAddAndTake) {
    TIndexList table;
    std::vector<std::unique_ptr<TAgentInfo>> objects;
    for (int i = 0; i < 256; ++i) objects.push_back(std::make_unique<TAgentInfo>());
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&, t] {
            for (int round = 0; round < 50; ++round) {
                // Each thread has its own keys (thread 1 takes 1, 5, up to 253), so its entry
                // cannot vanish between Add and Take, though all four change the same list.
                for (int i = t; i < 256; i += 4) {
                    const std::string key(1, static_cast<char>(i));
                    TBinaryList& list = table.Lock();
                    list.Add(key, objects[static_cast<std::size_t>(i)].get());
                    table.Unlock();
                    EXPECT_TRUE(table.Contains(key));
                    EXPECT_EQ(table.Take(key), objects[static_cast<std::size_t>(i)].get());
                }
            }
        });
    }
    for (auto& thread : threads) thread.join();
    // Lock is taken just to reach Count, and still needs the Unlock that follows.
    EXPECT_EQ(table.Lock().Count(), 0u);
    table.Unlock();
}

}  // namespace
}  // namespace tarnwix
