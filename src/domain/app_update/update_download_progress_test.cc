// The first report of an update download and the throttle behind it.
#include "domain/app_update/update_download_progress.h"

#include <gtest/gtest.h>

#include "invoke/app_handle.h"
#include "utils/json_reader.h"

namespace nuvra::domain::app_update {
namespace {

namespace bj = boost::json;

class UpdateDownloadStartTest : public ::testing::Test {
 protected:
  void SetUp() override {
    AppSelfUpdateState state;
    state.candidate_key = "key-1";
    state.revision = 4;
    set_app_self_update_state(state);
    tracker_.app = app_;
    tracker_.candidate_key = "key-1";
    tracker_.version = "2.9.31";
  }
  void TearDown() override { set_app_self_update_state({}); }
  bj::value last_event(std::string_view name) {
    bj::value out;
    for (const auto& e : app_->events()) {
      if (e.event == name) out = json::parse(e.payload_json).value();
    }
    return out;
  }
  std::shared_ptr<invoke::RecordingAppHandle> app_ = std::make_shared<invoke::RecordingAppHandle>();
  AppUpdateDownloadTracker tracker_;
};

TEST_F(UpdateDownloadStartTest, AFreshTrackerPublishesTheDeclaredSize) {
  report_update_download_start(tracker_, 1048576);
  const bj::value event = last_event("app-self-update-event");
  EXPECT_EQ(event.at("phase"), "progress");
  EXPECT_EQ(event.at("downloadedBytes"), 0);
  EXPECT_EQ(event.at("totalBytes"), 1048576);
  EXPECT_EQ(event.at("chunkBytes"), 0);
  EXPECT_EQ(event.at("percent"), 0.0);
  EXPECT_TRUE(event.at("message").is_null());
  const AppSelfUpdateState state = app_self_update_state();
  EXPECT_EQ(state.revision, 5u);
  EXPECT_EQ(state.download.total_bytes, 1048576u);
  EXPECT_EQ(last_event("app-self-update-state").at("revision"), 5);

  // Another report at once is held back by the throttle.
  report_update_download_start(tracker_, 1048576);
  EXPECT_EQ(app_->events().size(), 2u);
}

TEST_F(UpdateDownloadStartTest, NoSizeNoPercentAndAnotherCandidateGetsNothing) {
  report_update_download_start(tracker_, std::nullopt);
  const bj::value event = last_event("app-self-update-event");
  EXPECT_TRUE(event.at("totalBytes").is_null());
  EXPECT_TRUE(event.at("percent").is_null());

  AppUpdateDownloadTracker other = tracker_;
  other.throttle = {};
  other.candidate_key = "key-2";
  const std::size_t before = app_->events().size();
  report_update_download_start(other, 10);
  EXPECT_EQ(app_->events().size(), before);
  EXPECT_TRUE(other.throttle.reported);  // counted as made
}

TEST_F(UpdateDownloadStartTest, ADownloadStartingOverReportsAtOnce) {
  UpdateDownloadThrottle t;
  ASSERT_TRUE(throttle_update_download_progress(t, 0, 100, 0));
  EXPECT_FALSE(throttle_update_download_progress(t, 50, 100, 199));
  auto at_200 = throttle_update_download_progress(t, 60, 100, 200);
  ASSERT_TRUE(at_200);
  EXPECT_EQ(at_200->chunk_bytes, 60u);
  EXPECT_EQ(at_200->percent, 60.0);
  auto restarted = throttle_update_download_progress(t, 0, 100, 201);
  ASSERT_TRUE(restarted);
  EXPECT_EQ(restarted->chunk_bytes, 0u);
  EXPECT_EQ(throttle_update_download_progress(t, 500, 100, 900)->percent, 100.0);
}

}  // namespace
}  // namespace nuvra::domain::app_update
