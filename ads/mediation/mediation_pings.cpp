/*
 * Turns ping templates into URLs and hands each one to the click-tracker collection.
 * mediationURLFrom fills in every macro of one template in a fixed order.
 * QMATrackMediationURLsFromTemplates picks the list to send, takes a new sequence number for each
 * text entry, reads the current session and then expands that entry. QMAMJoinedTemplates builds a
 * banner's, interstitial's or native ad's list from the configuration and the network, and
 * QMAMTextOf pulls text out of stored values for the callers.
 */
#include "ads/mediation/mediation_pings.h"

#include "ads/services/application.h"
#include "ads/services/click_tracker_collection.h"
#include "ads/services/sdk_version.h"
#include "ads/services/utilities.h"
#include "platform/net/ad_network.h"

// The trailing slash is stripped because every path starts with "/", so a base ending in "/" would
// give a double slash. The base is fetched again on each call.
std::string QMAMUtilities::defaultTemplate(const char* path) { return qma_stripTrailingSlash(net::adNetworkBaseURL()) + path; }

// The template is taken by value, so the replacements below edit a local copy and never the
// caller's text.
std::optional<net::URL> QMAMUtilities::mediationURLFrom(
    std::string text, const std::optional<std::string>& adLocationID, bool adNetworkRefresh,
    const std::optional<std::string>& allocationID, const std::optional<std::string>& adNetworkID,
    const std::optional<std::string>& qData, const std::optional<std::string>& sessionID,
    const std::optional<std::string>& sequenceNumber, const std::optional<std::string>& exitCodes,
    const std::optional<std::string>& durations) {
  // Each call edits the text left by the calls before it, so the order of these lines is the order
  // of expansion.
  qma_replaceAtQuotedKeywordPatternWithString(text, "fk_adlocid", adLocationID);
  qma_replaceAtQuotedKeywordPatternWithString(text, "fk_qdata", qData);
  qma_replaceAtQuotedKeywordPatternWithString(text, "fk_sdkver", std::string(kQMASDKVersion));
  qma_replaceAtQuotedKeywordPatternWithString(text, "fk_sessid", sessionID);
  qma_replaceAtQuotedKeywordPatternWithString(text, "fk_seqnum", sequenceNumber);
  // The device ID macro is always replaced with empty text, so it never survives: "d=@fk_devid@"
  // becomes "d=".
  qma_replaceAtQuotedKeywordPatternWithString(text, "fk_devid", std::string());
  qma_replaceAtQuotedKeywordPatternWithString(text, "fk_adnetrefresh", std::string(adNetworkRefresh ? "1" : "0"));
  qma_replaceAtQuotedKeywordPatternWithString(text, "fk_adnetid", adNetworkID);
  qma_replaceAtQuotedKeywordPatternWithString(text, "fk_allocid", allocationID);
  qma_replaceAtQuotedKeywordPatternWithString(text, "fk_aec", exitCodes);
  qma_replaceAtQuotedKeywordPatternWithString(text, "fk_adt", durations);
  // Text left empty gives no URL without calling fromString. Text that does not parse, such as
  // "not a url at all", gives none through fromString.
  if (text.empty()) return std::nullopt;
  return net::URL::fromString(text);
}

std::optional<foundation::Array> QMAMJoinedTemplates(const std::optional<std::vector<std::string>>& config,
                                                     const std::optional<foundation::Array>& network) {
  // The configuration's templates come first and the network's follow. For example, {"c"} joined
  // with ["n", 7] gives ["c", "n", 7]. Entries that are not text are kept here and skipped later
  // when tracking.
  foundation::Array all;
  if (config)
    for (const auto& t : *config) all.push_back(t);
  if (network) all.insert(all.end(), network->begin(), network->end());
  // An empty join becomes none so that the caller falls back to the built-in template. An empty
  // list handed straight to tracking would instead send nothing.
  if (all.empty()) return std::nullopt;
  return all;
}

// Only a string value counts. A number such as 7 is not turned into text.
std::optional<std::string> QMAMTextOf(const foundation::Value& value) {
  if (const auto* s = value.asString()) return *s;
  return std::nullopt;
}

void QMATrackMediationURLsFromTemplates(const std::optional<foundation::Array>& templates,
                                        const std::optional<std::string>& defaultTemplate,
                                        const std::optional<std::string>& networkID,
                                        const std::optional<std::string>& allocationID,
                                        const std::optional<std::string>& qData,
                                        const std::optional<std::string>& appKey, bool refresh,
                                        const std::optional<std::string>& durations,
                                        const std::optional<std::string>& exitCodes) {
  // A list that is present wins even when it is empty. The default is used only when no list is
  // given at all.
  foundation::Array list;
  if (templates) {
    list = *templates;
  } else if (defaultTemplate) {
    list.push_back(*defaultTemplate);
  }
  auto application = QMAApplication::sharedInstance();
  for (const auto& entry : list) {
    const auto* text = entry.asString();
    // The skip comes before the sequence number is drawn, so an entry that is not text uses no
    // number.
    if (!text) continue;
    // Each template that is sent takes its own number, in list order.
    const std::string sequence = application->nextSequenceNumberAsString();
    // With no current session, the session ID is none and "@fk_sessid@" stays in the URL. The app
    // key is passed in as the ad location ID.
    const auto& session = application->currentSession();
    // A value the event does not have leaves its macro in the URL as written: the event
    // server tells "not known" (the macro) from "known and empty" (nothing).
    auto url = QMAMUtilities::mediationURLFrom(*text, appKey, refresh, allocationID, networkID, qData.value_or(""),
                                               session ? std::optional<std::string>(session->uniqueID()) : std::nullopt,
                                               sequence, exitCodes, durations);
    // A template that gives no URL is dropped without a ping or an error.
    if (url) QMAClickTrackerCollection::sharedInstance()->trackURLCacheEnabled(url, true);
  }
}
