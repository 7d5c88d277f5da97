// A creative's MRAID messages: what reaches the slot and the opener, and what the
// creative hears back when its request cannot be carried out.
#include "ads/render/mraid_qomb_handler.h"

#include <gtest/gtest.h>

#include "ads/model/ad_collaborators.h"
#include "ads/render/mraid_resize_properties.h"
#include "ads/render/rendering_slot.h"
#include "ads/render/rendering_slot_stub.h"
#include "ads/services/test_support.h"
#include "platform/net/test_server.h"
#include "platform/photos/photo_album.h"
#include "platform/uikit/alert_controller.h"

namespace {

struct MRAIDSlot : render_test::StubSlot<>, QMAMRAIDEventHandling {
  std::vector<std::string> heard;
  bool isMRAIDEnabled() const override { return true; }
  void MRAIDAdDidLoad() override { heard.push_back("load"); }
  void MRAIDAdDidUnload() override { heard.push_back("unload"); }
  void updateVisibility(bool) override {}
  void updatePositionFromView(const std::shared_ptr<uikit::View>&) override {}
  void handleErrorAction(const std::string& message, const std::string& action) override {
    heard.push_back("error " + action + ": " + message);
  }
};

// An opener that records the MRAID requests; `acting` false keeps the base's refusals.
struct Opener : QMAAdViewOpener {
  std::weak_ptr<QMARenderingSlot> slot_;
  bool acting = true;
  std::vector<std::string> asked;
  std::shared_ptr<QMAMRAIDResizeProperties> resized;
  void setViewController(std::weak_ptr<uikit::ViewController>) override {}
  void setAdView(std::weak_ptr<QMAAdView>) override {}
  void setSlot(std::weak_ptr<QMARenderingSlot> s) override { slot_ = std::move(s); }
  void setDelegate(std::nullptr_t) override {}
  void setNavigationURL(std::optional<std::string>) override {}
  void setReferringURL(std::optional<net::URL>) override {}
  bool isAutoClickProtected() const override { return false; }
  void setAutoClickProtected(bool) override {}
  bool didOpenAnotherApplication() const override { return false; }
  void setDidOpenAnotherApplication(bool) override {}
  void openApp(const std::optional<net::URL>&) override {}
  void openBrowserToURLSupportedOrientations(const std::optional<net::URL>&, std::uint64_t) override {}
  std::shared_ptr<uikit::ViewController> viewController() const override { return nullptr; }
  std::shared_ptr<QMARenderingSlot> slot() const override { return slot_.lock(); }
  void openWebAppWithResizeProperties(const std::shared_ptr<QMAMRAIDResizeProperties>& p) override {
    if (!acting) return QMAAdViewOpener::openWebAppWithResizeProperties(p);
    resized = p;
    asked.push_back("resize " + p->description());
  }
  void openCalendarWithDictionary(const foundation::Dictionary& d) override {
    if (!acting) return QMAAdViewOpener::openCalendarWithDictionary(d);
    asked.push_back("calendar " + std::to_string(d.size()));
  }
  bool setMRAIDSupportedInterfaceOrientations(std::uint64_t mask) override {
    asked.push_back("orientations " + std::to_string(mask));
    return true;
  }
};

struct MRAIDHandler : qma_test::DeviceRootTest {
  std::shared_ptr<MRAIDSlot> slot = std::make_shared<MRAIDSlot>();
  std::shared_ptr<Opener> opener = std::make_shared<Opener>();
  std::shared_ptr<QMAMRAIDQOMBHandler> handler;
  void SetUp() override {
    dispatch::RunLoop::main();
    DeviceRootTest::SetUp();
    opener->setSlot(slot);
    handler = QMAMRAIDQOMBHandler::initWithOpener(opener);
  }
  void TearDown() override {
    while (auto alert = uikit::AlertController::visibleAlert())
      if (!alert->chooseActionWithTitle("Cancel")) break;
    photos::resetSavedPhotos();
    handler.reset();
    DeviceRootTest::TearDown();
  }
  bool send(const std::string& query) {
    auto note = QMANotification::initWithNotificationURL(net::URL::fromString("qomb://mraid/" + query));
    return handler->handleNotificationAdView(note, nullptr);
  }
  std::vector<std::string> heard() { return std::exchange(slot->heard, {}); }
  std::vector<std::string> asked() { return std::exchange(opener->asked, {}); }
};

TEST_F(MRAIDHandler, TheLoadStartsTheSlotsEventsAndEveryMRAIDMessageIsClaimed) {
  EXPECT_TRUE(send("mraidLoaded"));
  EXPECT_EQ(heard(), std::vector<std::string>{"load"});
  EXPECT_TRUE(send("mraid?a=shake"));
  EXPECT_TRUE(send("mraid"));
  EXPECT_FALSE(send("open?a=expand")) << "not an MRAID message";
  EXPECT_TRUE(heard().empty());
  EXPECT_TRUE(asked().empty());
}

TEST_F(MRAIDHandler, ResizeAndCalendarGoToTheOpenerAndUnreadablePropertiesAreTheCreativesError) {
  send("mraid?a=resize&width=320&height=250&offsetX=0&offsetY=10&customClosePosition=center&allowOffscreen=false");
  EXPECT_EQ(asked(), std::vector<std::string>{"resize {width: 320, height: 250, offsetX: 0, offsetY: 10, "
                                              "customClosePosition: center, allowOffscreen: false}"});
  send("mraid?a=resize&width=320&height=250&offsetX=0&offsetY=10&customClosePosition=center");
  EXPECT_TRUE(asked().empty()) << "no resize to properties that could not be read";
  EXPECT_EQ(heard(), std::vector<std::string>{"error resize: Received invalid resize properties (null)"});
  // A page writing its own message: numbers that are not numbers are refused as the
  // creative's error, never read as 0 (a resize to nothing).
  for (const char* numbers : {"width=nan&height=250&offsetX=0&offsetY=0", "width=320&height=inf&offsetX=0&offsetY=0",
                              "width=&height=250&offsetX=0&offsetY=0", "width=320&height=250&offsetX=abc&offsetY=0",
                              "width=320px&height=250&offsetX=0&offsetY=0", "width=320&height=250&offsetX=0&offsetY=-inf",
                              "width=1e999&height=250&offsetX=0&offsetY=0"}) {
    send(std::string("mraid?a=resize&") + numbers + "&customClosePosition=center&allowOffscreen=false");
    EXPECT_TRUE(asked().empty()) << numbers;
    EXPECT_EQ(heard(), std::vector<std::string>{"error resize: Received invalid resize properties (null)"}) << numbers;
  }

  send("mraid?a=createCalendarEvent&start=2026-05-01T10%3A00%3A00Z&summary=Sale");
  EXPECT_EQ(asked(), std::vector<std::string>{"calendar 3"});
  // An opener that cannot carry them out says so to the creative.
  opener->acting = false;
  send("mraid?a=createCalendarEvent&summary=Sale");
  send("mraid?a=resize&width=50&height=50&offsetX=0&offsetY=0&customClosePosition=center&allowOffscreen=1");
  EXPECT_EQ(heard(), (std::vector<std::string>{"error createCalendarEvent: Calendar events are not available",
                                               "error resize: Resizing is not available"}));
}

TEST_F(MRAIDHandler, OrientationPropertiesNeverGiveAControllerAnEmptyMask) {
  struct Case {
    const char* query;
    const char* outcome;
  } cases[] = {
      {"allowOrientationChange=true&forceOrientation=portrait", "orientations 30"},
      {"allowOrientationChange=false&forceOrientation=none", "orientations 6"},
      {"allowOrientationChange=false&forceOrientation=landscape", "orientations 24"},
      {"allowOrientationChange=0&forceOrientation=portrait", "orientations 6"},
      {"allowOrientationChange=false&forceOrientation=sideways", "error"},
      {"allowOrientationChange=false&forceOrientation=", "error"},
      {"allowOrientationChange=false", "error"},
      {"forceOrientation=any", "error"},
  };
  for (const auto& c : cases) {
    send(std::string("mraid?a=setOrientationProperties&") + c.query);
    if (std::string(c.outcome) == "error") {
      EXPECT_TRUE(asked().empty()) << c.query;
      EXPECT_EQ(heard(), std::vector<std::string>{"error setOrientationProperties: Received invalid orientation properties"})
          << c.query;
    } else {
      EXPECT_EQ(asked(), std::vector<std::string>{c.outcome}) << c.query;
      EXPECT_TRUE(heard().empty()) << c.query;
    }
  }
  EXPECT_EQ(QMAMRAIDQOMBHandler::orientationMaskForProperties("no", "none", true), 24u);
}

struct MRAIDPictures : MRAIDHandler {
  net::testing::TestServer server;
  std::size_t pngBytes = 0;
  void SetUp() override {
    MRAIDHandler::SetUp();
    auto png = uikit::Image::pngRepresentation(std::make_shared<uikit::Image>(2, 2, std::vector<std::uint8_t>(16, 200)));
    ASSERT_TRUE(png);
    const std::string body(png->begin(), png->end());
    pngBytes = body.size();
    server.server().Get("/p.png", [body](const httplib::Request&, httplib::Response& res) {
      res.set_content(body, "image/png");
    });
    server.server().Get("/page.html", [](const httplib::Request&, httplib::Response& res) {
      res.set_content("<html>no picture</html>", "text/html");
    });
    server.start();
  }
  // Answers the picture's question; true once it has gone.
  bool answer(const char* button) {
    auto alert = uikit::AlertController::visibleAlert();
    if (!alert) return false;
    EXPECT_EQ(alert->alertTitle(), "Permission");
    EXPECT_EQ(alert->message(), "The ad is requesting to save an image in your photo album.");
    if (!alert->chooseActionWithTitle(button)) return false;
    return qma_test::pumpMainLoop([&] { return uikit::AlertController::visibleAlert() != alert; });
  }
};

TEST_F(MRAIDPictures, APictureTheUserAllowsIsDownloadedOnceAndSaved) {
  const std::string url = server.url("/p.png");
  send("mraid?a=storePicture&iurl=" + url);
  send("mraid?a=storePicture&iurl=" + url);
  EXPECT_EQ(handler->pendingPictureDownloads().size(), 1u) << "one download per URL at a time";
  ASSERT_TRUE(answer("Save"));
  ASSERT_TRUE(qma_test::pumpMainLoop([&] { return handler->pendingPictureDownloads().empty(); }));
  ASSERT_EQ(photos::savedPhotos().size(), 1u);
  EXPECT_EQ(photos::savedPhotos()[0]->pixelWidth(), 2u);
  EXPECT_EQ(photos::savedPhotosByteCount(), pngBytes) << "the album keeps the file, not its pixels";
  EXPECT_TRUE(heard().empty());
}

// The PNG header of a picture `width` x `height` with a token of pixel data: what a
// creative serves as a few hundred kilobytes that would decode to far more.
std::string pngHeaderOnly(std::uint32_t width, std::uint32_t height) {
  auto crc32 = [](const std::string& bytes) {
    std::uint32_t crc = 0xffffffffu;
    for (unsigned char b : bytes) {
      crc ^= b;
      for (int k = 0; k < 8; ++k) crc = (crc >> 1) ^ (0xedb88320u & (0u - (crc & 1u)));
    }
    return crc ^ 0xffffffffu;
  };
  auto chunk = [&crc32](const std::string& type, const std::string& body) {
    std::string out;
    for (int shift = 24; shift >= 0; shift -= 8) out += static_cast<char>((body.size() >> shift) & 0xff);
    const std::string typed = type + body;
    const std::uint32_t crc = crc32(typed);
    out += typed;
    for (int shift = 24; shift >= 0; shift -= 8) out += static_cast<char>((crc >> shift) & 0xff);
    return out;
  };
  std::string ihdr;
  for (std::uint32_t v : {width, height})
    for (int shift = 24; shift >= 0; shift -= 8) ihdr += static_cast<char>((v >> shift) & 0xff);
  ihdr += std::string("\x08\x02\x00\x00\x00", 5);  // 8-bit RGB, no interlace
  return std::string("\x89PNG\r\n\x1a\n", 8) + chunk("IHDR", ihdr) + chunk("IDAT", std::string("\x78\x9c\x03\x00", 4)) +
         chunk("IEND", "");
}

// A picture larger than a phone's photos is refused from its header, before any pixel is
// decoded, and the creative hears its size; one of a photo's size is taken.
TEST_F(MRAIDPictures, APictureLargerThanAPhonesPhotosIsRefusedBeforeItIsDecoded) {
  struct Case {
    std::uint32_t width, height;
    const char* refusal;  // null: the header passes, and the picture is judged by decoding it
  } cases[] = {
      {8192, 8192, "the picture is 8192 x 8192 pixels, more than a phone's photo"},
      {4097, 16, "the picture is 4097 x 16 pixels, more than a phone's photo"},
      {16, 4097, "the picture is 16 x 4097 pixels, more than a phone's photo"},
      {4096, 3073, "the picture is 4096 x 3073 pixels, more than a phone's photo"},
      {4032, 3024, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.width) + " x " + std::to_string(c.height));
    const std::string header = pngHeaderOnly(c.width, c.height);
    const auto answer = QMAMRAIDPicture::refusalOfPicture(foundation::Bytes(header.begin(), header.end()));
    // A header that passes is decoded, and its token of data is no picture.
    EXPECT_EQ(answer, c.refusal ? std::optional<std::string>(c.refusal) : std::optional<std::string>("(null)"));
  }
  const std::string big = pngHeaderOnly(8192, 8192);
  server.server().Get("/big.png", [big](const httplib::Request&, httplib::Response& res) { res.set_content(big, "image/png"); });
  const std::string url = server.url("/big.png");
  send("mraid?a=storePicture&iurl=" + url);
  ASSERT_TRUE(answer("Save"));
  ASSERT_TRUE(qma_test::pumpMainLoop([&] { return !slot->heard.empty(); }));
  EXPECT_EQ(heard(), std::vector<std::string>{"error storePicture: Failed to load " + url +
                                              ". Error: the picture is 8192 x 8192 pixels, more than a phone's photo"});
  EXPECT_TRUE(handler->pendingPictureDownloads().empty());
  EXPECT_EQ(photos::savedPhotosByteCount(), 0u);
}

TEST_F(MRAIDPictures, RefusedOrFailedPicturesTellTheCreativeOrNothing) {
  // Declined: no download, no report, and the same URL is not asked again.
  send("mraid?a=storePicture&iurl=" + server.url("/p.png"));
  ASSERT_TRUE(answer("Cancel"));
  auto declined = uikit::AlertController::visibleAlert();
  send("mraid?a=storePicture&iurl=" + server.url("/p.png"));
  EXPECT_EQ(uikit::AlertController::visibleAlert(), declined) << "no second question";
  ASSERT_EQ(handler->pendingPictureDownloads().size(), 1u);
  EXPECT_FALSE(handler->pendingPictureDownloads().begin()->second->downloadStarted());
  // No picture in the answer.
  const std::string page = server.url("/page.html");
  send("mraid?a=storePicture&iurl=" + page);
  ASSERT_TRUE(answer("Save"));
  ASSERT_TRUE(qma_test::pumpMainLoop([&] { return !slot->heard.empty(); }));
  EXPECT_EQ(heard(), std::vector<std::string>{"error storePicture: Failed to load " + page + ". Error: (null)"});
  // No URL at all: an error, and nothing waits under an empty key.
  send("mraid?a=storePicture");
  send("mraid?a=storePicture&iurl=");
  EXPECT_EQ(heard(), (std::vector<std::string>{"error storePicture: No image URL to store.",
                                               "error storePicture: No image URL to store."}));
  EXPECT_EQ(handler->pendingPictureDownloads().size(), 1u);
  EXPECT_TRUE(photos::savedPhotos().empty());
}

}  // namespace
