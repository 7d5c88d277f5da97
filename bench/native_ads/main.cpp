// Turning 1,000 native ad responses into native ad objects (reading the JSON into the
// component's values, finding the ad's kind and building it with its images, attribution
// and tracking keys; the support page left out), next to parsing the same JSON texts alone
// with nlohmann-json. The target is at most 2 times the bare parse.

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "ads/services/utilities.h"
#include "bench/options/options.h"
#include "bench/options/verdict.h"
#include "bench/options/turns.h"
#include "ads/slots/native/ad_loader.h"

namespace {

// Builds the i-th response: i % 3 picks one of three layouts (0 a photo and logo, 1 store, price,
// rating and an icon, any other a custom template with named assets), so for i = 4 the ad is
// template 2 with icon4.png; the number n also makes each text and URL differ.
std::string response(int i) {
  const std::string n = std::to_string(i);
  const std::string base = "https://ads.wardvane.invalid/";
  nlohmann::json ad;
  switch (i % 3) {
    case 0:
      ad = {{"type", "native"},
            {"template_id", 1},
            {"headline", "Fresh bread number " + n},
            {"body", "Baked daily in the old town, delivered warm to your door before breakfast."},
            {"call_to_action", "Order now"},
            {"advertiser", "Bakery " + n},
            {"images", {{{"url", base + "img/photo" + n + ".png"}, {"scale", 2}}}},
            {"secondary_image", {{"url", base + "img/logo" + n + ".png"}}}};
      break;
    case 1:
      ad = {{"type", "native"},
            {"template_id", 2},
            {"headline", "Puzzle game " + n},
            {"body", "Hundreds of levels, no time limits."},
            {"call_to_action", "Install"},
            {"store", "App Store"},
            {"price", "Free"},
            {"rating", 4.5},
            {"app_icon", {{"url", base + "img/icon" + n + ".png"}}},
            {"images", {{{"url", base + "img/shot" + n + ".png"}}}}};
      break;
    default:
      ad = {{"type", "native"},
            {"template_id", 3},
            {"custom_template_id", "10063"},
            {"custom_assets",
             {{{"name", "title"}, {"type", "string"}, {"string_value", "Title " + n}},
              {{"name", "subtitle"}, {"type", "string"}, {"string_value", "A longer line of text for the ad"}},
              {{"name", "hero"}, {"type", "image"}, {"image_value", {{"url", base + "img/hero" + n + ".png"}}}}}}};
  }
  // Set after the switch so that every layout carries the same attribution and tracking keys.
  ad["attribution"] = {{"text", "Ad"},
                       {"image", {{"url", base + "img/badge.png"}}},
                       {"text_color", {{"r", 255}, {"g", 255}, {"b", 255}}}};
  ad["tracking_urls_and_actions"] = {
      {"impression_tracking_urls", {base + "imp?n=" + n, base + "imp2?n=" + n}},
      {"quillon_click_tracking_url", base + "click?n=" + n},
      {"third_party_click_tracking_urls", {base + "third?n=" + n}},
      {"click_actions", {{{"a", "browser"}, {"u", base + "landing/" + n}}}}};
  // The single ad is wrapped in a one-element "ads" array, and the dumped text is what both timed
  // paths read.
  return nlohmann::json({{"ads", {ad}}}).dump();
}


}  // namespace

int main(int argc, char** argv) {
  const bench::Usage kUsage{
      .line = "bench_native_ads",
      .measures = "1,000 native ad responses turned into native ad objects: the JSON read into the "
                  "component's values, the ad's kind found, the ad built with its images, attribution and "
                  "tracking keys.",
      .floor = "Parsing the same JSON texts alone with nlohmann-json.",
      .target = "At most 2 times the floor.",
      .options = {}};
  bench::parseOptionsOrExit(argc, argv, {}, 0, kUsage);
  std::vector<std::string> responses;
  std::size_t bytes = 0;
  // All 1,000 texts are built before any timing, so making them never counts in either figure;
  // their total size is only for the printout.
  for (int i = 0; i < 1000; ++i) {
    responses.push_back(response(i));
    bytes += responses.back().size();
  }
  // Both timed paths add to this, so neither one's results go unused.
  std::size_t sink = 0;

  // The first result is the bare-parse figure and the second the ad-building one; both are printed
  // below as microseconds.
  const auto [parse, build] = bench::medianMicrosecondsInTurns(
      [&] {
        // Each text's top level is the one-key object, so this adds 1 per response.
        for (const auto& text : responses) sink += nlohmann::json::parse(text).size();
      },
      [&] {
        for (const auto& text : responses) {
          // Decoding, finding the kind, looking up its class and building the ad are the steps a
          // caller takes, and all of them sit inside the timed work.
          auto configuration = qma_decodedJSONObjectError(text);
          auto name = QMANativeAd::classFromAdConfigurationDictionary(configuration);
          // An empty name leaves no class to build, and the check below then stops the run.
          const QMANativeAdClass* cls = name ? QMANativeAdClassNamed(*name) : nullptr;
          auto adObject = QMANativeAd::firstAdObjectInAdConfigurationDictionary(configuration);
          // A response that fails here stops the bench outright rather than timing a shorter path.
          if (!cls || !adObject) std::abort();
          // The ad object is moved in because nothing reads it afterwards; no options are given.
          auto ad = cls->initWithDictionaryOptions(std::move(*adObject), std::nullopt);
          if (!ad) std::abort();
          // Reading a list off the built ad keeps construction from being skipped as unused.
          sink += ad->impressionTrackingURLs().size();
        }
      },
      31);

  std::printf("responses: 1000, %zu bytes of JSON\n", bytes);
  std::printf("nlohmann-json parse alone: %9.1f us\n", parse);
  std::printf("native ad objects:         %9.1f us\n", build);
  bench::Verdicts verdicts;
  // The ratio is ad building over the bare parse, and its verdict feeds the exit status.
  std::printf("ratio native ads/parse: %.2f (target <= 2) %s\n", build / parse, verdicts.judge(build / parse <= 2));
  // Nothing summed would mean the work was optimised away, and the figures with it.
  if (sink == 0) verdicts.notAsMeant("the responses' results summed to nothing");
  return verdicts.exitStatus();
}
