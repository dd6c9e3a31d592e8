// One-shot sandbox commands over a real image store and workspace, with the helper replaced
// by a recorder: which requests are built, which are refused before anything starts, and that
// no result is returned while the machine's run folder is still there. Also the workspace
// handles: pinned identities, refused links and volumes, and scratch folders.
#include "domain/sandbox/vm_command.h"

#include <sys/stat.h>

#include <gtest/gtest.h>
#include <boost/json.hpp>

#include "domain/sandbox/image_store.h"
#include "platform/override.h"
#include "platform/volume_info.h"
#include "proto/setup_request.h"
#include "sandbox_fixture.h"
#include "testing/files.h"
#include "testing/test_environment.h"
#include "utils/hash.h"

namespace nuvra::sandbox {
namespace {

namespace fs = std::filesystem;
namespace bj = boost::json;
namespace fixture = nuvra::sandbox_vm::testing;
using nuvra::testing::write_file;

// Reports a non-local volume whatever path it is asked about, so a workspace in an ordinary temp
// folder can be tested as if it lay on a network share. It takes effect through a ScopedOverride,
// for as long as that object lives.
class NetworkVolumes : public platform::VolumeInfo {
 public:
  std::optional<platform::VolumeFacts> facts(const fs::path&) const override {
    return platform::VolumeFacts{.file_system_name = "network", .local = false};
  }
};

// Fixture for whole runs: a real image store and workspace on disk, with a launcher that records
// each request instead of starting a machine. The size of `seen` therefore tells how many runs got
// as far as the helper, and a refused run must leave it unchanged.
class SandboxVmCommandTest : public nuvra::testing::TestEnvironment {
 protected:
  void SetUp() override {
    TestEnvironment::SetUp();
    // The temp path may itself lead through a link. Resolving it first lets the tests compare the
    // paths in a request as plain strings.
    storage = fs::canonical(temp_path()) / "storage";
    workspace_dir = fs::canonical(temp_path()) / "workspace";
    fs::create_directories(workspace_dir / "src" / "app");
    // The launcher is installed process-wide and captures `this`, so it must be taken out again
    // before the fixture is destroyed; TearDown does that.
    install_sandbox_helper_launcher([this](const proto::SandboxVmHelperSetupRequest& request,
                                           std::uint64_t timeout, std::uint64_t budget,
                                           std::uint64_t minimum, const SandboxCancelFlag&,
                                           const std::shared_ptr<SandboxHelperObserver>&) {
      // The request is only borrowed for the call, so it is kept as JSON, which also lets the
      // tests check it by its wire keys.
      seen.push_back(proto::setup_request_value(request, false).as_object());
      limits = {timeout, budget, minimum};
      // Stands in for a machine that did not go away: the helper reports success, yet the folder
      // named after the run reference still exists when the run checks for it.
      if (leave_run_directory)
        fs::create_directories(sandbox_image_store_dir(storage) / "runs" / request.run_ref());
      return SandboxHelperOutcome(SandboxHelperRunResult{"out", "err", 0, false, false});
    });
  }
  // Null puts the approved service back and drops the lambda that points into this fixture.
  void TearDown() override { install_sandbox_helper_launcher(nullptr); }

  // A signed image made current in the store; `edit` changes its manifest before signing.
  std::string make_current(const std::function<void(bj::object&)>& edit = {},
                           SandboxImageArchitecture arch = SandboxImageArchitecture::kX86_64) {
    // The architecture goes into the state slot alone; the image is written the same way for
    // either value. That is how a test gets a current image of the wrong architecture.
    const fs::path dir = sandbox_image_store_dir(storage);
    const std::string digest = fixture::write_signed_image(dir, false, 7, edit);
    const SandboxImageStore store = open_sandbox_image_store(dir);
    SandboxImageStoreState state;
    state.current = SandboxImageSlot{arch, digest, 7};
    // EXPECT rather than ASSERT, because a GoogleTest ASSERT returns without a value and cannot be
    // used in a function that returns a string.
    EXPECT_TRUE(write_sandbox_image_store_state(store, state).has_value());
    return digest;
  }
  // The chat profile's strict check: the node version and an SBOM attesting the egress relay.
  std::function<void(bj::object&)> attested() {
    // The returned edit runs while the image is still in its staging folder, before the manifest
    // is signed. It can therefore replace the SBOM on disk and still have the changed manifest
    // covered by the signature.
    return [this](bj::object& m) {
      for (auto& t : m["tools"].as_array())
        if (t.at("key") == "node") t.as_object()["version"] = "24.15.0";
      // The relay's digest is just 64 letters "a", not the hash of a real binary; a chat run over
      // this image is still accepted.
      const std::string sbom =
          R"({"nuvraRootAttestation":{"fixedBinaries":[{"path":"/usr/libexec/nuvra-egress-relay","sha256":")" +
          std::string(64, 'a') + "\"}]}}";
      write_file(sandbox_image_store_dir(storage) / "images" / "x86_64" / ".staging" / "image" /
                     "sbom.spdx.json",
                 sbom);
      // Replacing the SBOM changes its hash and length, so its manifest entry has to follow, or
      // the image would no longer match its own manifest.
      for (auto& f : m["files"].as_array()) {
        if (f.at("kind") != "sbom") continue;
        f.as_object()["sha256"] = sha256_hex_bytes(sbom);
        f.as_object()["size"] = sbom.size();
      }
    };
  }
  SandboxWorkspace workspace(bool chat = false) {
    auto w = open_sandbox_workspace(workspace_dir.string(), chat);
    // Throws because a helper with a return value cannot use ASSERT; GoogleTest reports the
    // exception as a failure of the running test.
    if (!w) throw std::runtime_error("workspace refused");
    return *w;
  }
  // Folds a run into one string, "ok" or the error code, so cases can be compared in a table. The
  // workspace is opened anew for each call, and an empty cwd means its root. `last` changes only
  // on success: after a refusal it still holds the result of the earlier run.
  std::string run(SandboxCommandSpec spec, bool chat = false, std::uint64_t timeout = 1000,
                  std::uint64_t budget = 4096, SandboxRunOptions options = {}) {
    if (spec.cwd.empty()) spec.cwd = workspace_dir.string();
    auto r = run_sandbox_vm_command(storage, std::move(spec), workspace(chat), timeout, budget,
                                    nullptr, std::move(options));
    if (!r) return std::string(r.error().text());
    last = std::move(*r);
    return "ok";
  }

  fs::path storage;
  fs::path workspace_dir;
  std::vector<bj::object> seen;
  std::array<std::uint64_t, 3> limits{};
  bool leave_run_directory = false;
  SandboxCommandResult last;
};

TEST_F(SandboxVmCommandTest, AProjectToolRunsWithItsRequestAndEvidence) {
  const std::string digest = make_current();
  // With env as the program, the first argument names the tool and is taken off the guest's argv:
  // "python3", "-c", "print(1)" becomes the executable "python" with two arguments. The absolute
  // cwd turns into a path relative to the workspace.
  ASSERT_EQ(run({"/usr/bin/env", {"python3", "-c", "print(1)"}, (workspace_dir / "src" / "app").string()}),
            "ok");
  ASSERT_EQ(seen.size(), 1u);
  const bj::object& r = seen[0];
  EXPECT_EQ(r.at("image_digest"), bj::value(digest));
  EXPECT_EQ(r.at("policy_id"), "project-command-v1");
  EXPECT_EQ(r.at("host_workspace_path"), bj::value(workspace_dir.string()));
  EXPECT_EQ(r.at("sandbox_image_store_root"), bj::value(sandbox_image_store_dir(storage).string()));
  EXPECT_EQ(r.at("workspace_identity"), bj::value(fixture::workspace_identity_of(workspace_dir)));
  const std::string ref(r.at("run_ref").as_string());
  // "run-" is 4 characters and 16 more follow, which makes 20.
  EXPECT_TRUE(ref.starts_with("run-") && ref.size() == 20) << ref;
  const bj::object& guest = r.at("guest_command").as_object();
  EXPECT_EQ(guest.at("executable"), "python");
  EXPECT_EQ(guest.at("cwd"), "src/app");
  EXPECT_EQ(guest.at("argv"), (bj::array{"-c", "print(1)"}));
  EXPECT_EQ(r.at("readonly_dependency_roots"), bj::array{});
  EXPECT_FALSE(r.contains("egress_socket_path"));
  // Timeout and output budget arrive as the caller gave them; the 7 is the number that
  // make_current gave to both the image and its slot.
  EXPECT_EQ(limits, (std::array<std::uint64_t, 3>{1000, 4096, 7}));
  EXPECT_EQ(last.stdout_text, "out");
  EXPECT_EQ(last.exit_code, 0);
  // The whole record is compared, so a field added, dropped or renamed in the evidence fails here.
  // The order of the keys does not matter to the comparison.
  EXPECT_EQ(to_json_value(last.evidence),
            bj::parse(R"({"imageDigest":")" + digest +
                      R"(","architecture":"x86_64","executableKey":"python","policyId":"project-command-v1","guestContractVersion":1,"networkDeviceConfigured":false,"containmentPolicyApplied":false,"helperProcessReaped":true,"runDirectoryAbsent":true,"vmStopConfirmed":true})"));

  // The workspace root itself is the guest's ".", and a tool named by its absolute path.
  ASSERT_EQ(run({"/usr/local/bin/git", {"status"}, {}}), "ok");
  EXPECT_EQ(seen.back().at("guest_command").at("cwd"), ".");
  EXPECT_EQ(seen.back().at("guest_command").at("executable"), "git");
}

TEST_F(SandboxVmCommandTest, RefusalsComeBeforeTheHelperStarts) {
  make_current();
  const std::string outside = (fs::canonical(temp_path()) / "elsewhere").string();
  // The folder really exists, so its refusal comes from lying outside the workspace and not from
  // being absent.
  fs::create_directories(outside);
  fs::create_directory_symlink(workspace_dir / "src", workspace_dir / "link");
  const std::string script(proto::kMaxChatShellScript + 1, 'x');
  // Two codes split the cases: a malformed command or unusable cwd fails preparation, while a
  // well-formed command naming no permitted tool is unavailable. The NUL case passes an explicit
  // length of 3, since a plain literal would end at "a".
  const struct {
    const char* name;
    SandboxCommandSpec spec;
    std::string expected;
  } cases[] = {
      {"a bare program name", {"git", {"status"}, {}}, "workspace_sandbox_prepare_failed"},
      {"a NUL in an argument", {"/usr/bin/git", {std::string("a\0b", 3)}, {}},
       "workspace_sandbox_prepare_failed"},
      {"cwd outside the workspace", {"/usr/bin/git", {}, outside}, "workspace_sandbox_prepare_failed"},
      {"cwd missing", {"/usr/bin/git", {}, (workspace_dir / "nope").string()},
       "workspace_sandbox_prepare_failed"},
      {"tool names are exact", {"/usr/bin/Git", {}, {}}, "sandbox_tool_unavailable"},
      {"nothing is stripped", {"/usr/bin/git.exe", {}, {}}, "sandbox_tool_unavailable"},
      {"env without a tool", {"/usr/bin/env", {}, {}}, "sandbox_tool_unavailable"},
      {"env with a path", {"/usr/bin/env", {"bin/git"}, {}}, "sandbox_tool_unavailable"},
      {"bash is not a project tool", {"/bin/bash", {"-lc", "true"}, {}},
       "sandbox_tool_unavailable"},
  };
  for (const auto& c : cases) EXPECT_EQ(run(c.spec), c.expected) << c.name;
  // A cwd through a link resolves inside the workspace, which is allowed.
  EXPECT_EQ(run({"/usr/bin/git", {}, (workspace_dir / "link").string()}), "ok");
  EXPECT_EQ(seen.back().at("guest_command").at("cwd"), "src");
  // Zero is refused for the timeout and, in the next run, for the output budget; it does not mean
  // "no limit".
  EXPECT_EQ(run({"/usr/bin/git", {}, {}}, false, 0), "sandbox_helper_protocol_failed");
  EXPECT_EQ(run({"/usr/bin/git", {}, {}}, false, 10, 0), "sandbox_helper_protocol_failed");
  SandboxRunOptions trust;
  trust.git_trust_bundle = "/etc/ssl/bundle.pem";
  // The workspace here is not a chat one, and a project command may not carry a trust bundle.
  EXPECT_EQ(run({"/usr/bin/git", {}, {}}, false, 10, 10, trust), "sandbox_helper_protocol_failed");
  // Of the thirteen runs above, only the one through the link reached the recorder.
  EXPECT_EQ(seen.size(), 1u);
}

TEST_F(SandboxVmCommandTest, TheChatShellProfileIsCheckedStrictly) {
  const std::string digest = make_current(attested());
  // Exactly the longest script, run with exactly the longest timeout: both limits are inclusive.
  // The table below goes one past each of them.
  const std::string full(proto::kMaxChatShellScript, 'x');
  EXPECT_EQ(run({"/bin/bash", {"-lc", full}, {}}, true, proto::kMaxGuestCommandTimeoutMs), "ok");
  EXPECT_EQ(seen.back().at("policy_id"), "chat-shell-v1");
  EXPECT_EQ(seen.back().at("guest_command").at("executable"), "shell");
  EXPECT_EQ(last.evidence.executable_key, "shell");
  // The chat shell takes /bin/bash with "-lc" and a script that is not blank. Tools that a project
  // command may run are refused here, the reverse of the project profile.
  const struct {
    const char* name;
    SandboxCommandSpec spec;
    std::uint64_t timeout;
    std::string expected;
  } cases[] = {
      {"script too long", {"/bin/bash", {"-lc", full + "x"}, {}}, 10, "sandbox_tool_unavailable"},
      {"blank script", {"/bin/bash", {"-lc", " \n\t"}, {}}, 10, "sandbox_tool_unavailable"},
      {"not -lc", {"/bin/bash", {"-c", "true"}, {}}, 10, "sandbox_tool_unavailable"},
      {"a tool", {"/usr/bin/git", {"status"}, {}}, 10, "sandbox_tool_unavailable"},
      {"over twelve hours", {"/bin/bash", {"-lc", "true"}, {}},
       proto::kMaxGuestCommandTimeoutMs + 1, "sandbox_helper_protocol_failed"},
      {"no time at all", {"/bin/bash", {"-lc", "true"}, {}}, 0, "sandbox_helper_protocol_failed"},
  };
  for (const auto& c : cases) EXPECT_EQ(run(c.spec, true, c.timeout), c.expected) << c.name;
  // The same relative bundle path is accepted further down, together with an egress socket and the
  // machine options, so the path itself is not what is refused.
  SandboxRunOptions bundle_alone;
  bundle_alone.git_trust_bundle = "certs/git.pem";
  EXPECT_EQ(run({"/bin/bash", {"-lc", "true"}, {}}, true, 10, 10, bundle_alone),
            "sandbox_helper_protocol_failed");
  SandboxRunOptions options;
  options.egress_socket_path = "/run/egress.sock";
  options.git_trust_bundle = "certs/git.pem";
  options.persistent_machine = "my-computer";
  options.machine_size = SandboxMachineSize{4, 4096};
  ASSERT_EQ(run({"/bin/bash", {"-lc", "true"}, {}}, true, 10, 10, options), "ok");
  EXPECT_EQ(seen.back().at("egress_socket_path"), "/run/egress.sock");
  EXPECT_EQ(seen.back().at("persistent_machine"), "my-computer");
  EXPECT_EQ(seen.back().at("image_digest"), bj::value(digest));

  // The same store without the attestation: fine for a project tool, not for the chat shell.
  make_current();
  // The strict check belongs to the chat profile: this image lacks the edited node version and
  // SBOM, and the same store serves one profile but not the other.
  EXPECT_EQ(run({"/usr/bin/git", {}, {}}), "ok");
  EXPECT_EQ(run({"/bin/bash", {"-lc", "true"}, {}}, true), "sandbox_image_incompatible");
}

TEST_F(SandboxVmCommandTest, TheImageStoreDecidesWhetherAnythingRuns) {
  // Runs before make_current, so there is no current image yet. That has its own code, distinct
  // from an image that is present but damaged.
  EXPECT_EQ(run({"/usr/bin/git", {}, {}}), "workspace_sandbox_unavailable");
  make_current({}, SandboxImageArchitecture::kArm64);
  EXPECT_EQ(run({"/usr/bin/git", {}, {}}), "sandbox_image_architecture_mismatch");
  const std::string digest = make_current();
  const fs::path kernel =
      sandbox_image_store_dir(storage) / "images" / "x86_64" / digest / "image" / "kernel";
  std::string bytes = nuvra::testing::read_file(kernel);
  // Flipping one bit keeps the file's length, so a size check would not notice; the contents have
  // to be hashed.
  bytes[0] ^= 1;
  write_file(kernel, bytes);
  EXPECT_EQ(run({"/usr/bin/git", {}, {}}), "sandbox_image_not_ready");
  write_file(sandbox_image_store_dir(storage) / "state.json", "{");
  EXPECT_EQ(run({"/usr/bin/git", {}, {}}), "sandbox_image_not_ready");
  // None of the four runs above reached the helper.
  EXPECT_TRUE(seen.empty());
}

TEST_F(SandboxVmCommandTest, ARunWhoseMachineFolderStaysIsNoResult) {
  make_current();
  leave_run_directory = true;
  // The recorder returned exit code 0 and output, but the run is still an error. The count below
  // shows that the helper did run, so this check comes after it.
  EXPECT_EQ(run({"/usr/bin/git", {}, {}}), "sandbox_stop_unconfirmed");
  EXPECT_EQ(seen.size(), 1u);
}

TEST_F(SandboxVmCommandTest, TheInternalExecutorNeverGetsASandboxedProcess) {
  // This command plans without error and is refused all the same. The next one has a bare program
  // name, and there the planning error is returned instead.
  EXPECT_EQ(stage_internal_sandbox_command({"/usr/bin/git", {}, workspace_dir.string()}, workspace()),
            "workspace_sandbox_unavailable");
  EXPECT_EQ(stage_internal_sandbox_command({"git", {}, workspace_dir.string()}, workspace()),
            "workspace_sandbox_prepare_failed");
}

TEST_F(SandboxVmCommandTest, AHugeArgumentListIsRefusedBeforeEncoding) {
  make_current();
  // 2000 arguments of 100 bytes make 200,000 bytes before any quotes or commas. The workspace
  // holds no hard links; the size of the request alone brings this code.
  std::vector<std::string> args(2000, std::string(100, 'a'));
  EXPECT_EQ(run({"/usr/bin/git", args, {}}), "workspace_hardlink_budget_exceeded");
  // A quote escapes to six bytes at most, which the bound counts.
  EXPECT_GT(estimate_setup_request_size({"/usr/bin/git", {std::string(1000, '"')}, "/w"},
                                        workspace()),
            6000u);
}

// Fixture for the workspace handles alone: an empty folder and no launcher, since nothing here
// runs a command.
class SandboxWorkspaceTest : public nuvra::testing::TestEnvironment {
 protected:
  void SetUp() override {
    TestEnvironment::SetUp();
    dir = fs::canonical(temp_path()) / "ws";
    fs::create_directories(dir);
  }
  fs::path dir;
};

TEST_F(SandboxWorkspaceTest, TheWorkspaceIsPinnedToTheFolderThatWasOpened) {
  auto w = open_sandbox_workspace(dir.string(), true);
  ASSERT_TRUE(w.has_value());
  EXPECT_EQ(w->path, dir);
  EXPECT_TRUE(w->chat_shell);
  EXPECT_EQ(workspace_identity_text(w->identity), fixture::workspace_identity_of(dir));
  EXPECT_TRUE(check_sandbox_workspace_unchanged(*w).has_value());
  // Swapped for another folder under the same name (the old one kept, so its inode is not
  // handed straight back to the new one).
  fs::rename(dir, temp_path() / "old-ws");
  // The path is the same as before but the folder behind it is new, so a check by name would pass;
  // the pinned identity is what tells them apart.
  fs::create_directory(dir);
  EXPECT_FALSE(check_sandbox_workspace_unchanged(*w).has_value());

  fs::create_directory_symlink(dir, temp_path() / "link");
  // In order: empty, relative, a link to a valid folder, and a missing folder.
  for (const std::string& path : {std::string(), std::string("ws"), (temp_path() / "link").string(),
                                 (temp_path() / "missing").string()})
    EXPECT_EQ(open_sandbox_workspace(path, false).error().text(),
              "workspace_sandbox_prepare_failed")
        << path;
  NetworkVolumes network;
  // Stays in force to the end of the test, so it must come after the checks that need the real
  // volume facts.
  platform::ScopedOverride<const platform::VolumeInfo> use(network);
  EXPECT_FALSE(open_sandbox_workspace(dir.string(), false).has_value());
}

TEST_F(SandboxWorkspaceTest, NamesWindowsCannotHoldAreRefusedOnTheWay) {
  // The list covers a reserved character, a trailing dot or space, and control characters, among
  // them U+0085, written as its two UTF-8 bytes C2 85. The folders are created first, so the
  // refusal is due to the name and not to a missing folder.
  for (const char* name : {"a:b", "dot.", "space ", "q?", "star*", "pipe|", "ctl\x01",
                                 "c1\xC2\x85", "quote\""}) {
    fs::create_directories(dir / name);
    EXPECT_FALSE(open_directory_without_links(dir / name).has_value()) << name;
  }
  fs::create_directories(dir / "fine name");
  EXPECT_TRUE(open_directory_without_links(dir / "fine name").has_value());
  // The path leads back to the very folder just opened, but a ".." on the way is refused rather
  // than resolved.
  EXPECT_FALSE(open_directory_without_links(dir / "fine name" / ".." / "fine name").has_value());
  write_file(dir / "one", "1");
  // A regular file is accepted too, as long as it has a single link. The second name created next
  // raises its link count to two, and then even the original name is refused.
  EXPECT_TRUE(open_directory_without_links(dir / "one").has_value());
  fs::create_hard_link(dir / "one", dir / "two");
  EXPECT_FALSE(open_directory_without_links(dir / "one").has_value());
}

TEST_F(SandboxWorkspaceTest, ScratchFoldersGoOnlyWhileTheyAreTheirOwn) {
  auto w = open_sandbox_workspace(dir.string(), false);
  ASSERT_TRUE(w.has_value());
  fs::path first_dir;
  {
    // Locals are destroyed in reverse order, so `second` cleans up while `first` still has its
    // folder. The shared root may go only with the last of them.
    auto first = create_sandbox_scratch_dir(*w);
    auto second = create_sandbox_scratch_dir(*w);
    ASSERT_TRUE(first.has_value() && second.has_value());
    EXPECT_NE(first->run_dir(), second->run_dir());
    EXPECT_EQ(first->scratch_root(), dir / ".nuvra-sandbox");
    first_dir = first->run_dir();
    // Gives the folder some content, so the cleanup has to remove more than an empty directory.
    write_file(first_dir / "inside", "x");
    // `second` goes first; the root stays while `first` still has its folder.
  }
  EXPECT_FALSE(fs::exists(dir / ".nuvra-sandbox"));
  {
    auto guard = create_sandbox_scratch_dir(*w);
    ASSERT_TRUE(guard.has_value());
    const fs::path run = guard->run_dir();
    // The guard now finds a folder at its path that it did not create. It must leave that one
    // alone, and so the scratch root stays as well.
    fs::rename(run, dir / "moved-away");
    fs::create_directory(run);  // another folder under the same name
  }
  EXPECT_TRUE(fs::exists(dir / ".nuvra-sandbox"));
  fs::remove_all(dir / ".nuvra-sandbox");
  // The scratch root's name may already be taken: by a file here, by a link below. Following the
  // link would put scratch data outside the workspace.
  write_file(dir / ".nuvra-sandbox", "a file");
  EXPECT_FALSE(create_sandbox_scratch_dir(*w).has_value());
  fs::remove(dir / ".nuvra-sandbox");
  fs::create_directories(temp_path() / "target");
  fs::create_directory_symlink(temp_path() / "target", dir / ".nuvra-sandbox");
  EXPECT_FALSE(create_sandbox_scratch_dir(*w).has_value());
}

TEST_F(SandboxWorkspaceTest, RunReferencesDifferWithinOneClockTick) {
  auto w = open_sandbox_workspace(dir.string(), false);
  ASSERT_TRUE(w.has_value());
  // A repeated reference would collapse in the set and lower its final size. Uniqueness matters
  // because the reference names the run's folder in the image store.
  std::set<std::string> refs;
  for (int i = 0; i < 100; ++i) {
    const std::string ref = new_sandbox_run_ref(*w);
    ASSERT_EQ(ref.size(), 20u);
    // The search starts at index 4, past "run-", so the 16 characters after it must be lowercase
    // hexadecimal digits.
    ASSERT_TRUE(ref.find_first_not_of("0123456789abcdef", 4) == std::string::npos) << ref;
    refs.insert(ref);
  }
  EXPECT_EQ(refs.size(), 100u);
}

}  // namespace
}  // namespace nuvra::sandbox
