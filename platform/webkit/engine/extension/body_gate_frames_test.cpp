// The body gate's frames under nested sends: a sender's call runs the page's own code before
// and after its own request (listeners, getters, toString), which sends again through the
// senders or makes requests of its own.

#include "platform/webkit/engine/extension/body_gate_frames.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <strings.h>

namespace wv_extension {
namespace {

using Frame = BodyGateFrames::Frame;

TEST(BodyGateFramesTest, AFrameLetsItsOwnRequestAloneAndNothingTheCallRunsAroundIt) {
  BodyGateFrames gate;
  EXPECT_FALSE(gate.admit("POST")) << "a body outside any sender's call";
  EXPECT_TRUE(gate.admit("GET"));
  gate.open(Frame::kLetsOne, "POST");
  EXPECT_TRUE(gate.admit("GET")) << "a request without a body takes nothing";
  EXPECT_FALSE(gate.admit("PUT")) << "another method than the one checked";
  EXPECT_TRUE(gate.admit("post")) << "the sender's own, as the engine spells it";
  EXPECT_FALSE(gate.admit("POST")) << "a second request with a body in the same call";
  gate.close();
  EXPECT_TRUE(gate.empty());

  gate.open(Frame::kRefuses, "");
  EXPECT_FALSE(gate.admit("GET"));
  EXPECT_FALSE(gate.admit("POST"));
  gate.close();
  gate.close();  // one too many: nothing
  EXPECT_TRUE(gate.empty());

  // Inside an outer call whose own request has not started yet (an XMLHttpRequest's
  // loadstart listener), an inner sender's frame takes the inner request; once the inner
  // call ends, the outer frame still lets its own request, and only it.
  gate.open(Frame::kLetsOne, "POST");
  gate.open(Frame::kLetsOne, "POST");
  EXPECT_TRUE(gate.admit("POST"));
  gate.close();
  EXPECT_TRUE(gate.admit("POST"));
  EXPECT_FALSE(gate.admit("POST"));
  gate.close();

  // A frame with no method known lets nothing with a body through.
  gate.open(Frame::kLetsOne, "");
  EXPECT_FALSE(gate.admit("POST"));
  gate.close();
}

// A random driver: sender calls nest to a random depth, each running the page's code before
// and after its own request; the page's code sends through the senders (a nested call) or
// makes requests the senders did not check: without a body, or with one of another method
// than the call's own before it, or of any method after it (a synchronous request's
// listeners). Every own request of a letting call goes, every body the page made itself is
// refused, and the gate ends empty.
class Driver {
 public:
  explicit Driver(unsigned seed) : random_(seed) {}

  void call(int depth) {
    const bool lets = pick(4) != 0;
    const std::string method = kMethods[pick(kMethodCount)];
    gate_.open(lets ? Frame::kLetsOne : Frame::kRefuses, lets ? method : "");
    pageCode(depth, lets ? Where::kBeforeOwn : Where::kRefusing, method);
    EXPECT_EQ(gate_.admit(method.c_str()), lets) << method << " at depth " << depth;
    pageCode(depth, lets ? Where::kAfterOwn : Where::kRefusing, method);
    gate_.close();
  }

  enum class Where { kOutside, kBeforeOwn, kAfterOwn, kRefusing };

  void pageCode(int depth, Where where, const std::string& own) {
    const int steps = pick(3);
    for (int i = 0; i < steps; ++i) {
      if (depth < 6 && pick(2) == 0) {
        call(depth + 1);
        continue;
      }
      const std::string method = kMethods[pick(kMethodCount)];
      const bool bodiless = method == "GET" || method == "HEAD";
      if (where == Where::kBeforeOwn && !bodiless && strcasecmp(method.c_str(), own.c_str()) == 0) continue;
      EXPECT_EQ(gate_.admit(method.c_str()), bodiless && where != Where::kRefusing) << "the page's own " << method;
    }
  }

  BodyGateFrames& gate() { return gate_; }

 private:
  static constexpr const char* kMethods[] = {"GET", "HEAD", "POST", "PUT", "post", "PATCH"};
  static constexpr int kMethodCount = 6;
  int pick(int n) { return std::uniform_int_distribution<int>(0, n - 1)(random_); }
  std::mt19937 random_;
  BodyGateFrames gate_;
};

TEST(BodyGateFramesTest, NestedSendsUnderARandomDriver) {
  for (unsigned seed = 1; seed <= 300; ++seed) {
    SCOPED_TRACE(seed);
    Driver driver(seed);
    driver.pageCode(0, Driver::Where::kOutside, "");
    driver.call(0);
    EXPECT_TRUE(driver.gate().empty());
    if (HasFailure()) break;
  }
}

}  // namespace
}  // namespace wv_extension
