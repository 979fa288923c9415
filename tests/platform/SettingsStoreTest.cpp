/*
 * Drives a store of typed values under backslash-separated keys, kept in a SQLite file, both
 * through its own accessors and by reading the database directly. The fixture gives each test its
 * own temporary configuration home, where stores built without a path find their database. A test
 * opens a key first, and what it may do then depends on how the key was opened: writing needs an
 * existing key that is not read-only. Several tests close one store and open another to show that
 * values come from the file. The last two put threads and a killed second process on the same
 * database.
 */
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <sqlite3.h>
#include <thread>
#include <vector>

#include "common/ECodeException.h"
#include "common/ErrorLog.h"
#include "common/ProcessValues.h"
#include "platform/SettingsIndex.h"
#include "platform/SettingsStore.h"
#include "tests/support/TempConfigHome.h"

namespace tarnwix {
namespace {

class SettingsStoreTest : public ::testing::Test {
protected:
    // Built before the test body and destroyed after it, so the database lives exactly as long as
    // one test.
    test::TempConfigHome m_home;

    std::string DatabasePath() const { return m_home.Path() + "/Brindlecom/registry.db"; }

    // Rows read straight from the database file, as an outside tool sees them.
    std::vector<std::string> Query(const std::string& sql) const {
        sqlite3* db = nullptr;
        std::vector<std::string> rows;
        // Opened read-only, so a query can neither create a missing database nor change the one
        // under test.
        EXPECT_EQ(sqlite3_open_v2(DatabasePath().c_str(), &db, SQLITE_OPEN_READONLY, nullptr), SQLITE_OK);
        // SQLite calls the function once per row and hands it the rows vector as an untyped
        // pointer. The lambda captures nothing because it must convert to a plain C function
        // pointer.
        sqlite3_exec(
            db, sql.c_str(),
            [](void* out, int columns, char** values, char**) {
                std::string row;
                // Columns are joined with a bar and SQL nulls are spelled out, so an empty text
                // stays distinct from a null: "a", "", "1" gives "a||1".
                for (int i = 0; i < columns; ++i) row += (i ? "|" : "") + std::string(values[i] ? values[i] : "NULL");
                static_cast<std::vector<std::string>*>(out)->push_back(row);
                // Any other result would make SQLite stop after this row.
                return 0;
            },
            &rows, nullptr);
        sqlite3_close(db);
        return rows;
    }
};

TEST_F(SettingsStoreTest, PathSchemaAndModes) {
    EXPECT_EQ(SettingsStore::DefaultDatabasePath(), DatabasePath());
    SettingsStore store;
    ASSERT_TRUE(store.OpenKey(SettingsRoot, true));
    EXPECT_EQ(store.CurrentPath(), "\\Software\\Brindlecom\\Tarnwix");
    store.WriteInteger(settings::SocksPort, 1081);
    // The empty name is a value of its own, the key's unnamed one. It shows below as the empty
    // field between two bars.
    store.WriteString("", "default");

    struct stat file {
    }, directory{};
    ASSERT_EQ(::stat(DatabasePath().c_str(), &file), 0);
    ASSERT_EQ(::stat((m_home.Path() + "/Brindlecom").c_str(), &directory), 0);
    // The mask drops the file type bits and leaves the permissions: the file and its directory are
    // open to their owner alone.
    EXPECT_EQ(file.st_mode & 0777, 0600u);
    EXPECT_EQ(directory.st_mode & 0777, 0700u);

    // Creating a key three levels deep also creates a row for each of its parents.
    EXPECT_EQ(Query("SELECT path FROM keys ORDER BY path"),
              (std::vector<std::string>{"\\Software", "\\Software\\Brindlecom", "\\Software\\Brindlecom\\Tarnwix"}));
    // The type of the stored data is checked beside the kind number: an integer kept as text would
    // print the same 1081.
    EXPECT_EQ(Query("SELECT path, name, kind, data, typeof(data) FROM vals ORDER BY rowid"),
              (std::vector<std::string>{"\\Software\\Brindlecom\\Tarnwix|SocksPort|4|1081|integer",
                                        "\\Software\\Brindlecom\\Tarnwix||1|default|text"}));
    // Write-ahead logging is recorded in the database file, so this separate connection sees the
    // mode that the store chose.
    EXPECT_EQ(Query("PRAGMA journal_mode"), std::vector<std::string>{"wal"});
}

TEST_F(SettingsStoreTest, NamesAndPathsIgnoreCase) {
    {
        SettingsStore writer;
        // Besides the case, the leading and trailing backslashes do not matter: this path and the
        // reader's below lead to the same key.
        ASSERT_TRUE(writer.OpenKey("\\software\\BRINDLECOM\\tarnwix\\", true));
        writer.WriteInteger("HTTPPort", 8081);
    }
    SettingsStore reader;
    ASSERT_TRUE(reader.OpenKey("Software\\Brindlecom\\Tarnwix", false));
    EXPECT_TRUE(reader.ValueExists("HttpPort"));
    EXPECT_EQ(reader.ReadInteger("HttpPort"), 8081);
    reader.WriteInteger("httpport", 8082);
    EXPECT_EQ(reader.ReadInteger("HTTPPORT"), 8082);
    // Writing as "httpport" changed the existing value instead of adding a second one, and the
    // spelling of the first write is kept.
    EXPECT_EQ(reader.ValueNames(), std::vector<std::string>{"HTTPPort"});
}

TEST_F(SettingsStoreTest, KindsAreKeptAndChecked) {
    SettingsStore store;
    ASSERT_TRUE(store.OpenKey(settings::ProxyKey, true));
    // The length is given because the text holds a zero byte. Built from the literal alone, the
    // string would end after "a".
    const std::string withZero("a\0b", 3);
    store.WriteString("Text", withZero);
    store.WriteInteger("Number", -5);
    store.WriteBool("Flag", true);
    store.WriteBinary("Bytes", std::string("\x00\xff\x01\x02", 4));
    store.WriteString("", "unnamed");

    EXPECT_EQ(store.ReadString("Text"), withZero);
    EXPECT_EQ(store.ReadInteger("Number"), -5);
    EXPECT_TRUE(store.ReadBool("Flag"));
    // A flag can be read as an integer too, so true comes back as 1.
    EXPECT_EQ(store.ReadInteger("Flag"), 1);
    EXPECT_EQ(store.ReadBinary("Bytes"), std::string("\x00\xff\x01\x02", 4));
    char buffer[2];
    // Four bytes are stored but the buffer takes two: the read fills what fits and returns the
    // number copied, without an exception.
    EXPECT_EQ(store.ReadBinary("Bytes", buffer, 2), 2);
    EXPECT_EQ(store.ReadString(""), "unnamed");

    struct Mismatch {
        const char* name;
        void (*read)(SettingsStore&, const char*);
    } mismatches[] = {
        {"Text", [](SettingsStore& s, const char* n) { s.ReadInteger(n); }},
        {"Number", [](SettingsStore& s, const char* n) { s.ReadString(n); }},
        {"Number", [](SettingsStore& s, const char* n) { s.ReadBinary(n); }},
        {"Bytes", [](SettingsStore& s, const char* n) { s.ReadBool(n); }},
        {"Missing", [](SettingsStore& s, const char* n) { s.ReadString(n); }},
    };
    // Reading does not convert between kinds, and a missing value fails in the same way as one of
    // the wrong kind.
    for (const Mismatch& m : mismatches) EXPECT_THROW(m.read(store, m.name), ECodeException) << m.name;

    // Writing another kind replaces the kind.
    store.WriteString("Number", "now text");
    EXPECT_EQ(store.KindOf("Number"), SettingKind::String);
}

// Start-up reads through Find*: a value of another kind is missing to it, with
// an error line that names the value, never an exception.
TEST_F(SettingsStoreTest, FindReadsAValueOfAnotherKindAsMissing) {
    SettingsStore store;
    ASSERT_TRUE(store.OpenKey(SettingsRoot, true));
    // Text that looks like a flag is still text, so FindBool must not accept it.
    store.WriteString("LocalResolution", "1");
    store.WriteInteger("User", 7);
    store.WriteBinary("Agent", "raw");
    store.WriteInteger("SocksPort", 1081);
    store.WriteString("Lists", "text");

    struct Case {
        const char* name;
        bool (*found)(SettingsStore&, const char*);
        bool expectFound;
        // Kept apart from expectFound because a missing value is not found either, yet it is
        // ordinary and must leave no error line.
        bool expectLine;
    } cases[] = {
        {"LocalResolution", [](SettingsStore& s, const char* n) { return s.FindBool(n).has_value(); }, false, true},
        {"User", [](SettingsStore& s, const char* n) { return s.FindString(n).has_value(); }, false, true},
        {"Agent", [](SettingsStore& s, const char* n) { return s.FindString(n).has_value(); }, false, true},
        {"SocksPort", [](SettingsStore& s, const char* n) { return s.FindInteger(n) == 1081; }, true, false},
        {"Lists", [](SettingsStore& s, const char* n) { return s.FindString(n) == "text"; }, true, false},
        {"Missing", [](SettingsStore& s, const char* n) { return s.FindInteger(n).has_value(); }, false, false},
    };
    for (const Case& c : cases) {
        // Emptied for each case, so a line left by an earlier one cannot satisfy or spoil the
        // check.
        ClearErrorLog();
        bool found = false;
        EXPECT_NO_THROW(found = c.found(store, c.name)) << c.name;
        EXPECT_EQ(found, c.expectFound) << c.name;
        const std::string log = ReadErrorLog();
        EXPECT_EQ(log.find(std::string("'") + c.name + "'") != std::string::npos, c.expectLine) << c.name << ": " << log;
    }
    store.CloseKey();
    // With no key open, a Find call also answers that the value is missing instead of throwing.
    EXPECT_FALSE(store.FindInteger("SocksPort").has_value());
}

TEST_F(SettingsStoreTest, MissingKeyReadsAsKeyWithoutValues) {
    SettingsStore store;
    // False forbids creating the key. The store stays usable after the failed open: reads find
    // nothing, and only the write throws.
    EXPECT_FALSE(store.OpenKey("\\Software\\Nobody\\Here", false));
    EXPECT_FALSE(store.OpenKeyReadOnly("\\Software\\Nobody\\Here"));
    EXPECT_FALSE(store.ValueExists("State"));
    EXPECT_TRUE(store.ValueNames().empty());
    EXPECT_THROW(store.WriteInteger("State", 1), ECodeException);
    // The root alone is not a key that can be opened, even when creating is allowed.
    EXPECT_FALSE(store.OpenKey("\\", true));
}

TEST_F(SettingsStoreTest, ReadOnlyKeyRefusesWrites) {
    {
        // The key is created by a writing store first, since a read-only open does not create one.
        SettingsStore store;
        ASSERT_TRUE(store.OpenKey(SettingsRoot, true));
        store.WriteInteger("State", 1);
    }
    SettingsStore store;
    ASSERT_TRUE(store.OpenKeyReadOnly(SettingsRoot));
    EXPECT_EQ(store.ReadInteger("State"), 1);
    EXPECT_THROW(store.WriteInteger("State", 0), ECodeException);
    EXPECT_THROW(store.DeleteValue("State"), ECodeException);
    // Neither the refused write nor the refused delete has touched the value.
    EXPECT_EQ(store.ReadInteger("State"), 1);
}

TEST_F(SettingsStoreTest, DeleteAndListKeepFirstWrittenOrder) {
    SettingsStore store;
    ASSERT_TRUE(store.OpenKey(settings::MappingsKey, true));
    for (const char* name : {"8000", "7000", "9000"}) store.WriteString(name, "host:80");
    // Writing a name again must update its row in place. Deleting and inserting it would move
    // "8000" to the end of the list.
    store.WriteString("8000", "other:81");
    EXPECT_EQ(store.ValueNames(), (std::vector<std::string>{"8000", "7000", "9000"}));
    store.DeleteValue("7000");
    // Deleting a value that does not exist is no error.
    store.DeleteValue("absent");
    EXPECT_EQ(store.ValueNames(), (std::vector<std::string>{"8000", "9000"}));
    EXPECT_FALSE(store.ValueExists("7000"));
}

TEST_F(SettingsStoreTest, ThreadsWithTheirOwnAccessors) {
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([t] {
            for (int i = 0; i < 50; ++i) {
                // A new accessor for each round: stores are never shared between threads, and
                // opening is tested under contention as well as writing.
                SettingsStore store;
                ASSERT_TRUE(store.OpenKey(SettingsRoot, true));
                // The thread number keeps the names apart, so no other thread can change a value
                // between its write and the read that checks it.
                const std::string name = "T" + std::to_string(t) + "_" + std::to_string(i % 5);
                store.WriteInteger(name, i);
                EXPECT_EQ(store.ReadInteger(name), i);
            }
        });
    }
    for (auto& thread : threads) thread.join();
    SettingsStore store;
    ASSERT_TRUE(store.OpenKey(SettingsRoot, false));
    // Four threads with five names each, from i % 5, make 20 values. The last write to T3_4 is i =
    // 49, because 49 % 5 = 4.
    EXPECT_EQ(store.ValueNames().size(), 20u);
    EXPECT_EQ(store.ReadInteger("T3_4"), 49);
}

// A second process writes pairs of values, each in its own operation, while
// this one writes too; it is killed at an arbitrary point. Afterwards the file
// is intact and every value holds either its old or its new number.
TEST_F(SettingsStoreTest, TwoProcessesAndACrashBetweenWrites) {
    {
        // The block closes this store before the fork, because an open SQLite connection must not
        // be carried into a child process.
        SettingsStore store;
        ASSERT_TRUE(store.OpenKey(SettingsRoot, true));
        store.WriteInteger("First", 0);
        store.WriteInteger("Second", 0);
    }
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    // The child leaves only through _exit or the kill. Returning would run the rest of the tests a
    // second time and remove the parent's temporary directory.
    if (child == 0) {
        SettingsStore store;
        if (!store.OpenKey(SettingsRoot, false)) ::_exit(2);
        try {
            for (int i = 1;; ++i) {
                store.WriteInteger("First", i);
                store.WriteInteger("Second", i);
                // A short breath between pairs, so that on a loaded machine the
                // parent's writes are not starved past the busy time-out.
                std::this_thread::sleep_for(std::chrono::microseconds(200));
            }
        } catch (...) {
            ::_exit(3);
        }
    }
    SettingsStore store;
    ASSERT_TRUE(store.OpenKey(SettingsRoot, false));
    int mine = 0;
    // Bounds the wait, so a writer that ended early or got stuck makes the checks below fail
    // instead of hanging the test.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    // Both processes write at least 30 times before the writer is killed.
    while ((mine < 30 || store.ReadInteger("Second") < 30) && std::chrono::steady_clock::now() < deadline) {
        store.WriteInteger("Parent", ++mine);
    }
    ::kill(child, SIGKILL);
    int status = 0;
    ::waitpid(child, &status, 0);
    // True only if the signal ended the child. Had it failed to open the key or caught an
    // exception, it would have exited with 2 or 3.
    EXPECT_TRUE(WIFSIGNALED(status)) << "the writer ended early with " << WEXITSTATUS(status);

    EXPECT_EQ(Query("PRAGMA integrity_check"), std::vector<std::string>{"ok"});
    SettingsStore after;
    ASSERT_TRUE(after.OpenKey(SettingsRoot, false));
    const int first = after.ReadInteger("First");
    const int second = after.ReadInteger("Second");
    EXPECT_GE(second, 30);
    // First is written before Second, so a kill between the two leaves it one ahead, such as 31
    // and 30. Any other difference would mean a lost or reordered write.
    EXPECT_TRUE(first == second || first == second + 1) << first << " " << second;
    // The parent's last completed write must survive the death of the other process.
    EXPECT_EQ(after.ReadInteger("Parent"), mine);
}

}  // namespace
}  // namespace tarnwix
