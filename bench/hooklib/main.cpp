// Measures the hook library's two paths against the work they cannot avoid:
//  - one restriction decision with 10, 200 and 1000 records in the settings, next to what
//    each decision must do: read the settings file, parse it with the platform's
//    property-list reader (the decision's own) and find the app's record in it (a decision
//    reads the file anew each time);
//  - the app-list reply for 300 apps whose icons are 120 pixels a side, as the server
//    sends it (the reply and its frame):
//    cold, a fresh home screen's first reply, each round in a process of its own, next to
//    taking the same icons, scaling them to 59 pixels a side and PNG-encoding them bare
//    with libpng, its working memory kept from one icon to the next as the reply's encoder
//    keeps it, each round in a process of its own too (the floor's PNG bytes are checked
//    to be the reply's);
//    warm, a reply after the first (every icon's encoding kept), next to building the same
//    reply from the same apps (asked of the list library and the home screen's application
//    objects) and the same PNGs (from a plain vector) and writing it into its frame with the
//    same writer (the two frames are checked to be the same bytes).
// Each line ends with its ratio, its target and ok or OVER.

#include <png.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "bench/hooklib/home_screen_apps.h"
#include "bench/options/options.h"
#include "bench/options/stats.h"
#include "hooklib/icon_cache.h"
#include "hooklib/shared/settings_file.h"
#include "hooklib/wardvane.h"
#include "platform/foundation/calendar.h"
#include "platform/foundation/clock.h"
#include "platform/foundation/property_list.h"
#include "platform/ipc/frame.h"
#include "platform/runtime/runtime.h"
#include "platform/springboard/application_list.h"
#include "platform/springboard/home_screen.h"
#include "platform/uikit/image.h"

namespace {

using foundation::Dictionary;
using foundation::Value;
using SteadyClock = std::chrono::steady_clock;

double secondsSince(SteadyClock::time_point start) {
  return std::chrono::duration<double>(SteadyClock::now() - start).count();
}

// The process's minor page faults so far.
long minorFaults() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return usage.ru_minflt;
}

// Medians per call over 25 rounds of `ours` and of its floor, the two taking turns at going
// first, so that neither meets a machine warmer or busier than the other: seconds, the
// median of each round's ratio (a busy spell of the machine moves one round, not the
// comparison), and the page faults each took (pages new to the process, or given back and
// taken again).
struct InTurns {
  double ours = 0, floor = 0, ratio = 0;
  double oursFaults = 0, floorFaults = 0;
};
InTurns measureInTurns(const std::function<void()>& ours, const std::function<void()>& bare, int callsPerRound) {
  std::vector<double> ourRounds, floorRounds, ourFaults, floorFaults;
  auto oneRound = [&](const std::function<void()>& fn, std::vector<double>& into, std::vector<double>& faults) {
    const long faultsBefore = minorFaults();
    auto t0 = SteadyClock::now();
    for (int i = 0; i < callsPerRound; ++i) fn();
    into.push_back(secondsSince(t0) / callsPerRound);
    faults.push_back(static_cast<double>(minorFaults() - faultsBefore) / callsPerRound);
  };
  std::vector<double> ratios;
  for (int r = 0; r < 25; ++r) {
    if (r % 2) oneRound(bare, floorRounds, floorFaults);
    oneRound(ours, ourRounds, ourFaults);
    if (r % 2 == 0) oneRound(bare, floorRounds, floorFaults);
    ratios.push_back(ourRounds.back() / floorRounds.back());
  }
  return {bench::median(ourRounds), bench::median(floorRounds), bench::median(ratios), bench::median(ourFaults),
          bench::median(floorFaults)};
}

// With `turns`, the ratio judged is the median of its rounds' ratios.
bool report(const char* what, double subject, double baseline, double target, const InTurns* turns = nullptr) {
  const double ratio = turns ? turns->ratio : subject / baseline;
  std::printf("%-52s %10.1f us  vs %10.1f us   ratio %.2f (target <= %.1f) %s", what, subject * 1e6,
              baseline * 1e6, ratio, target, ratio <= target ? "ok" : "OVER");
  if (turns) std::printf("   (page faults a call %.0f vs %.0f)", turns->oursFaults, turns->floorFaults);
  std::printf("\n");
  return ratio <= target;
}

// What a cold round tells from its process: its seconds, and the PNG bytes it made.
struct Cold {
  double seconds = -1;
  std::uint64_t pngBytes = 0;
};

// Runs `round` in a child process of this one, as it is now (a process that has done
// nothing big yet, as a home screen that has answered nobody), and answers what it told.
Cold inAProcessOfItsOwn(const std::function<Cold()>& round) {
  int fds[2];
  if (::pipe(fds) != 0) std::abort();
  std::fflush(nullptr);
  const pid_t pid = ::fork();
  if (pid < 0) std::abort();
  if (pid == 0) {
    ::close(fds[0]);
    const Cold told = round();
    const bool written = ::write(fds[1], &told, sizeof told) == static_cast<ssize_t>(sizeof told);
    ::_exit(written ? 0 : 1);
  }
  ::close(fds[1]);
  Cold told;
  const bool read = ::read(fds[0], &told, sizeof told) == static_cast<ssize_t>(sizeof told);
  ::close(fds[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  if (!read || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    std::fprintf(stderr, "bench_hooklib: a cold round's process failed\n");
    std::exit(1);
  }
  return told;
}

// Encodes icons one after another with libpng's own writer, with the settings of its
// simplified writer (8-bit RGBA, sRGB, its own filters and compression), the blocks one
// icon gave back kept for the next.
class BareEncoder {
 public:
  ~BareEncoder() {
    for (auto& [size, block] : kept_) std::free(block);
  }
  foundation::Bytes encode(const std::vector<std::uint8_t>& rgba, std::uint32_t side) {
    png_structp png = png_create_write_struct_2(PNG_LIBPNG_VER_STRING, nullptr, fail, nullptr, this, take, give);
    png_infop info = png_create_info_struct(png);
    out_.clear();
    png_set_write_fn(png, this, append, nullptr);
    if (!write(png, info, rgba.data(), side)) std::abort();
    png_destroy_write_struct(&png, &info);
    return foundation::Bytes(out_.begin(), out_.end());
  }

 private:
  static constexpr std::size_t kHeader = alignof(std::max_align_t);
  static bool write(png_structp png, png_infop info, const std::uint8_t* rgba, std::uint32_t side) {
    if (setjmp(png_jmpbuf(png))) return false;
    png_set_IHDR(png, info, side, side, 8, PNG_COLOR_TYPE_RGB_ALPHA, PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_BASE,
                 PNG_FILTER_TYPE_BASE);
    png_set_sRGB(png, info, PNG_sRGB_INTENT_PERCEPTUAL);
    png_write_info(png, info);
    for (std::uint32_t y = 0; y < side; ++y) png_write_row(png, rgba + std::size_t(y) * side * 4);
    png_write_end(png, info);
    return true;
  }
  [[noreturn]] static void fail(png_structp png, png_const_charp) { png_longjmp(png, 1); }
  static void append(png_structp png, png_bytep data, std::size_t size) {
    auto& out = static_cast<BareEncoder*>(png_get_io_ptr(png))->out_;
    out.insert(out.end(), data, data + size);
  }
  static png_voidp take(png_structp png, png_alloc_size_t size) {
    auto& kept = static_cast<BareEncoder*>(png_get_mem_ptr(png))->kept_;
    for (auto it = kept.begin(); it != kept.end(); ++it)
      if (it->first == size) {
        void* block = it->second;
        *it = kept.back();
        kept.pop_back();
        return static_cast<char*>(block) + kHeader;
      }
    void* block = std::malloc(kHeader + size);
    std::memcpy(block, &size, sizeof size);
    return static_cast<char*>(block) + kHeader;
  }
  static void give(png_structp png, png_voidp at) {
    if (!at) return;
    void* block = static_cast<char*>(at) - kHeader;
    std::size_t size;
    std::memcpy(&size, block, sizeof size);
    static_cast<BareEncoder*>(png_get_mem_ptr(png))->kept_.emplace_back(size, block);
  }

  std::vector<std::pair<std::size_t, void*>> kept_;
  std::vector<std::uint8_t> out_;
};

// The icons' PNG bytes in a reply.
std::uint64_t pngBytesOf(const Dictionary& reply) {
  std::uint64_t bytes = 0;
  for (const auto& entry : *foundation::arrayForKey(reply, wardvane::kApplicationsArrayKey))
    if (const auto* png = foundation::dataForKey(*entry.asDictionary(), wardvane::kIconImageKey)) bytes += png->size();
  return bytes;
}

}  // namespace

int main(int argc, char** argv) {
  const bench::Usage kUsage{
      .line = "bench_hooklib [--only PART]",
      .measures = "One restriction decision with 10, 200 and 1000 records in the settings; the app-list reply "
                  "for 300 apps with icons of 120 pixels a side as the server sends it, a fresh home screen's "
                  "first (each round in a process of its own) and a later one; each line ends with its "
                  "ratio, its target and ok or OVER.",
      .floor = "For the decision, reading the same settings file, parsing it with the platform's "
               "property-list reader and finding the app's record; for the first reply, scaling the same "
               "icons to 59 pixels and PNG-encoding them bare with libpng, its working memory kept from one "
               "icon to the next, each round in a process of its own; for a later reply, the same reply built "
               "from the same apps (asked of the list library and the home screen) and the same PNGs and "
               "written into its frame by the same writer.",
      .target = "The decisions and a later reply at most 1.3 times their floors; the first reply at most 1.5.",
      .options = {{"--only PART", "that part alone, in a process that did nothing before it: decisions, first "
                                  "(the first reply) or later (a later reply)"}}};
  const auto options = bench::parseOptionsOrExit(argc, argv, {{"--only", true}}, 0, kUsage);
  const std::optional<std::string> only = options.value("--only");
  if (only && *only != "decisions" && *only != "first" && *only != "later")
    bench::refuse("bench_hooklib", "--only names no part: \"" + *only + "\"", kUsage);
  auto runs = [&](const char* part) { return !only || *only == part; };
  auto root = std::filesystem::temp_directory_path() / ("wv-bench-" + std::to_string(::getpid()));
  std::filesystem::create_directories(root);
  ::setenv("WARDVANE_DEVICE_ROOT", root.c_str(), 1);
  foundation::Calendar::setLocalTimeZone("UTC");
  foundation::Clock::useManual(1709636400.0);  // 2024-03-05 11:00 UTC
  bool ok = true;

  // The first reply, before this process has done anything big: each round forks a
  // process as this one is now, ours and the floor taking turns at going first.
  constexpr int kApps = 300;
  constexpr std::uint32_t kListSide = 59;
  const auto apps = bench::homeScreenApps(kApps);
  auto firstReply = [&] {
    springboard::HomeScreen home(apps);
    home.install();
    const auto t0 = SteadyClock::now();
    auto reply = wardvane::Wardvane::getAppListInformationWithUserInfo(wardvane::kGetAppListInformationMessage, {});
    const double built = secondsSince(t0);
    const std::uint64_t pngBytes = pngBytesOf(reply);  // not timed
    const auto t1 = SteadyClock::now();
    const std::string frame = ipc::encodeReplyFrame(std::move(reply));
    const double framed = secondsSince(t1);
    if (frame.size() < pngBytes) std::abort();
    return Cold{built + framed, pngBytes};
  };
  auto bareIcons = [&] {
    const auto t0 = SteadyClock::now();
    BareEncoder encoder;
    std::vector<foundation::Bytes> pngs;
    pngs.reserve(apps.size());
    for (const auto& app : apps) {
      const uikit::Image& icon = *app.icon;
      // Nearest neighbour: each pixel of the list's size takes the icon's pixel its top-left
      // corner falls in.
      std::vector<std::uint8_t> scaled(std::size_t(kListSide) * kListSide * 4);
      for (std::uint32_t y = 0; y < kListSide; ++y) {
        const std::size_t sy = std::uint64_t(y) * icon.pixelHeight() / kListSide;
        for (std::uint32_t x = 0; x < kListSide; ++x) {
          const std::size_t sx = std::uint64_t(x) * icon.pixelWidth() / kListSide;
          std::memcpy(&scaled[(std::size_t(y) * kListSide + x) * 4], &icon.rgba()[(sy * icon.pixelWidth() + sx) * 4], 4);
        }
      }
      pngs.push_back(encoder.encode(scaled, kListSide));
    }
    const double seconds = secondsSince(t0);
    std::uint64_t pngBytes = 0;
    for (const auto& png : pngs) pngBytes += png.size();
    return Cold{seconds, pngBytes};
  };
  std::vector<double> firstRounds, bareRounds;
  for (int r = 0; r < (runs("first") ? 9 : 0); ++r) {
    Cold ours, bare;
    if (r % 2) bare = inAProcessOfItsOwn(bareIcons);
    ours = inAProcessOfItsOwn(firstReply);
    if (r % 2 == 0) bare = inAProcessOfItsOwn(bareIcons);
    if (ours.pngBytes != bare.pngBytes) {
      std::fprintf(stderr, "bench_hooklib: the floor's PNGs hold %llu bytes, the reply's icons %llu\n",
                   static_cast<unsigned long long>(bare.pngBytes), static_cast<unsigned long long>(ours.pngBytes));
      return 1;
    }
    firstRounds.push_back(ours.seconds);
    bareRounds.push_back(bare.seconds);
  }

  auto path = *wardvane::settingsFilePath();
  for (int records : {10, 200, 1000}) {
    if (!runs("decisions")) break;
    Dictionary recs;
    for (int i = 0; i < records; ++i) {
      Dictionary r;
      r[wardvane::kEnableRestrictionsKey] = (i % 3) != 0;
      r[wardvane::kStartTimeKey] = foundation::Date{1709629200.0 + i * 60};
      r[wardvane::kEndTimeKey] = foundation::Date{1709658000.0 - i * 60};
      r[wardvane::kDisplayNameKey] = "Application number " + std::to_string(i);
      recs["com.example.app" + std::to_string(i)] = Value(r);
    }
    Dictionary settings;
    settings[wardvane::kIsEnabledKey] = true;
    settings[wardvane::kShowAlertsKey] = true;
    settings[wardvane::kShowHiddenAppsKey] = false;
    settings[wardvane::kUseTouchIDKey] = false;
    settings[wardvane::kUIThemeKey] = 0;
    settings[wardvane::kSortTypeKey] = 0;
    settings[wardvane::kRecordsKey] = recs;
    foundation::writePropertyListFile(path, Value(settings));

    wardvane::Wardvane w;
    std::string target = "com.example.app" + std::to_string(records / 2 + 1);
    int calls = records >= 1000 ? 40 : 400;
    const InTurns decisions = measureInTurns(
        [&] {
          foundation::Clock::advance(1);  // past the repeat rule every time
          w.checkBundle(target);
        },
        [&] {
          const auto file = foundation::readDictionaryFile(path);
          const Dictionary* found = file ? foundation::dictionaryForKey(*file, wardvane::kRecordsKey) : nullptr;
          if (!found || !found->count(target)) std::abort();
        },
        calls);
    char label[64];
    std::snprintf(label, sizeof label, "decision, %d records / read+parse+find", records);
    ok = report(label, decisions.ours, decisions.floor, 1.3, &decisions) && ok;
  }

  if (runs("first"))
    ok = report("app-list first reply, 300 apps / scale+encode bare", bench::median(firstRounds),
                bench::median(bareRounds), 1.5) &&
         ok;
  if (!runs("later")) {
    bench::removeWorkFolder(root);
    return ok ? 0 : 1;
  }

  // A later reply: every icon's encoding kept.
  springboard::HomeScreen home(apps);
  home.install();
  wardvane::Wardvane::appListIconCache().keepOnly({});
  auto laterReply = [] {
    return ipc::encodeReplyFrame(
        wardvane::Wardvane::getAppListInformationWithUserInfo(wardvane::kGetAppListInformationMessage, {}));
  };
  const std::string warm = laterReply();
  std::vector<foundation::Bytes> pngs;
  {
    const auto reply = wardvane::Wardvane::getAppListInformationWithUserInfo(wardvane::kGetAppListInformationMessage, {});
    for (const auto& entry : *foundation::arrayForKey(reply, wardvane::kApplicationsArrayKey))
      pngs.push_back(*foundation::dataForKey(*entry.asDictionary(), wardvane::kIconImageKey));
  }
  // The installed apps and what each tells of itself come from the list library and the
  // home screen's application objects, as any reader of them asks; each PNG from a plain
  // vector in the list's order.
  auto sameReplyBare = [&] {
    namespace sig = springboard::sig;
    auto& list = springboard::ALApplicationList::sharedApplicationList();
    auto controller = runtime::msgSendClass<sig::SharedInstance>(runtime::objc_getClass("SBApplicationController"),
                                                                 "sharedInstance");
    foundation::Array entries;
    std::size_t i = 0;
    for (const auto& [bundleIdentifier, listedName] : list.applications()) {
      auto application = runtime::msgSend<sig::ApplicationWithBundleIdentifier>(
          controller, "applicationWithBundleIdentifier:", bundleIdentifier);
      Dictionary entry;
      entry[wardvane::kModificationDateKey] = runtime::msgSend<sig::ModificationDate>(application, "modificationDate");
      entry[wardvane::kDataUsageKey] = runtime::msgSend<sig::DataUsage>(application, "dataUsage");
      entry[wardvane::kBundleIdentifierKey] = runtime::msgSend<sig::BundleIdentifier>(application, "bundleIdentifier");
      entry[wardvane::kDisplayNameKey] = runtime::msgSend<sig::DisplayName>(application, "displayName");
      entry[wardvane::kIconImageKey] = pngs[i++];
      entries.emplace_back(std::move(entry));
    }
    Dictionary reply;
    reply[wardvane::kApplicationsArrayKey] = std::move(entries);
    return ipc::encodeReplyFrame(std::move(reply));
  };
  if (sameReplyBare() != warm) {
    std::fprintf(stderr, "bench_hooklib: the floor's reply is not the reply's bytes\n");
    return 1;
  }
  const InTurns later = measureInTurns(
      [&] {
        if (laterReply().size() != warm.size()) std::abort();
      },
      [&] {
        if (sameReplyBare().size() != warm.size()) std::abort();
      },
      20);
  ok = report("app-list later reply, 300 apps / same reply bare", later.ours, later.floor, 1.3, &later) && ok;

  home.uninstall();
  bench::removeWorkFolder(root);
  return ok ? 0 : 1;
}
