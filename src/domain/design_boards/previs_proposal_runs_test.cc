/*
 * Exercises the run registry together with a real cancellation token: cancelling before
 * registration, while live, after finishing and after removal, and what removal reports.
 */
#include "domain/design_boards/previs_proposal_runs.h"

#include <thread>

#include <gtest/gtest.h>

namespace nuvra::domain::design_boards {
namespace {

TEST(PrevisProposalRuns, CancelReachesOnlyARegisteredRunThatHasNotFinished) {
  EXPECT_EQ(cancel_scene_proposal_run("run-x"), false);
  auto token = std::make_shared<runtime::ModelRequestCancellation>();
  ASSERT_TRUE(register_scene_proposal_run("run-x", token));
  // A real wait on another thread shows that the cancel wakes a waiter and doesn't merely set a
  // flag; the 20 seconds only bound a failing test.
  std::thread waiter([&] { EXPECT_TRUE(token->wait_for_cancel(std::chrono::seconds(20))); });
  EXPECT_EQ(cancel_scene_proposal_run("run-x"), true);
  waiter.join();
  // A second cancel of a live run answers true again and the flag stays.
  EXPECT_EQ(cancel_scene_proposal_run("run-x"), true);
  EXPECT_TRUE(token->cancel_requested());
  EXPECT_TRUE(token->request_flag()->load());
  // The entry is still registered here, so the false below comes from the finished token and not
  // from a missing id.
  token->mark_finished();
  EXPECT_EQ(cancel_scene_proposal_run("run-x"), false);
  EXPECT_TRUE(unregister_scene_proposal_run("run-x"));
  EXPECT_EQ(cancel_scene_proposal_run("run-x"), false);
  EXPECT_EQ(cancel_scene_proposal_run("run-y"), false);
}

TEST(PrevisProposalRuns, EndingARunFinishesItsTokenAndTellsWhetherItWasCancelled) {
  auto token = std::make_shared<runtime::ModelRequestCancellation>();
  ASSERT_TRUE(register_scene_proposal_run("run-z", token));
  EXPECT_FALSE(unregister_scene_proposal_run("run-z"));
  EXPECT_TRUE(token->finished());
  EXPECT_FALSE(token->request_flag()->load());
  // The entry is already gone, so the second removal answers false.
  EXPECT_FALSE(unregister_scene_proposal_run("run-z"));
}

}  // namespace
}  // namespace nuvra::domain::design_boards
