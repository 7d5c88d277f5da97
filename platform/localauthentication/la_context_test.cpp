/*
 * Tests the simulated fingerprint check through the process-wide Reader. SetUp restores the
 * default configuration and clears the counters. TearDown cancels any parked prompt and waits for
 * the worker, so no reply from one test runs during the next. evaluate() makes one request and
 * waits for the worker before returning what the reply recorded.
 */
#include "platform/localauthentication/la_context.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <thread>

namespace localauthentication {
namespace {

struct Answer {
  bool called = false;
  bool success = false;
  std::optional<LAError> error;
  std::thread::id thread;
};

Answer evaluate() {
  // The Answer is shared with the reply, so it stays alive while the reply runs on the worker
  // thread.
  auto answer = std::make_shared<Answer>();
  LAContext().evaluatePolicyLocalizedReasonReply(LAPolicy::DeviceOwnerAuthenticationWithBiometrics,
                                                 "Unlock with TouchID", [answer](bool ok, std::optional<LAError> e) {
                                                   answer->called = true;
                                                   answer->success = ok;
                                                   answer->error = e;
                                                   answer->thread = std::this_thread::get_id();
                                                 });
  // Waiting here ensures the reply has run, and that its writes are visible, before the Answer is
  // copied.
  Reader::waitUntilIdle();
  return *answer;
}

struct LAContextTest : ::testing::Test {
  void SetUp() override {
    Reader::configure({});
    Reader::resetCounters();
  }
  void TearDown() override {
    // A prompt still parked by a Wait test would otherwise be answered in a later test, or never.
    Reader::answerPending(Outcome::Cancel);
    Reader::waitUntilIdle();
    // The Reader is process-wide, so configure({}) puts back the defaults for the next test.
    Reader::configure({});
  }
};

TEST_F(LAContextTest, OutcomesArriveOnAWorkerThread) {
  struct Case {
    Outcome outcome;
    bool success;
    std::optional<LAErrorCode> code;
  } cases[] = {
      {Outcome::Success, true, std::nullopt},
      {Outcome::Fail, false, LAErrorCode::AuthenticationFailed},
      {Outcome::Cancel, false, LAErrorCode::UserCancel},
  };
  for (auto& c : cases) {
    Reader::configure({true, true, c.outcome});
    auto a = evaluate();
    ASSERT_TRUE(a.called);
    EXPECT_EQ(a.success, c.success);
    EXPECT_EQ(a.error ? std::optional(a.error->code) : std::nullopt, c.code);
    // The reply must have run on the worker thread, not on the test's own thread.
    EXPECT_NE(a.thread, std::this_thread::get_id());
  }
  // The count is 3 because SetUp reset the counters and each case showed exactly one prompt.
  EXPECT_EQ(Reader::prompts(), 3u);
  EXPECT_EQ(Reader::lastReason(), "Unlock with TouchID");
}

TEST_F(LAContextTest, AReaderThatCannotEvaluateSaysSoAndShowsNoPrompt) {
  LAError error{};
  EXPECT_TRUE(LAContext().canEvaluatePolicy(LAPolicy::DeviceOwnerAuthenticationWithBiometrics, &error));
  Reader::configure({true, false, Outcome::Success});
  // Being available is not enough here: canEvaluate being false alone makes the check fail.
  EXPECT_FALSE(LAContext().canEvaluatePolicy(LAPolicy::DeviceOwnerAuthenticationWithBiometrics, &error));
  EXPECT_EQ(error.code, LAErrorCode::BiometryNotAvailable);
  EXPECT_FALSE(LAContext().canEvaluatePolicy(LAPolicy::DeviceOwnerAuthenticationWithBiometrics, nullptr));
  auto a = evaluate();
  EXPECT_FALSE(a.success);
  // A refused evaluation still calls the reply, with false, but is not counted as a prompt.
  EXPECT_EQ(Reader::prompts(), 0u);
  Reader::configure({false, true, Outcome::Success});
  EXPECT_FALSE(LAContext::isAvailable());
}

TEST_F(LAContextTest, AWaitingPromptIsAnsweredLater) {
  Reader::configure({true, true, Outcome::Wait});
  auto answer = std::make_shared<Answer>();
  LAContext().evaluatePolicyLocalizedReasonReply(LAPolicy::DeviceOwnerAuthenticationWithBiometrics, "r",
                                                 [answer](bool ok, std::optional<LAError>) {
                                                   answer->called = true;
                                                   answer->success = ok;
                                                 });
  Reader::waitUntilIdle();
  // With outcome Wait nothing is posted, so even after the worker is idle the reply has not run.
  EXPECT_FALSE(answer->called);
  EXPECT_EQ(Reader::pendingPrompts(), 1u);
  EXPECT_EQ(Reader::answerPending(Outcome::Success), 1u);
  Reader::waitUntilIdle();
  EXPECT_TRUE(answer->called);
  EXPECT_TRUE(answer->success);
  // The first answerPending emptied the queue, so a second one finds no prompts.
  EXPECT_EQ(Reader::answerPending(Outcome::Success), 0u);
}

TEST_F(LAContextTest, EnvironmentConfiguresTheReader) {
  setenv("WARDVANE_LA_CAN_EVALUATE", "0", 1);
  setenv("WARDVANE_LA_OUTCOME", "cancel", 1);
  Reader::configureFromEnvironment();
  unsetenv("WARDVANE_LA_CAN_EVALUATE");
  unsetenv("WARDVANE_LA_OUTCOME");
  auto c = Reader::configuration();
  EXPECT_TRUE(c.available);
  EXPECT_FALSE(c.canEvaluate);
  EXPECT_EQ(c.outcome, Outcome::Cancel);
  EXPECT_FALSE(Reader::outcomeNamed("maybe"));

  // An outcome of no name is not taken silently: the default stands and the value is named.
  setenv("WARDVANE_LA_OUTCOME", "bogus", 1);
  ::testing::internal::CaptureStderr();
  Reader::configureFromEnvironment();
  std::string said = ::testing::internal::GetCapturedStderr();
  unsetenv("WARDVANE_LA_OUTCOME");
  EXPECT_EQ(Reader::configuration().outcome, Outcome::Success);
  EXPECT_NE(said.find("WARDVANE_LA_OUTCOME=\"bogus\" is none of success, fail, cancel, wait"), std::string::npos)
      << said;

  // The same for a switch of neither 0 nor 1 (2 is not "on").
  for (const char* name : {"WARDVANE_LA_AVAILABLE", "WARDVANE_LA_CAN_EVALUATE"}) {
    // "01" shows that the check compares whole strings, not numeric values.
    for (const char* value : {"2", "yes", "01"}) {
      setenv(name, value, 1);
      ::testing::internal::CaptureStderr();
      Reader::configureFromEnvironment();
      said = ::testing::internal::GetCapturedStderr();
      unsetenv(name);
      EXPECT_TRUE(Reader::configuration().available) << name << "=" << value;
      EXPECT_TRUE(Reader::configuration().canEvaluate) << name << "=" << value;
      EXPECT_NE(said.find(std::string(name) + "=\"" + value + "\" is neither 0 nor 1 and is ignored"), std::string::npos)
          << said;
    }
  }
  setenv("WARDVANE_LA_AVAILABLE", "0", 1);
  Reader::configureFromEnvironment();
  unsetenv("WARDVANE_LA_AVAILABLE");
  EXPECT_FALSE(Reader::configuration().available);
  // With every variable unset, this call leaves the reader at its defaults.
  Reader::configureFromEnvironment();
}

}  // namespace
}  // namespace localauthentication
