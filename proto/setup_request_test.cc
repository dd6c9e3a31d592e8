// Setup frames read into validated requests: the rules as tables of frames, the constructors'
// steps, the path rules and the canonical key order.
#include "proto/setup_request.h"
#include "utils/record.h"

#include <functional>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <boost/json/value.hpp>

namespace nuvra::proto {
namespace {

namespace bj = boost::json;

const std::string kDigest(64, 'a');

bj::object project_request() {
  return bj::parse(R"({
    "kind": "setup", "version": 2, "run_ref": "run-0123456789abcdef",
    "image_digest": ")" +
                   kDigest + R"(", "architecture": "x86_64",
    "sandbox_image_store_root": "C:\\Users\\me\\AppData\\runtime\\sandbox-vm",
    "host_workspace_path": "/home/me/project", "workspace_identity": "windows:1:2",
    "policy_id": "project-command-v1",
    "guest_command": {"workspace_root": "/workspace", "cwd": ".", "executable": "git",
                      "argv": ["status"], "timeout_ms": 30000, "output_budget_bytes": 4096},
    "readonly_dependency_roots": [], "readonly_hardlinked_files": []})")
      .as_object();
}

bj::object chat_request() {
  bj::object o = project_request();
  o["policy_id"] = "chat-shell-v1";
  o["guest_command"].as_object()["executable"] = "shell";
  o["guest_command"].as_object()["argv"] = bj::array{"-lc", "echo hi"};
  return o;
}

std::string frame_of(const bj::value& v) { return frame_bytes(bj::serialize(v)); }

ProtoResult<SandboxVmHelperSetupRequest> parse(const bj::value& v) {
  return decode_setup_frame(frame_of(v), kMaxGuestCommandTimeoutMs, kMaxGuestOutputBudgetBytes);
}

// "ok", or the refusal's code text.
std::string outcome(const ProtoResult<SandboxVmHelperSetupRequest>& r) {
  return r ? "ok" : std::string(r.error().text());
}

constexpr const char* kFailed = "sandbox_helper_protocol_failed";

TEST(SetupFrame, AppliesTheRulesInTheirOrder) {
  using Edit = std::function<void(bj::object&)>;
  auto command = [](bj::object& o) -> bj::object& { return o["guest_command"].as_object(); };
  const struct {
    const char* name;
    bool chat;
    Edit edit;
    const char* expected;
  } cases[] = {
      {"project request", false, [](bj::object&) {}, "ok"},
      {"chat request", true, [](bj::object&) {}, "ok"},
      {"float version", false, [](bj::object& o) { o["version"] = 2.0; }, kFailed},
      {"string version", false, [](bj::object& o) { o["version"] = "2"; }, kFailed},
      {"version 3", false, [](bj::object& o) { o["version"] = 3; }, kFailed},
      {"no version", false, [](bj::object& o) { o.erase("version"); }, kFailed},
      {"extra key", false, [](bj::object& o) { o["extra"] = 1; }, kFailed},
      {"kind other", false, [](bj::object& o) { o["kind"] = "run"; }, kFailed},
      {"no kind", false, [](bj::object& o) { o.erase("kind"); }, kFailed},
      {"timeout at limit", true,
       [&](bj::object& o) { command(o)["timeout_ms"] = kMaxGuestCommandTimeoutMs; }, "ok"},
      {"timeout over", true,
       [&](bj::object& o) { command(o)["timeout_ms"] = kMaxGuestCommandTimeoutMs + 1; }, kFailed},
      {"timeout zero", true, [&](bj::object& o) { command(o)["timeout_ms"] = 0; }, kFailed},
      {"budget at limit", true,
       [&](bj::object& o) { command(o)["output_budget_bytes"] = kMaxGuestOutputBudgetBytes; },
       "ok"},
      {"budget over", true,
       [&](bj::object& o) { command(o)["output_budget_bytes"] = kMaxGuestOutputBudgetBytes + 1; },
       kFailed},
      {"workspace root with slash", false,
       [&](bj::object& o) { command(o)["workspace_root"] = "/workspace/"; }, kFailed},
      {"workspace root case", false,
       [&](bj::object& o) { command(o)["workspace_root"] = "/Workspace"; }, kFailed},
      {"guest command as array", false,
       [](bj::object& o) {
         o["guest_command"] = bj::array{"/workspace", "src", "git", bj::array{"log"}, 10, 10};
       },
       "ok"},
      {"digest 63", false, [](bj::object& o) { o["image_digest"] = std::string(63, 'a'); },
       kFailed},
      {"digest upper case", false,
       [](bj::object& o) { o["image_digest"] = "A" + std::string(63, 'a'); }, kFailed},
      {"posix store root", false,
       [](bj::object& o) { o["sandbox_image_store_root"] = "/var/lib/nuvra/runtime/sandbox-vm"; },
       "ok"},
      {"store root forward slashes", false,
       [](bj::object& o) { o["sandbox_image_store_root"] = "D:/data/runtime/sandbox-vm"; }, "ok"},
      {"store root dot", false,
       [](bj::object& o) { o["sandbox_image_store_root"] = "D:\\data.\\runtime\\sandbox-vm"; },
       kFailed},
      {"store root space", false,
       [](bj::object& o) { o["sandbox_image_store_root"] = "D:\\data \\runtime\\sandbox-vm"; },
       kFailed},
      {"store root bar", false,
       [](bj::object& o) { o["sandbox_image_store_root"] = "D:\\a|b\\runtime\\sandbox-vm"; },
       kFailed},
      {"posix root trailing slash", false,
       [](bj::object& o) { o["sandbox_image_store_root"] = "/x/runtime/sandbox-vm/"; }, kFailed},
      {"posix root double slash", false,
       [](bj::object& o) { o["sandbox_image_store_root"] = "/x//runtime/sandbox-vm"; }, kFailed},
      {"posix root dot dot", false,
       [](bj::object& o) { o["sandbox_image_store_root"] = "/x/../runtime/sandbox-vm"; }, kFailed},
      {"empty run_ref", false, [](bj::object& o) { o["run_ref"] = ""; }, kFailed},
      {"shell under project policy", false,
       [&](bj::object& o) {
         command(o)["executable"] = "shell";
         command(o)["argv"] = bj::array{"-lc", "true"};
       },
       "sandbox_tool_unavailable"},
      {"git under chat policy", true, [&](bj::object& o) { command(o)["executable"] = "git"; },
       "sandbox_tool_unavailable"},
      {"blank script", true,
       [&](bj::object& o) {
         command(o)["argv"] = bj::array{"-lc", "   "};
       },
       kFailed},
      {"script at limit", true,
       [&](bj::object& o) {
         command(o)["argv"] = bj::array{"-lc", std::string(kMaxChatShellScript, 'x')};
       },
       "ok"},
      {"script over", true,
       [&](bj::object& o) {
         command(o)["argv"] = bj::array{"-lc", std::string(kMaxChatShellScript + 1, 'x')};
       },
       kFailed},
      {"first argument", true,
       [&](bj::object& o) {
         command(o)["argv"] = bj::array{"-c", "x"};
       },
       kFailed},
      {"nul in argv", false,
       [&](bj::object& o) { command(o)["argv"] = bj::array{std::string("a\0b", 3)}; }, kFailed},
      {"cwd with dot dot", false, [&](bj::object& o) { command(o)["cwd"] = "a/../b"; }, kFailed},
      {"cwd leading dot", false, [&](bj::object& o) { command(o)["cwd"] = "./src//lib"; }, "ok"},
      {"cwd rooted", false, [&](bj::object& o) { command(o)["cwd"] = "\\src"; }, kFailed},
      {"cwd drive", false, [&](bj::object& o) { command(o)["cwd"] = "c:src"; }, kFailed},
      {"dependency root bad", false,
       [](bj::object& o) {
         o["readonly_dependency_roots"] = bj::array{"ok", "/abs"};
       },
       kFailed},
      {"trust bundle without egress", true,
       [](bj::object& o) { o["git_trust_bundle"] = "certs/ca.pem"; }, kFailed},
      {"trust bundle with egress", true,
       [](bj::object& o) {
         o["egress_socket_path"] = "/nuvra-egress/1-" + std::string(32, 'a');
         o["git_trust_bundle"] = "certs/ca.pem";
       },
       "ok"},
      {"egress under project policy", false, [](bj::object& o) { o["egress_socket_path"] = "/e"; },
       kFailed},
      {"egress 100 bytes", true,
       [](bj::object& o) { o["egress_socket_path"] = "/" + std::string(99, 'e'); }, "ok"},
      {"egress 101 bytes", true,
       [](bj::object& o) { o["egress_socket_path"] = "/" + std::string(100, 'e'); }, kFailed},
      {"egress root alone", true, [](bj::object& o) { o["egress_socket_path"] = "/"; }, "ok"},
      {"egress server share", true,
       [](bj::object& o) { o["egress_socket_path"] = "//server/share/x"; }, kFailed},
      {"egress device", true, [](bj::object& o) { o["egress_socket_path"] = "/\\.\\pipe"; },
       kFailed},
      {"egress dot dot", true, [](bj::object& o) { o["egress_socket_path"] = "/a/../b"; }, kFailed},
      {"egress null reads as absent", true,
       [](bj::object& o) { o["egress_socket_path"] = nullptr; }, "ok"},
      {"machine values without machine", true,
       [](bj::object& o) {
         o["machine_cpu_count"] = 4;
         o["machine_memory_mib"] = 8192;
       },
       kFailed},
      {"machine with both values", true,
       [](bj::object& o) {
         o["persistent_machine"] = "my-computer";
         o["machine_cpu_count"] = 4;
         o["machine_memory_mib"] = 8192;
       },
       "ok"},
      {"machine with one value", true,
       [](bj::object& o) {
         o["persistent_machine"] = "my-computer";
         o["machine_cpu_count"] = 4;
       },
       kFailed},
      {"machine name 7", true, [](bj::object& o) { o["persistent_machine"] = "abcdefg"; }, kFailed},
      {"machine name upper", true, [](bj::object& o) { o["persistent_machine"] = "My-computer"; },
       kFailed},
      {"machine memory low", true,
       [](bj::object& o) {
         o["persistent_machine"] = "my-computer";
         o["machine_cpu_count"] = 1;
         o["machine_memory_mib"] = 2047;
       },
       kFailed},
  };
  for (const auto& c : cases) {
    bj::object o = c.chat ? chat_request() : project_request();
    c.edit(o);
    EXPECT_EQ(outcome(parse(o)), c.expected) << c.name;
  }
}

bj::object policy(std::uint64_t cpu_count, std::uint64_t period, std::uint64_t quota) {
  return bj::object{{"workspace_access_profile", "read_only_capsule"},
                    {"cpu_count", cpu_count},
                    {"cpu_period_micros", period},
                    {"cpu_quota_micros", quota},
                    {"cpu_budget_micros", 1},
                    {"memory_bytes", 1},
                    {"output_bytes", 1},
                    {"process_count", 1},
                    {"scratch_bytes", 1},
                    {"wall_clock_ms", 1}};
}

TEST(SetupFrame, ChecksTheContainmentPolicy) {
  const struct {
    bj::value policy;
    const char* expected;
  } cases[] = {
      {policy(2, 100000, 200000), "ok"},
      {policy(2, 100000, 200001), kFailed},
      {policy(2, 50000, 1000), kFailed},
      {policy(2, 100000, 999), kFailed},
      {policy(0, 100000, 1000), kFailed},
      {policy(UINT64_MAX, 100000, UINT64_MAX), "ok"},
      {bj::array{"controlled_mutation", 1, 100000, 1000, 1, 1, 1, 1, 1, 1}, "ok"},
  };
  for (const auto& c : cases) {
    bj::object o = project_request();
    o["containment_policy"] = c.policy;
    EXPECT_EQ(outcome(parse(o)), c.expected) << bj::serialize(c.policy);
  }
  bj::object zero_memory = project_request();
  bj::object p = policy(1, 100000, 1000);
  p["memory_bytes"] = 0;
  zero_memory["containment_policy"] = p;
  EXPECT_EQ(outcome(parse(zero_memory)), kFailed);
}

TEST(SetupFrame, RefusesBadFraming) {
  const std::string good = frame_of(project_request());
  auto parse_bytes = [](const std::string& bytes) {
    return outcome(
        decode_setup_frame(bytes, kMaxGuestCommandTimeoutMs, kMaxGuestOutputBudgetBytes));
  };
  EXPECT_EQ(parse_bytes(good), "ok");
  EXPECT_EQ(parse_bytes(good + " "), kFailed);
  EXPECT_EQ(parse_bytes(good.substr(0, good.size() - 1)), kFailed);
  EXPECT_EQ(parse_bytes(std::string("\0\0\0\0", 4)), kFailed);
  EXPECT_EQ(parse_bytes(std::string("\0\x10\0\x01", 4) + std::string(1048577, ' ')), kFailed);
  EXPECT_EQ(parse_bytes("\0\0"), kFailed);
  EXPECT_EQ(parse_bytes(frame_bytes("{\"version\":2,\"run_ref\":\"\xff\"}")), kFailed);
  EXPECT_EQ(parse_bytes(frame_bytes("[2]")), kFailed);
  // Surrounding white space is no part of the frame's fault.
  std::string spaced = bj::serialize(project_request());
  EXPECT_EQ(parse_bytes(frame_bytes(" " + spaced + "\n")), "ok");
}

TEST(SetupFrame, VersionOneIsReadButNotServed) {
  bj::object v1 = project_request();
  v1["version"] = 1;
  v1.erase("sandbox_image_store_root");
  EXPECT_EQ(outcome(parse(v1)), "workspace_sandbox_unavailable");
  bj::object with_store = project_request();
  with_store["version"] = 1;
  EXPECT_EQ(outcome(parse(with_store)), kFailed);
  v1["extra"] = true;
  EXPECT_EQ(outcome(parse(v1)), kFailed);
}

TEST(SetupFrame, RefusesARepeatedKey) {
  std::string text = bj::serialize(project_request());
  text.insert(1, R"("run_ref":"run-0000000000000000",)");
  EXPECT_EQ(outcome(decode_setup_frame(frame_bytes(text), kMaxGuestCommandTimeoutMs,
                                       kMaxGuestOutputBudgetBytes)),
            kFailed);
  // Inside the guest command too, and whichever value comes last.
  std::string nested = bj::serialize(project_request());
  const std::size_t at = nested.find(R"("cwd":)");
  ASSERT_NE(at, std::string::npos);
  nested.insert(at, R"("cwd":".",)");
  EXPECT_EQ(outcome(decode_setup_frame(frame_bytes(nested), kMaxGuestCommandTimeoutMs,
                                       kMaxGuestOutputBudgetBytes)),
            kFailed);
}

TEST(SetupRequestEncoding, WritesEveryKeyInAscendingOrder) {
  bj::object o = chat_request();
  o["containment_policy"] = policy(1, 100000, 1000);
  o["egress_socket_path"] = "/nuvra-egress/1-" + std::string(32, 'a');
  o["git_trust_bundle"] = "ca.pem";
  o["persistent_machine"] = "my-computer";
  o["machine_cpu_count"] = 2;
  o["machine_memory_mib"] = 4096;
  auto request = parse(o);
  ASSERT_TRUE(request.has_value());
  auto frame = encode_setup_request_frame(*request);
  ASSERT_TRUE(frame.has_value());
  const std::string payload = frame->substr(4);
  const char* order[] = {"architecture",
                         "containment_policy",
                         "egress_socket_path",
                         "git_trust_bundle",
                         "guest_command",
                         "host_workspace_path",
                         "image_digest",
                         "kind",
                         "machine_cpu_count",
                         "machine_memory_mib",
                         "persistent_machine",
                         "policy_id",
                         "readonly_dependency_roots",
                         "readonly_hardlinked_files",
                         "run_ref",
                         "sandbox_image_store_root",
                         "version",
                         "workspace_identity"};
  std::size_t at = 0;
  for (const char* key : order) {
    const std::size_t found = payload.find(std::string("\"") + key + "\":", at);
    ASSERT_NE(found, std::string::npos) << key;
    at = found;
  }
  EXPECT_NE(payload.find(R"("guest_command":{"argv":["-lc","echo hi"],"cwd":".","executable":)"
                         R"("shell","output_budget_bytes":4096,"timeout_ms":30000,)"
                         R"("workspace_root":"/workspace"})"),
            std::string::npos);
  EXPECT_NE(payload.find(R"("containment_policy":{"cpu_budget_micros":1,"cpu_count":1,)"
                         R"("cpu_period_micros":100000,"cpu_quota_micros":1000,"memory_bytes":1,)"
                         R"("output_bytes":1,"process_count":1,"scratch_bytes":1,)"
                         R"("wall_clock_ms":1,"workspace_access_profile":"read_only_capsule"})"),
            std::string::npos);
  EXPECT_EQ(payload.find("\": "), std::string::npos);
  EXPECT_EQ(payload.find(", "), std::string::npos);
  // The kept size is the encoding's; a frame reads back as the same request.
  auto json_text = encode_setup_request_json(*request);
  ASSERT_TRUE(json_text.has_value());
  EXPECT_EQ(request->encoded_size(), json_text->size());
  EXPECT_EQ(*json_text, canonical_json_text(setup_request_value(*request, false)));
  EXPECT_EQ(frame->substr(4), canonical_json_text(setup_request_value(*request, true)));
  EXPECT_EQ(*json_text, canonical_json_text(setup_request_value(*request, false)));
  EXPECT_EQ(frame->substr(4), canonical_json_text(setup_request_value(*request, true)));
  auto again = decode_setup_frame(*frame, kMaxGuestCommandTimeoutMs, kMaxGuestOutputBudgetBytes);
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(encode_setup_request_frame(*again).value(), *frame);
}

TEST(SetupRequestConstruction, EachStepAddsItsPartOnce) {
  auto command = new_guest_command(GuestExecutable::kShell, {"-lc", "ls"}, ".", 1000, 100,
                                   kMaxGuestCommandTimeoutMs, kMaxGuestOutputBudgetBytes);
  ASSERT_TRUE(command.has_value());
  auto request =
      new_setup_request("run-1", kDigest, SandboxVmArchitecture::kX86_64, "/a/runtime/sandbox-vm",
                        "/w", "id", "chat-shell-v1", *command, {}, {});
  ASSERT_TRUE(request.has_value());
  EXPECT_FALSE(with_machine_performance(*request, 2, 4096).has_value());
  auto with_machine = with_persistent_machine(*request, "my-computer");
  ASSERT_TRUE(with_machine.has_value());
  EXPECT_FALSE(with_persistent_machine(*with_machine, "my-computer").has_value());
  auto with_performance = with_machine_performance(*with_machine, 64, 262144);
  ASSERT_TRUE(with_performance.has_value());
  EXPECT_FALSE(with_machine_performance(*with_performance, 2, 4096).has_value());
  EXPECT_FALSE(with_machine_performance(*with_machine, 65, 4096).has_value());
  EXPECT_FALSE(with_machine_performance(*with_machine, 2, 262145).has_value());

  auto with_egress = with_egress_socket_path(*request, "/x");
  ASSERT_TRUE(with_egress.has_value());
  EXPECT_FALSE(with_egress_socket_path(*with_egress, "/y").has_value());
  EXPECT_FALSE(with_git_trust_bundle(*with_egress, std::string(257, 'a')).has_value());
  EXPECT_TRUE(with_git_trust_bundle(*with_egress, std::string(256, 'a')).has_value());
}

TEST(SetupRequestConstruction, MeasuresTheWholeRequest) {
  auto command = new_guest_command(GuestExecutable::kGit, {"status"}, ".", 1000, 100,
                                   kMaxGuestCommandTimeoutMs, kMaxGuestOutputBudgetBytes);
  ASSERT_TRUE(command.has_value());
  // A workspace path that leaves room for exactly nothing more.
  auto base =
      new_setup_request("r", kDigest, SandboxVmArchitecture::kX86_64, "/a/runtime/sandbox-vm", "p",
                        "id", "project-command-v1", *command, {}, {});
  ASSERT_TRUE(base.has_value());
  const std::size_t room = kMaxEncodedRequest - base->encoded_size();
  auto fits =
      new_setup_request("r", kDigest, SandboxVmArchitecture::kX86_64, "/a/runtime/sandbox-vm",
                        "p" + std::string(room, 'x'), "id", "project-command-v1", *command, {}, {});
  ASSERT_TRUE(fits.has_value());
  EXPECT_EQ(fits->encoded_size(), kMaxEncodedRequest);
  EXPECT_FALSE(with_containment_policy(*fits, SandboxVmContainmentPolicyV1{}).has_value());
  auto over = new_setup_request("r", kDigest, SandboxVmArchitecture::kX86_64,
                                "/a/runtime/sandbox-vm", "p" + std::string(room + 1, 'x'), "id",
                                "project-command-v1", *command, {}, {});
  EXPECT_FALSE(over.has_value());
}

TEST(GuestCommandConstruction, LimitsTheEncodedCommand) {
  const std::size_t overhead =
      encode_guest_command_json(
          RawGuestCommandRequest{
              GuestWorkspaceRoot::kWorkspace, ".", GuestExecutable::kGit, {""}, 1, 1})
          ->size();
  auto at = new_guest_command(GuestExecutable::kGit, {std::string(65536 - overhead, 'a')}, ".", 1,
                              1, 10, 10);
  EXPECT_TRUE(at.has_value());
  auto over = new_guest_command(GuestExecutable::kGit, {std::string(65537 - overhead, 'a')}, ".", 1,
                                1, 10, 10);
  EXPECT_FALSE(over.has_value());
  // Control characters count as their six-byte escapes.
  auto escaped =
      new_guest_command(GuestExecutable::kGit, {std::string(11000, '\x01')}, ".", 1, 1, 10, 10);
  EXPECT_FALSE(escaped.has_value());
}

TEST(RelativeGuestPath, AcceptsPlainRelativePaths) {
  for (const char* ok : {".", "a", "./a", "a//b", "a/./b", "a\\b", "..a", "a.."}) {
    EXPECT_TRUE(is_relative_guest_path(ok)) << ok;
  }
  for (const char* bad : {"", "/a", "\\a", "..", "a/..", "a\\..\\b", "C:a", "z:"}) {
    EXPECT_FALSE(is_relative_guest_path(bad)) << bad;
  }
}

}  // namespace
}  // namespace nuvra::proto

namespace nuvra::proto {
namespace {

// The structure alone, before any content rule: what the record reader takes and refuses.
TEST(SetupRequestDecoding, SettlesStructureOnly) {
  using Edit = std::function<void(bj::object&)>;
  auto command = [](bj::object& o) -> bj::object& { return o["guest_command"].as_object(); };
  const std::vector<std::string> optional_keys = {"containment_policy", "egress_socket_path",
                                                  "git_trust_bundle",   "persistent_machine",
                                                  "machine_cpu_count",  "machine_memory_mib"};
  const struct {
    const char* name;
    Edit edit;
    bool decodes;
  } cases[] = {
      {"six optionals absent", [](bj::object&) {}, true},
      {"six optionals null",
       [&](bj::object& o) {
         for (const auto& k : optional_keys) o[k] = nullptr;
       },
       true},
      {"no store root", [](bj::object& o) { o.erase("sandbox_image_store_root"); }, false},
      {"no hardlinked files", [](bj::object& o) { o.erase("readonly_hardlinked_files"); }, false},
      {"hardlinked files null", [](bj::object& o) { o["readonly_hardlinked_files"] = nullptr; },
       false},
      {"version 3", [](bj::object& o) { o["version"] = 3; }, false},
      {"version 0", [](bj::object& o) { o["version"] = 0; }, false},
      {"version 256", [](bj::object& o) { o["version"] = 256; }, false},
      {"version -1", [](bj::object& o) { o["version"] = -1; }, false},
      {"version 2.0", [](bj::object& o) { o["version"] = 2.0; }, false},
      {"cpu count 0", [](bj::object& o) { o["machine_cpu_count"] = 0; }, true},
      {"cpu count -1", [](bj::object& o) { o["machine_cpu_count"] = -1; }, false},
      {"cpu count 1.5", [](bj::object& o) { o["machine_cpu_count"] = 1.5; }, false},
      {"cpu count 1e3", [](bj::object& o) { o["machine_cpu_count"] = 1e3; }, false},
      {"budget u64 max",
       [&](bj::object& o) {
         command(o)["output_budget_bytes"] = std::numeric_limits<std::uint64_t>::max();
       },
       true},
      {"root trailing slash", [&](bj::object& o) { command(o)["workspace_root"] = "/workspace/"; },
       false},
      {"root capital", [&](bj::object& o) { command(o)["workspace_root"] = "/Workspace"; }, false},
      {"fixture executable",
       [&](bj::object& o) { command(o)["executable"] = "native_harness_containment_fixture"; },
       true},
      {"Shell", [&](bj::object& o) { command(o)["executable"] = "Shell"; }, false},
      {"architecture object null",
       [](bj::object& o) {
         o["architecture"] = bj::object{{"x86_64", nullptr}};
       },
       true},
      {"architecture object empty",
       [](bj::object& o) {
         o["architecture"] = bj::object{{"arm64", bj::object{}}};
       },
       true},
      {"architecture object one",
       [](bj::object& o) {
         o["architecture"] = bj::object{{"x86_64", 1}};
       },
       false},
      {"architecture object full",
       [](bj::object& o) {
         o["architecture"] = bj::object{{"x86_64", bj::object{{"a", 1}}}};
       },
       false},
      {"architecture no member", [](bj::object& o) { o["architecture"] = bj::object{}; }, false},
      {"architecture two members",
       [](bj::object& o) {
         o["architecture"] = bj::object{{"arm64", nullptr}, {"x86_64", nullptr}};
       },
       false},
      {"architecture number", [](bj::object& o) { o["architecture"] = 1; }, false},
      {"executable object",
       [&](bj::object& o) {
         command(o)["executable"] = bj::object{{"go", nullptr}};
       },
       true},
      {"argv empty", [&](bj::object& o) { command(o)["argv"] = bj::array{}; }, true},
      {"argv mixed",
       [&](bj::object& o) {
         command(o)["argv"] = bj::array{"a", 1};
       },
       false},
      {"command array 6",
       [](bj::object& o) {
         o["guest_command"] = bj::array{"/workspace", "", "git", bj::array{}, 1, 1};
       },
       true},
      {"command array 5",
       [](bj::object& o) {
         o["guest_command"] = bj::array{"/workspace", "", "git", bj::array{}, 1};
       },
       false},
      {"command array 7",
       [](bj::object& o) {
         o["guest_command"] = bj::array{"/workspace", "", "git", bj::array{}, 1, 1, 1};
       },
       false},
      {"kind in command", [&](bj::object& o) { command(o)["kind"] = "setup"; }, false},
      {"command missing cwd", [&](bj::object& o) { command(o).erase("cwd"); }, false},
      {"policy array 10",
       [](bj::object& o) {
         o["containment_policy"] =
             bj::array{bj::object{{"controlled_mutation", nullptr}}, 1, 2, 3, 4, 5, 6, 7, 8, 9};
       },
       true},
      {"policy array 9",
       [](bj::object& o) {
         o["containment_policy"] = bj::array{"controlled_mutation", 1, 2, 3, 4, 5, 6, 7, 8};
       },
       false},
      {"policy profile unknown",
       [](bj::object& o) {
         o["containment_policy"] = bj::array{"read_write", 1, 2, 3, 4, 5, 6, 7, 8, 9};
       },
       false},
      {"empty texts",
       [&](bj::object& o) {
         o["run_ref"] = "";
         o["policy_id"] = "";
         command(o)["cwd"] = "";
       },
       true},
      {"run_ref null", [](bj::object& o) { o["run_ref"] = nullptr; }, false},
      {"unknown member", [](bj::object& o) { o["extra"] = nullptr; }, false},
      {"kind missing", [](bj::object& o) { o.erase("kind"); }, false},
      {"kind another text", [](bj::object& o) { o["kind"] = "run"; }, false},
      {"kind as an object",
       [](bj::object& o) {
         o["kind"] = bj::object{{"setup", nullptr}};
       },
       false},
      {"memory beyond 64 bits",
       [](bj::object& o) { o["machine_memory_mib"] = 18446744073709551616.0; }, false},
      {"memory u64 max",
       [](bj::object& o) { o["machine_memory_mib"] = std::numeric_limits<std::uint64_t>::max(); },
       true},
      {"policy null", [](bj::object& o) { o["containment_policy"] = nullptr; }, true},
      {"policy as text", [](bj::object& o) { o["containment_policy"] = "controlled_mutation"; },
       false},
      {"command as text", [](bj::object& o) { o["guest_command"] = "git status"; }, false},
      {"command null", [](bj::object& o) { o["guest_command"] = nullptr; }, false},
      {"timeout negative", [&](bj::object& o) { command(o)["timeout_ms"] = -1; }, false},
      {"argv null", [&](bj::object& o) { command(o)["argv"] = nullptr; }, false},
      {"lists of texts as one text",
       [](bj::object& o) { o["readonly_dependency_roots"] = "/deps"; }, false},
      {"egress path as a number", [](bj::object& o) { o["egress_socket_path"] = 1; }, false},
  };
  for (const auto& c : cases) {
    bj::object o = project_request();
    c.edit(o);
    auto raw = from_json_text<RawSandboxVmHelperRequest>(bj::serialize(o));
    EXPECT_EQ(raw.has_value(), c.decodes) << c.name << (raw ? "" : ": " + raw.error().text());
  }
}

TEST(SetupRequestDecoding, NamesAnUnsupportedVersion) {
  for (int version : {0, 3, 255}) {
    bj::object o = project_request();
    o["version"] = version;
    auto raw = from_json_text<RawSandboxVmHelperRequest>(bj::serialize(o));
    ASSERT_FALSE(raw) << version;
    EXPECT_NE(raw.error().text().find("unsupported sandbox VM protocol version"), std::string::npos)
        << raw.error().text();
  }
}

TEST(SetupRequestDecoding, VersionOneRefusesCurrentMembers) {
  bj::object v1 = project_request();
  v1["version"] = 1;
  v1.erase("sandbox_image_store_root");
  EXPECT_TRUE(from_json_text<RawSandboxVmHelperRequestV1>(bj::serialize(v1)));
  for (const char* key : {"egress_socket_path", "containment_policy", "machine_cpu_count"}) {
    bj::object o = v1;
    o[key] = nullptr;
    EXPECT_FALSE(from_json_text<RawSandboxVmHelperRequestV1>(bj::serialize(o))) << key;
  }
}

}  // namespace
}  // namespace nuvra::proto
