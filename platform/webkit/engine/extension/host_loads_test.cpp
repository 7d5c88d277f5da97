// Which request of a page is the host's own load of its document: the page's first
// document, or one the host said it loads; never a request of the page's own, whatever
// address it names and whatever headers it leaves out.

#include "platform/webkit/engine/extension/host_loads.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace wv_extension {
namespace {

constexpr const char* kAd = "http://ads.example/ad";
constexpr const char* kNext = "http://ads.example/next";

// One act on a page: the host says it loads `uri` ("announce"), or a request for `uri`
// comes while the page loads `pageURI` with Sec-Fetch-Mode `mode` (and Sec-Fetch-Dest
// `dest`), which is the host's own load or not (`taken`).
struct Act {
  const char* what;  // "announce" or "request"
  const char* uri;
  const char* pageURI = nullptr;
  const char* mode = "";
  bool taken = false;
  const char* dest = "";
};

struct Row {
  const char* name;
  std::vector<Act> acts;
};

const Row kRows[] = {
    {"the first document of a page is the host's, and only the first",
     {{"request", kAd, kAd, "", true}, {"request", kAd, kAd, "", false}, {"request", kAd, kAd, "navigate", false}}},
    {"a document the host announced, once",
     {{"request", kAd, kAd, "", true},
      {"announce", kNext},
      {"request", kNext, kNext, "", true},
      {"request", kNext, kNext, "", false}}},
    {"a page's own request of its address is never the host's load, first or announced",
     {{"request", kAd, kAd, "cors", false},
      {"request", kAd, kAd, "no-cors", false},
      {"request", kAd, kAd, "same-origin", false},
      {"announce", kAd},
      {"request", kAd, kAd, "cors", false},
      {"request", kAd, kAd, "", true}}},
    {"a request of another address than the document loaded is not the document",
     {{"request", kNext, kAd, "", false}, {"announce", kNext}, {"request", kNext, kAd, "", false},
      {"request", kAd, kAd, "", true}}},
    {"a page's navigation to its own address (a reload, a form) is the page's",
     {{"request", kAd, kAd, "", true}, {"request", kAd, kAd, "navigate", false}}},
    {"a load the host gave up before the engine asked for it is not kept past a later one",
     {{"request", kAd, kAd, "", true},
      {"announce", kAd},
      {"announce", kNext},
      {"request", kNext, kNext, "", true},
      {"request", kAd, kAd, "navigate", false}}},
    {"an announced load the engine asked for first keeps a later one",
     {{"request", kAd, kAd, "", true},
      {"announce", kAd},
      {"announce", kNext},
      {"request", kAd, kAd, "", true},
      {"request", kNext, kNext, "", true}}},
    {"the host's word reaches a page whose first load has not come yet",
     {{"announce", kNext}, {"request", kNext, kNext, "", true}, {"request", kAd, kAd, "", false}}},
    {"a frame of the page's own address, made while the host loads that address, is the page's",
     {{"request", kAd, kAd, "", true},
      {"announce", kAd},
      {"request", kAd, kAd, "navigate", false, "iframe"},
      {"request", kAd, kAd, "navigate", false, "frame"},
      {"request", kAd, kAd, "", false, "iframe"},
      {"request", kAd, kAd, "", true}}},
    {"nor is a frame's document the first document of a page",
     {{"request", kAd, kAd, "navigate", false, "iframe"}, {"request", kAd, kAd, "", true}}},
    {"the main frame's document is, asked as one",
     {{"request", kAd, kAd, "", true}, {"announce", kNext}, {"request", kNext, kNext, "navigate", true, "document"}}},
};

TEST(HostLoadsTest, OnlyTheHostsOwnLoadsOfTheDocumentAreTaken) {
  for (const Row& row : kRows) {
    SCOPED_TRACE(row.name);
    HostLoads loads;
    for (std::size_t i = 0; i < row.acts.size(); ++i) {
      const Act& act = row.acts[i];
      SCOPED_TRACE("act " + std::to_string(i));
      if (std::string(act.what) == "announce") {
        loads.announce(act.uri);
      } else {
        EXPECT_EQ(loads.take(act.uri, act.pageURI, act.mode, act.dest), act.taken);
      }
    }
  }
}

// A process that never asks (it hung) does not make the host's word pile up: the latest
// kMaxAnnounced are kept.
TEST(HostLoadsTest, OnlyTheLatestAnnouncedLoadsAreKept) {
  HostLoads loads;
  ASSERT_TRUE(loads.take(kAd, kAd, "", ""));
  for (std::size_t i = 0; i <= HostLoads::kMaxAnnounced; ++i) loads.announce("http://ads.example/" + std::to_string(i));
  EXPECT_FALSE(loads.take("http://ads.example/0", "http://ads.example/0", "", ""));
  EXPECT_TRUE(loads.take("http://ads.example/1", "http://ads.example/1", "", ""));
}

}  // namespace
}  // namespace wv_extension
