/*
 * Keeps one process-wide record of whether mail and text can be sent, whether composers can be
 * built, and how many of each were built, all under a single lock. `canSendMail`/`canSendText`
 * read the flags, each `init` either refuses or counts and builds a controller, and
 * `finishWithResult` passes the controller itself to its delegate. `MFTestComposers` changes and
 * reads the same record, and `reset` restores its starting values.
 */
#include "platform/messageui/compose_view_controller.h"


#include "platform/sync/annotated_mutex.h"

namespace messageui {
namespace {

struct Device {
  dispatch::Mutex lock;
  bool canSendMail WV_GUARDED_BY(lock) = true;
  bool canSendText WV_GUARDED_BY(lock) = true;
  bool cannotBeMade WV_GUARDED_BY(lock) = false;
  int mailMade WV_GUARDED_BY(lock) = 0;
  int messageMade WV_GUARDED_BY(lock) = 0;
};

Device& device() {
  // Built on the first call (a function-local static, so thread-safe) and never deleted, so it
  // outlives other statics.
  static Device* d = new Device;
  return *d;
}

}  // namespace

bool MFMailComposeViewController::canSendMail() {
  dispatch::MutexLock l(device().lock);
  return device().canSendMail;
}

std::shared_ptr<MFMailComposeViewController> MFMailComposeViewController::init() {
  {
    dispatch::MutexLock l(device().lock);
    // A refused build returns null and leaves the count unchanged, so the counters reflect only
    // controllers actually made.
    if (device().cannotBeMade) return nullptr;
    ++device().mailMade;
  }
  return std::shared_ptr<MFMailComposeViewController>(new MFMailComposeViewController());
}

void MFMailComposeViewController::finishWithResult(MFMailComposeResult result,
                                                   const std::optional<foundation::Error>& error) {
  // Needs the controller to be owned by a `shared_ptr`, as `init` returns it; otherwise
  // `shared_from_this` throws `bad_weak_ptr`.
  auto self = std::static_pointer_cast<MFMailComposeViewController>(shared_from_this());
  if (auto d = mailComposeDelegate()) d->mailComposeControllerDidFinishWithResultError(self, result, error);
}

bool MFMessageComposeViewController::canSendText() {
  dispatch::MutexLock l(device().lock);
  return device().canSendText;
}

std::shared_ptr<MFMessageComposeViewController> MFMessageComposeViewController::init() {
  {
    dispatch::MutexLock l(device().lock);
    if (device().cannotBeMade) return nullptr;
    ++device().messageMade;
  }
  return std::shared_ptr<MFMessageComposeViewController>(new MFMessageComposeViewController());
}

void MFMessageComposeViewController::finishWithResult(MessageComposeResult result) {
  auto self = std::static_pointer_cast<MFMessageComposeViewController>(shared_from_this());
  if (auto d = messageComposeDelegate()) d->messageComposeViewControllerDidFinishWithResult(self, result);
}

void MFTestComposers::setCanSendMail(bool can) {
  dispatch::MutexLock l(device().lock);
  device().canSendMail = can;
}

void MFTestComposers::setCanSendText(bool can) {
  dispatch::MutexLock l(device().lock);
  device().canSendText = can;
}

void MFTestComposers::setComposersCannotBeMade(bool cannot) {
  dispatch::MutexLock l(device().lock);
  device().cannotBeMade = cannot;
}

int MFTestComposers::mailComposersMade() {
  dispatch::MutexLock l(device().lock);
  return device().mailMade;
}

int MFTestComposers::messageComposersMade() {
  dispatch::MutexLock l(device().lock);
  return device().messageMade;
}

void MFTestComposers::reset() {
  auto& d = device();
  dispatch::MutexLock l(d.lock);
  // These match the defaults the `Device` fields start with.
  d.canSendMail = d.canSendText = true;
  d.cannotBeMade = false;
  d.mailMade = d.messageMade = 0;
}

}  // namespace messageui
