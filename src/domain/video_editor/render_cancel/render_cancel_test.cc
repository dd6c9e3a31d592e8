// Render job cancellation over an in-memory registry with job files.
#include "domain/video_editor/render_cancel/render_cancel.h"

#include <map>

#include <fmt/format.h>
#include <gtest/gtest.h>

namespace nuvra::domain::video_editor::render_cancel {
namespace {

// Exercises cancelling and trimming against a registry made of two maps, one for memory and one
// for job files, so a test can place a job in either and see where it ends up. Persisting touches
// the files alone and removing touches memory alone, which lets a test tell a trimmed job from a
// lost one. A write counter shows how often records were persisted.
class FakeRegistry : public LockedRenderJobRegistry {
 public:
  VideoEditorRenderJobRecord* find(std::string_view id) override {
    auto it = memory.find(std::string(id));
    return it == memory.end() ? nullptr : &it->second;
  }
  std::optional<VideoEditorRenderJobRecord> read_job_file(std::string_view id) override {
    auto it = files.find(std::string(id));
    if (it == files.end()) return std::nullopt;
    return it->second;
  }
  void insert(VideoEditorRenderJobRecord record) override {
    // The cast moves nothing by itself, so the key is read before the assignment empties the
    // record.
    memory[record.job_id] = std::move(record);
  }
  Status persist(const VideoEditorRenderJobRecord& record) override {
    files[record.job_id] = record;
    ++writes;
    return ok();
  }
  std::vector<const VideoEditorRenderJobRecord*> records() const override {
    std::vector<const VideoEditorRenderJobRecord*> all;
    for (const auto& [id, record] : memory) all.push_back(&record);
    return all;
  }
  void remove(std::string_view id) override { memory.erase(std::string(id)); }

  std::map<std::string, VideoEditorRenderJobRecord> memory;
  std::map<std::string, VideoEditorRenderJobRecord> files;
  int writes = 0;
};

VideoEditorRenderJobRecord job(std::string id, std::string status, std::string queued = "t") {
  VideoEditorRenderJobRecord record;
  record.job_id = std::move(id);
  record.status = std::move(status);
  record.queued_at = std::move(queued);
  return record;
}

TEST(RenderCancelTest, CancelsWaitingAndRunningJobsOnce) {
  FakeRegistry registry;
  registry.insert(job("a", "running"));
  auto cancelled = cancel_render_job(registry, "a");
  ASSERT_TRUE(cancelled);
  EXPECT_EQ(cancelled->status, "cancelled");
  EXPECT_EQ(cancelled->stage, "cancelled");
  EXPECT_TRUE(cancelled->finished_at && cancelled->last_progress_at == cancelled->finished_at);
  ASSERT_EQ(cancelled->diagnostics.size(), 1u);
  EXPECT_EQ(cancelled->diagnostics[0].code, "render-job-cancelled");
  auto again = cancel_render_job(registry, "a");
  // Cancelling an already cancelled job adds no second diagnostic.
  EXPECT_EQ(again->diagnostics.size(), 1u);
  EXPECT_EQ(registry.files.at("a"), *again);

  registry.insert(job("done", "succeeded"));
  EXPECT_EQ(cancel_render_job(registry, "done")->status, "succeeded");
  // Two writes for "a" and one for "done": the record is persisted even when the job was already
  // final.
  EXPECT_EQ(registry.writes, 3);
}

TEST(RenderCancelTest, LoadsAJobKnownOnlyByItsFileAndKnowsNoOtherJob) {
  FakeRegistry registry;
  registry.files["b"] = job("b", "queued");
  auto cancelled = cancel_render_job(registry, "b");
  ASSERT_TRUE(cancelled);
  EXPECT_EQ(cancelled->status, "cancelled");
  EXPECT_EQ(registry.memory.at("b").status, "cancelled");
  EXPECT_FALSE(cancel_render_job(registry, "nobody"));
}

TEST(RenderCancelTest, KeepsTheNewest128FinalJobsInMemory) {
  FakeRegistry registry;
  for (int i = 0; i < 129; ++i) {
    // Zero padding makes text order equal time order; f128 gets 00:02:08.
    registry.insert(job(fmt::format("f{:03}", i), "failed", fmt::format("2026-01-01T00:{:02}:{:02}Z", i / 60, i % 60)));
  }
  // Queued earliest of all, yet the trim passes over it because it is not final.
  registry.insert(job("old-running", "running", "2000-01-01T00:00:00Z"));
  registry.files["f000"] = registry.memory.at("f000");
  // With 129 final jobs, one above the limit, the trim after this cancel drops f000.
  ASSERT_TRUE(cancel_render_job(registry, "f128"));
  EXPECT_FALSE(registry.find("f000"));
  EXPECT_TRUE(registry.find("f001"));
  EXPECT_TRUE(registry.find("old-running"));
  EXPECT_TRUE(registry.files.contains("f000"));
  // The 128 kept final jobs plus the running one.
  EXPECT_EQ(registry.memory.size(), 129u);
}

}  // namespace
}  // namespace nuvra::domain::video_editor::render_cancel
