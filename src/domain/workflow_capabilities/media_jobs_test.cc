#include "domain/workflow_capabilities/media_jobs.h"

#include <gtest/gtest.h>

#include <boost/json.hpp>

#include "domain/workflow_capabilities/capability_test_fixture.h"

namespace nuvra::domain::workflow_capabilities {
namespace {

class MediaJobs : public testing::CapabilityFixture {};

TEST_F(MediaJobs, InsertedJobReadsBackWithTimesAndClampedAttempt) {
  MediaJobRecord job;
  job.id = "media-job-1";
  job.capability_id = "image.vector_cover.render";
  job.kind = "image";
  job.status = "ready";
  job.display_state = "previewable";
  job.prompt = "title";
  job.run_id = "run-1";
  job.preview = boost::json::object{{"absolutePath", "/x.png"}};
  job.storage = job.preview;
  job.attempt = 0;
  auto inserted = insert_media_job(db_, job);
  ASSERT_TRUE(inserted) << inserted.error().text();
  EXPECT_EQ(inserted->attempt, 1);
  EXPECT_FALSE(inserted->created_at.empty());
  auto back = get_media_job(db_, "media-job-1");
  ASSERT_TRUE(back && *back);
  EXPECT_EQ((*back)->preview, job.preview);
  EXPECT_EQ((*back)->storage, job.storage);
  EXPECT_EQ((*back)->attempt, 1);
  EXPECT_FALSE((*back)->project_id);
  EXPECT_EQ((*back)->created_at, inserted->created_at);

  // The table's checks refuse an unknown kind, and a second row of one id.
  job.kind = "audio";
  job.id = "media-job-2";
  EXPECT_FALSE(insert_media_job(db_, job));
  job.kind = "image";
  job.id = "media-job-1";
  EXPECT_FALSE(insert_media_job(db_, job));
  auto none = get_media_job(db_, "absent");
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);
}

}  // namespace
}  // namespace nuvra::domain::workflow_capabilities
