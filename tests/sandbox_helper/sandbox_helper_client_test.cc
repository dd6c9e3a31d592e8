// The desktop's helper client against the built NuvraSandboxVMService, installed where the
// installer puts it and started as the service manager starts it: commands run in the
// simulated VM, their events reach the observer while they run, cancel and time-out end them,
// and only the approved executable is started.
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <boost/json.hpp>

#include "domain/command_runs/vm_shell.h"
#include "domain/connectors/auth/auth_registry.h"
#include "domain/sandbox/helper_process.h"
#include "domain/sandbox/image_smoke.h"
#include "domain/sandbox/image_store.h"
#include "domain/sandbox/vm_command.h"
#include "platform/hyperv_socket.h"
#include "platform/named_pipe.h"
#include "platform/service_manager.h"
#include "proto/setup_request.h"
#include "sandbox_fixture.h"
#include "testing/processes.h"
#include "utils/hash.h"

namespace {

namespace fs = std::filesystem;
namespace bj = boost::json;
namespace p = nuvra::proto;
namespace sb = nuvra::sandbox;
using nuvra::sandbox_vm::testing::request_frame;
using nuvra::sandbox_vm::testing::SandboxEnvironment;
using Clock = std::chrono::steady_clock;

std::string slurp(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

std::string outcome(const sb::SandboxHelperOutcome& r) {
  if (!r) return std::string(r.error().text());
  std::string s = "out=" + r->stdout_text + " err=" + r->stderr_text;
  if (r->exit_code) s += " exit=" + std::to_string(*r->exit_code);
  if (r->timed_out) s += " timed_out";
  if (r->cancelled) s += " cancelled";
  return s;
}

p::SandboxVmHelperSetupRequest parsed(const bj::object& request) {
  auto r = p::decode_setup_frame(request_frame(request), p::kMaxGuestCommandTimeoutMs,
                                 p::kMaxGuestOutputBudgetBytes);
  if (!r) throw std::runtime_error("test request refused");
  return std::move(*r);
}

// A signed image the chat shell's strict check takes: its SBOM attests the egress relay and
// its contract names the guest's node version.
std::string attested_image(const fs::path& store, bool desktop) {
  return nuvra::sandbox_vm::testing::write_signed_image(store, desktop, 6, [&](bj::object& m) {
    for (auto& t : m["tools"].as_array())
      if (t.at("key") == "node") t.as_object()["version"] = "24.15.0";
    const std::string sbom =
        std::string(R"({"name":")") +
        (desktop ? "nuvra-sandbox-vm-desktop-x86_64" : "nuvra-sandbox-vm-x86_64") +
        R"(","nuvraRootAttestation":{"fixedBinaries":[{"path":"/usr/libexec/nuvra-egress-relay","sha256":")" +
        std::string(64, 'c') + "\"}]}}";
    std::ofstream(store / "images" / "x86_64" / ".staging" / "image" / "sbom.spdx.json",
                  std::ios::binary | std::ios::trunc)
        << sbom;
    for (auto& f : m["files"].as_array())
      if (f.at("kind") == "sbom") {
        f.as_object()["sha256"] = nuvra::sha256_hex_bytes(sbom);
        f.as_object()["size"] = sbom.size();
      }
  });
}

class SandboxHelperClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    env.install_service();
    digest = env.add_image();
  }
  void TearDown() override {
    if (service_pid_ > 0) {
      ::kill(service_pid_, SIGTERM);
      ::waitpid(service_pid_, nullptr, 0);
    }
  }
  bool start_service() {
    const nuvra::testing::PreparedExec exec(env.service().string(),
                                            {env.owner_sid(), "--service-v1"},
                                            {{"NUVRA_STANDIN_SERVICE", "NuvraSandboxVMService"}});
    const std::string log = (env.root() / "service.log").string();
    service_pid_ = ::fork();
    if (service_pid_ == 0) {
      const int fd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
      ::dup2(fd, 1);
      ::dup2(fd, 2);
      exec.run();
    }
    const auto deadline = Clock::now() + std::chrono::seconds(30);
    while (Clock::now() < deadline) {
      auto s = nuvra::platform::query_service_status("NuvraSandboxVMService");
      if (s && s->current_state == nuvra::platform::kServiceRunning) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  }
  sb::SandboxHelperOutcome run(const bj::object& request,
                               std::shared_ptr<std::atomic<bool>> cancel = nullptr,
                               std::shared_ptr<sb::SandboxHelperObserver> observer = nullptr) {
    return sb::run_sandbox_vm_helper_watched(parsed(request), p::kMaxGuestCommandTimeoutMs,
                                             p::kMaxGuestOutputBudgetBytes, 1, cancel, observer);
  }

  SandboxEnvironment env;
  std::string digest;
  pid_t service_pid_ = -1;
};

TEST_F(SandboxHelperClientTest, OneCommandRunsInTheVm) {
  ASSERT_TRUE(start_service());
  std::mutex lock;
  std::vector<std::string> kinds;
  auto observer =
      std::make_shared<sb::SandboxHelperObserver>([&](const p::SandboxVmHelperEvent& e) {
        std::lock_guard hold(lock);
        kinds.emplace_back(p::event_kind(e));
      });
  EXPECT_EQ(outcome(run(env.chat_request(digest, "echo hello; echo oops >&2; exit 3"), nullptr,
                        observer)),
            "out=hello\n err=oops\n exit=3");
  ASSERT_GE(kinds.size(), 4u);
  EXPECT_EQ(kinds.front(), "preparing");
  EXPECT_EQ(kinds.back(), "result");

  EXPECT_EQ(outcome(run(env.project_request(digest, "python", {"-c", "print(6 * 7)"}))),
            "out=42\n err= exit=0");
}

TEST_F(SandboxHelperClientTest, TimeOutAndCancelEndTheRun) {
  ASSERT_TRUE(start_service());
  bj::object slow = env.chat_request(digest, "sleep 30");
  slow["guest_command"].as_object()["timeout_ms"] = 500;
  EXPECT_EQ(outcome(run(slow)), "out= err= timed_out");

  auto cancel = std::make_shared<std::atomic<bool>>(false);
  auto observer =
      std::make_shared<sb::SandboxHelperObserver>([&](const p::SandboxVmHelperEvent& e) {
        if (std::holds_alternative<p::EventGuestReady>(e)) cancel->store(true);
      });
  const auto started = Clock::now();
  EXPECT_EQ(outcome(run(env.chat_request(digest, "sleep 60"), cancel, observer)),
            "out= err= cancelled");
  EXPECT_LT(Clock::now() - started, std::chrono::seconds(30));
}

// The service is not running here: a helper that started would fail the protocol instead.
TEST_F(SandboxHelperClientTest, OnlyTheApprovedServiceIsStarted) {
  const fs::path service = env.service();
  const fs::path original = env.root() / "service.copy";
  fs::copy_file(service, original);
  {
    std::fstream f(service, std::ios::in | std::ios::out | std::ios::binary);
    f.seekp(-1, std::ios::end);
    f.put('\x7f');
    ASSERT_TRUE(f.good());
  }
  ASSERT_NE(slurp(service), slurp(original));
  EXPECT_EQ(outcome(run(env.chat_request(digest, "true"))), "workspace_sandbox_unavailable");
  // A link to the approved bytes.
  fs::remove(service);
  fs::create_symlink(original, service);
  EXPECT_EQ(outcome(run(env.chat_request(digest, "true"))), "workspace_sandbox_unavailable");
  fs::remove(service);
  fs::copy_file(original, service);
  ASSERT_TRUE(start_service());
  EXPECT_EQ(outcome(run(env.chat_request(digest, "true"))), "out= err= exit=0");
}

// The smoke test's own request runs in the VM; the stand-in guest shares no files back, so
// the marker never reaches the host and the candidate is rejected.
TEST_F(SandboxHelperClientTest, TheSmokeTestRequestRunsInTheVm) {
  ASSERT_TRUE(start_service());
  const fs::path store_root = env.store().parent_path().parent_path();
  const auto store = sb::open_sandbox_image_store(env.store());
  sb::SandboxImageStoreState state;
  state.candidate = sb::SandboxImageSlot{sb::SandboxImageArchitecture::kX86_64, digest, 5};
  ASSERT_TRUE(sb::write_sandbox_image_store_state(store, state).has_value());
  std::optional<sb::SandboxHelperOutcome> seen;
  auto verdict = sb::run_sandbox_image_smoke_test(
      store_root, [&](const p::SandboxVmHelperSetupRequest& request, std::uint64_t timeout,
                      std::uint64_t budget, std::uint64_t minimum) {
        seen = sb::run_sandbox_vm_helper(request, timeout, budget, minimum);
        return *seen;
      });
  ASSERT_TRUE(seen.has_value());
  EXPECT_EQ(outcome(*seen), "out=nuvra-sandbox-image-smoke-v1\n err= exit=0");
  EXPECT_EQ(verdict.error().text(), "sandbox_image_smoke_failed");
  auto after = sb::read_sandbox_image_store_state(store);
  ASSERT_TRUE(after.has_value());
  EXPECT_EQ(after->rejected_identity, digest);
  EXPECT_FALSE(after->candidate);
}

TEST_F(SandboxHelperClientTest, AStoppedServiceFailsTheRun) {
  EXPECT_EQ(outcome(run(env.chat_request(digest, "true"))), "sandbox_helper_protocol_failed");
}

// A project tool through the one-shot runner: the image checked, the request built from the
// pinned workspace, the command run in the VM and the result given once its run folder is gone.
TEST_F(SandboxHelperClientTest, AProjectToolRunsThroughTheOneShotRunner) {
  ASSERT_TRUE(start_service());
  const fs::path store_root = env.store().parent_path().parent_path();
  const auto store = sb::open_sandbox_image_store(env.store());
  sb::SandboxImageStoreState state;
  state.current = sb::SandboxImageSlot{sb::SandboxImageArchitecture::kX86_64, digest, 5};
  ASSERT_TRUE(sb::write_sandbox_image_store_state(store, state).has_value());
  auto workspace = sb::open_sandbox_workspace(env.workspace().string(), false);
  ASSERT_TRUE(workspace.has_value());
  auto ran = sb::run_sandbox_vm_command(
      store_root, {"/usr/bin/env", {"python3", "-c", "print(6 * 7)"}, env.workspace().string()},
      *workspace, 20'000, 4'096, nullptr, {});
  ASSERT_TRUE(ran.has_value()) << ran.error().text();
  EXPECT_EQ(ran->stdout_text, "42\n");
  EXPECT_EQ(ran->exit_code, 0);
  EXPECT_EQ(ran->evidence.image_digest, digest);
  EXPECT_EQ(ran->evidence.executable_key, "python");
  EXPECT_TRUE(ran->evidence.vm_stop_confirmed);
  EXPECT_FALSE(fs::exists(env.store() / "runs") && !fs::is_empty(env.store() / "runs"));

  // A time-out is a result without an exit code, not an error.
  auto slow = sb::run_sandbox_vm_command(
      store_root,
      {"/usr/bin/python3", {"-c", "import time; time.sleep(30)"}, env.workspace().string()},
      *workspace, 500, 4'096, nullptr, {});
  ASSERT_TRUE(slow.has_value()) << slow.error().text();
  EXPECT_TRUE(slow->timed_out);
  EXPECT_FALSE(slow->exit_code.has_value());
}

// The workspace shell's VM side against the built service: a script without network runs in
// a one-shot machine with a run cache that is gone afterwards; the allowlist network runs with
// the guest's egress relay, stopped and accounted afterwards.
TEST_F(SandboxHelperClientTest, AShellScriptRunsInTheVmWithoutNetwork) {
  ASSERT_TRUE(start_service());
  const fs::path store_root = env.store().parent_path().parent_path();
  const std::string attested = attested_image(env.store(), false);
  const auto store = sb::open_sandbox_image_store(env.store());
  sb::SandboxImageStoreState state;
  state.current = sb::SandboxImageSlot{sb::SandboxImageArchitecture::kX86_64, attested, 6};
  ASSERT_TRUE(sb::write_sandbox_image_store_state(store, state).has_value());
  ::setenv("NUVRA_DATA_DIR", store_root.c_str(), 1);
  EXPECT_EQ(sb::sandbox_vm_readiness_code().value_or("ready"), "ready");

  namespace runs = nuvra::domain::command_runs;
  runs::VmShellRequest request;
  request.tool_cache = sb::tool_cache_mode(false, "req-vm-1");
  request.script = sb::vm_shell_script(request.tool_cache, "echo from the vm; echo $NUVRA_SANDBOX");
  request.cwd = env.workspace().string();
  request.workspace_root = env.workspace().string();
  request.timeout_ms = 20'000;
  request.max_output_bytes = 4'096;
  request.network = runs::ShellNetworkMode::kNone;
  std::vector<runs::CommandProgress> events;
  std::mutex lock;
  auto sink = std::make_shared<const std::function<void(runs::CommandProgress)>>(
      [&](runs::CommandProgress p) {
        std::lock_guard hold(lock);
        events.push_back(std::move(p));
      });
  auto ran = runs::run_shell_in_vm_machine(request, sink, nullptr, Clock::now());
  ASSERT_TRUE(ran.has_value()) << ran.error().text();
  EXPECT_EQ(ran->stdout_bytes, "from the vm\n1\n");
  EXPECT_EQ(ran->exit_code, 0);
  const auto& evidence = ran->sandbox_evidence->as_object();
  EXPECT_EQ(evidence.at("target"), "vm");
  EXPECT_EQ(evidence.at("network"), "none");
  EXPECT_EQ(evidence.at("policyId"), "chat-shell-v1");
  EXPECT_EQ(evidence.at("egress").at("hosts"), bj::array{});
  EXPECT_EQ(evidence.at("git").at("connected"), false);
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events.front().stage, "command_started");
  EXPECT_EQ(events.front().metadata->at("toolCache"), "run");
  EXPECT_FALSE(fs::exists(env.workspace() / ".nuvra" / "vm-cache-runs"));

  // The allowlist network starts the guest's egress relay for the run and stops it after;
  // the script reached nothing, so the relay reports no host.
  request.network = runs::ShellNetworkMode::kAllowlist;
  auto relayed = runs::run_shell_in_vm_machine(request, sink, nullptr, Clock::now());
  ASSERT_TRUE(relayed.has_value()) << relayed.error().text();
  EXPECT_EQ(relayed->stdout_bytes, "from the vm\n1\n");
  const auto& with_relay = relayed->sandbox_evidence->as_object();
  EXPECT_EQ(with_relay.at("network"), "allowlist");
  EXPECT_EQ(with_relay.at("egress").at("hosts"), bj::array{});
  EXPECT_EQ(with_relay.at("egress").at("refusedHosts"), bj::array{});
  EXPECT_EQ(with_relay.at("git"), (bj::object{{"connected", false}, {"repos", bj::array{}}}));

  // A connected GitHub connection that no grant lets read: the run goes ahead without git
  // access, and says why.
  {
    namespace auth = nuvra::domain::connectors::auth;
    auth::ConnectionAuthRegistry registry;
    auth::ConnectionAuthState& github = registry.connections["app:github"];
    github.instance_id = "app:github";
    github.connector_id = "github";
    github.auth_kind = "oauth";
    github.lifecycle_state = auth::ConnectionLifecycleState::kConnected;
    github.updated_at = "2026-01-01T00:00:00+00:00";
    ASSERT_TRUE(auth::save_connection_auth_registry(
        auth::resolve_connection_auth_registry_path().path, registry));
  }
  auto ungranted = runs::run_shell_in_vm_machine(request, sink, nullptr, Clock::now());
  ASSERT_TRUE(ungranted.has_value()) << ungranted.error().text();
  EXPECT_EQ(
      ungranted->sandbox_evidence->as_object().at("git"),
      (bj::object{{"connected", false}, {"repos", bj::array{}}, {"reason", "no_read_grant"}}));
  EXPECT_FALSE(fs::exists(env.workspace() / ".nuvra-sandbox") &&
               !fs::is_empty(env.workspace() / ".nuvra-sandbox"));

  // One invalid user host refuses the whole run before any machine starts.
  request.user_hosts = {"example.org", "10.0.0.1"};
  auto refused = runs::run_shell_in_vm_machine(request, sink, nullptr, Clock::now());
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().text(), "sandbox_egress_unavailable");
  request.user_hosts.clear();
  EXPECT_FALSE(fs::exists(env.workspace() / ".nuvra" / "vm-cache-runs"));

  // The persistent machine needs the installed desktop component.
  request.network = runs::ShellNetworkMode::kNone;
  request.machine = "other-machine";
  request.tool_cache = sb::ToolCacheMode{sb::ToolCacheMode::Kind::kMachine, {}};
  auto other = runs::run_shell_in_vm_machine(request, sink, nullptr, Clock::now());
  ASSERT_FALSE(other.has_value());
  EXPECT_EQ(other.error().text(), "sandbox_desktop_not_installed");
  ::unsetenv("NUVRA_DATA_DIR");
}

// The current image one whose SBOM attests the guest's egress relay, as a chat shell needs;
// the storage root it is under.
fs::path install_attested_image(SandboxEnvironment& env) {
  const fs::path store_root = env.store().parent_path().parent_path();
  sb::SandboxImageStoreState state;
  state.current = sb::SandboxImageSlot{sb::SandboxImageArchitecture::kX86_64,
                                       attested_image(env.store(), false), 6};
  EXPECT_TRUE(sb::write_sandbox_image_store_state(sb::open_sandbox_image_store(env.store()), state)
                  .has_value());
  return store_root;
}

// A project on a network mount or a removable disk, as the system's mount table and sysfs tell
// it (here tables of the test's own: the machine's mounts with the workspace mounted over), is
// not given to the VM; on a fixed disk the same project runs.
TEST_F(SandboxHelperClientTest, AProjectOnANetworkOrRemovableDriveStaysOutOfTheVm) {
  ASSERT_TRUE(start_service());
  const fs::path store_root = install_attested_image(env);
  ::setenv("NUVRA_DATA_DIR", store_root.c_str(), 1);
  const fs::path sysfs = env.root() / "sys";
  const fs::path disk = sysfs / "devices" / "virtual" / "block" / "sdz";
  fs::create_directories(disk / "sdz1");
  std::ofstream(disk / "sdz1" / "partition") << "1\n";
  fs::create_directories(sysfs / "dev" / "block");
  fs::create_directory_symlink(disk / "sdz1", sysfs / "dev" / "block" / "259:77");
  const fs::path table = env.root() / "mountinfo";
  ::setenv("NUVRA_STANDIN_MOUNT_TABLE", table.c_str(), 1);
  ::setenv("NUVRA_STANDIN_SYSFS_ROOT", sysfs.c_str(), 1);
  const std::string workspace = fs::canonical(env.workspace()).string();

  namespace runs = nuvra::domain::command_runs;
  runs::VmShellRequest request;
  request.tool_cache = sb::tool_cache_mode(false, "req-vm-drive");
  request.script = sb::vm_shell_script(request.tool_cache, "echo in the vm");
  request.cwd = env.workspace().string();
  request.workspace_root = env.workspace().string();
  request.timeout_ms = 20'000;
  request.max_output_bytes = 4'096;
  request.network = runs::ShellNetworkMode::kNone;
  const struct {
    std::string mount;  // the workspace's line: type and source
    std::string removable;
    std::string outcome;
  } cases[] = {
      {"nfs4 server:/export", "0", "sandbox_windows_project_location"},
      {"cifs //server/share", "0", "sandbox_windows_project_location"},
      {"fuse.sshfs me@host:/", "0", "sandbox_windows_project_location"},
      {"ext4 /dev/sdz1", "1", "sandbox_windows_project_location"},
      {"ext4 /dev/sdz1", "0", "in the vm\n"},
  };
  for (const auto& c : cases) {
    std::ofstream(table, std::ios::trunc) << slurp("/proc/self/mountinfo") << "9001 1 259:77 / "
                                          << workspace << " rw - " << c.mount << " rw\n";
    std::ofstream(disk / "removable", std::ios::trunc) << c.removable << "\n";
    auto ran = runs::run_shell_in_vm_machine(request, nullptr, nullptr, Clock::now());
    EXPECT_EQ(ran ? ran->stdout_bytes : std::string(ran.error().text()), c.outcome)
        << c.mount << " removable=" << c.removable;
  }
  ::unsetenv("NUVRA_STANDIN_MOUNT_TABLE");
  ::unsetenv("NUVRA_STANDIN_SYSFS_ROOT");
  ::unsetenv("NUVRA_DATA_DIR");
}

// The guest's side of the relay while a run lasts: connections on the VM's egress socket get
// the relay's answers, and what was refused is in the run's evidence.
TEST_F(SandboxHelperClientTest, TheGuestsConnectionsMeetTheRelay) {
  ASSERT_TRUE(start_service());
  const fs::path store_root = install_attested_image(env);
  ::setenv("NUVRA_DATA_DIR", store_root.c_str(), 1);
  namespace runs = nuvra::domain::command_runs;
  runs::VmShellRequest request;
  request.tool_cache = sb::tool_cache_mode(false, "req-vm-2");
  request.script = sb::vm_shell_script(request.tool_cache, "echo started; sleep 60");
  request.live_output = std::make_shared<runs::LiveOutput>();
  request.cwd = env.workspace().string();
  request.workspace_root = env.workspace().string();
  request.timeout_ms = 90'000;
  request.max_output_bytes = 4'096;
  request.network = runs::ShellNetworkMode::kAllowlist;
  request.user_hosts = {"localhost"};
  auto cancel = std::make_shared<std::atomic<bool>>(false);
  std::optional<nuvra::Result<runs::CommandRunOutcome>> ran;
  std::thread run(
      [&] { ran = runs::run_shell_in_vm_machine(request, nullptr, cancel, Clock::now()); });

  // The VM's egress service socket, once the service has bound it for the run.
  const std::string service = "00000fd5-facb-11e6-bd58-64006a7986d3";
  std::optional<nuvra::platform::HvSocketAddress> address;
  for (int i = 0; i < 3000 && !address; ++i) {
    std::error_code ec;
    for (const auto& vm : fs::directory_iterator(nuvra::platform::standin_run_dir() / "hvsock", ec))
      if (fs::exists(vm.path() / (service + ".sock")))
        address = nuvra::platform::HvSocketAddress{vm.path().filename().string(), service};
    if (!address) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_TRUE(address.has_value());
  // A refused dial fails the test and gives a socket that is not open: never the value of a
  // failed result, whose garbage descriptor would later close one of this process's own.
  auto dial = [&] {
    auto guest = nuvra::platform::hv_connect(*address, std::chrono::seconds(10));
    if (!guest) {
      ADD_FAILURE() << "dial: " << guest.error().display();
      return nuvra::platform::StreamSocket();
    }
    return std::move(*guest);
  };
  auto answer_to = [&](const std::string& head) {
    auto guest = dial();
    EXPECT_TRUE(guest.write_all(head).has_value());
    std::string got;
    char c = 0;
    while (guest.read_exact(&c, 1, nuvra::platform::deadline_after(std::chrono::seconds(10))))
      got += c;
    return got;
  };
  auto refusal = [](int code, std::string_view reason, std::string_view message) {
    const std::string body = "Nuvra Sandbox: " + std::string(message) + "\n";
    return "HTTP/1.1 " + std::to_string(code) + " " + std::string(reason) +
           "\r\nProxy-Agent: Nuvra-Sandbox/0.1.0\r\nContent-Type: text/plain\r\nContent-Length: " +
           std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
  };
  const struct {
    std::string head;
    std::string answer;
  } cases[] = {
      {"CONNECT blocked.example:443 HTTP/1.1\r\n\r\n",
       refusal(403, "Forbidden", "this host is not on the allowed list")},
      {"CONNECT registry.npmjs.org:80 HTTP/1.1\r\n\r\n",
       refusal(403, "Forbidden", "this host is not on the allowed list")},
      // A user host, but loopback.
      {"CONNECT LocalHost.:443 HTTP/1.1\r\n\r\n",
       refusal(403, "Forbidden", "the host resolved to a private address")},
      {"GET http://plain.example/ HTTP/1.1\r\n\r\n",
       refusal(403, "Forbidden", "plain HTTP is not allowed; use HTTPS")},
  };
  for (const auto& c : cases) EXPECT_EQ(answer_to(c.head), c.answer) << c.head;
  // 32 open at once under the allowlist limits: the 33rd is turned away.
  std::vector<nuvra::platform::StreamSocket> held;
  for (int i = 0; i < 32; ++i) {
    held.push_back(dial());
    EXPECT_TRUE(held.back().write_all("CONNECT").has_value());
  }
  std::string turned_away;
  for (int i = 0; i < 300 && turned_away.empty(); ++i) {
    turned_away = answer_to("");
    if (turned_away.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_EQ(turned_away, refusal(503, "Service Unavailable", "connection budget exhausted"));
  // Cancelled once the command runs, so the run ends as a cancelled result.
  for (int i = 0; i < 3000; ++i) {
    {
      std::lock_guard hold(request.live_output->mutex);
      if (request.live_output->bytes.find("started") != std::string::npos) break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  cancel->store(true);
  run.join();
  ASSERT_TRUE(ran.has_value());
  ASSERT_TRUE(ran->has_value()) << (*ran).error().text();
  EXPECT_TRUE((*ran)->cancelled);
  const auto& evidence = (*ran)->sandbox_evidence->as_object();
  EXPECT_EQ(evidence.at("egress"),
            (bj::object{{"hosts", bj::array{}},
                        {"refusedHosts", bj::array{"blocked.example", "localhost", "plain.example",
                                                   "registry.npmjs.org"}}}));
  ::unsetenv("NUVRA_DATA_DIR");
}

// Public HTTPS runs boot the installed VM desktop component and hold the VM desktop: while one
// runs a second is refused, and once it has ended the next is admitted.
TEST_F(SandboxHelperClientTest, OnePublicHttpsRunHoldsTheVmDesktopAtATime) {
  ASSERT_TRUE(start_service());
  const fs::path store_root = env.store().parent_path().parent_path();
  sb::SandboxImageStoreState state;
  state.current = sb::SandboxImageSlot{sb::SandboxImageArchitecture::kX86_64,
                                       attested_image(env.desktop_store(), true), 6};
  ASSERT_TRUE(
      sb::write_sandbox_image_store_state(sb::open_sandbox_image_store(env.desktop_store()), state)
          .has_value());
  ::setenv("NUVRA_DATA_DIR", store_root.c_str(), 1);

  namespace runs = nuvra::domain::command_runs;
  const auto request = [&](std::string script) {
    runs::VmShellRequest r;
    r.tool_cache = sb::tool_cache_mode(false, "req-desktop");
    r.script = std::move(script);
    r.cwd = env.workspace().string();
    r.workspace_root = env.workspace().string();
    r.timeout_ms = 60'000;
    r.max_output_bytes = 4'096;
    r.network = runs::ShellNetworkMode::kPublicHttps;
    return r;
  };
  auto cancel = std::make_shared<std::atomic<bool>>(false);
  std::atomic<bool> up{false};
  auto sink = std::make_shared<const std::function<void(runs::CommandProgress)>>(
      [&](runs::CommandProgress p) {
        if (p.stage == "stdout" && p.summary == "up") up = true;
      });
  std::optional<nuvra::Result<runs::CommandRunOutcome>> first;
  std::thread holder([&] {
    first = runs::run_shell_in_vm_machine(request("echo up; sleep 60"), sink, cancel, Clock::now());
  });
  // The first run's command is running in its machine.
  for (int i = 0; i < 3000 && !up; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  const bool held = up && runs::vm_desktop_running();
  auto second =
      runs::run_shell_in_vm_machine(request("echo second"), nullptr, nullptr, Clock::now());
  cancel->store(true);
  holder.join();
  ASSERT_TRUE(held) << "the first run never got its machine going";
  ASSERT_FALSE(second.has_value());
  EXPECT_EQ(second.error().text(), "sandbox_desktop_already_open");
  ASSERT_TRUE(first.has_value());
  // The held run ended by the cancel, not by itself.
  if (first->has_value())
    EXPECT_TRUE((*first)->cancelled);
  else
    EXPECT_EQ(first->error().text(), "sandbox_command_cancelled");
  EXPECT_FALSE(runs::vm_desktop_running());

  auto third = runs::run_shell_in_vm_machine(request("echo third"), nullptr, nullptr, Clock::now());
  ASSERT_TRUE(third.has_value()) << third.error().text();
  EXPECT_EQ(third->stdout_bytes, "third\n");
  EXPECT_EQ(third->sandbox_evidence->at("network"), "public_https");
  EXPECT_FALSE(runs::vm_desktop_running());
  ::unsetenv("NUVRA_DATA_DIR");
}

}  // namespace
