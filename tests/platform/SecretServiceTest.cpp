// The protection key in a real secret service (a keyring daemon on a private
// session bus, started by the with-keyring wrapper).
#include <gtest/gtest.h>
#include <sodium.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "common/TextHelpers.h"
#include "platform/ProtectedSecret.h"
#include "platform/SecretServiceKey.h"

namespace tarnwix {
namespace {

class SecretServiceTest : public ::testing::Test {
protected:
    void SetUp() override {
        dir_ = std::filesystem::temp_directory_path() / ("secret-service-" + std::to_string(::getpid()));
        std::filesystem::create_directories(dir_ / "Brindlecom");
        key_ = (dir_ / "Brindlecom" / "secret.key").string();
        std::string probe;
        if (SecretServiceKey::Find(key_, probe) == SecretServiceKey::Lookup::Unavailable) {
            GTEST_SKIP() << "no secret service on this session bus (dbus and gnome-keyring are needed)";
        }
    }
    void TearDown() override {
        SecretServiceKey::Remove(key_);
        std::filesystem::remove_all(dir_);
    }
    std::filesystem::path dir_;
    std::string key_;
};

TEST_F(SecretServiceTest, NewKeyLivesOnlyInTheService) {
    const std::string stored = StoredPasswordText("hunter2", key_);
    EXPECT_FALSE(std::filesystem::exists(key_));
    EXPECT_EQ(PasswordFromStoredText(stored, key_).plain, "hunter2");
    std::string inService;
    ASSERT_EQ(SecretServiceKey::Find(key_, inService), SecretServiceKey::Lookup::Found);
    EXPECT_EQ(inService.size(), static_cast<std::size_t>(crypto_secretbox_KEYBYTES));
    // Without the service's key the stored text does not open.
    SecretServiceKey::Remove(key_);
    const StoredPassword unopened = PasswordFromStoredText(stored, key_);
    EXPECT_TRUE(unopened.sealedAway);
    EXPECT_EQ(unopened.plain, "");
    // A store that holds a protected form never makes a new key.
    EXPECT_THROW(StoredPasswordText("other", key_, KeyUse::ExistingOnly), std::runtime_error);
    EXPECT_EQ(SecretServiceKey::Find(key_, inService), SecretServiceKey::Lookup::Missing);
}

TEST_F(SecretServiceTest, KeyFileIsMovedIntoTheServiceAndOldPasswordsStillOpen) {
    ASSERT_GE(sodium_init(), 0);
    unsigned char fileKey[crypto_secretbox_KEYBYTES];
    crypto_secretbox_keygen(fileKey);
    std::ofstream(key_, std::ios::binary).write(reinterpret_cast<const char*>(fileKey), sizeof fileKey);
    // A password sealed while the key was only in the file (no service asked).
    std::string sealed = "TWX1";
    sealed.resize(4 + crypto_secretbox_NONCEBYTES + crypto_secretbox_MACBYTES + 6);
    auto* nonce = reinterpret_cast<unsigned char*>(sealed.data() + 4);
    randombytes_buf(nonce, crypto_secretbox_NONCEBYTES);
    crypto_secretbox_easy(nonce + crypto_secretbox_NONCEBYTES, reinterpret_cast<const unsigned char*>("secret"), 6,
                          nonce, fileKey);

    EXPECT_EQ(PasswordFromStoredText(EncodeBase64(sealed), key_).plain, "secret");
    EXPECT_FALSE(std::filesystem::exists(key_)) << "the key file stays beside the settings";
    std::string inService;
    ASSERT_EQ(SecretServiceKey::Find(key_, inService), SecretServiceKey::Lookup::Found);
    EXPECT_EQ(inService, std::string(reinterpret_cast<const char*>(fileKey), sizeof fileKey));
    EXPECT_EQ(PasswordFromStoredText(EncodeBase64(sealed), key_).plain, "secret");
}

}  // namespace
}  // namespace tarnwix
