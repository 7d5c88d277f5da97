/*
 * Turns page messages sent as "qomb" URLs into notification objects, dispatches them to a
 * handler's action table, and re-posts them through a notification center. initWithNotificationURL
 * checks the scheme, decodes the path into a name and takes the query as parameters with
 * lower-cased keys. handleNotificationAdView looks the name up in the table the subclass returns
 * and runs that action. The posting functions drop reserved names, so a page cannot post a
 * notification under one of the process's own names.
 */
#include "ads/render/qomb.h"

#include <algorithm>
#include <cctype>
#include <cstdio>

#include "ads/services/logging.h"
#include "ads/services/url_utilities.h"
#include "platform/dispatch/operation_queue.h"
#include "platform/dispatch/queue.h"

bool QMANotification::isNotificationURL(const std::optional<net::URL>& url) {
  if (!url) return false;
  auto scheme = url->scheme();
  if (!scheme) return false;
  std::string lower = *scheme;
  std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return lower == "qomb";
}

std::shared_ptr<QMANotification> QMANotification::initWithNotificationURL(const std::optional<net::URL>& url) {
  if (!isNotificationURL(url)) return nullptr;
  const std::string rawPath = url->path();
  std::optional<std::string> name;
  if (!rawPath.empty()) {
    // The platform's URL class gives the path decoded; a path that does not decode
    // has no name.
    auto decoded = net::percentUnescape(rawPath);
    // Only a non-empty decoded path reaches substr(1), which drops the leading "/": "/open" gives
    // "open", while "/" gives "", which initWithNameParameters then refuses.
    if (decoded && !decoded->empty()) name = decoded->substr(1);
  }
  auto parameters = qma_dictionaryFromQueryParametersAndConvertKeysToLowercase(*url, false);
  return initWithNameParameters(name, parameters);
}

std::shared_ptr<QMANotification> QMANotification::initWithNameParameters(
    const std::optional<std::string>& name, const std::optional<foundation::Dictionary>& parameters) {
  if (!name || name->empty()) return nullptr;
  return std::shared_ptr<QMANotification>(new QMANotification(*name, parameters.value_or(foundation::Dictionary{})));
}

std::optional<std::string> QMANotification::parameter(std::string_view key) const {
  if (const auto* s = foundation::stringForKey(parameters_, key)) return *s;
  return std::nullopt;
}

std::string QMANotification::description() const {
  char address[32];
  // Thirty-two bytes hold any pointer printed with %p; the address tells apart two messages with
  // the same name in a log.
  std::snprintf(address, sizeof address, "%p", static_cast<const void*>(this));
  std::string params = "{";
  bool first = true;
  for (const auto& [k, v] : parameters_) {
    // A parameter whose value is not a string prints as "?" rather than being skipped, so the
    // count of entries stays visible.
    params += (first ? "" : ", ") + k + " = " + (v.asString() ? *v.asString() : std::string("?"));
    first = false;
  }
  params += "}";
  return "<QMANotification: " + std::string(address) + "> name:" + name_ + " parameters:" + params;
}

bool QMANotification::isReservedNotificationName(std::string_view name) {
  return name.ends_with("Notification") || name.starts_with("kAdModalViewController") || name.starts_with("QMA") ||
         name.starts_with("qma_");
}

bool QMAQOMBHandler::handleRequestAdView(const net::URLRequest& request, const std::shared_ptr<QMAAdView>& adView) {
  if (!QMANotification::isNotificationURL(request.url)) return false;
  return handleNotificationAdView(QMANotification::initWithNotificationURL(request.url), adView);
}

bool QMAQOMBHandler::handleNotificationAdView(const std::shared_ptr<QMANotification>& note,
                                              const std::shared_ptr<QMAAdView>& adView) {
  const auto* table = actionBlockDictionary();
  if (!table || !note) return false;
  auto it = table->find(note->name());
  if (it == table->end()) return false;
  // A strong reference held across the action, so an action that drops the handler's last outside
  // owner cannot destroy it mid-call; the handler must already be owned by a shared_ptr for
  // shared_from_this to work.
  auto keep = shared_from_this();
  it->second(*this, QMAQOMBArguments{adView, note});
  return true;
}

void qma_postNotificationFromURLObject(foundation::NotificationCenter& center, const std::optional<net::URL>& url,
                                       std::shared_ptr<void> object) {
  auto note = QMANotification::initWithNotificationURL(url);
  if (!note) return;
  if (QMANotification::isReservedNotificationName(note->name())) {
    QMALog("A page's message under a name of this application's own not posted: %@", QMALogQuote(note->name()));
    return;
  }
  center.postNotificationToObserversOfItsObject({note->name(), std::move(object), note->parameters()});
}

void qma_postNotificationFromURLObjectWithDelay(foundation::NotificationCenter& center,
                                                const std::optional<net::URL>& url, std::shared_ptr<void> object,
                                                double delay) {
  foundation::NotificationCenter* c = &center;
  // The center is captured by address, so it must outlive the delay; the URL and object are
  // captured by value.
  dispatch::after(std::max(delay, 0.0), dispatch::Queue::main(), [c, url, object] {
    // The second hop through the main operation queue runs the post after work already queued
    // there.
    dispatch::OperationQueue::mainQueue()->addOperationWithBlock(
        [c, url, object] { qma_postNotificationFromURLObject(*c, url, object); });
  });
}
