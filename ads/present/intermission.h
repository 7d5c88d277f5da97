#pragma once
// One takeover of the screen by a slot's full-screen ads. However many full-screen
// controllers come and go on top of each other, the host hears once at the start that the
// ad will present a screen and once at the end that it will dismiss and then did dismiss
// it. The intermission is the one owner of the takeover's end (endTakeover). It keeps the participants on screen (active) and those whose dismissal
// has started (deactivating), switches the idle timer off for the time and puts it back,
// puts the status bar back when a participant hid it, and when the application returns to
// the foreground takes down, one after the other, the participants that ask for it.
//
// The screen is one: the intermission whose takeover has begun holds it, app-wide, until its
// takeover comes to rest (holdingScreen), and no other slot's takeover may begin meanwhile;
// so what it saved of the application as it began is what the host had.
//
// A takeover's beginning is a phase of its own here (startBeginning to endBeginning): a
// participant that first gets ready (an expand takes the banner's picture, which the
// page's engine brings up to date in its own time) holds the screen from the moment it is
// asked to begin, so nothing of another ad, and no second beginning of the same slot,
// comes in the middle; an end asked meanwhile abandons it (abandonBeginning).
//
// Ownership: the slot holds its intermission weakly and every participant strongly while
// it is on screen, so the intermission lives exactly as long as a participant keeps it.
// Participants are held weakly; one that goes away without leaving is dropped at the next
// entry point, with the same end steps.
//
// Threads: main thread (checked). The foreground take-downs run as blocks of the main
// queue, one at a time, each after the previous participant's dismissal has finished.

#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "platform/foundation/notification_center.h"

class QMAAdView;
class QMAIntermission;
class QMAPresentationSlot;

namespace uikit {
class ViewController;
}

// Why a presentation is refused while another ad's takeover holds the screen.
inline constexpr const char* kQMAScreenTakenByAnotherAd = "another ad's takeover holds the screen";

// What a participant of an intermission offers (the full-screen ad controllers and the
// overlay proxies of system controllers).
class QMAIntermitting {
 public:
  using Completion = std::function<void()>;
  virtual ~QMAIntermitting() = default;
  // Take the screen; the completion runs once the participant is on screen.
  virtual void presentFromViewControllerCompletion(const std::shared_ptr<uikit::ViewController>& viewController,
                                                   Completion completion) = 0;
  // YES when the intermission is to give this participant's screen back as the
  // application returns to the foreground.
  virtual bool shouldDismissOnApplicationEnteringForeground() = 0;
  // Give the screen back; the completion runs once the participant has left it.
  virtual void relinquishScreenWithCompletion(Completion completion) = 0;
  // The intermission the participant belongs to while it holds the screen.
  virtual std::shared_ptr<QMAIntermission> intermission() const = 0;
  // The participant this one grew out of and stands for (an expand over a resize): it
  // leaves right after this one, however this one leaves, and the owner takes it down.
  virtual std::shared_ptr<QMAIntermitting> participantBeneath() const { return nullptr; }
};

class QMAIntermission : public std::enable_shared_from_this<QMAIntermission> {
 public:
  // Null without a slot.
  static std::shared_ptr<QMAIntermission> initWithSlot(const std::shared_ptr<QMAPresentationSlot>& slot);
  // Ends what is left: with participants still active, the host hears the will-dismiss and
  // did-dismiss; with only deactivating ones, the did-dismiss.
  ~QMAIntermission();

  std::shared_ptr<QMAPresentationSlot> slot() const { return slot_.lock(); }
  bool statusBarOverridden() const { return statusBarOverridden_; }

  void addParticipant(const std::shared_ptr<QMAIntermitting>& participant);
  void participantWillOverrideStatusBarVisibility(const std::shared_ptr<QMAIntermitting>& participant);
  void participantWillRelinquishScreen(const std::shared_ptr<QMAIntermitting>& participant);
  void participantDidRelinquishScreen(const std::shared_ptr<QMAIntermitting>& participant);
  // The application comes back to the foreground (also what the observer runs).
  void applicationWillEnterForeground();
  // Ends the whole takeover, whatever asked for it (the creative's close, a close button,
  // the ad's web process ending, the host taking the banner away): every participant still
  // on screen gives it back, the one on top first. The end steps run as each leaves, once
  // the last has gone: the host hears the will-dismiss and did-dismiss of the one takeover,
  // the status bar and the interface orientation are the host's and the device's again.
  void endTakeover();
  // ---- The creative's way back to "default", told from here alone. What the slot's
  // creative hears of its ad leaving "default" ("expanded", "resized", "expanded" for its
  // second part up) goes through tellCreative, which records it on the slot's takeover
  // under way: the ad view whose page heard it, and whether that view itself was expanded.
  // That record is what "out of default" means. The end steps then tell that page
  // "default" ("collapsed" first when its own view was expanded) once, whatever ended the
  // takeover, after the status bar, the interface orientation and the host's did-dismiss,
  // so that it reads its banner at rest; through the handler found then
  // (QMAMRAIDEventHandlerOf). Nothing is told when the slot has gone, its ad view is
  // another one or none, or a new ad's page was given to it meanwhile
  // (newAdWillReplaceCreative): the new ad never heard the old one leave "default". A
  // takeover ended before its creative heard it leave (on its way in) tells nothing.
  // `state` reaches the creative at once, with its values (QMADispatchMRAIDState).
  static void tellCreative(const std::shared_ptr<QMAPresentationSlot>& slot, const std::shared_ptr<QMAAdView>& view,
                           const char* state, bool viewItselfExpanded);
  // The slot's ad view is about to show a new ad: what this takeover told the one before
  // is not told back to it.
  void newAdWillReplaceCreative();
  // The participants have all left or are leaving: what the ad view shows is on its way
  // back, and samples of it tell the creative nothing the end will not tell it.
  bool isEnding() const { return phase_ == Phase::Ending; }
  // From the host's will-present to its did-dismiss.
  bool isUnderway() const { return phase_ != Phase::Idle; }

  // ---- The screen, app-wide. One takeover holds it at a time, from its beginning to the
  // end steps that give the application's shared things back (the status bar, the idle
  // timer, the interface orientation, what is presented over the host): it saved them as it
  // began, and nothing of another ad has touched them meanwhile.
  // The takeover that holds the screen now, or null. This and the two below are queries:
  // they change nothing (a network presentation whose controller has gone holds nothing).
  static std::shared_ptr<QMAIntermission> holdingScreen();
  // Whether the takeover of another ad than `slot`'s (any ad's, without a slot) holds the
  // screen: a takeover of `slot` may not begin now, nor grow. Every way into a takeover
  // asks it first and refuses the documented way: the creative hears an error naming its
  // action, a full-screen ad's host hears error code 11.
  static bool screenIsTakenByAnotherThan(const QMAPresentationSlot* slot);
  // Whether the screen is closed to a takeover of `slot` now: another ad's holds it, or
  // `slot`'s own is in its beginning (one beginning at a time: a second would present
  // beside the first).
  static bool screenIsClosedTo(const QMAPresentationSlot* slot);
  // Tests only: what a test left on the screen (its window gone with it) no longer holds
  // the next test's.
  static void forgetScreenHolderForTesting();

  // ---- Another network's full-screen ad. What a network's own code presents for a
  // mediated interstitial, reward-based video ad or banner (with its own controller, over
  // the controller it was handed to present from) is a takeover of the screen like any
  // other, though no slot of ours presents it: the mediation's connector registers it as
  // the network reports that its screen comes (networkPresentationDidBegin) and ends it as
  // the network reports that it has gone (networkPresentationDidEnd). From the one to the
  // other it holds the screen as a slot's takeover does: every other ad's way in is refused
  // the documented way, the idle timer is off, and its end gives back the status bar and
  // the interface orientation. It tells no host anything: what its host hears are the
  // network's own reports. It keeps itself alive until its end.
  //
  // The network's controller is known by where it was presented from (`origin`): the first
  // controller over `origin.from` that was not there as the presentation was asked, so a
  // modal the host already had up is never taken for it. It is looked for at the report
  // and, for a network that reports before it presents, at the next turn of the main loop;
  // one not there by then never came, and the presentation ends there. A network that
  // never reports its end does not keep the screen: once its controller is presented no
  // longer, the presentation holds nothing (holdingScreen and the other queries say so
  // without changing anything), and it ends, giving back what it took, at the next way
  // into a takeover (startBeginning, a takeover's beginning, networkPresentationDidBegin)
  // before that one decides.
  //
  // Null, and nothing registered, when a takeover holds the screen already: the network's
  // ad is then the component's own (the house and ad-URL adapters present an ad of ours,
  // whose takeover holds it), or it came up over another ad's takeover and can only be
  // left to its network.
  struct NetworkOrigin {
    // What the network was handed to present from; none: the key window's root.
    std::weak_ptr<uikit::ViewController> from;
    // Whether `before` was taken as the presentation was asked. Without it the first
    // controller over `from` at the report is the network's (one reported as it presents).
    bool asked = false;
    // The controllers presented over `from`, one over the other, as it was asked.
    std::vector<std::weak_ptr<uikit::ViewController>> before;
  };
  // Taken as a network is asked to present from `from` (before it can have presented).
  static NetworkOrigin networkOriginPresentingFrom(const std::shared_ptr<uikit::ViewController>& from);
  static std::shared_ptr<QMAIntermission> networkPresentationDidBegin(const NetworkOrigin& origin);
  // From the key window's root, with nothing known of what was there before.
  static std::shared_ptr<QMAIntermission> networkPresentationDidBegin();
  // Once; nothing for a slot's takeover.
  void networkPresentationDidEnd();
  bool isNetworkPresentation() const { return networkParticipant_ != nullptr; }

  // ---- The beginning.
  // `participant` is asked to begin this takeover (or to grow it) and gets ready first:
  // the screen is this takeover's from now on. NO, and nothing changes, when the screen is
  // closed to this slot (screenIsClosedTo).
  bool startBeginning(const std::shared_ptr<QMAIntermitting>& participant);
  // Whether `participant`'s beginning (any, without one) is under way: started, neither
  // ended nor abandoned.
  bool isBeginning(const QMAIntermitting* participant = nullptr) const;
  // The participant is ready: when its beginning is still under way, it ends and `present`
  // runs (the participant presents itself then, joining as participants do); an abandoned
  // one runs nothing. Either way, once `present` has returned or thrown, the screen is free
  // again unless a takeover came of it. Whether `present` ran.
  bool endBeginning(const QMAIntermitting* participant, const std::function<void()>& present);
  // The one end of a beginning that presents nothing: whatever abandons it (the takeover
  // ended by a close or the banner leaving its window, the banner's page ending, the
  // participant finding nothing to present out of), nothing of it is presented and the
  // screen is free again unless a takeover is up. Nothing when none is under way (of
  // `participant`'s, when one is named).
  void abandonBeginning(const QMAIntermitting* participant = nullptr);

 private:
  struct Participant {
    const void* address;
    std::weak_ptr<QMAIntermitting> object;
  };
  using Participants = std::vector<Participant>;
  explicit QMAIntermission(const std::shared_ptr<QMAPresentationSlot>& slot) : slot_(slot), slotKey_(slot.get()) {}

  // Where the takeover stands as the host heard it: nothing (or its did-dismiss), its
  // will-present, its will-dismiss.
  enum class Phase { Idle, Presenting, Ending };

  static Participants::iterator find(Participants& set, const void* address);
  // Every step of the host's story runs here, once per takeover, whatever changed the
  // participants: the end's will-dismiss when the last active one leaves, its did-dismiss
  // when the last leaving one has gone, and only then the beginning of a takeover that a
  // participant joining meanwhile started (the host never hears two ends of one beginning).
  void advance();
  // `again`: begun as the one before ended; what the host had before that one is kept.
  void begin(bool again);
  void willEnd();
  void didEnd();
  // The screen is no longer this takeover's (nothing when another holds it).
  void releaseScreen();
  // Frees the screen when neither a takeover nor a beginning of this slot's holds it.
  void releaseScreenIfAtRest();
  void cleanUpDeallocatedParticipants();
  // What a leaving participant stands on leaves after it.
  void relinquishParticipantBeneath(const std::shared_ptr<QMAIntermitting>& participant);
  void resumeDeactivations();
  void runNextDeactivation();
  void stopObserving();
  // The interface turns back to what the device and the host allow, as the takeover's last
  // controller leaves: the orientation it had when the takeover began while the device has
  // not turned since, else the device's.
  void restoreInterfaceOrientation();

  bool publisherIdleTimerDisabled_ = false;
  std::weak_ptr<QMAPresentationSlot> slot_;
  // Whose takeover this is, also once the slot has gone (compared, never called).
  const QMAPresentationSlot* slotKey_ = nullptr;
  bool statusBarWasOriginallyHidden_ = false;
  Participants activeParticipants_;
  Participants deactivatingParticipants_;
  // The foreground take-downs still to run, front first; one runs at a time, none while
  // suspended.
  std::deque<std::weak_ptr<QMAIntermitting>> deactivationQueue_;
  bool deactivationSuspended_ = false;
  bool deactivationScheduled_ = false;
  bool statusBarOverridden_ = false;
  Phase phase_ = Phase::Idle;
  // From the beginning to the end of the takeover: the slot and its public ad object, so
  // the host hears the end even when it let its banner go meanwhile.
  std::shared_ptr<QMAPresentationSlot> heldSlot_;
  std::shared_ptr<void> heldOwner_;
  long interfaceOrientationAtBegin_ = 0;
  long deviceOrientationAtBegin_ = 0;
  std::optional<foundation::NotificationCenter::ObserverToken> foregroundObserver_;
  // The participant whose beginning is under way (compared, never called), or null.
  const QMAIntermitting* beginning_ = nullptr;
  // The creative this takeover took out of "default" (tellCreative), told it is back in
  // the end steps. What a participant of the next takeover, joined while this one ends,
  // tells its creative is the next one's.
  struct CreativeAway {
    std::weak_ptr<QMAAdView> view;
    bool collapse = false;
  };
  std::optional<CreativeAway> creativeAway_;
  std::optional<CreativeAway> nextCreativeAway_;
  // A network's presentation: its one participant, itself until the end, where it was
  // presented from, and the network's controller once seen.
  std::shared_ptr<QMAIntermitting> networkParticipant_;
  std::shared_ptr<QMAIntermission> networkSelf_;
  NetworkOrigin networkOrigin_;
  std::weak_ptr<uikit::ViewController> networkController_;
  bool networkControllerSeen_ = false;
  // Whether the network's controller has been seen and is no longer presented.
  bool networkControllerHasGone() const;
  // Looks for the network's controller over its origin, and records it once seen.
  void noteNetworkController();
  // Whether this is a network presentation that holds nothing any more.
  bool isSpentNetworkPresentation() const { return isNetworkPresentation() && networkControllerHasGone(); }
  // The step that ends a network presentation whose controller has gone, giving back what
  // it took; run by the ways into a takeover before they decide.
  static void endSpentNetworkPresentation();
  // The end steps' last: "default" to the creative `away` names, when it is still the one
  // the slot's ad view shows.
  void tellCreativeBackInDefault(const std::optional<CreativeAway>& away);
};
