#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>

#include "common/TextHelpers.h"
#include "platform/ProtectedSecret.h"

namespace tarnwix {
namespace {

class SecretTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The key file alone: no session bus, so no secret service is asked.
        ::unsetenv("DBUS_SESSION_BUS_ADDRESS");
        ::unsetenv("XDG_RUNTIME_DIR");
        dir_ = std::filesystem::temp_directory_path() / ("secret-" + std::to_string(::getpid()));
        key_ = (dir_ / "Brindlecom" / "secret.key").string();
    }
    void TearDown() override { std::filesystem::remove_all(dir_); }
    std::filesystem::path dir_;
    std::string key_;
};

TEST_F(SecretTest, StoredPasswordReadsBackAndIsNotThePlainText) {
    for (const std::string& plain :
         {std::string(), std::string("p"), std::string("pässwörd with spaces"), std::string(300, 'x')}) {
        const std::string stored = StoredPasswordText(plain, key_);
        EXPECT_NE(stored, EncodeBase64(plain));
        EXPECT_EQ(PasswordFromStoredText(stored, key_).plain, plain);
    }
    struct stat st {};
    ASSERT_EQ(::stat(key_.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    ASSERT_EQ(::stat((dir_ / "Brindlecom").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
}

TEST_F(SecretTest, PlainBase64ReadsAsThePasswordAndAnUnopenedBoxStaysSealed) {
    EXPECT_EQ(PasswordFromStoredText(EncodeBase64("secret"), key_).plain, "secret");
    EXPECT_FALSE(PasswordFromStoredText(EncodeBase64("secret"), key_).sealedAway);
    const std::string stored = StoredPasswordText("secret", key_);
    const std::string otherKey = (dir_ / "other.key").string();
    // Sealed under a key that is not at hand: never taken for a password of
    // its own (it would be shown, sent to the relay and sealed again), and no
    // key is made for it.
    const StoredPassword unopened = PasswordFromStoredText(stored, otherKey);
    EXPECT_TRUE(unopened.sealedAway);
    EXPECT_EQ(unopened.plain, "");
    EXPECT_FALSE(std::filesystem::exists(otherKey));
    EXPECT_THROW(StoredPasswordText("secret", otherKey, KeyUse::ExistingOnly), std::runtime_error);
    EXPECT_FALSE(std::filesystem::exists(otherKey));
    EXPECT_NE(StoredPasswordText("secret", key_, KeyUse::ExistingOnly), stored);
    std::string tampered = DecodeBase64(stored);
    tampered.back() ^= 1;
    EXPECT_FALSE(UnprotectSecret(tampered, key_).has_value());
}

}  // namespace
}  // namespace tarnwix
