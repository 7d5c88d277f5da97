// Creatives that ask for what only a user at the screen could answer, end to end in adhost
// against adserver, one creative per row: a banner that prints (refused at once, nothing
// shown, the host answers on), one that saves files (refused, nothing written anywhere),
// and one that asks to stay whenever its page would leave (it is replaced all the same, by
// its slot's refresh, by the banner's next load and by its removal).

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "tools/adhost/adhost_test_support.h"
#include "tools/adserver/ad_server.h"

namespace {

class NoUserPagesTest : public adhost_test::HostedAdsTest {
 protected:
  nlohmann::json scenario() const override {
    return {
        {"ads",
         {{"print", {{"body_file", "print-coupon.html"}}},
          {"download", {{"body_file", "download-coupon.html"}}},
          {"stay", {{"body_file", "stay-banner.html"}, {"headers", {{"X-Qvra-Refresh-Rate", "30"}}}}}}},
        {"ad_rules",
         {{{"when", {{"slotname", "print"}}}, {"ad", "print"}},
          {{"when", {{"slotname", "download"}}}, {"ad", "download"}},
          {{"when", {{"slotname", "stay"}}}, {"ad", "stay"}}}},
    };
  }
  void show(const std::string& name, const std::string& unit) {
    expect("kvr-banner " + name + " banner at 0,100 unit " + unit, "ok " + name + " KVRBannerView");
    expect("load " + name, "ok loading");
    expect("wait " + name + " adViewDidReceiveAd", "ok " + name + " adViewDidReceiveAd:");
  }
  // adhost's log lines from now on, until one holds `what` (at most 30 s of real time).
  std::string logUntil(const std::string& what) {
    std::string log;
    waitUntil([&] {
      log += send("log");  // each answer takes the lines logged since the last
      return log.find(what) != std::string::npos;
    });
    return log;
  }
};

// Row: a coupon banner prints as it loads and on a tap. Each print() returns at once,
// nothing is shown, the log says it was refused, and the host answers and shows the next
// ad meanwhile.
TEST_F(NoUserPagesTest, APrintingBannerIsRefusedAndTheHostGoesOn) {
  show("ad", "print");
  EXPECT_EQ(jsUntil("ad", "String(printed)", "1"), "1");
  EXPECT_NE(logUntil("info: refused: print").find("info: refused: print"), std::string::npos);
  expect("tap ad at 160,25", "ok tapped ad at 160,25");
  EXPECT_EQ(jsUntil("ad", "String(printed)", "2"), "2");
  EXPECT_EQ(send("screen").find("full screen"), std::string::npos) << send("screen");
  show("next", "download");
  EXPECT_EQ(jsUntil("next", "String(clicked)", "2"), "2");
}

// Where a saved file would have gone: the home folder, its Downloads, the folder adhost
// runs in, its device root; by the name the page chose and by what the engine makes of it.
std::vector<std::filesystem::path> placesOf(const std::filesystem::path& root) {
  std::vector<std::filesystem::path> folders = {std::filesystem::current_path(), root,
                                                std::filesystem::temp_directory_path()};
  if (const char* home = std::getenv("HOME"); home && *home) {
    folders.push_back(home);
    folders.push_back(std::filesystem::path(home) / "Downloads");
  }
  std::vector<std::filesystem::path> out;
  for (const auto& folder : folders)
    for (const char* name : {".wardvane-adhost-coupon", "wardvane-adhost-coupon", "wardvane-adhost-coupon.txt"})
      out.push_back(folder / name);
  return out;
}

// Row: a banner saves two files of its naming as it loads (a blob and a data: URL): both
// downloads are refused as they start, and no file is written anywhere.
TEST_F(NoUserPagesTest, ABannerThatSavesFilesWritesNothing) {
  for (const auto& place : placesOf(root_)) std::filesystem::remove(place);
  show("ad", "download");
  EXPECT_EQ(jsUntil("ad", "String(clicked)", "2"), "2");
  std::string log = logUntil("info: refused: download");
  const auto twice = [&] { return log.find("info: refused: download") != log.rfind("info: refused: download"); };
  if (!twice()) log += logUntil("info: refused: download");
  EXPECT_TRUE(twice()) << "one download refused, not two";
  for (const auto& place : placesOf(root_)) {
    EXPECT_FALSE(std::filesystem::exists(place)) << place;
    std::filesystem::remove(place);
  }
}

// Row: a banner that asks to stay whenever its page would leave, after a tap (the engine
// asks only then): its slot's refresh replaces it, then the banner's next load, and its
// removal ends it; each in the host's own time.
TEST_F(NoUserPagesTest, ABannerThatAsksToStayIsReplacedByItsRefreshAndItsNextLoad) {
  show("ad", "stay");
  for (const std::string how : {"refresh", "load"}) {
    SCOPED_TRACE(how);
    const std::string before = js("ad", "page");
    ASSERT_FALSE(before.empty());
    expect("tap ad at 160,25", "ok tapped ad at 160,25");
    ASSERT_EQ(jsUntil("ad", "String(tapped)", "true"), "true");
    if (how == "refresh") {
      expect("clock advance 31", "ok clock");
    } else {
      expect("load ad", "ok loading");
    }
    expect("wait ad adViewDidReceiveAd", "ok ad adViewDidReceiveAd:");
    const std::string after = js("ad", "page");
    EXPECT_FALSE(after.empty());
    EXPECT_NE(after, before);
    EXPECT_EQ(js("ad", "String(tapped)"), "false");
  }
  expect("tap ad at 160,25", "ok tapped ad at 160,25");
  ASSERT_EQ(jsUntil("ad", "String(tapped)", "true"), "true");
  expect("remove ad", "ok");
  show("next", "print");
  EXPECT_EQ(jsUntil("next", "String(printed)", "1"), "1");
}

}  // namespace
