// A page's credits for its requests, on the page's side (credit_spending.h).

#include "platform/webkit/engine/extension/credit_spending.h"

#include <libsoup/soup.h>
#include <unistd.h>

#include <string>

#include "platform/webkit/engine/shared/engine_thread.h"
#include "platform/webkit/engine/shared/request_credits.h"

namespace wv_extension {

namespace {

// Each page's PageCredit starts from this value when it is made, so setFirstCredits reaches only
// pages whose credit is first asked for after the call.
std::uint64_t firstCredits = wv_engine::kFirstCredits;

wv_engine::PageCredit& creditOf(WebKitWebPage* page) {
  // The credit is kept as the page's object data and deleted with it; the first call for a page
  // makes it.
  auto* credit = static_cast<wv_engine::PageCredit*>(g_object_get_data(G_OBJECT(page), "wardvane-credit"));
  if (!credit) {
    credit = new wv_engine::PageCredit(firstCredits);
    g_object_set_data_full(G_OBJECT(page), "wardvane-credit", credit,
                           [](gpointer p) { delete static_cast<wv_engine::PageCredit*>(p); });
  }
  return *credit;
}

}  // namespace

void setFirstCredits(std::uint64_t first) { firstCredits = first; }

bool spendCredit(WebKitWebPage* page, WebKitURIRequest* request) {
  WV_EXTENSION_DCHECK_MAIN_THREAD();
  const std::uint64_t number = creditOf(page).spend();
  // A spend of zero is how the page's credit says none are left, and the caller then refuses the
  // request.
  if (number == 0) return false;
  // Whatever a page's script put in a header of that name is replaced.
  if (SoupMessageHeaders* headers = webkit_uri_request_get_http_headers(request)) {
    // The process id, a space, then the spent number; process 4321 spending its seventh credit
    // sends "4321 7".
    const std::string numbered = std::to_string(static_cast<unsigned long long>(getpid())) + " " + std::to_string(number);
    soup_message_headers_replace(headers, wv_engine::kCreditHeader, numbered.c_str());
  }
  return true;
}

bool takeGrant(WebKitWebPage* page, WebKitUserMessage* message) {
  WV_EXTENSION_DCHECK_MAIN_THREAD();
  // Another message's name gives false, so the caller tries its other messages. A grant whose
  // parameter is not a uint64 is still taken but grants nothing.
  if (g_strcmp0(webkit_user_message_get_name(message), wv_engine::kCreditsMessage) != 0) return false;
  GVariant* grant = webkit_user_message_get_parameters(message);
  if (grant && g_variant_is_of_type(grant, G_VARIANT_TYPE_UINT64)) creditOf(page).grant(g_variant_get_uint64(grant));
  return true;
}

}  // namespace wv_extension
