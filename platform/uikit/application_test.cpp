/*
 * Tests three parts of Application against what a caller sees. The first test sends lifecycle
 * calls, including some that arrive out of order, and expects the delegate's calls and the default
 * centre's notifications to land in one log in a fixed order. The second test fills heap blocks,
 * has a memory-warning observer free them, and reads page residency through mincore to expect that
 * freed memory has left the process. The third test changes the main bundle's information
 * dictionary and the device idiom, then checks how supported orientations resolve per window. The
 * third test puts both settings back afterwards.
 */
#include "platform/uikit/application.h"

#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "platform/foundation/bundle.h"
#include "platform/foundation/notification_center.h"
#include "platform/system/device_facts.h"

namespace uikit {
namespace {

// Writes into the same log as the notification observer, so the test can check where each delegate
// call falls among the notifications.
struct RecordingDelegate : ApplicationDelegate {
  std::vector<std::string>* log;
  explicit RecordingDelegate(std::vector<std::string>* l) : log(l) {}
  void applicationDidEnterBackground(const std::shared_ptr<Application>&) override { log->push_back("delegate:background"); }
  void applicationWillTerminate(const std::shared_ptr<Application>&) override { log->push_back("delegate:terminate"); }
};

TEST(Application, LifecycleReachesTheDelegateThenTheNotificationCentreAndIgnoresOutOfOrderCalls) {
  std::vector<std::string> log;
  auto& center = foundation::NotificationCenter::defaultCenter();
  auto app = std::make_shared<Application>();
  // The observer is tied to `app` as the object, and the expected log needs every lifecycle
  // notification that `app` posts to reach this one block.
  auto token = center.addObserverForName("", app.get(), nullptr, [&](const foundation::Notification& n) {
    log.push_back(n.name);
  });
  app->setDelegate(std::make_shared<RecordingDelegate>(&log));

  app->enterForeground();  // not in the background: nothing happens
  app->launch();
  app->enterBackground();
  app->enterForeground();
  app->receiveMemoryWarning();
  app->terminate();
  center.removeObserver(token);

  // In this order, launch posts two notifications. Going to the background posts
  // will-resign-active before the delegate runs, and its did-enter notification after. Terminate
  // also calls the delegate before its notification. The first enterForeground adds nothing.
  EXPECT_EQ(log, (std::vector<std::string>{
                     kUIApplicationDidFinishLaunchingNotification,
                     kUIApplicationDidBecomeActiveNotification,
                     kUIApplicationWillResignActiveNotification,
                     "delegate:background",
                     kUIApplicationDidEnterBackgroundNotification,
                     kUIApplicationWillEnterForegroundNotification,
                     kUIApplicationDidBecomeActiveNotification,
                     kUIApplicationDidReceiveMemoryWarningNotification,
                     "delegate:terminate",
                     kUIApplicationWillTerminateNotification,
                 }));
}

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
// A sanitizer replaces malloc with its own allocator, which keeps freed memory its own way, so the
// residency checks below would not hold.
#define WV_OWN_ALLOCATOR 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define WV_OWN_ALLOCATOR 1
#endif
#endif

// The pages wholly inside [from, from + size) that are resident (none, once unmapped).
[[maybe_unused]] std::size_t residentPages(const void* from, std::size_t size) {
  // Worked example with 4096-byte pages: from = 0x1010 and size = 0x3000 give first = 0x2000 and
  // end = 0x4000. That is two whole pages, and the partial pages at each edge are not counted.
  const auto page = static_cast<std::uintptr_t>(sysconf(_SC_PAGESIZE));
  const std::uintptr_t first = (reinterpret_cast<std::uintptr_t>(from) + page - 1) / page * page;
  const std::uintptr_t end = (reinterpret_cast<std::uintptr_t>(from) + size) / page * page;
  if (end <= first) return 0;
  std::vector<unsigned char> in((end - first) / page);
  // A failed mincore, for instance on a range that is no longer mapped, counts as no resident
  // pages.
  if (mincore(reinterpret_cast<void*>(first), end - first, in.data()) != 0) return 0;
  std::size_t n = 0;
  // Only the lowest bit of each byte that mincore fills in means resident.
  for (unsigned char c : in) n += c & 1;
  return n;
}

// Blocks of 64 KiB stay below the allocator's mmap threshold whatever it has risen to, so
// they come from its arena and, freed, stay there for reuse; a small block made after each
// keeps them from joining the arena's top, which a free may give back by itself.
TEST(Application, AMemoryWarningGivesBackWhatItsObserversFreedAndTheAllocatorKept) {
#ifdef WV_OWN_ALLOCATOR
  GTEST_SKIP() << "a sanitizer's allocator keeps its own free memory";
#else
  // 32 blocks of 65536 bytes each, about 2 MiB in all.
  constexpr std::size_t kBlock = 64 << 10, kBlocks = 32;
  std::vector<void*> cache, pins;
  for (std::size_t i = 0; i < kBlocks; ++i) {
    cache.push_back(std::malloc(kBlock));
    // Writing every byte makes the pages resident, so the count made before the warning is high.
    std::memset(cache.back(), 7, kBlock);
    pins.push_back(std::malloc(64));
  }
  // Addresses only: mincore reads the mapping, never the freed bytes.
  std::vector<std::uintptr_t> where;
  for (void* p : cache) where.push_back(reinterpret_cast<std::uintptr_t>(p));
  // With 4096-byte pages, each block's 49152-byte interior covers 11 or 12 whole pages, depending
  // on its alignment.
  auto interior = [&] {
    std::size_t n = 0;
    // Past the chunk's first page (the allocator's own links live there) to its last.
    for (std::uintptr_t p : where) n += residentPages(reinterpret_cast<void*>(p + 8192), kBlock - 16384);
    return n;
  };
  const std::size_t before = interior();
  // With 4096-byte pages, the threshold is 256 pages, and 32 blocks at 11 or 12 pages each clear
  // it.
  ASSERT_GT(before, kBlocks * 8) << "the cache is resident to begin with";

  auto& center = foundation::NotificationCenter::defaultCenter();
  auto app = std::make_shared<Application>();
  // Only this observer frees the cache, so an empty cache afterwards shows that the warning
  // reached it.
  auto token = center.addObserverForName(kUIApplicationDidReceiveMemoryWarningNotification, app.get(), nullptr,
                                         [&](const foundation::Notification&) {
                                           for (void* p : cache) std::free(p);
                                           cache.clear();
                                         });
  // Freed before the warning: the allocator keeps it resident for reuse.
  std::vector<void*> kept;
  for (std::size_t i = 0; i < 4; ++i) kept.push_back(std::malloc(kBlock));
  for (void* p : kept) std::memset(p, 7, kBlock);
  std::vector<std::uintptr_t> keptWhere;
  for (void* p : kept) keptWhere.push_back(reinterpret_cast<std::uintptr_t>(p));
  // This pins the four freed blocks away from the arena's top, just as each small block in `pins`
  // does for the cache.
  void* keptPin = std::malloc(64);
  for (void* p : kept) std::free(p);

  // Both counts below must drop to zero: the blocks this observer frees, and the four the
  // allocator already held before the warning.
  app->receiveMemoryWarning();
  // Read before anything else allocates: a later allocation may take a freed block again.
  const std::size_t cacheResident = interior();
  std::size_t keptResident = 0;
  for (std::uintptr_t p : keptWhere) keptResident += residentPages(reinterpret_cast<void*>(p + 8192), kBlock - 16384);
  center.removeObserver(token);
  EXPECT_TRUE(cache.empty());
  EXPECT_EQ(cacheResident, 0u) << "the observers' cache went back to the system";
  EXPECT_EQ(keptResident, 0u) << "so did what the allocator kept of earlier frees";
  // The pins are freed only after the measurements, so until then they keep every measured block
  // away from the arena's top.
  for (void* p : pins) std::free(p);
  std::free(keptPin);
#endif
}

// Claims only its own video window. For every other window it returns nullopt.
struct LandscapeVideoDelegate : ApplicationDelegate {
  std::shared_ptr<Window> video;
  std::optional<std::uint64_t> applicationSupportedInterfaceOrientationsForWindow(
      const std::shared_ptr<Application>&, const std::shared_ptr<Window>& window) override {
    // Checking `window` first keeps a null window from matching while `video` is also null.
    if (window && window == video) return InterfaceOrientationMaskLandscape;
    return std::nullopt;  // the information dictionary decides
  }
};

TEST(Application, SupportedOrientationsComeFromTheDelegatePerWindowThenTheInfoDictionaryThenTheDevice) {
  auto app = std::make_shared<Application>();
  auto main = std::make_shared<Window>(), video = std::make_shared<Window>();
  // Saved here and put back at the end, because the cases below overwrite the process-wide bundle.
  const foundation::Dictionary savedInfo = foundation::Bundle::main().infoDictionary();
  struct Case {
    const char* why;
    foundation::Value listed;
    system_facts::InterfaceIdiom idiom;
    std::uint64_t mask;
  } cases[] = {
      {"phone default", foundation::Value(), system_facts::InterfaceIdiom::Phone, InterfaceOrientationMaskAllButUpsideDown},
      {"tablet default", foundation::Value(), system_facts::InterfaceIdiom::Pad, InterfaceOrientationMaskAll},
      {"listed", foundation::Value(foundation::Array{foundation::Value("UIInterfaceOrientationLandscapeLeft"),
                                                     foundation::Value("UIInterfaceOrientationPortraitUpsideDown")}),
       system_facts::InterfaceIdiom::Phone, InterfaceOrientationMaskLandscapeLeft | InterfaceOrientationMaskPortraitUpsideDown},
      {"nothing known listed", foundation::Value(foundation::Array{foundation::Value("sideways")}),
       system_facts::InterfaceIdiom::Phone, InterfaceOrientationMaskAllButUpsideDown},
  };
  auto delegate = std::make_shared<LandscapeVideoDelegate>();
  delegate->video = video;
  for (const auto& c : cases) {
    foundation::Bundle::main().setInfoValue(kUISupportedInterfaceOrientationsKey, c.listed);
    auto facts = system_facts::device();
    facts.idiom = c.idiom;
    // The device facts are process-wide. The reset at the end undoes this change.
    system_facts::setDevice(facts);
    app->setDelegate(nullptr);
    // Without a delegate, the listed orientations, or else the idiom's default, decide.
    EXPECT_EQ(app->supportedInterfaceOrientationsForWindow(main), c.mask) << c.why;
    app->setDelegate(delegate);
    // A delegate that returns nullopt for this window changes nothing.
    EXPECT_EQ(app->supportedInterfaceOrientationsForWindow(main), c.mask) << c.why;
    // The delegate's answer for its own window wins over both the listing and the idiom, in every
    // case.
    EXPECT_EQ(app->supportedInterfaceOrientationsForWindow(video), InterfaceOrientationMaskLandscape) << c.why;
    // A null window still gets an answer, taken from the fallback.
    EXPECT_EQ(app->supportedInterfaceOrientationsForWindow(nullptr), c.mask) << c.why;
  }
  foundation::Bundle::main().setInfoDictionary(savedInfo);
  system_facts::resetDeviceFacts();
}

}  // namespace
}  // namespace uikit
