#pragma once
// A bare WebKitGTK web view for the benchmarks' reference figures: WebKitGTK's own web
// context and view in an offscreen window, none of our layers (no extension, no request
// interception, no delegate), on the display and main loop our engine already set up. The
// engine is set up as ours is (a context that keeps nothing on disk, the same cache model
// and view settings, the view never drawn into its window), so a floor does the engine
// work our views do and no other.
// Like our web views it offers the page the bridge channel (a script message handler named
// "wardvaneBridge"); each message posted there is read as text and counted, nothing more.
// Also what the engine's processes hold in memory. Main thread only.

#include <memory>
#include <string>
#include <vector>

namespace bench {

class BareWebKitView {
 public:
  BareWebKitView(int width, int height);
  ~BareWebKitView();
  BareWebKitView(const BareWebKitView&) = delete;
  BareWebKitView& operator=(const BareWebKitView&) = delete;
  // Loads the HTML under `baseURI` and waits until the engine says it finished; seconds.
  double load(const std::string& html, const std::string& baseURI);
  // Loads the page at `uri` and waits until the engine says it finished; seconds.
  double loadURI(const std::string& uri);
  // Evaluates each script (all sent at once); seconds until `messages` bridge messages came
  // from the page (the answers a caller of ours waits for), or with none asked, until every
  // evaluation has answered. Returns once every evaluation has answered too, so none is
  // left to land in the next measurement.
  double evaluateAll(const std::vector<std::string>& scripts, int messages = 0);
  // The process id of the web process the view's first load started (the engine starts
  // one for the view then, and keeps it while the loads are of one site); 0 before, or
  // when no new one was seen.
  int webProcessIdentifier() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// What a process has used so far, all its threads (ended ones too): its time on a processor,
// user and system (seconds, read from its processor-time clock to the nanosecond), and its
// minor page faults (pages it touched first, or again after giving them back); negative
// seconds once it is gone.
struct ProcessUse {
  double processorSeconds = -1;
  double minorFaults = 0;
};
ProcessUse processUse(int pid);

// Resident memory of this process's descendants (the engine's web and network processes,
// a private display server), in KiB, proportional where the kernel says (Pss).
long engineProcessesKiB();

}  // namespace bench
