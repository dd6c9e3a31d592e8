// The neighbouring features' blocking bodies over fakes of the services they call.
#include "commands/provider_auth/neighbour_bodies.h"

#include <filesystem>
#include <optional>

#include <gtest/gtest.h>

#include <boost/json.hpp>

#include "commands/config/config_paths.h"
#include "commands/connectors/connection_test_support.h"
#include "commands/skills/practices/personal_agents.h"
#include "platform/override.h"
#include "platform/shell_open.h"
#include "runtime/nuvra_runtime/managed_admission.h"
#include "storage_plane/data_dir.h"
#include "testing/files.h"
#include "utils/hash.h"

namespace nuvra::commands::provider_auth {
namespace {

namespace fs = std::filesystem;
namespace bj = boost::json;
namespace rtm = runtime::nuvra_runtime;

// Shared ground for the tests that touch files or services. The pattern below is to build a fake,
// install it with platform::ScopedOverride, call the body under test, then check both the result
// and what the fake recorded. An override refers to the fake it was given, so the fake is declared
// first and outlives it. Where no override is installed, the interface's default answers, and
// several tests check exactly that.
class NeighbourBodiesTest : public connectors::ConnectionsTest {
 protected:
  // Nothing is cleared here: asking twice for the same name gives the same folder with its files
  // still in it. The skill tests rely on this when they write into folder("outside") and then call
  // it again to aim a symlink there.
  fs::path folder(std::string_view name) {
    fs::path p = storage_plane::data_dir() / "neighbour" / name;
    fs::create_directories(p);
    return p;
  }
};

// Writes a frame of the given size, or fails when asked to.
class SizedFrames final : public VideoFrameExtractor {
 public:
  SizedFrames(fs::path dir, std::size_t size) : dir_(std::move(dir)), size_(size) {}
  // In the kNoFile mode this still succeeds and returns a path where no file exists. The capture
  // error the test expects therefore has to come from the body failing to read the frame, not from
  // an extractor error handed on.
  Result<fs::path> extract_director_verification_frame(const fs::path&, double,
                                                       std::uint32_t width) const override {
    widths_.push_back(width);
    const fs::path frame = dir_ / "frame.png";
    if (size_ != kNoFile) nuvra::testing::write_file(frame, std::string(size_, 'x'));
    return frame;
  }
  // The largest size_t, which no real frame size can reach, so it can share the size field with
  // the byte counts.
  static constexpr std::size_t kNoFile = static_cast<std::size_t>(-1);
  // Mutable because the interface method is const and the override takes a const reference, yet
  // the calls must be recorded.
  mutable std::vector<std::uint32_t> widths_;

 private:
  fs::path dir_;
  std::size_t size_;
};

TEST_F(NeighbourBodiesTest, VisualCriticFramesAreBoundedByTheirBudget) {
  struct Case {
    std::size_t size;
    std::string error;
  };
  // The budget is inclusive: a frame of exactly 1,000,000 bytes passes and one byte more is
  // refused.
  const std::vector<Case> cases = {
      {1'000'000, ""},
      {1'000'001, "video_visual_critic_frame_budget_exceeded"},
      {SizedFrames::kNoFile, "video_visual_critic_frame_capture_failed"},
  };
  for (const Case& c : cases) {
    const fs::path dir = folder("frames-" + std::to_string(c.size));
    const SizedFrames frames(dir, c.size);
    platform::ScopedOverride<const VideoFrameExtractor> installed(frames);
    auto captured = capture_visual_critic_frame(dir / "clip.mp4", 1.5);
    // Comparing with a one-element list fixes two things at once: the width is 960 and the
    // extractor runs once per capture, in the failing cases too.
    ASSERT_EQ(frames.widths_, std::vector<std::uint32_t>{960});
    if (c.error.empty()) {
      ASSERT_TRUE(captured) << captured.error().text();
      EXPECT_EQ(captured->bytes.size(), c.size);
      EXPECT_EQ(captured->digest, "sha256:" + sha256_hex_of_bytes(std::string(c.size, 'x')));
    } else {
      ASSERT_FALSE(captured);
      EXPECT_EQ(captured.error().text(), c.error);
    }
  }
  // Without an extractor a missing source is named, and nothing claims a frame.
  const fs::path missing = folder("frames-none") / "gone.mp4";
  // The overrides ended with their loop rounds, so the default extractor answers here, and its
  // message carries the full path of the source.
  EXPECT_EQ(
      capture_visual_critic_frame(missing, 0).error().text(),
      "Cannot extract Director video verification frame; source is missing: " + missing.string());
  // With the source in place the missing-file answer no longer applies, but the default extractor
  // still has to fail.
  nuvra::testing::write_file(missing, "video");
  EXPECT_FALSE(capture_visual_critic_frame(missing, 0));
}

// Knows one session to release, "s1", and shows "s2" for any request that is an object. Both kinds
// of overlay go into one list as "id:overlay", so a test can check their order and their number
// together.
class FakeHandoff final : public AgentBrowserHandoff {
 public:
  Result<std::optional<AgentBrowserSessionRecord>> release_agent_browser_instance(
      std::string_view id) const override {
    // An unknown session is a success holding nothing, not an error; the body under test turns it
    // into false.
    if (id != "s1") return std::optional<AgentBrowserSessionRecord>();
    return std::optional(AgentBrowserSessionRecord{"s1", "role-1", "Docs", "https://x.test/"});
  }
  Result<AgentBrowserSessionRecord> show_agent_browser_instance(
      const bj::value& request) const override {
    if (!request.is_object()) return fail("bad request");
    return AgentBrowserSessionRecord{"s2", std::nullopt, "Page", "https://y.test/"};
  }
  void queue_browser_handoff(const AgentBrowserSessionRecord& s,
                             std::string_view overlay) const override {
    queued.push_back(s.session_id + ":" + std::string(overlay));
  }
  mutable std::vector<std::string> queued;
};

// Accepts each job and keeps a copy of it, so the test can check the fields of the request that
// the release built.
class RecordingJobs final : public skills::practices::PersonalAgentJobs {
 public:
  bool available() const override { return true; }
  Status enqueue_personal_agent_job(
      const skills::practices::PersonalAgentJobRequest& request) const override {
    queued.push_back(request);
    return ok();
  }
  mutable std::vector<skills::practices::PersonalAgentJobRequest> queued;
};

TEST_F(NeighbourBodiesTest, BrowserHandoffReleaseAndShow) {
  const FakeHandoff handoff;
  platform::ScopedOverride<const AgentBrowserHandoff> installed(handoff);
  // Asking for a notice changes nothing for an unknown session: the answer is false and no overlay
  // is queued.
  auto unknown = release_agent_browser_session("nobody", true);
  ASSERT_TRUE(unknown);
  EXPECT_FALSE(*unknown);
  EXPECT_TRUE(handoff.queued.empty());

  auto released = release_agent_browser_session("s1", false);
  ASSERT_TRUE(released);
  EXPECT_TRUE(*released);
  // The overlay is queued although no notice was asked for. The notify flag decides about the job
  // that resumes the task, not about the overlay.
  EXPECT_EQ(handoff.queued, std::vector<std::string>{"s1:release"});
  // With a notice the job queue answers; the session's role is no personal agent, so the
  // release reports the queue's refusal instead of a resumed task.
  auto notified = release_agent_browser_session("s1", true);
  // This failure comes after the release and its overlay, so an error here does not mean that the
  // session is still held. The count at the end of the test includes this overlay.
  ASSERT_FALSE(notified);
  EXPECT_EQ(notified.error().code(), "personal_agent_scope_unavailable");
  RecordingJobs jobs;
  {
    platform::ScopedOverride<skills::practices::PersonalAgentJobs> queue(jobs);
    auto resumed = release_agent_browser_session("s1", true);
    ASSERT_TRUE(resumed) << resumed.error().text();
    EXPECT_TRUE(*resumed);
  }
  ASSERT_EQ(jobs.queued.size(), 1u);
  const skills::practices::PersonalAgentJobRequest& job = jobs.queued[0];
  EXPECT_EQ(job.role_id, "role-1");
  EXPECT_EQ(job.source, "work_bar");
  EXPECT_EQ(job.source_ref, "browser-handoff:s1");
  // The key is built from the session id alone, so two resumes of the same session carry the same
  // key.
  EXPECT_EQ(job.idempotency_key, "handoff_resume:s1");
  // The session's page title and address are set into a fixed sentence, which is written from the
  // user's point of view.
  EXPECT_EQ(job.request_text,
            "I've finished on Docs (https://x.test/). Please continue the task you handed to me, "
            "starting from that page.");

  auto shown = show_agent_browser_session(bj::object{{"runId", "r"}});
  ASSERT_TRUE(shown);
  EXPECT_EQ(shown->session_id, "s2");
  EXPECT_EQ(handoff.queued.back(), "s2:show");
  // The service's own error text comes back unchanged.
  EXPECT_EQ(show_agent_browser_session(bj::value(1)).error().text(), "bad request");
  // Three releases of "s1" (without notice, with the notice refused, with the notice accepted) and
  // one show of "s2" make four. The unknown session and the bad request added nothing.
  EXPECT_EQ(handoff.queued.size(), 4u);
}

TEST_F(NeighbourBodiesTest, WithoutAnAssistantBrowserNothingIsReleasedOrShown) {
  // Even with a notice requested this is a plain false: no session was released, so there is no
  // task to resume and the job queue's refusal does not appear.
  auto released = release_agent_browser_session("s1", true);
  ASSERT_TRUE(released);
  EXPECT_FALSE(*released);
  EXPECT_EQ(show_agent_browser_session(bj::object{}).error().code(),
            "assistant_browser_target_required");
}

// A store whose four items each end differently: a role item still pending, a role item that is
// settled, a pending item without a role, and one for which the tidy gives no status or, on
// request, an error.
class FakeMemory final : public ContextMemoryStore {
 public:
  Result<std::vector<ContextMemoryItem>> list_context_memory_items() override {
    return std::vector<ContextMemoryItem>{
        {"role:alice", "a"}, {"role:bob", "b"}, {"note", "n"}, {"broken", "x"}};
  }
  Result<std::optional<std::string>> tidy_context_memory_item(
      const ContextMemoryItem& item) override {
    // Recorded before the failure check, so an item whose tidy fails still appears in the list.
    tidied.push_back(item.key);
    if (item.key == "broken" && fail_broken) return fail("memory_tidy_failed: disk");
    if (item.key == "role:alice" || item.key == "note")
      return std::optional<std::string>("pending");
    if (item.key == "broken") return std::optional<std::string>();
    return std::optional<std::string>("tidied");
  }
  void refresh_role_memory_file(std::string_view role) override {
    refreshed.push_back(std::string(role));
  }
  // This and the proposal method below return different markers, "record" and "candidate", so the
  // caller's result alone shows which path a write took.
  Result<bj::value> put_context_memory_record(const bj::value& input) override {
    puts.push_back(input);
    return bj::value{{"stored", "record"}};
  }
  Result<bj::value> propose_context_memory_candidate(const bj::value& proposal) override {
    proposals.push_back(proposal);
    return bj::value{{"stored", "candidate"}};
  }
  bool fail_broken = false;
  std::vector<std::string> tidied, refreshed;
  std::vector<bj::value> puts, proposals;
};

// Hands out the same store on each call. The test keeps its own pointer to it, so it can change
// the store's behaviour and read its records between calls.
class FakeAccounts final : public ContextMemoryAccounts {
 public:
  explicit FakeAccounts(std::shared_ptr<FakeMemory> store) : store_(std::move(store)) {}
  Result<std::shared_ptr<ContextMemoryStore>> context_memory_for_account() const override {
    return std::shared_ptr<ContextMemoryStore>(store_);
  }

 private:
  std::shared_ptr<FakeMemory> store_;
};

TEST_F(NeighbourBodiesTest, TidyCountsPendingItemsAndRefreshesOnlySettledRoles) {
  auto store = std::make_shared<FakeMemory>();
  const FakeAccounts accounts(store);
  platform::ScopedOverride<const ContextMemoryAccounts> installed(accounts);
  auto pending = tidy_context_memory_items();
  ASSERT_TRUE(pending) << pending.error().text();
  // "role:alice" and "note" are pending. "role:bob" is settled and "broken" has no status, and
  // neither of those counts.
  EXPECT_EQ(*pending, 2u);
  // The role name is the key without its "role:" prefix. Alice is left out because her item is
  // still pending; "note" and "broken" name no role.
  EXPECT_EQ(store->refreshed, std::vector<std::string>{"bob"});

  // One failing item makes the whole pass fail with that item's error text, and no partial count
  // is returned.
  store->fail_broken = true;
  store->tidied.clear();
  EXPECT_EQ(tidy_context_memory_items().error().text(), "memory_tidy_failed: disk");
  EXPECT_EQ(store->tidied.back(), "broken");
}

TEST_F(NeighbourBodiesTest, UserScopeWritesGoToReviewUnlessTheUserDecided) {
  auto store = std::make_shared<FakeMemory>();
  const FakeAccounts accounts(store);
  platform::ScopedOverride<const ContextMemoryAccounts> installed(accounts);
  // Builds a record with members that a proposal must drop (id, searchable, metadata) beside
  // members it must keep. Null metadata leaves the member out altogether instead of storing a
  // null.
  const auto write = [](std::string ns, std::string kind, bj::value metadata) {
    bj::object in{{"id", "given-id"},  {"primaryNamespace", ns}, {"recordKind", kind},
                  {"title", "T"},      {"summary", "S"},         {"keywords", bj::array{"k"}},
                  {"searchable", true}};
    if (!metadata.is_null()) in["metadata"] = std::move(metadata);
    return bj::value(std::move(in));
  };
  // Matching is exact. "Confirm" with a capital letter, a management value that is not a string,
  // and metadata that is not an object all fail to count as a user decision, so those writes go to
  // review. A namespace with a leading space is not trimmed and so is no user scope. A record that
  // is already a "memory_candidate" is stored directly.
  const struct {
    bj::value input;
    bool review;
  } cases[] = {
      {write("user:account:1", "user_fact", nullptr), true},
      {write("user:account:1", "user_fact", bj::object{{"management", "explicit_user_managed"}}),
       false},
      {write("user:account:1", "user_fact", bj::object{{"reviewAction", "confirm"}}), false},
      {write("user:account:1", "user_fact", bj::object{{"reviewAction", "merge"}}), false},
      {write("user:account:1", "user_fact", bj::object{{"reviewAction", "Confirm"}}), true},
      {write("user:account:1", "user_fact", bj::object{{"management", true}}), true},
      {write("user:account:1", "user_fact", bj::array{"management"}), true},
      {write("user:account:1", "memory_candidate", nullptr), false},
      {write(" user:account:1", "user_fact", nullptr), false},
      {write("project:p1", "user_fact", nullptr), false},
  };
  for (const auto& c : cases) {
    // All cases share one store, so its records are emptied first; otherwise the size checks below
    // would count earlier cases.
    store->puts.clear();
    store->proposals.clear();
    Result<bj::value> out = context_memory_put_step(c.input);
    ASSERT_TRUE(out) << bj::serialize(c.input);
    EXPECT_EQ(out->at("stored"), c.review ? "candidate" : "record") << bj::serialize(c.input);
    if (c.review) {
      ASSERT_EQ(store->proposals.size(), 1u);
      const bj::object& p = store->proposals[0].as_object();
      EXPECT_EQ(p.at("proposalOrigin"), "model_inferred");
      EXPECT_EQ(p.at("targetScope"), "user");
      // Taken over from the input's recordKind.
      EXPECT_EQ(p.at("targetRecordKind"), "user_fact");
      EXPECT_EQ(p.at("keywords"), (bj::array{"k"}));
      // The caller's id and its own metadata must not reach the review queue with the candidate.
      EXPECT_FALSE(p.contains("id") || p.contains("metadata") || p.contains("searchable"));
    } else {
      ASSERT_EQ(store->puts.size(), 1u);
      EXPECT_EQ(store->puts[0], c.input);  // unchanged
    }
  }
}

// No account is installed, so the default refuses before there is a store to list.
TEST_F(NeighbourBodiesTest, TidyWithoutAnAccountFails) {
  EXPECT_EQ(tidy_context_memory_items().error().code(), "context_memory_unavailable");
}

// The check gets everything it judges as arguments, so this test needs neither the fixture nor an
// override.
TEST(DeepSeekProviderCheck, CodesFromTheOverviewAndTheRoute) {
  // The base row passes the connection check. Each variant below copies it and changes one field,
  // so a different code can be traced to that field.
  ProviderAuthProviderSummary row;
  row.provider_id = "deepseek-official";
  row.auth_mode = "api_key";
  row.lifecycle_state = "connected";
  row.has_secret_ref = true;
  rtm::RouteHealthRecord billing;
  billing.http_status = 402;
  billing.state = rtm::RouteHealthState::kRequiresAction;
  rtm::RouteHealthRecord cooling;
  cooling.state = rtm::RouteHealthState::kCoolingDown;
  rtm::RouteHealthRecord healthy;
  healthy.state = rtm::RouteHealthState::kHealthy;
  ProviderAuthProviderSummary disconnected = row;
  disconnected.lifecycle_state = "disconnected";
  ProviderAuthProviderSummary no_secret = row;
  no_secret.has_secret_ref = false;
  struct Case {
    std::vector<ProviderAuthProviderSummary> rows;
    std::optional<rtm::RouteHealthRecord> route;
    std::string code;
  };
  // The connection is judged before the route: a disconnected row stays "not connected" even with
  // a healthy route. A connected row without any route record counts as ready, because no record
  // is no sign of trouble.
  const std::vector<Case> cases = {
      {{}, std::nullopt, "provider_auth_not_connected"},
      {{disconnected}, healthy, "provider_auth_not_connected"},
      {{no_secret}, std::nullopt, "provider_auth_not_connected"},
      {{row}, billing, "provider_billing_required"},
      {{row}, cooling, "provider_route_unavailable"},
      {{row}, healthy, "provider_connected"},
      {{row}, std::nullopt, "provider_connected"},
  };
  for (const Case& c : cases) {
    ProviderAuthOverview overview;
    overview.providers = c.rows;
    const ReadinessCheck check = deepseek_provider_auth_check(overview, c.route);
    EXPECT_EQ(check.id, "provider_auth");
    EXPECT_EQ(check.code, c.code);
  }
}

TEST_F(NeighbourBodiesTest, TheSandboxReadinessReportIsAlwaysBlocked) {
  auto report = build_deepseek_sandbox_readiness_report();
  ASSERT_TRUE(report) << report.error().text();
  EXPECT_EQ(report->at("overallStatus"), "blocked");
  EXPECT_EQ(report->at("platform"), "windows");
  EXPECT_EQ(report->at("architecture"), "x86_64");
  EXPECT_EQ(report->at("releaseIndependent"), true);
  const bj::array& checks = report->at("checks").as_array();
  std::vector<std::string> ids;
  for (const bj::value& c : checks) ids.emplace_back(c.at("id").as_string());
  // The order is part of the expectation, and the checks read by index below depend on it.
  EXPECT_EQ(ids, (std::vector<std::string>{"provider_auth", "image", "h2_readiness", "bridge",
                                           "actual_request", "five_pass_streak", "admission"}));
  // The fixture connects no provider, so the first check reports the missing connection.
  EXPECT_EQ(checks[0].at("code"), "provider_auth_not_connected");
  // The message is Chinese and says that no real DeepSeek request has been sent yet.
  EXPECT_EQ(checks[4].at("message"), "尚未发送真实 DeepSeek 请求");
  EXPECT_EQ(checks[6].at("code"), "five_pass_required");
}

TEST_F(NeighbourBodiesTest, PageEmbedPathsResolveInsideTheProjectOnly) {
  const fs::path root = folder("project");
  // A sibling of the project folder, so "../outside/b.png" names a real image. Its refusal is then
  // due to where it lies, not to a missing file.
  const fs::path outside = folder("outside");
  // The eight-byte PNG signature and four filler bytes, with the length given explicitly.
  nuvra::testing::write_file(root / "a.png", std::string("\x89PNG\r\n\x1a\n1234", 12));
  nuvra::testing::write_file(root / "m.glb", "glTF0000");
  nuvra::testing::write_file(root / "notes.txt", "plain text");
  nuvra::testing::write_file(outside / "b.png", std::string("\x89PNG\r\n\x1a\n1234", 12));
  fs::create_directories(root / "sub");
  // The link itself lies inside the project but its target does not. Links must be followed before
  // the path is compared with the root, or this case would pass.
  fs::create_symlink(outside / "b.png", root / "link.png");
  struct Case {
    std::string path;
    std::string error;  // empty: resolved
  };
  // An absolute path is accepted as long as it lies inside the root. The explicit length 6 keeps
  // the null byte in the string; without it the path would be cut to "a" and would test a missing
  // file instead.
  const std::vector<Case> cases = {
      {"a.png", ""},
      {"././a.png", ""},
      {(root / "m.glb").string(), ""},
      {"  ", "page_embed_path_invalid"},
      {std::string("a\0.png", 6), "page_embed_path_invalid"},
      {"missing.png", "page_embed_missing"},
      {"../outside/b.png", "page_embed_outside_project"},
      {"link.png", "page_embed_outside_project"},
      {"sub", "page_embed_not_a_file"},
      {"notes.txt", "page_embed_unsupported_type"},
  };
  for (const Case& c : cases) {
    auto resolved = resolve_page_embed_paths(root, {c.path});
    if (c.error.empty()) {
      ASSERT_TRUE(resolved) << c.path << ": " << resolved.error().text();
      ASSERT_EQ(resolved->size(), 1u);
      EXPECT_TRUE((*resolved)[0].path.is_absolute());
    } else {
      ASSERT_FALSE(resolved) << c.path;
      EXPECT_EQ(resolved.error().text(), c.error) << c.path;
    }
  }
  // Results come back in the order of the request, which the index checks below rely on.
  auto both = resolve_page_embed_paths(root, {"a.png", "m.glb"});
  ASSERT_TRUE(both);
  EXPECT_EQ((*both)[0].mime_type, "image/png");
  EXPECT_EQ((*both)[1].kind, "model");
  EXPECT_EQ((*both)[1].mime_type, "model/gltf-binary");
  // The first failing path decides, whatever came before it.
  EXPECT_EQ(resolve_page_embed_paths(root, {"a.png", "notes.txt"}).error().text(),
            "page_embed_unsupported_type");
  // The root comes from the thread's project here, so an unknown thread fails with its own code,
  // although a.png does exist in this test's project folder.
  EXPECT_EQ(resolve_page_embed_files("no-such-thread", "run", {"a.png"}).error().text(),
            "page_embed_no_project");
}

// Finds a dossier for any id. Only the loading is replaced; the folder lookup stays with the base
// class.
class FolderDossiers final : public RunDossiers {
 public:
  explicit FolderDossiers(std::optional<fs::path> folder) : folder_(std::move(folder)) {}
  Result<RunDossier> load_run_dossier(std::string_view id) const override {
    return RunDossier{std::string(id), folder_};
  }

 private:
  std::optional<fs::path> folder_;
};

TEST_F(NeighbourBodiesTest, RunDossierArtifactsAreCreatedThenRevealed) {
  EXPECT_EQ(open_run_dossier_artifacts("d1").error().text(), "run_dossier_not_found: d1");
  const FolderDossiers none(std::nullopt);
  {
    platform::ScopedOverride<const RunDossiers> installed(none);
    // A dossier that is found but has no folder gets a different error from one that is not found.
    EXPECT_EQ(open_run_dossier_artifacts("d1").error().text(), "run_dossier_project_unavailable");
  }
  const fs::path dossier = folder("dossier");
  const FolderDossiers with_folder(dossier);
  platform::ScopedOverride<const RunDossiers> installed(with_folder);
  ASSERT_TRUE(open_run_dossier_artifacts("d1"));
  EXPECT_TRUE(fs::is_directory(dossier / "artifacts"));
  // Opened folders are logged under shell_sink_dir(). The path is looked for as plain text in that
  // JSON log, so it must hold no character that JSON escapes, such as a backslash.
  const std::string opened = nuvra::testing::read_file(platform::shell_sink_dir() / "opened.jsonl");
  EXPECT_NE(opened.find((dossier / "artifacts").string()), std::string::npos) << opened;
  // A file where the folder must go.
  const fs::path blocked = folder("blocked");
  // A plain file with the folder's name makes the creation fail. The check covers just the start
  // of the message, because the rest is the system's own wording.
  nuvra::testing::write_file(blocked / "artifacts", "x");
  const FolderDossiers blocked_dossiers(blocked);
  platform::ScopedOverride<const RunDossiers> again(blocked_dossiers);
  EXPECT_TRUE(open_run_dossier_artifacts("d2").error().text().starts_with(
      "Create run dossier " + (blocked / "artifacts").string() + " failed: "));
}

TEST_F(NeighbourBodiesTest, FolderFilesAreRelativeAndSkillsMustExist) {
  const fs::path root = folder("skill");
  nuvra::testing::write_file(root / "SKILL.md", "x");
  nuvra::testing::write_file(root / "b" / "z.txt", "x");
  nuvra::testing::write_file(root / "a.txt", "x");
  nuvra::testing::write_file(root / ".git" / "config", "x");
  nuvra::testing::write_file(root / ".hidden.md", "x");
  // Four folders deep is the last level that is listed; the file one folder further down is left
  // out.
  nuvra::testing::write_file(root / "1" / "2" / "3" / "4" / "deep.txt", "x");
  nuvra::testing::write_file(root / "1" / "2" / "3" / "4" / "5" / "too-deep.txt", "x");
  nuvra::testing::write_file(folder("outside") / "secret.txt", "x");
  // A linked folder is not entered, so secret.txt must not show up in the list.
  fs::create_directory_symlink(folder("outside"), root / "linked");
  std::vector<std::string> files;
  collect_skill_files(root, files);
  // Sorted by byte value, which puts digits before capitals and capitals before small letters.
  // Names that start with a dot are skipped, both files and whole folders.
  EXPECT_EQ(files, (std::vector<std::string>{"1/2/3/4/deep.txt", "SKILL.md", "a.txt", "b/z.txt"}));
  EXPECT_FALSE(list_skill_files("no-such-skill"));

  const fs::path many = folder("many");
  for (int i = 0; i < 500; ++i) {
    nuvra::testing::write_file(many / ("f" + std::to_string(i) + ".txt"), "x");
  }
  std::vector<std::string> capped;
  collect_skill_files(many, capped);
  // The list stops at 300 of the 500 files, and reaching the cap is not an error.
  EXPECT_EQ(capped.size(), 300u);
}

TEST_F(NeighbourBodiesTest, SkillFilesAreReadOnlyInsideTheirFolder) {
  const fs::path root = folder("skill");
  nuvra::testing::write_file(root / "SKILL.md", "# Skill");
  // 262144 bytes is 256 * 1024, the largest size that is read; the next file is one byte over.
  nuvra::testing::write_file(root / "exact.txt", std::string(262144, 'a'));
  nuvra::testing::write_file(root / "over.txt", std::string(262145, 'a'));
  // In UTF-8 the byte E9 opens a three-byte sequence. Nothing follows it here, so the file is not
  // valid text.
  nuvra::testing::write_file(root / "latin1.txt", "caf\xe9");
  nuvra::testing::write_file(folder("outside") / "secret.txt", "secret");
  fs::create_symlink(folder("outside") / "secret.txt", root / "leak.txt");
  // Spaces around the path are trimmed. Paths that lead out of the folder, by "..", as an absolute
  // path or through a link, share one error, while "." stays inside but names no file and so is
  // "not found".
  struct Case {
    const char* path;
    const char* result;  // the text, or the error
  } cases[] = {
      {" SKILL.md ", "# Skill"},
      {"./SKILL.md", "# Skill"},
      {"../outside/secret.txt", "skill_file_path_invalid"},
      {"../../skill/SKILL.md", "skill_file_path_invalid"},
      {"/etc/hostname", "skill_file_path_invalid"},
      {"  ", "skill_file_path_invalid"},
      {"leak.txt", "skill_file_path_invalid"},
      {"missing.md", "skill_file_not_found"},
      {".", "skill_file_not_found"},
      {"over.txt", "skill_file_too_large"},
      {"latin1.txt", "skill_file_not_text"},
  };
  for (const Case& c : cases) {
    auto r = read_skill_file_text(root, c.path);
    EXPECT_EQ(r ? *r : r.error().text(), c.result) << c.path;
  }
  auto exact = read_skill_file_text(root, "exact.txt");
  // Checked apart from the table, by size, because the text is too long to spell out as an
  // expected value.
  ASSERT_TRUE(exact);
  EXPECT_EQ(exact->size(), 262144u);
  // A missing skill folder is reported as such, not as a missing file.
  EXPECT_EQ(read_skill_file_text(temp_path() / "gone", "SKILL.md").error().text(),
            "skill_directory_unavailable");
}

// A signed-in account that already has an owner, so nothing needs to be saved for it. The settings
// are filled by position: "acct-1" comes back as the account id and "gen-1" as the owner login
// generation. A change in the order of those fields would break the tests here.
class VerifiedAccount final : public rtm::CloudAccountSource {
 public:
  rtm::CloudAccountSettings load() const override { return {true, "acct-1", "gen-1", true, ""}; }
};

TEST_F(NeighbourBodiesTest, CloudStepAdmission) {
  const bj::value plain = bj::object{{"prompt", bj::array{}}};
  // No managed route configured: no admission is needed, whoever is signed in.
  auto none = admit_cloud_model_step_blocking(plain, false);
  ASSERT_TRUE(none) << none.error().text();
  EXPECT_FALSE(*none);

  const bj::value bound = bj::object{
      {"_meta", bj::object{{"nuvraRunEnvelope",
                            bj::object{{"modelRoute",
                                        bj::object{{"binding", bj::object{{"providerId", "velkora"},
                                                                          {"model", "m"}}}}}}}}}};
  // Written only now, because the first call above needs a configuration without a managed route.
  nuvra::testing::write_file(config::nuvra_runtime_config_file(),
                             R"({"agents":{"defaults":{"model":{"primary":"velkora/m"}}},)"
                             R"("models":{"providers":{"velkora":{"baseUrl":"https://gw.test/v1",)"
                             R"("models":[{"id":"m"}]}}}})");
  // Signed out: the refused admission is no admission, not an error.
  auto refused = admit_cloud_model_step_blocking(bound, false);
  ASSERT_TRUE(refused) << refused.error().text();
  EXPECT_FALSE(*refused);
  // The request and the configuration stay the same from here on, so the admission is due to the
  // account alone.
  const VerifiedAccount account;
  platform::ScopedOverride<const rtm::CloudAccountSource> installed(account);
  auto admitted = admit_cloud_model_step_blocking(bound, false);
  ASSERT_TRUE(admitted) << admitted.error().text();
  // Two layers are checked: the call succeeded, and it holds an admission. The refused case above
  // passes the first and is empty in the second.
  ASSERT_TRUE(*admitted);
  EXPECT_EQ((*admitted)->account_id, "acct-1");
  EXPECT_EQ((*admitted)->owner_login_generation, "gen-1");
}

// The supervisor's step check over the same configuration: (explicit, attempted, owner).
TEST_F(NeighbourBodiesTest, CloudModelStepCheck) {
  const bj::value plain = bj::object{{"prompt", bj::array{}}};
  const auto bound_to = [](std::string_view provider) {
    return bj::value(bj::object{
        {"_meta", bj::object{{"nuvraRunEnvelope",
                              bj::object{{"modelRoute",
                                          bj::object{{"binding", bj::object{{"providerId", provider},
                                                                            {"model", "m"}}}}}}}}}});
  };
  // Here "velkora" is both the default model's provider and a configured route. That is why the
  // direct route case below is not explicit but still asks the account.
  const std::string gateway_config =
      R"({"agents":{"defaults":{"model":{"primary":"velkora/m"}}},)"
      R"("models":{"providers":{"velkora":{"baseUrl":"https://gw.test/v1",)"
      R"("models":[{"id":"m"}]}}}})";
  const VerifiedAccount account;
  struct Case {
    const char* name;
    std::string config;  // empty: no file
    bj::value params;
    bool direct;
    bool signed_in;
    // The two flags are separate. Signed out, a gateway step is explicit and attempted but has no
    // owner, and the call still succeeds.
    bool explicit_step, attempted;
    std::optional<std::string> owner;
  } cases[] = {
      {"nothing configured", "", plain, false, true, false, false, std::nullopt},
      {"default model is the gateway, signed out", gateway_config, plain, false, false, true,
       true, std::nullopt},
      {"default model is the gateway, signed in", gateway_config, plain, false, true, true, true,
       "gen-1"},
      {"bound to the gateway", gateway_config, bound_to("velkora"), false, true, true, true,
       "gen-1"},
      // The gateway is still a configured route, so the account is asked for its owner.
      {"direct environment route: the default does not count", gateway_config, plain, true, true,
       false, true, "gen-1"},
      {"unreadable configuration with a direct route", "{oops", plain, true, true, false, false,
       std::nullopt},
  };
  for (const Case& c : cases) {
    // Each case starts without the previous one's configuration. Removing a file that is not there
    // is no error.
    std::filesystem::remove(config::nuvra_runtime_config_file());
    if (!c.config.empty()) nuvra::testing::write_file(config::nuvra_runtime_config_file(), c.config);
    // Held in an optional so that the account is installed for the signed-in cases alone; it is
    // taken out again at the end of each round.
    std::optional<platform::ScopedOverride<const rtm::CloudAccountSource>> installed;
    if (c.signed_in) installed.emplace(account);
    auto step = check_cloud_model_step(c.params, c.direct);
    ASSERT_TRUE(step) << c.name << ": " << step.error().text();
    EXPECT_EQ(step->explicit_step, c.explicit_step) << c.name;
    EXPECT_EQ(step->attempted, c.attempted) << c.name;
    EXPECT_EQ(step->owner, c.owner) << c.name;
  }

  // A verified record without an owner is saved once and the step gets the owner the save gave;
  // a save that fails answers with its own text, not as a refusal.
  class OwnerlessAccount final : public rtm::CloudAccountSource {
   public:
    explicit OwnerlessAccount(Status save) : save_(std::move(save)) {}
    rtm::CloudAccountSettings load() const override {
      // The owner stays empty until a save has succeeded, as in a record stored without one.
      return {true, "acct-1", saves_ > 0 ? "gen-saved" : "", true, ""};
    }
    Status assign_owner_login_generation() const override {
      // Only a successful save is counted, so after a failed one load() keeps returning a record
      // without an owner.
      if (save_) ++saves_;
      return save_;
    }
    mutable int saves_ = 0;

   private:
    Status save_;
  };
  // The last case in the table left an unreadable configuration behind, so the good one is written
  // again.
  nuvra::testing::write_file(config::nuvra_runtime_config_file(), gateway_config);
  {
    const OwnerlessAccount older{Status()};
    platform::ScopedOverride<const rtm::CloudAccountSource> installed(older);
    auto step = check_cloud_model_step(bound_to("velkora"), false);
    ASSERT_TRUE(step) << step.error().text();
    // The save returns a status and no owner, so this value can only come from loading the record
    // again after the save.
    EXPECT_EQ(step->owner, "gen-saved");
    EXPECT_EQ(older.saves_, 1);
    ASSERT_TRUE(check_cloud_model_step(bound_to("velkora"), false));
    EXPECT_EQ(older.saves_, 1) << "an owned record is not saved again";
  }
  {
    // The account is verified here and only the save fails. The caller sees the write error itself
    // instead of the general admission code.
    const OwnerlessAccount unwritable{fail("Failed to write cloud account settings: disk full")};
    platform::ScopedOverride<const rtm::CloudAccountSource> installed(unwritable);
    auto step = check_cloud_model_step(bound_to("velkora"), false);
    ASSERT_FALSE(step);
    EXPECT_EQ(step.error().text(), "Failed to write cloud account settings: disk full");
  }

  // The same broken configuration as in the last table case, but without a direct environment
  // route to fall back on, so it becomes an error.
  nuvra::testing::write_file(config::nuvra_runtime_config_file(), "{oops");
  auto unreadable = check_cloud_model_step(plain, false);
  ASSERT_FALSE(unreadable);
  EXPECT_EQ(unreadable.error().text(), "cloud_model_step_admission_failed");
}

}  // namespace
}  // namespace nuvra::commands::provider_auth
