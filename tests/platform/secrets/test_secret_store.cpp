#include "platform/secrets/secret_store.h"

#include <cstdlib>
#include <string>

#include <gtest/gtest.h>

using namespace corvantis::secrets;

namespace {
void round_trip(SecretStore& store) {
  const std::string key = "mt5/5012345/password";
  store.remove(key);
  EXPECT_FALSE(store.lookup(key));
  ASSERT_TRUE(store.store(key, "p@ss wörd"));
  EXPECT_EQ(store.lookup(key).value_or(""), "p@ss wörd");
  ASSERT_TRUE(store.store(key, "changed"));
  EXPECT_EQ(store.lookup(key).value_or(""), "changed");
  EXPECT_FALSE(store.lookup("mt5/other/password"));
  EXPECT_TRUE(store.remove(key));
  EXPECT_FALSE(store.lookup(key));
  EXPECT_FALSE(store.remove(key));
}
}  // namespace

TEST(MemorySecretStore, StoresForTheProcessOnly) {
  MemorySecretStore store;
  round_trip(store);
  EXPECT_FALSE(store.persistent());
}

TEST(SecretStore, ProcessWideStoreCanBeReplaced) {
  auto mine = std::make_shared<MemorySecretStore>();
  set_secret_store(mine);
  EXPECT_EQ(get_secret_store(), mine);
  set_secret_store(nullptr);
}

// Runs against a real Secret Service: CTest starts this test inside its own
// D-Bus session with an unlocked gnome-keyring (see CMakeLists.txt).
TEST(SecretService, StoresReadsAndRemovesThroughTheKeyring) {
  if (!std::getenv("CORVANTIS_KEYRING_SESSION")) GTEST_SKIP() << "needs the keyring session set up by CTest";
  ASSERT_TRUE(LibsecretStore::available());
  LibsecretStore store("corvantis-test");
  EXPECT_TRUE(store.persistent());
  round_trip(store);
  // Items of another application name are separate.
  LibsecretStore other("corvantis-other");
  ASSERT_TRUE(store.store("bot/token", "123:abc"));
  EXPECT_FALSE(other.lookup("bot/token"));
  EXPECT_TRUE(store.remove("bot/token"));
}
