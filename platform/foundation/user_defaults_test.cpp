/*
 * Tests the user defaults against a throwaway device root: persistence across a simulated
 * relaunch, file and folder permissions, the domain override, typed conversions, the lookup order
 * through the global domain and registered defaults, and concurrent writers. Each test starts from
 * reset standard and global objects, so no cached instance carries over from another test.
 */
#include "platform/foundation/user_defaults.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/foundation/bundle.h"
#include "platform/foundation/property_list.h"

namespace foundation {
namespace {

// Each test gets a device root of its own, so parallel test processes never share files.
// The process's device root and main bundle's identifier are given back as they were, so
// no later test of this program reads or writes under a root that is gone.
struct FreshDeviceRoot : ::testing::Test {
  // The temporary device root that mkdtemp created for this test.
  std::string root;
  // The environment's device root before the test, if any, so TearDown can restore it.
  std::optional<std::string> rootBefore;
  std::optional<std::string> identifierBefore;
  void SetUp() override {
    // The old value is copied now, since setenv below may change the storage getenv pointed to.
    if (const char* was = getenv("WARDVANE_DEVICE_ROOT")) rootBefore = was;
    identifierBefore = Bundle::main().bundleIdentifier();
    char tmpl[] = "/tmp/wv-defaults-XXXXXX";
    // mkdtemp replaces the trailing XXXXXX in tmpl itself and returns that same buffer, which is
    // then copied into root.
    root = mkdtemp(tmpl);
    setenv("WARDVANE_DEVICE_ROOT", root.c_str(), 1);
    // A fixed identifier makes the standard domain, and so the file name, known to the assertions.
    Bundle::main().setBundleIdentifier("com.example.host");
    // Drops any objects cached under an earlier root or identifier, so this test's first access
    // loads from the new root.
    UserDefaults::resetStandardUserDefaults();
  }
  void TearDown() override {
    // Resetting first flushes pending writes while the root still exists, so nothing is recreated
    // after remove_all.
    UserDefaults::resetStandardUserDefaults();
    std::filesystem::remove_all(root);
    if (rootBefore) {
      setenv("WARDVANE_DEVICE_ROOT", rootBefore->c_str(), 1);
    } else {
      unsetenv("WARDVANE_DEVICE_ROOT");
    }
    Bundle::main().setBundleIdentifier(identifierBefore);
  }
};

// Covers a write, a relaunch and a read-back, and checks that the file sits under the device root
// with owner-only permissions.
TEST_F(FreshDeviceRoot, ValuesSurviveARelaunchAndLiveInTheDomainsPreferencesFile) {
  auto d = UserDefaults::standardUserDefaults();
  d->setObjectForKey(Value(Dictionary{{"a", Value(1)}}), "quillon_stats_unit");
  d->setObjectForKey(Value(Array{Value("x"), Value("y")}), "list");
  d->setObjectForKey(Value("gone"), "removed");
  // Removing a key that was just set also writes the file, so after the relaunch the key reads as
  // null.
  d->removeObjectForKey("removed");
  EXPECT_EQ(d->filePath(), root + "/var/mobile/Library/Preferences/com.example.host.plist");

  // Reset flushes and forgets the cached objects; the next call builds new ones from the file.
  UserDefaults::resetStandardUserDefaults();  // a new launch reads the file
  auto again = UserDefaults::standardUserDefaults();
  // A different object proves the values below came from disk, not from memory.
  ASSERT_NE(again.get(), d.get());
  EXPECT_EQ(again->dictionaryForKey("quillon_stats_unit"), (Dictionary{{"a", Value(1)}}));
  EXPECT_EQ(again->arrayForKey("list")->size(), 2u);
  EXPECT_TRUE(again->objectForKey("removed").isNull());
  auto onDisk = readDictionaryFile(again->filePath());
  ASSERT_TRUE(onDisk);
  // The raw file is read too, to show the key is in the file itself and not only in a rebuilt
  // object.
  EXPECT_EQ(onDisk->count("list"), 1u);
  // Preferences are the owner's alone, and so is the folder made for them.
  struct stat st{};
  ASSERT_EQ(::stat(again->filePath().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat((root + "/var/mobile/Library/Preferences").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
}

TEST_F(FreshDeviceRoot, AProgramCanKeepItsStandardDefaultsOutOfTheFileItsIdentifierNames) {
  // Must be set before the first standardUserDefaults() call here, since an already cached object
  // keeps its domain.
  UserDefaults::setStandardUserDefaultsDomain("com.example.host.app");
  auto d = UserDefaults::standardUserDefaults();
  d->setObjectForKey(Value("kept"), "/quillon/ads/use_https");
  EXPECT_EQ(d->filePath(), root + "/var/mobile/Library/Preferences/com.example.host.app.plist");
  // The identifier's own file is never created, because every write went to the override's file.
  EXPECT_FALSE(std::filesystem::exists(root + "/var/mobile/Library/Preferences/com.example.host.plist"));
  // Passing nullopt clears the override and the cached object, so the identifier names the domain
  // again.
  UserDefaults::setStandardUserDefaultsDomain(std::nullopt);
  EXPECT_EQ(UserDefaults::standardUserDefaults()->domain(), "com.example.host");
}

// Each row writes one value to "k" and expects its integer, double and boolean readings; for
// example Value(2.5) reads as 2, 2.5 and true.
TEST_F(FreshDeviceRoot, TypedReadsConvertLikeThePlatform) {
  auto d = UserDefaults::standardUserDefaults();
  struct Case {
    Value stored;
    long long integer;
    double real;
    bool flag;
  } cases[] = {
      {Value(), 0, 0, false},         {Value(7), 7, 7, true},          {Value(2.5), 2, 2.5, true},
      {Value("12abc"), 12, 12, true}, {Value("abc"), 0, 0, false},     {Value("YES"), 0, 0, true},
      {Value(true), 1, 1, true},      {Value(Array{}), 0, 0, false},
  };
  // The same key is overwritten each time, and a null Value removes it, so every row is checked on
  // its own value.
  for (const auto& c : cases) {
    d->setObjectForKey(c.stored, "k");
    EXPECT_EQ(d->integerForKey("k"), c.integer);
    EXPECT_DOUBLE_EQ(d->doubleForKey("k"), c.real);
    EXPECT_EQ(d->boolForKey("k"), c.flag);
  }
  d->setObjectForKey(Value("text"), "s");
  // A string is neither an array nor a dictionary, so both getters give nullopt rather than
  // converting.
  EXPECT_FALSE(d->arrayForKey("s"));
  EXPECT_FALSE(d->dictionaryForKey("s"));
}

// Checks the lookup order: own domain first, then the global domain, then registered defaults.
TEST_F(FreshDeviceRoot, ReadsFallBackToTheGlobalDomainThenTheRegisteredDefaults) {
  UserDefaults::globalDefaults()->setObjectForKey(Value(Array{Value("en-GB"), Value("fr")}), "AppleLanguages");
  auto d = UserDefaults::standardUserDefaults();
  // The registered empty AppleLanguages loses to the global domain's list, while only-registered
  // has no other source.
  d->registerDefaults({{"AppleLanguages", Value(Array{})}, {"only-registered", Value(3)}});
  EXPECT_EQ(d->arrayForKey("AppleLanguages")->front(), Value("en-GB"));
  EXPECT_EQ(d->integerForKey("only-registered"), 3);
  // Once the standard domain holds its own value, the global and registered values are no longer
  // reached.
  d->setObjectForKey(Value(Array{Value("de")}), "AppleLanguages");  // the app's own domain wins
  EXPECT_EQ(d->arrayForKey("AppleLanguages")->front(), Value("de"));
  EXPECT_TRUE(d->synchronize());
}

// Four threads each write 25 distinct keys at once, 100 in all.
TEST_F(FreshDeviceRoot, WritersOnManyThreadsLoseNothing) {
  auto d = UserDefaults::standardUserDefaults();
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&, t] {
      for (int i = 0; i < 25; ++i) d->setObjectForKey(Value(i), "t" + std::to_string(t) + "-" + std::to_string(i));
    });
  for (auto& t : threads) t.join();
  // A reset and reload read the file back, so 100 keys there show that no whole-file write
  // overwrote another thread's key.
  UserDefaults::resetStandardUserDefaults();
  EXPECT_EQ(UserDefaults::standardUserDefaults()->persistentDomain().size(), 100u);
}

}  // namespace
}  // namespace foundation
