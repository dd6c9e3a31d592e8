#include "domain/workflow_capabilities/media_jobs.h"

#include <gtest/gtest.h>

#include <chrono>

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

TEST_F(MediaJobs, GuardedTransactionsFollowTheRecoveryLease) {
  MediaJobRecord job;
  job.id = "media-job-lease";
  job.capability_id = "image.generate";
  job.kind = "image";
  job.status = "running";
  job.display_state = "running";
  job.prompt = "p";
  ASSERT_TRUE(insert_media_job(db_, job));
  const auto now = std::chrono::duration_cast<std::chrono::seconds>(
                       std::chrono::system_clock::now().time_since_epoch())
                       .count();
  const auto set_lease = [&](std::optional<std::string> owner, std::optional<std::string> until) {
    auto st = db_.prepare(
        "UPDATE media_jobs SET recovery_owner = ?1, recovery_lease_expires_at = ?2 WHERE id = ?3");
    ASSERT_TRUE(st);
    ASSERT_TRUE(owner ? st->bind_text(1, *owner) : st->bind_null(1));
    ASSERT_TRUE(until ? st->bind_text(2, *until) : st->bind_null(2));
    ASSERT_TRUE(st->bind_text(3, job.id));
    ASSERT_TRUE(st->step());
  };
  const std::string live = std::to_string(now + 600);
  const std::string expired = std::to_string(now - 5);
  struct Case {
    std::optional<std::string> owner, until;
    std::optional<MediaJobLeaseGuard> guard;
    bool allowed;
  } cases[] = {
      {std::nullopt, std::nullopt, std::nullopt, true},
      {"w1", live, std::nullopt, false},  // another worker's live lease
      {"w1", expired, std::nullopt, true},
      {"w1", "not a number", std::nullopt, true},
      {"w1", live, MediaJobLeaseGuard{job.id, "w1"}, true},
      {"w1", live, MediaJobLeaseGuard{job.id, "w2"}, false},
      {"w1", expired, MediaJobLeaseGuard{job.id, "w1"}, false},  // the guard's lease ran out
      {"w1", live, MediaJobLeaseGuard{"other-job", "w1"}, false},
  };
  for (const Case& c : cases) {
    set_lease(c.owner, c.until);
    auto tx = begin_media_job_guarded_transaction(db_, c.guard, job.id);
    EXPECT_EQ(tx.has_value(), c.allowed) << c.owner.value_or("-") << " " << c.until.value_or("-")
                                         << " " << (c.guard ? c.guard->recovery_owner : "no guard");
    if (!c.allowed && !tx) {
      EXPECT_EQ(tx.error().text(), "media_job_operation_busy_or_stale");
    }
  }
  auto missing = begin_media_job_guarded_transaction(db_, std::nullopt, "no-such-job");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().text().starts_with("读取媒体任务失败: ")) << missing.error().text();

  // Every update raises the record version by one, lease claims included.
  const auto version = [&] {
    auto st = db_.prepare("SELECT record_version FROM media_jobs WHERE id = ?1");
    EXPECT_TRUE(st && st->bind_text(1, job.id) && st->step());
    return st->column_int64(0);
  };
  const std::int64_t before = version();
  set_lease("w3", live);
  EXPECT_EQ(version(), before + 1);
}

}  // namespace
}  // namespace nuvra::domain::workflow_capabilities
