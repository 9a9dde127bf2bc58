#include "platform/secrets/secret_store.h"

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>

#include <gtest/gtest.h>
#include <libsecret/secret.h>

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

// A write handed to the background writer waits behind a keyring that asks
// for its password. Readers see the value meanwhile; a direct write or
// removal of the same key made afterwards is never undone by the older
// value; a value the store refuses stays readable for the run.
TEST(SecretStore, BackgroundWritesAreSeenAtOnceAndNeverLandAfterANewerOne) {
  struct GatedStore final : SecretStore {
    bool store(const std::string& k, const std::string& v) override {
      std::unique_lock lock(mutex);
      ++entered;
      changed.notify_all();
      changed.wait(lock, [&] { return open; });
      return !refuse && inner.store(k, v);
    }
    std::optional<std::string> lookup(const std::string& k) override { return inner.lookup(k); }
    bool remove(const std::string& k) override { return inner.remove(k); }
    bool persistent() const override { return true; }
    std::string backend_name() const override { return "gated"; }
    void let_through() {
      std::lock_guard lock(mutex);
      open = true;
      changed.notify_all();
    }
    MemorySecretStore inner;
    std::mutex mutex;
    std::condition_variable changed;
    int entered = 0;
    bool open = false, refuse = false;
  };
  auto gate = std::make_shared<GatedStore>();
  set_secret_store(gate);
  store_in_background("telegram/token", "old-token");
  store_in_background("mt5/S/1/password", "queued");
  {
    std::unique_lock lock(gate->mutex);
    ASSERT_TRUE(gate->changed.wait_for(lock, std::chrono::seconds(5), [&] { return gate->entered == 1; }));
  }
  EXPECT_EQ(pending_secret("telegram/token"), "old-token");
  EXPECT_EQ(pending_secret("mt5/S/1/password"), "queued");

  forget_pending("mt5/S/1/password");  // removed directly while its write was queued
  EXPECT_FALSE(pending_secret("mt5/S/1/password"));
  std::thread newer([&] {
    forget_pending("telegram/token");  // waits for the write under way
    gate->inner.store("telegram/token", "new-token");
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(50));  // give a wrong order its chance
  gate->let_through();
  newer.join();
  ASSERT_TRUE(wait_for_background_writes(std::chrono::seconds(5)));
  EXPECT_EQ(gate->inner.lookup("telegram/token"), "new-token");
  EXPECT_FALSE(gate->inner.lookup("mt5/S/1/password"));
  EXPECT_FALSE(pending_secret("telegram/token"));

  gate->refuse = true;
  store_in_background("account/1/mt5_password", "kept");
  ASSERT_TRUE(wait_for_background_writes(std::chrono::seconds(5)));
  EXPECT_EQ(pending_secret("account/1/mt5_password"), "kept");
  EXPECT_FALSE(gate->inner.lookup("account/1/mt5_password"));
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

// The keyring locked (as after the user locked it, or at a login without
// its password): a read asks for the unlock (here no prompt can be shown, as
// when the user dismisses it) and says "locked", never "no secret".
TEST(SecretService, ALockedKeyringIsReadAsLockedNotAsNoSecret) {
  if (!std::getenv("CORVANTIS_KEYRING_SESSION")) GTEST_SKIP() << "needs the keyring session set up by CTest";
  LibsecretStore store("corvantis-test");
  ASSERT_TRUE(store.store("mt5/S/7/password", "kept"));
  SecretService* service = secret_service_get_sync(SECRET_SERVICE_OPEN_SESSION, nullptr, nullptr);
  ASSERT_NE(service, nullptr);
  SecretCollection* collection =
      secret_collection_for_alias_sync(service, SECRET_COLLECTION_DEFAULT, SECRET_COLLECTION_NONE, nullptr, nullptr);
  ASSERT_NE(collection, nullptr);
  GList* objects = g_list_append(nullptr, collection);
  ASSERT_EQ(secret_service_lock_sync(service, objects, nullptr, nullptr, nullptr), 1);
  ASSERT_TRUE(secret_collection_get_locked(collection));

  const SecretRead read = store.read("mt5/S/7/password");
  EXPECT_EQ(read.outcome, SecretRead::Outcome::Locked);
  EXPECT_FALSE(store.lookup("mt5/S/7/password"));

  g_list_free(objects);
  g_object_unref(collection);
  g_object_unref(service);
}
