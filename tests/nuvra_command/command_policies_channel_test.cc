// Named command policies as the page runs them through nuvra_command_run on head-less
// nuvra_desktop: the internal policies answer their documents (processes, ports, archives,
// project plans, tools, environment, disk and clean-up), a clean-up runs only on the digests a
// person approved, the Computer Use request checks refuse what they do not admit, and a host
// process (a stand-in npm behind the skill marketplace policy) is redacted, cut to its budget,
// reported when it fails and ended whole when it is cancelled.
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <boost/json.hpp>

#include "nuvra_command_fixture.h"
#include "platform/process.h"
#include "testing/files.h"

namespace nuvra {
namespace {

namespace bj = boost::json;
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using command_channel::NuvraCommandChannelTest;

// Sets a file's modification time `age` into the past.
void age_file(const fs::path& file, std::chrono::hours age) {
  fs::last_write_time(file, fs::file_time_type::clock::now() - age);
}

class CommandPoliciesChannelTest : public NuvraCommandChannelTest {
 protected:
  void before_start() override {
    env_.set("HOME", (temp_path() / "home").string());
    home_ = temp_path() / "cleanup-home";
    fs::create_directories(home_ / "Downloads");
    // Blanks around the folder are not part of it.
    env_.set("NUVRA_COMPUTER_CLEANUP_HOME", "  " + home_.string() + " ");
    // The program answers for the platform it runs on: the cache it inspects is the home's
    // .cache, its trash the freedesktop one; a Windows temp folder is no candidate here.
    cache_ = home_ / ".cache";
    fs::create_directories(cache_ / "nested");
    trash_ = home_ / ".local" / "share" / "Trash" / "files";
    fs::create_directories(trash_);
    const fs::path windows_temp = temp_path() / "windows-temp";
    testing::write_file(windows_temp / "not-a-candidate.bin", std::string(700, 't'));
    env_.set("TEMP", windows_temp.string());
    env_.set("LOCALAPPDATA", windows_temp.string());
    // npm runs whatever script the test puts beside it; its version answers the tool check.
    bin_ = temp_path() / "bin";
    testing::write_file(
        bin_ / "npm",
        "#!/bin/sh\ncase \"$1\" in --version|-v) echo 10.0.0-standin; exit 0;; esac\n"
        "exec /bin/sh " +
            (bin_ / "npm-body.sh").string() + "\n");
    fs::permissions(bin_ / "npm", fs::perms::owner_all);
    const char* path = std::getenv("PATH");
    env_.set("PATH", bin_.string() + ":" + (path ? path : "/usr/bin:/bin"));
    // Commands put the host's tool folders first; the stand-in folder takes their place.
    env_.set("NUVRA_STANDIN_TOOL_FOLDERS", bin_.string());
  }

  bj::object run(bj::object input, std::optional<std::string> run_id = "run-1",
                 std::string mode = "desktop") {
    return ok("nuvra_command_run",
              bj::object{{"input", envelope(std::move(input), std::move(mode), run_id)}})
        .as_object();
  }
  static bj::value document(const bj::object& result, std::string_view stream = "stdoutPreview") {
    const auto& text = result.at("commandResult").at(stream);
    if (!text.is_string()) return nullptr;
    return bj::parse(text.as_string());
  }
  // The progress records of the request so far, on the first channel.
  std::vector<bj::object> progress(std::string_view request_id) {
    std::vector<bj::object> out;
    std::size_t cursor = 0;
    while (auto line = channel().next_from(
               cursor,
               [&](const bj::object& o) {
                 const auto* event = o.if_contains("event");
                 return event && *event == "nuvra-command-run-progress";
               },
               200ms)) {
      const auto& raw = line->at("payload");
      bj::value payload = raw.is_string() ? bj::parse(raw.as_string()) : raw;
      if (payload.at("requestId") == bj::value(request_id)) out.push_back(payload.as_object());
    }
    return out;
  }
  void npm_body(std::string script) { testing::write_file(bin_ / "npm-body.sh", script); }
  bj::object marketplace_status() {
    return bj::object{{"policyId", "nuvra.skill.marketplace.status"}, {"providerId", "skillry"}};
  }

  fs::path home_, cache_, trash_, bin_;
};

TEST_F(CommandPoliciesChannelTest, InternalPoliciesAnswerTheirDocuments) {
  // What the documents are asked about: a process of the test's own, a listening port, a
  // project and an archive in the bound workspace, a large download and an old temp file.
  platform::SpawnRequest spawn;
  spawn.program = "/bin/sleep";
  spawn.args = {"60"};
  spawn.capture_output = false;
  auto child = platform::spawn_process(spawn);
  ASSERT_TRUE(child) << child.error().text();
  const int server = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(server, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(::listen(server, 4), 0);
  socklen_t length = sizeof address;
  ::getsockname(server, reinterpret_cast<sockaddr*>(&address), &length);
  const int port = ntohs(address.sin_port);
  testing::write_file(workspace_ / "package.json", R"({"scripts":{"build":"b","test":"t"}})");
  testing::write_file(workspace_ / "pnpm-lock.yaml", "");
  testing::write_file(workspace_ / "docs" / "a.txt", "alpha");
  testing::write_file(workspace_ / "docs" / "b.txt", "beta");
  ASSERT_EQ(std::system(("tar -C " + workspace_.string() + " -cf " +
                         (workspace_ / "bundle.tar").string() + " docs/a.txt docs/b.txt")
                            .c_str()),
            0);
  testing::write_file(workspace_ / "BACKUP.gz", "not an archive this body reads");
  std::ofstream(home_ / "Downloads" / "Quarterly Report.PDF").close();
  fs::resize_file(home_ / "Downloads" / "Quarterly Report.PDF", 10'485'760);
  std::ofstream(home_ / "Downloads" / "small.iso").close();
  fs::resize_file(home_ / "Downloads" / "small.iso", 10'485'759);
  testing::write_file(cache_ / "nested" / "old.bin", std::string(300, 'o'));
  testing::write_file(cache_ / "new.bin", std::string(200, 'n'));
  testing::write_file(trash_ / "thrown away.txt", std::string(40, 'x'));

  using Check = std::function<void(const bj::value&)>;
  struct Case {
    bj::object input;
    std::string kind;
    Check check;
  };
  const auto names = [](const bj::value& tools) {
    std::vector<std::string> out;
    for (const auto& t : tools.as_array()) out.emplace_back(t.at("name").as_string());
    return out;
  };
  const std::vector<Case> cases{
      {{{"policyId", "nuvra.process.find"}, {"query", "  SLEEP "}},
       "process.find",
       [&](const bj::value& d) {
         bool found = false;
         for (const auto& p : d.at("processes").as_array())
           found = found || p.at("pid") == (*child)->pid();
         EXPECT_TRUE(found) << bj::serialize(d);
       }},
      {{{"policyId", "nuvra.process.list"}}, "process.list", {}},
      {{{"policyId", "nuvra.port.inspect"}, {"port", port}},
       "port.inspect",
       [&](const bj::value& d) {
         EXPECT_EQ(d.at("listening"), true);
         EXPECT_EQ(d.at("loopback").at("ipv4"), true);
       }},
      {{{"policyId", "nuvra.dev_server.status"}, {"serverId", " web "}},
       "dev_server.status",
       [](const bj::value& d) {
         EXPECT_EQ(d.at("status"), "not_found");
         EXPECT_EQ(d.at("serverId"), "web");
         EXPECT_EQ(d.at("running"), false);
       }},
      {{{"policyId", "nuvra.project.setup.plan"}},
       "project.setup.plan",
       [](const bj::value& d) {
         EXPECT_EQ(d.at("project").at("packageManager"), "pnpm");
         EXPECT_EQ(d.at("project").at("ecosystem"), "node");
         EXPECT_EQ(d.at("project").at("cwdLabel"), "project:workspace");
         std::vector<std::string> policies;
         for (const auto& a : d.at("recommendedActions").as_array())
           policies.emplace_back(a.at("policyId").as_string());
         EXPECT_EQ(policies,
                   (std::vector<std::string>{"nuvra.package.install_all", "nuvra.project.test",
                                             "nuvra.project.build"}));
       }},
      {{{"policyId", "nuvra.archive.list"}, {"archivePath", " bundle.tar "}},
       "archive.list",
       [](const bj::value& d) {
         EXPECT_EQ(d.at("archiveLabel"), "bundle.tar");
         EXPECT_EQ(d.at("entryCount"), 2);
         EXPECT_EQ(d.at("uncompressedBytes"), 9);
         EXPECT_EQ(d.at("entries").at(0).at("path"), "docs/a.txt");
       }},
      {{{"policyId", "nuvra.system.tool.check"},
        {"toolNames", bj::array{"git", " npm ", "", 7, "Git", "fortran"}}},
       "system.tool.check",
       [&](const bj::value& d) {
         EXPECT_EQ(names(d.at("tools")), (std::vector<std::string>{"git", "npm"}));
         EXPECT_EQ(d.at("tools").at(1).at("version"), "10.0.0-standin");
         EXPECT_EQ(d.at("platform"), "linux");
       }},
      {{{"policyId", "nuvra.system.software.plan"}, {"toolName", 5}, {"softwareName", "npm"}},
       "system.software.plan",
       [](const bj::value& d) { EXPECT_EQ(d.at("requested"), "git"); }},
      {{{"policyId", "nuvra.system.software.plan"}, {"toolName", " fortran "}},
       "system.software.plan",
       [](const bj::value& d) {
         EXPECT_EQ(d.at("requested"), "fortran");
         EXPECT_EQ(d.at("tool").at("name"), "unknown");
         EXPECT_EQ(d.at("platform"), "linux");
         EXPECT_EQ(d.at("recommendedAction").at("policyId"),
                   "manual:linux-package-manager-install");
         EXPECT_EQ(d.at("recommendedAction").at("packageManagers"),
                   (bj::array{"apt", "dnf", "pacman"}));
       }},
      {{{"policyId", "nuvra.system.environment.diagnostics"}},
       "environment.diagnostics",
       [&](const bj::value& d) {
         EXPECT_EQ(d.at("redaction"), "Environment values are not returned.");
         EXPECT_EQ(d.at("architecture"), "x86_64");
         EXPECT_EQ(bj::serialize(d).find(bin_.string()), std::string::npos);
       }},
      {{{"policyId", "nuvra.system.disk.inspect"}},
       "disk.inspect",
       [](const bj::value& d) {
         EXPECT_EQ(d.at("platform"), "linux");
         EXPECT_EQ(d.at("disk").at("scope"), "home_volume");
         EXPECT_EQ(d.at("disk").at("platform"), "linux");
       }},
      {{{"policyId", "nuvra.system.downloads.inspect"}},
       "downloads.inspect",
       [](const bj::value& d) {
         ASSERT_EQ(d.at("candidates").as_array().size(), 1u) << bj::serialize(d);
         const auto& c = d.at("candidates").at(0);
         const std::string label(c.at("label").as_string());
         EXPECT_TRUE(label.starts_with("Downloads/file-") && label.ends_with(".pdf")) << label;
         EXPECT_EQ(label.size(), std::string("Downloads/file-12345678.pdf").size());
         EXPECT_EQ(c.at("sizeBytes"), 10'485'760);
         EXPECT_EQ(c.at("risk"), "review_required");
       }},
      {{{"policyId", "nuvra.system.cache.inspect"}},
       "cache.inspect",
       [](const bj::value& d) {
         ASSERT_EQ(d.at("candidates").as_array().size(), 1u) << bj::serialize(d);
         EXPECT_EQ(d.at("platform"), "linux");
         EXPECT_EQ(d.at("candidates").at(0).at("label"), ".cache/*");
         EXPECT_EQ(d.at("candidates").at(0).at("sizeBytes"), 500);
       }},
      {{{"policyId", "nuvra.system.trash.inspect"}},
       "trash.inspect",
       [](const bj::value& d) {
         ASSERT_EQ(d.at("candidates").as_array().size(), 1u);
         const auto& c = d.at("candidates").at(0);
         EXPECT_EQ(c.at("label"), "Trash/files/*");
         EXPECT_EQ(c.at("sizeBytes"), 40);
         EXPECT_EQ(c.at("executionSupported"), false);
       }},
      {{{"policyId", "nuvra.system.cleanup.plan"}},
       "cleanup.plan",
       [](const bj::value& d) {
         EXPECT_EQ(d.at("summary").at("candidateCount"), 3);
         EXPECT_EQ(d.at("summary").at("dangerousBlockedCount"), 9);
         EXPECT_EQ(d.at("summary").at("safeCacheBytes"), 500);
         std::vector<std::string> blocked;
         for (const auto& b : d.at("dangerousBlocked").as_array())
           blocked.emplace_back(b.at("label").as_string());
         EXPECT_EQ(blocked.at(7), ".config");
         EXPECT_EQ(blocked.at(8), ".local/share");
         EXPECT_EQ(d.at("executeRequiresApproval"), true);
       }},
  };
  for (const auto& c : cases) {
    const bj::object result = run(c.input);
    ASSERT_EQ(result.at("status"), "completed") << bj::serialize(result);
    EXPECT_EQ(result.at("commandResult").at("exitCode"), 0);
    EXPECT_EQ(result.at("commandResult").at("verificationMethod"), "structured_internal_result");
    const bj::value d = document(result);
    ASSERT_TRUE(d.is_object()) << bj::serialize(result);
    EXPECT_EQ(d.at("kind"), bj::value(c.kind)) << bj::serialize(c.input);
    EXPECT_EQ(d.at("schemaVersion"), 1);
    if (c.check) c.check(d);
  }
  (void)(*child)->kill();
  (void)(*child)->wait();
  ::close(server);

  // The preparation asks a search for its query before any body runs.
  const bj::object blank = run({{"policyId", "nuvra.process.find"}, {"query", "   "}});
  EXPECT_EQ(blank.at("status"), "blocked");
  EXPECT_EQ(blank.at("error").at("code"), "process_query_required");

  // A body that refuses answers its error document on stderr with exit code 1.
  const bj::object refused =
      run({{"policyId", "nuvra.archive.list"}, {"archivePath", "BACKUP.gz"}});
  EXPECT_EQ(refused.at("status"), "failed");
  EXPECT_EQ(refused.at("commandResult").at("exitCode"), 1);
  EXPECT_TRUE(refused.at("commandResult").at("stdoutPreview").is_null());
  EXPECT_EQ(
      refused.at("commandResult").at("stderrPreview"),
      R"({"errorCode":"archive_format_not_supported","kind":"cleanup.error","schemaVersion":1,"status":"blocked"})");
  EXPECT_EQ(refused.at("error").at("code"), "command_failed");

  // The verification plans afresh with the same digest while nothing changed.
  const bj::value plan = document(run({{"policyId", "nuvra.system.cleanup.plan"}}));
  const bj::value verify = document(run({{"policyId", "nuvra.system.cleanup.verify"}}));
  EXPECT_EQ(verify.at("kind"), "cleanup.verify");
  EXPECT_EQ(verify.at("planDigest"), plan.at("planDigest"));
}

TEST_F(CommandPoliciesChannelTest, ACleanupRemovesOnlyWhatItsApprovedDigestsStillName) {
  std::ofstream(home_ / "Downloads" / "movie.mkv").close();
  fs::resize_file(home_ / "Downloads" / "movie.mkv", 20'000'000);
  testing::write_file(cache_ / "nested" / "old.bin", std::string(300, 'o'));
  testing::write_file(cache_ / "recent.bin", std::string(200, 'n'));
  age_file(cache_ / "nested" / "old.bin", std::chrono::hours(8 * 24));
  age_file(cache_ / "recent.bin", std::chrono::hours(6 * 24));
  testing::write_file(trash_ / "old draft.txt", std::string(10, 'd'));
  const bj::value plan = document(run({{"policyId", "nuvra.system.cleanup.plan"}}));
  bj::array digests;
  for (const auto& c : plan.at("candidates").as_array()) digests.push_back(c.at("digest"));
  ASSERT_EQ(digests.size(), 3u) << bj::serialize(plan);
  digests.push_back(digests.at(0));            // given twice, done once
  digests.emplace_back(std::string(63, 'a'));  // not a digest

  // Without permission for files that need a review only the cache folder is cleaned.
  const bj::value first = run_approved(
      "nuvra_command_run", envelope(bj::object{{"policyId", "nuvra.system.cleanup.execute"},
                                               {"candidateDigests", digests}}));
  ASSERT_EQ(first.at("status"), "completed") << bj::serialize(first);
  EXPECT_EQ(first.at("commandResult").at("verified"), true);
  EXPECT_EQ(first.at("commandResult").at("verificationSummary"),
            "Cleanup execution returned a completed candidate-digest report.");
  const bj::value report = document(first.as_object());
  EXPECT_EQ(report.at("removedCount"), 1);
  EXPECT_EQ(report.at("releasedBytes"), 300);
  std::vector<std::string> reasons;
  for (const auto& s : report.at("skipped").as_array())
    reasons.emplace_back(s.at("reason").as_string());
  std::sort(reasons.begin(), reasons.end());
  EXPECT_EQ(reasons, (std::vector<std::string>{"review_required_not_approved",
                                               "review_required_not_approved"}));
  EXPECT_FALSE(fs::exists(cache_ / "nested" / "old.bin"));
  EXPECT_TRUE(fs::exists(cache_ / "nested"));
  EXPECT_TRUE(fs::exists(cache_ / "recent.bin"));
  EXPECT_TRUE(fs::exists(home_ / "Downloads" / "movie.mkv"));
  EXPECT_TRUE(fs::exists(trash_ / "old draft.txt"));

  // With it the download goes; the trash is never emptied, and the cleaned folder's digest
  // changed with its size, so the old one no longer names anything.
  const bj::value second = run_approved(
      "nuvra_command_run", envelope(bj::object{{"policyId", "nuvra.system.cleanup.execute"},
                                               {"candidateDigests", digests},
                                               {"allowReviewRequired", true}}));
  ASSERT_EQ(second.at("status"), "completed") << bj::serialize(second);
  const bj::value done = document(second.as_object());
  EXPECT_EQ(done.at("releasedBytes"), 20'000'000);
  EXPECT_FALSE(fs::exists(home_ / "Downloads" / "movie.mkv"));
  reasons.clear();
  for (const auto& s : done.at("skipped").as_array())
    reasons.emplace_back(s.at("reason").as_string());
  std::sort(reasons.begin(), reasons.end());
  EXPECT_EQ(reasons,
            (std::vector<std::string>{"candidate_not_found", "execution_not_supported_in_v1"}));

  // Without a usable digest nothing is looked at.
  const bj::value empty = run_approved(
      "nuvra_command_run", envelope(bj::object{{"policyId", "nuvra.system.cleanup.execute"},
                                               {"candidateDigests", "not a list"},
                                               {"approvedCandidateDigests", digests}}));
  EXPECT_EQ(document(empty.as_object(), "stderrPreview").at("errorCode"),
            "cleanup_candidate_digest_required");
  EXPECT_EQ(empty.at("commandResult").at("verified"), false);
}

TEST_F(CommandPoliciesChannelTest, ApprovedDevServerStartsAndStopsAreRefusedByTheirBodies) {
  testing::write_file(workspace_ / "package.json", R"({"scripts":{"dev":"vite"}})");
  // A start the preparation admits is approved and then refused by the stager; one without a
  // usable server id or script is refused before any approval is asked.
  struct Start {
    bj::object input;
    std::string code;
    bool prepared = true;
  };
  const std::vector<Start> starts{
      {{{"serverId", "web"}, {"script", "dev"}}, "workspace_sandbox_unavailable"},
      {{{"serverId", "web"}, {"script", "dev"}, {"workspace", 7}, {"package", "app"}},
       "workspace_sandbox_unavailable"},
      {{{"serverId", 42}}, "server_id_required", false},
      {{{"serverId", "  "}, {"script", "dev"}}, "server_id_required", false},
  };
  for (const Start& s : starts) {
    bj::object in = s.input;
    in["policyId"] = "nuvra.dev_server.start";
    if (!s.prepared) {
      const bj::object refused = run(in);
      EXPECT_EQ(refused.at("status"), "blocked") << bj::serialize(refused);
      EXPECT_EQ(refused.at("error").at("code"), bj::value(s.code)) << bj::serialize(s.input);
      continue;
    }
    const bj::value start = run_approved("nuvra_command_run", envelope(in));
    EXPECT_EQ(start.at("status"), "failed") << bj::serialize(start);
    EXPECT_EQ(document(start.as_object(), "stderrPreview").at("errorCode"), bj::value(s.code))
        << bj::serialize(s.input);
  }
  const bj::value stop = run_approved(
      "nuvra_command_run",
      envelope(bj::object{{"policyId", "nuvra.dev_server.stop"}, {"serverId", "web"}}));
  EXPECT_EQ(document(stop.as_object(), "stderrPreview").at("errorCode"), "dev_server_not_found");
  EXPECT_EQ(stop.at("commandResult").at("exitCode"), 1);
}

TEST_F(CommandPoliciesChannelTest, TheComputerUseChecksRefuseWhatTheyDoNotAdmit) {
  const bj::object tools{{"policyId", "nuvra.system.tool.check"}, {"toolNames", bj::array{"git"}}};
  auto unnamed = envelope(tools);
  unnamed["requestId"] = " ";
  auto half_zone = envelope(tools);
  half_zone["interactionBoundary"] = bj::object{
      {"sessionId", "s"}, {"mode", "target_rect"}, {"locked", false}, {"userVisible", false}};
  struct Case {
    bj::object envelope;
    std::string status;
  };
  const std::vector<Case> cases{
      {envelope(tools), "completed"},
      {envelope(tools, "browser"), "blocked"},
      {envelope(tools, "cloud"), "blocked"},
      {unnamed, "blocked"},
      {half_zone, "blocked"},
  };
  for (const auto& c : cases) {
    const bj::value result = ok("nuvra_command_run", bj::object{{"input", c.envelope}});
    EXPECT_EQ(result.at("status"), bj::value(c.status)) << bj::serialize(c.envelope);
    if (c.status != "blocked") continue;
    EXPECT_EQ(result.at("error").at("code"), "active_session_required");
    EXPECT_EQ(result.at("error").at("message"), "Nuvra command run was not allowed by preflight.");
    EXPECT_EQ(result.at("receipt").at("blockerCode"), "blocked");
  }
}

TEST_F(CommandPoliciesChannelTest, EvidenceIsFiledUnderTheRunOrElseTheRequest) {
  auto e =
      envelope(bj::object{{"policyId", "nuvra.system.tool.check"}, {"toolNames", bj::array{"git"}}},
               "desktop", "   ");
  e["requestId"] = "run 42/A";
  const bj::value result = ok("nuvra_command_run", bj::object{{"input", e}});
  ASSERT_EQ(result.at("status"), "completed") << bj::serialize(result);
  EXPECT_EQ(result.at("evidenceRefs").at(0).at("evidenceId"), "evidence-run-42-A-command_result");
  const fs::path file = data_dir() / "observability" / "private-evidence" / "computer-use" /
                        "run-42-A" / "evidence-run-42-A-command_result.json";
  ASSERT_TRUE(fs::exists(file));
  const bj::value stored = bj::parse(testing::read_file(file));
  EXPECT_EQ(stored.at("requestId"), "run 42/A");
  EXPECT_EQ(stored.at("payload").at("policyLabel"), "Check local developer tools");
  EXPECT_EQ(stored.at("payload").at("sandboxProfile"), "internal-command-v1");
  EXPECT_TRUE(stored.at("payload").as_object().contains("cwd"));
  EXPECT_FALSE(stored.at("payload").as_object().contains("sandboxVm"));
}

TEST_F(CommandPoliciesChannelTest, AHostProcessIsRedactedReportedAndCutToItsBudget) {
  npm_body(
      "printf 'token=abc123\\n-----BEGIN RSA PRIVATE KEY-----\\nMIIB\\n-----END RSA PRIVATE "
      "KEY-----\\n'\nexit 3\n");
  auto e = envelope(marketplace_status());
  const bj::value failed = ok("nuvra_command_run", bj::object{{"input", e}});
  EXPECT_EQ(failed.at("status"), "failed") << bj::serialize(failed);
  const auto& result = failed.at("commandResult");
  EXPECT_EQ(result.at("exitCode"), 3);
  EXPECT_EQ(result.at("status"), "failed");
  EXPECT_EQ(result.at("stdoutPreview"), "[REDACTED_SECRET]\n[REDACTED_PRIVATE_KEY]");
  EXPECT_EQ(
      result.at("redactionReport"),
      (bj::object{{"blockedSecretHits", 1}, {"outputTruncated", false}, {"textRedactions", 2}}));
  EXPECT_EQ(failed.at("error").at("code"), "command_failed");
  EXPECT_EQ(failed.at("error").at("message"),
            "Nuvra command policy nuvra.skill.marketplace.status finished with status failed.");
  EXPECT_EQ(failed.at("receipt").at("publicSummary"),
            "Nuvra command finished with a recoverable failure.");
  EXPECT_TRUE(std::string(failed.at("receipt").at("privateSummary").as_string())
                  .starts_with("policyId=nuvra.skill.marketplace.status; status=failed; "
                               "exitCode=Some(3); durationMs="));
  std::vector<std::string> stages;
  std::uint64_t sequence = 0;
  for (const auto& p : progress(e.at("requestId").as_string())) {
    EXPECT_EQ(p.at("sequence"), ++sequence);
    stages.emplace_back(p.at("stage").as_string());
    if (p.at("stage") == "command_finished") {
      EXPECT_EQ(p.at("status"), "failed");
      EXPECT_EQ(p.at("exitCode"), 3);
    }
    EXPECT_EQ(bj::serialize(p).find("abc123"), std::string::npos);
  }
  EXPECT_EQ(stages, (std::vector<std::string>{"policy_selected", "command_started", "stdout",
                                              "command_finished"}));

  // 100,000 bytes against the policy's 32,000: the first 32,000 are kept and the cut reported.
  npm_body("head -c 100000 /dev/zero | tr '\\000' a\n");
  const bj::value cut =
      ok("nuvra_command_run", bj::object{{"input", envelope(marketplace_status())}});
  EXPECT_EQ(cut.at("status"), "completed") << bj::serialize(cut);
  EXPECT_EQ(cut.at("commandResult").at("stdoutPreview").as_string().size(), 32'000u);
  EXPECT_EQ(cut.at("commandResult").at("redactionReport").at("outputTruncated"), true);
}

TEST_F(CommandPoliciesChannelTest, ACancelEndsTheHostProcessTreeByItsTrimmedRequestId) {
  ::kill(pid_, SIGKILL);
  (void)testing::wait_exit_code(pid_);
  pid_ = -1;
  start_desktop(2);
  const fs::path started = temp_path() / "started";
  const fs::path grandchild = temp_path() / "grandchild.pid";
  npm_body("sleep 60 & echo $! > " + grandchild.string() + "\ntouch " + started.string() +
           "\nwait\n");
  auto e = envelope(marketplace_status());
  const std::string id(e.at("requestId").as_string());
  std::optional<bj::value> answer;
  std::thread running([&] {
    answer = channel(1).call(9001, "main", "nuvra_command_run", bj::object{{"input", e}});
  });
  for (int i = 0; i < 1000 && !fs::exists(started); ++i) std::this_thread::sleep_for(10ms);
  ASSERT_TRUE(fs::exists(started));
  EXPECT_EQ(ok("nuvra_command_cancel", bj::object{{"requestId", "  " + id + " "}}), true);
  EXPECT_EQ(ok("nuvra_command_cancel", bj::object{{"requestId", id}}), true);
  running.join();
  ASSERT_TRUE(answer && answer->at("ok").as_bool()) << (answer ? bj::serialize(*answer) : "");
  const auto& result = answer->at("value");
  EXPECT_EQ(result.at("status"), "cancelled");
  EXPECT_EQ(result.at("error").at("code"), "command_cancelled");
  EXPECT_EQ(result.at("commandResult").at("status"), "cancelled");
  EXPECT_EQ(result.at("commandResult").at("exitCode"), 1);
  EXPECT_EQ(ok("nuvra_command_cancel", bj::object{{"requestId", id}}), false);
  // The whole tree went with the run.
  const int sleeper = std::stoi(testing::read_file(grandchild));
  bool gone = false;
  for (int i = 0; i < 100 && !gone; ++i) {
    gone = !platform::process_alive(static_cast<std::uint32_t>(sleeper));
    if (!gone) std::this_thread::sleep_for(10ms);
  }
  EXPECT_TRUE(gone);
}

}  // namespace
}  // namespace nuvra
