// "Use as system proxy" on a KDE configuration in a temporary directory and a
// settings store of its own: written only while wanted and listening, the
// previous settings saved once and put back at the stop or, after a crash,
// at the next start.
#include "app/TSystemProxyUse.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "platform/KdeProxySetting.h"
#include "platform/SettingsIndex.h"
#include "platform/SettingsStore.h"

namespace tarnwix {
namespace {

namespace fs = std::filesystem;

class SystemProxyUseTest : public ::testing::Test {
protected:
    void SetUp() override {
        dir_ = fs::temp_directory_path() / ("system-proxy-use-" + std::to_string(::getpid()));
        fs::remove_all(dir_);
        fs::create_directories(dir_ / "kde");
        std::ofstream(dir_ / "kde" / "kioslaverc") << kOriginal;
        ours_.httpPort = 18080;
        ours_.socksPort = 11080;
    }
    void TearDown() override { fs::remove_all(dir_); }

    std::unique_ptr<TSystemProxyUse> MakeUse() {
        TSystemProxyUse::Settings settings;
        settings.push_back(std::make_unique<TKdeProxySetting>((dir_ / "kde").string(), "-"));
        return std::make_unique<TSystemProxyUse>((dir_ / "registry.db").string(), std::move(settings));
    }
    std::string Kde() const {
        std::ifstream in(dir_ / "kde" / "kioslaverc");
        std::stringstream s;
        s << in.rdbuf();
        return s.str();
    }
    std::string HttpProxy() const { return ReadIniValue(Kde(), "Proxy Settings", "httpProxy").value_or("-"); }
    bool Saved() {
        SettingsStore store((dir_ / "registry.db").string());
        return store.OpenKeyReadOnly(settings::SystemProxySavedKey) && store.ValueExists("KDE");
    }

    static constexpr const char* kOriginal =
        "[Proxy Settings]\nProxyType=2\nProxy Config Script=http://wpad.corp.example/wpad.dat\n";
    fs::path dir_;
    TOwnProxy ours_;
};

TEST_F(SystemProxyUseTest, OffByDefaultNothingIsWritten) {
    auto use = MakeUse();
    EXPECT_FALSE(use->Wanted());
    use->Follow(true, ours_);
    EXPECT_EQ(Kde(), kOriginal);
    EXPECT_TRUE(use->Applied().empty());
    EXPECT_FALSE(Saved());
}

TEST_F(SystemProxyUseTest, WrittenWhileListeningAndPutBackAtTheStop) {
    auto use = MakeUse();
    ASSERT_TRUE(use->SetWanted(true));
    EXPECT_TRUE(MakeUse()->Wanted()) << "stored";
    use->Follow(true, ours_);
    EXPECT_EQ(HttpProxy(), "http://127.0.0.1 18080");
    EXPECT_EQ(use->Applied(), std::vector<std::string>{"KDE"});
    EXPECT_TRUE(Saved());

    // New ports (the service settings changed them): written again, while
    // the saved copy stays the user's own, not our first write.
    TOwnProxy moved = ours_;
    moved.httpPort = 18081;
    use->Follow(true, moved);
    EXPECT_EQ(HttpProxy(), "http://127.0.0.1 18081");

    use->Follow(false, moved);
    EXPECT_EQ(Kde(), kOriginal);
    EXPECT_FALSE(Saved());
    EXPECT_TRUE(use->Applied().empty());

    // Switched off while listening: put back at once, and not written again.
    use->Follow(true, ours_);
    ASSERT_TRUE(use->SetWanted(false));
    use->Follow(true, ours_);
    EXPECT_EQ(Kde(), kOriginal);
}

TEST_F(SystemProxyUseTest, ACrashLeavesTheSavedSettingsForTheNextStart) {
    {
        auto crashed = MakeUse();
        ASSERT_TRUE(crashed->SetWanted(true));
        crashed->Follow(true, ours_);
        ASSERT_EQ(HttpProxy(), "http://127.0.0.1 18080");
    }  // gone without a stop
    EXPECT_EQ(HttpProxy(), "http://127.0.0.1 18080");
    auto next = MakeUse();
    // A start that finds ours still there (the crash) never saves ours as the user's.
    next->Follow(true, ours_);
    next->RestoreLeftover();
    EXPECT_EQ(Kde(), kOriginal);
    EXPECT_FALSE(Saved());
    EXPECT_TRUE(next->Wanted()) << "the wish stays for the service's next start";
}

// A desktop setting this session cannot reach keeps its saved record, so
// that a later start in a session that can still puts it back.
TEST_F(SystemProxyUseTest, ASettingThisSessionCannotReachKeepsItsRecord) {
    MakeUse()->SetWanted(true);
    MakeUse()->Follow(true, ours_);
    ASSERT_TRUE(Saved());
    fs::remove(dir_ / "kde" / "kioslaverc");  // no KDE here now (no session, no file)
    ::unsetenv("XDG_CURRENT_DESKTOP");
    ::unsetenv("KDE_FULL_SESSION");
    auto elsewhere = MakeUse();
    elsewhere->RestoreLeftover();
    EXPECT_TRUE(Saved());
    EXPECT_EQ(elsewhere->Saved(), std::vector<std::string>{"KDE"});
}

}  // namespace
}  // namespace tarnwix
