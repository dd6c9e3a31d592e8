// Setup frames read into validated requests: the rules as tables of frames, the constructors'
// steps, the path rules and the canonical key order.
#include "proto/setup_request.h"
#include "utils/json_reader.h"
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

// Sixty-four lower-case hex digits, the shape the digest rule accepts. The rows "digest 63" and
// "digest upper case" each break one part of that shape, so the length and the case both matter
// here.
const std::string kDigest(64, 'a');

// A well-formed request under the project policy, from which the frame tests and the request
// decoder tests start. Each call parses the text again and returns a separate object, so a test
// may edit its copy freely. The optional members are left out, which lets a test add just the one
// it is about. Changing a value here changes the starting point of nearly every table below, so it
// must stay acceptable to the full frame decoder.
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

// The policy and the command have to change together. "shell" under the project policy, or "git"
// under the chat policy, is refused with sandbox_tool_unavailable before a row could show anything
// else. The arguments follow the shell form too: "-lc" first, then the script.
bj::object chat_request() {
  bj::object o = project_request();
  o["policy_id"] = "chat-shell-v1";
  o["guest_command"].as_object()["executable"] = "shell";
  o["guest_command"].as_object()["argv"] = bj::array{"-lc", "echo hi"};
  return o;
}

// Goes through serialized text, so the decoder sees numbers as a parser would read them and not as
// the test built them. frame_bytes then puts a four-byte length in front of the text.
std::string frame_of(const bj::value& v) { return frame_bytes(bj::serialize(v)); }

// The decoder takes its timeout and output limits as arguments. Passing the maxima here is what
// lets the "at limit" rows use those constants and the "over" rows add just one.
ProtoResult<SandboxVmHelperSetupRequest> parse(const bj::value& v) {
  return decode_setup_frame(frame_of(v), kMaxGuestCommandTimeoutMs, kMaxGuestOutputBudgetBytes);
}

// "ok", or the refusal's code text.
std::string outcome(const ProtoResult<SandboxVmHelperSetupRequest>& r) {
  // Reduces a result to one string, so that a table can state acceptance and refusal in the same
  // column.
  return r ? "ok" : std::string(r.error().text());
}

// The general refusal, shared by framing, structure and most content rules. Two outcomes carry
// other codes: a policy that does not allow the executable gives sandbox_tool_unavailable, and a
// well-formed version 1 request gives workspace_sandbox_unavailable.
constexpr const char* kFailed = "sandbox_helper_protocol_failed";

// Each row applies one edit to a good request and sends it through the whole path: serialize,
// frame, decode, validate. Since kFailed does not say which rule refused, a row carries its
// meaning through its neighbours. "timeout at limit" passes and "timeout over" differs by one, so
// the bound itself must be the cause. A new refusal row should likewise differ from an accepted
// request in one respect.
TEST(SetupFrame, AppliesTheRulesInTheirOrder) {
  using Edit = std::function<void(bj::object&)>;
  // The explicit reference return type is needed. With a deduced return type the lambda would hand
  // back a copy of the guest command, and the edits made through it would be lost.
  auto command = [](bj::object& o) -> bj::object& { return o["guest_command"].as_object(); };
  // The chat flag chooses the starting request. Rows about scripts, egress, trust bundles and
  // machines start from the chat request, because the project policy refuses an egress path and
  // does not run the shell. Rows that use the helper lambda capture it by reference, so it has to
  // be declared before the table and outlive the loop.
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
         // The guest command may also come as an array, read by position: workspace root, cwd,
         // executable, arguments, timeout, output budget. Here that gives cwd "src", executable
         // "git", arguments ["log"] and 10 for both numbers.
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
         // The arguments are changed along with the executable, so the command is a proper shell
         // command and the policy is the sole reason left to refuse it.
         command(o)["executable"] = "shell";
         command(o)["argv"] = bj::array{"-lc", "true"};
       },
       "sandbox_tool_unavailable"},
      {"git under chat policy", true, [&](bj::object& o) { command(o)["executable"] = "git"; },
       "sandbox_tool_unavailable"},
      {"blank script", true,
       [&](bj::object& o) {
         // Three spaces are a non-empty string, so this shows that a script of nothing but white
         // space is refused as well.
         command(o)["argv"] = bj::array{"-lc", "   "};
       },
       kFailed},
      {"script at limit", true,
       [&](bj::object& o) {
         // The limit is inclusive: a script of exactly kMaxChatShellScript characters passes, and
         // the next row adds one character to cross it. Plain letters need no JSON escape, so
         // escaping does not blur the count.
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
         // The script is fine here. What is refused is the first argument, which has to be "-lc"
         // for the shell.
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
         // The first entry is a plain relative path and the second is rooted. One bad entry
         // refuses the whole request; it is not dropped from the list.
         o["readonly_dependency_roots"] = bj::array{"ok", "/abs"};
       },
       kFailed},
      {"trust bundle without egress", true,
       [](bj::object& o) { o["git_trust_bundle"] = "certs/ca.pem"; }, kFailed},
      {"trust bundle with egress", true,
       [](bj::object& o) {
         // The same bundle path is refused in the row above, where no egress path is given. Adding
         // the socket path is the one difference, so a trust bundle depends on egress being set.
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
         // Both numbers would be accepted beside a machine name, as the next row shows. Without
         // persistent_machine they have nothing to apply to, and the request is refused.
         o["machine_cpu_count"] = 4;
         o["machine_memory_mib"] = 8192;
       },
       kFailed},
      {"machine with both values", true,
       [](bj::object& o) {
         // The three machine members together. The two numbers are optional beside a name, but
         // they come as a pair: the following row gives the CPU count alone and is refused.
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
         // Name, CPU count and memory are all present, so the pairing rule is met. The row aims at
         // the lower memory bound with 2047, where the accepted row above has 8192.
         o["persistent_machine"] = "my-computer";
         o["machine_cpu_count"] = 1;
         o["machine_memory_mib"] = 2047;
       },
       kFailed},
  };
  // Every case builds its request afresh, because the edit works in place and must not leak into
  // the next row.
  for (const auto& c : cases) {
    bj::object o = c.chat ? chat_request() : project_request();
    c.edit(o);
    EXPECT_EQ(outcome(parse(o)), c.expected) << c.name;
  }
}

// Only the three CPU numbers vary, since they are bound to each other by a rule. The other limits
// are 1, the smallest value that is not zero, so they pass without getting in the way. The zero
// memory case below shows why they cannot be left at zero.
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

// The quota may not exceed the CPU count times the period: with 2 CPUs and 100000 the ceiling is
// 200000, and 200001 is refused. A period of 50000 is refused although its quota of 1000 is far
// below the product, so the period has a rule of its own. A quota of 999 is refused while 1000
// passes. With UINT64_MAX CPUs a product wrapped to 64 bits would be 2^64 - 100000, less than the
// quota, so the accepted row demands a check that survives overflow.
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
    // The policy is added to a request that is accepted without one, so the outcome depends on the
    // policy alone.
    o["containment_policy"] = c.policy;
    EXPECT_EQ(outcome(parse(o)), c.expected) << bj::serialize(c.policy);
  }
  bj::object zero_memory = project_request();
  bj::object p = policy(1, 100000, 1000);
  // One CPU, period 100000 and quota 1000 satisfy the CPU rule, which leaves the zero as the
  // reason for refusal.
  p["memory_bytes"] = 0;
  zero_memory["containment_policy"] = p;
  EXPECT_EQ(outcome(parse(zero_memory)), kFailed);
}

// A frame is a four-byte length followed by exactly that many bytes of JSON object text. The cases
// break the agreement between length and bytes, or keep it and put something other than an object
// in the payload.
TEST(SetupFrame, RefusesBadFraming) {
  const std::string good = frame_of(project_request());
  auto parse_bytes = [](const std::string& bytes) {
    return outcome(
        decode_setup_frame(bytes, kMaxGuestCommandTimeoutMs, kMaxGuestOutputBudgetBytes));
  };
  EXPECT_EQ(parse_bytes(good), "ok");
  // The extra space lies outside the length the prefix states, so it counts as trailing data. The
  // spaced frame at the end of this test has its white space inside the stated length and is
  // accepted.
  EXPECT_EQ(parse_bytes(good + " "), kFailed);
  // One byte short: the prefix now promises more than the frame holds.
  EXPECT_EQ(parse_bytes(good.substr(0, good.size() - 1)), kFailed);
  // A length of zero. The explicit count of 4 is required, because a string built from the literal
  // alone would stop at the first NUL and be empty.
  EXPECT_EQ(parse_bytes(std::string("\0\0\0\0", 4)), kFailed);
  // Read with the most significant byte first, the prefix is 0x00100001, or 1048577, which is the
  // number of spaces that follow. The length is therefore honest, and one more than 1048576 (1
  // MiB).
  EXPECT_EQ(parse_bytes(std::string("\0\x10\0\x01", 4) + std::string(1048577, ' ')), kFailed);
  EXPECT_EQ(parse_bytes("\0\0"), kFailed);
  EXPECT_EQ(parse_bytes(frame_bytes("{\"version\":2,\"run_ref\":\"\xff\"}")), kFailed);
  // Valid JSON with a correct length, but the top level has to be an object.
  EXPECT_EQ(parse_bytes(frame_bytes("[2]")), kFailed);
  // Surrounding white space is no part of the frame's fault.
  std::string spaced = bj::serialize(project_request());
  // frame_bytes counts the added space and newline, so prefix and payload agree, and JSON allows
  // white space around a value.
  EXPECT_EQ(parse_bytes(frame_bytes(" " + spaced + "\n")), "ok");
}

// Version 1 has its own refusal, and it is given only to a request that is sound by the version 1
// rules. A version 1 request with a member that version does not have, whether it belongs to
// version 2 or to neither, gets the general failure instead. Structure is therefore settled before
// the version is turned away.
TEST(SetupFrame, VersionOneIsReadButNotServed) {
  bj::object v1 = project_request();
  v1["version"] = 1;
  // Version 1 has no such member, so changing the number alone would not give a valid version 1
  // request; the next case shows that.
  v1.erase("sandbox_image_store_root");
  EXPECT_EQ(outcome(parse(v1)), "workspace_sandbox_unavailable");
  bj::object with_store = project_request();
  with_store["version"] = 1;
  EXPECT_EQ(outcome(parse(with_store)), kFailed);
  // This object has just been recognised as sound version 1, so the added member alone turns the
  // outcome into the general failure.
  v1["extra"] = true;
  EXPECT_EQ(outcome(parse(v1)), kFailed);
}

// The repeat has to be made in the text, because a bj::object cannot hold the same key twice. A
// parser that quietly keeps one of the two values would accept these frames.
TEST(SetupFrame, RefusesARepeatedKey) {
  std::string text = bj::serialize(project_request());
  // Position 1 is just after the opening brace, and the fragment ends with a comma, so the text
  // stays well-formed JSON. It begins {"run_ref":"run-0000000000000000","kind":"setup" and the
  // real run_ref follows later.
  text.insert(1, R"("run_ref":"run-0000000000000000",)");
  EXPECT_EQ(outcome(decode_setup_frame(frame_bytes(text), kMaxGuestCommandTimeoutMs,
                                       kMaxGuestOutputBudgetBytes)),
            kFailed);
  // Inside the guest command too, and whichever value comes last.
  std::string nested = bj::serialize(project_request());
  // The key occurs once in the text, inside the guest command, and the serializer writes no space
  // before or after the colon, so this pattern finds it. The assertion that follows matters:
  // inserting at npos would throw.
  const std::size_t at = nested.find(R"("cwd":)");
  ASSERT_NE(at, std::string::npos);
  // Both copies of the key hold ".", so a reader that compared the values would find no conflict.
  // The repetition itself is what has to be refused.
  nested.insert(at, R"("cwd":".",)");
  EXPECT_EQ(outcome(decode_setup_frame(frame_bytes(nested), kMaxGuestCommandTimeoutMs,
                                       kMaxGuestOutputBudgetBytes)),
            kFailed);
}

// Sets every optional member, so that each key a frame can hold appears in the output. The request
// goes through the decoder first, and what is encoded is the validated request, not the JSON the
// test built.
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
  // Drops the four length bytes, so the searches below look at JSON text alone.
  const std::string payload = frame->substr(4);
  // Plain byte order of the key names, with "kind" sorted in among the rest although the envelope
  // handles it. The decoders report members in declaration order, which is a different order; the
  // two lists must not be swapped.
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
    // Each search starts where the previous key was found, so a key written too early is not found
    // and the test stops with its name. Matching the quotes and the colon keeps a key from being
    // taken for a text value or for part of a longer name.
    const std::size_t found = payload.find(std::string("\"") + key + "\":", at);
    ASSERT_NE(found, std::string::npos) << key;
    at = found;
  }
  // Nested objects are sorted as well: "argv" comes first and "workspace_root" last, although the
  // positional form of the command starts with the workspace root.
  EXPECT_NE(payload.find(R"("guest_command":{"argv":["-lc","echo hi"],"cwd":".","executable":)"
                         R"("shell","output_budget_bytes":4096,"timeout_ms":30000,)"
                         R"("workspace_root":"/workspace"})"),
            std::string::npos);
  // The profile is the first value of the positional form but the last key here, since
  // "workspace_access_profile" sorts after "wall_clock_ms".
  EXPECT_NE(payload.find(R"("containment_policy":{"cpu_budget_micros":1,"cpu_count":1,)"
                         R"("cpu_period_micros":100000,"cpu_quota_micros":1000,"memory_bytes":1,)"
                         R"("output_bytes":1,"process_count":1,"scratch_bytes":1,)"
                         R"("wall_clock_ms":1,"workspace_access_profile":"read_only_capsule"})"),
            std::string::npos);
  // No space after a colon, and in the next check none after a comma. The space inside "echo hi"
  // follows neither, so the script does not disturb these checks.
  EXPECT_EQ(payload.find("\": "), std::string::npos);
  EXPECT_EQ(payload.find(", "), std::string::npos);
  // The kept size is the encoding's; a frame reads back as the same request.
  auto json_text = encode_setup_request_json(*request);
  ASSERT_TRUE(json_text.has_value());
  // The size kept in the request is that of the standalone JSON text, not of the frame. The checks
  // that follow tie the two forms to one function: with false it gives the standalone text, with
  // true the frame's payload. A change to either encoder has to keep kept size, text and value in
  // step.
  EXPECT_EQ(request->encoded_size(), json_text->size());
  EXPECT_EQ(*json_text, canonical_json_text(setup_request_value(*request, false)));
  EXPECT_EQ(frame->substr(4), canonical_json_text(setup_request_value(*request, true)));
  EXPECT_EQ(*json_text, canonical_json_text(setup_request_value(*request, false)));
  EXPECT_EQ(frame->substr(4), canonical_json_text(setup_request_value(*request, true)));
  // Decodes the encoder's own output and encodes it again. Comparing bytes covers every member at
  // once, and it works as a test of equality because the encoding is canonical.
  auto again = decode_setup_frame(*frame, kMaxGuestCommandTimeoutMs, kMaxGuestOutputBudgetBytes);
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(encode_setup_request_frame(*again).value(), *frame);
}

// A request is built in steps that each return a result of their own, so the test can branch:
// machine and egress are both added to the same base request. A step is refused when its
// precondition is missing, when its part is already there, or when its value is out of range.
TEST(SetupRequestConstruction, EachStepAddsItsPartOnce) {
  auto command = new_guest_command(GuestExecutable::kShell, {"-lc", "ls"}, ".", 1000, 100,
                                   kMaxGuestCommandTimeoutMs, kMaxGuestOutputBudgetBytes);
  ASSERT_TRUE(command.has_value());
  auto request =
      new_setup_request("run-1", kDigest, SandboxVmArchitecture::kX86_64, "/a/runtime/sandbox-vm",
                        "/w", "id", "chat-shell-v1", *command, {}, {});
  ASSERT_TRUE(request.has_value());
  // The performance values need a machine, and none has been set yet. The same kind of call
  // succeeds below once the machine name is in place.
  EXPECT_FALSE(with_machine_performance(*request, 2, 4096).has_value());
  auto with_machine = with_persistent_machine(*request, "my-computer");
  ASSERT_TRUE(with_machine.has_value());
  // Refused even though the name is the same: a second call is not treated as harmless repetition.
  EXPECT_FALSE(with_persistent_machine(*with_machine, "my-computer").has_value());
  // Both values sit on their upper bounds. The last two checks of this block go one past each, 65
  // CPUs and 262145 MiB, with the other value kept in range.
  auto with_performance = with_machine_performance(*with_machine, 64, 262144);
  ASSERT_TRUE(with_performance.has_value());
  EXPECT_FALSE(with_machine_performance(*with_performance, 2, 4096).has_value());
  // Starts again from the request that has a machine but no performance values. Using
  // with_performance here would be refused for the repeat and would say nothing about the range.
  EXPECT_FALSE(with_machine_performance(*with_machine, 65, 4096).has_value());
  EXPECT_FALSE(with_machine_performance(*with_machine, 2, 262145).has_value());

  auto with_egress = with_egress_socket_path(*request, "/x");
  ASSERT_TRUE(with_egress.has_value());
  EXPECT_FALSE(with_egress_socket_path(*with_egress, "/y").has_value());
  // Egress is set on this request, so the bundle is judged on its length: 257 characters are
  // refused and 256 accepted.
  EXPECT_FALSE(with_git_trust_bundle(*with_egress, std::string(257, 'a')).has_value());
  EXPECT_TRUE(with_git_trust_bundle(*with_egress, std::string(256, 'a')).has_value());
}

// The size limit applies to the encoded request as a whole, not to a single member. The test
// measures a small request and then lengthens one path until the total lands exactly on the limit.
TEST(SetupRequestConstruction, MeasuresTheWholeRequest) {
  auto command = new_guest_command(GuestExecutable::kGit, {"status"}, ".", 1000, 100,
                                   kMaxGuestCommandTimeoutMs, kMaxGuestOutputBudgetBytes);
  ASSERT_TRUE(command.has_value());
  // A workspace path that leaves room for exactly nothing more.
  auto base =
      new_setup_request("r", kDigest, SandboxVmArchitecture::kX86_64, "/a/runtime/sandbox-vm", "p",
                        "id", "project-command-v1", *command, {}, {});
  ASSERT_TRUE(base.has_value());
  // The bytes still free. Each added 'x' needs no escape and adds one byte, so "p" plus this many
  // letters encodes to exactly kMaxEncodedRequest. The unsigned subtraction cannot wrap, because
  // construction refuses a request above the limit and the base was accepted.
  const std::size_t room = kMaxEncodedRequest - base->encoded_size();
  auto fits =
      new_setup_request("r", kDigest, SandboxVmArchitecture::kX86_64, "/a/runtime/sandbox-vm",
                        "p" + std::string(room, 'x'), "id", "project-command-v1", *command, {}, {});
  ASSERT_TRUE(fits.has_value());
  EXPECT_EQ(fits->encoded_size(), kMaxEncodedRequest);
  EXPECT_FALSE(with_containment_policy(*fits, SandboxVmContainmentPolicyV1{}).has_value());
  // The same request with one more letter, hence one byte over the limit.
  auto over = new_setup_request("r", kDigest, SandboxVmArchitecture::kX86_64,
                                "/a/runtime/sandbox-vm", "p" + std::string(room + 1, 'x'), "id",
                                "project-command-v1", *command, {}, {});
  EXPECT_FALSE(over.has_value());
}

TEST(GuestCommandConstruction, LimitsTheEncodedCommand) {
  // The encoded size of a command whose one argument is empty. The other values have to match
  // those passed below, down to the number of digits in the timeout and the budget, or the
  // computed argument length would miss the limit.
  const std::size_t overhead =
      encode_guest_command_json(
          RawGuestCommandRequest{
              GuestWorkspaceRoot::kWorkspace, ".", GuestExecutable::kGit, {""}, 1, 1})
          ->size();
  // The letters fill what the overhead leaves, so the encoded command is exactly 65536 bytes.
  // Below, 65537 - overhead letters make it one byte too long.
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
  // Empty and "." segments are allowed, and so are names that merely contain two dots. "..a" and
  // "a.." pass because a segment is refused only when it is ".." as a whole.
  for (const char* ok : {".", "a", "./a", "a//b", "a/./b", "a\\b", "..a", "a.."}) {
    EXPECT_TRUE(is_relative_guest_path(ok)) << ok;
  }
  // The backslash counts as a separator too, so "\\a" is rooted and "a\\..\\b" holds a ".."
  // segment. A letter and a colon at the front are refused in either case, with or without a path
  // behind them. The empty text is refused, so the current directory has to be written as ".".
  for (const char* bad : {"", "/a", "\\a", "..", "a/..", "a\\..\\b", "C:a", "z:"}) {
    EXPECT_FALSE(is_relative_guest_path(bad)) << bad;
  }
}

}  // namespace
}  // namespace nuvra::proto

namespace nuvra::proto {
namespace {

// A value as the frame reader hands it on: parsed from its text, so integers are unsigned.
bj::value as_read(const bj::value& v) { return json::parse(bj::serialize(v)).value(); }

// The structure alone, before any content rule: what the record reader takes and refuses.
TEST(SetupRequestDecoding, SettlesStructureOnly) {
  using Edit = std::function<void(bj::object&)>;
  // Returns a reference, so that the edits reach the request itself and not a copy.
  auto command = [](bj::object& o) -> bj::object& { return o["guest_command"].as_object(); };
  const std::vector<std::string> optional_keys = {"containment_policy", "egress_socket_path",
                                                  "git_trust_bundle",   "persistent_machine",
                                                  "machine_cpu_count",  "machine_memory_mib"};
  // A row marked true says that the record can be read, not that the request would be served. An
  // empty run_ref decodes here, yet the full frame path refuses it. Rules about values belong to
  // the later validation; moving one into the decoder would break rows such as "empty texts" and
  // "cpu count 0".
  const struct {
    const char* name;
    Edit edit;
    bool decodes;
  } cases[] = {
      {"six optionals absent", [](bj::object&) {}, true},
      {"six optionals null",
       [&](bj::object& o) {
         // For the optional members an explicit null reads the same as absence. For required ones
         // it does not: "hardlinked files null" and "run_ref null" are refused.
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
         // The largest unsigned 64-bit value has to survive the trip through text. It is far above
         // any accepted budget, but comparing it with the limit is left to validation.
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
         // An enumeration name may also be written as an object with that name as its one key and
         // nothing inside. Null and, in the next row, an empty object both count as nothing; the
         // number 1 and an object with a member do not.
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
         // Both names are valid on their own, but two keys do not settle which one is meant.
         o["architecture"] = bj::object{{"arm64", nullptr}, {"x86_64", nullptr}};
       },
       false},
      {"architecture number", [](bj::object& o) { o["architecture"] = 1; }, false},
      {"executable object",
       [&](bj::object& o) {
         // The executable is read by the same rule as the architecture, so the object form works
         // for it as well.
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
         // The positional form needs exactly six values; the rows below try five and seven. The
         // empty cwd and the empty argument list are structurally fine.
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
         // Ten values, the first being the profile in its object form. The CPU numbers 1, 2 and 3
         // would break the content rules, where a quota of 999 is already too small, but the
         // decoder does not look at that.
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
         // "kind" is stricter than the enumerations: the object form that works for the
         // architecture is refused here, and only the plain text is taken.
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
  // Calls the decoder directly, without framing or validation. as_read still sends the value
  // through text, so the numbers have the types the decoder meets in a real frame. On a refusal
  // the decoder's message is added to the output, which shows whether the expected rule was the
  // one that spoke.
  for (const auto& c : cases) {
    bj::object o = project_request();
    c.edit(o);
    auto raw = decode_helper_request(as_read(o));
    EXPECT_EQ(raw.has_value(), c.decodes) << c.name << (raw ? "" : ": " + raw.error().text());
  }
}

TEST(SetupRequestDecoding, NamesAnUnsupportedVersion) {
  // These all fit in eight bits, so they pass the integer check and reach the version check. A
  // value such as 256 fails earlier, with a different message.
  for (int version : {0, 3, 255}) {
    bj::object o = project_request();
    o["version"] = version;
    auto raw = decode_helper_request(as_read(o));
    ASSERT_FALSE(raw) << version;
    EXPECT_EQ(raw.error().text(), "unsupported sandbox VM protocol version");
  }
}

TEST(SetupRequestDecoding, VersionOneRefusesCurrentMembers) {
  bj::object v1 = project_request();
  v1["version"] = 1;
  v1.erase("sandbox_image_store_root");
  EXPECT_TRUE(decode_helper_request_v1(as_read(v1)));
  // The members are given as null, which the current record would read as absent. Version 1 does
  // not know the keys at all, so their presence is enough for refusal.
  for (const char* key : {"egress_socket_path", "containment_policy", "machine_cpu_count"}) {
    bj::object o = v1;
    o[key] = nullptr;
    EXPECT_FALSE(decode_helper_request_v1(as_read(o))) << key;
  }
}

}  // namespace
}  // namespace nuvra::proto

namespace nuvra::proto {
namespace {

// A bare command for the decoder tests. The timeout is 10 and the budget 20, so a decoder that
// swapped the two would be caught by the comparison at the end of the next test.
bj::object guest_command_object() {
  return bj::object{
      {"workspace_root", "/workspace"}, {"cwd", "src"},     {"executable", "git"},
      {"argv", bj::array{"log"}},       {"timeout_ms", 10}, {"output_budget_bytes", 20}};
}

// The numbers run from 1 to 9 in declaration order, so a value stored in the wrong member shows
// up. They suit the decoder alone; the CPU numbers would not pass validation.
bj::object containment_object() {
  return bj::object{{"workspace_access_profile", "controlled_mutation"},
                    {"cpu_count", 1},
                    {"cpu_period_micros", 2},
                    {"cpu_quota_micros", 3},
                    {"cpu_budget_micros", 4},
                    {"memory_bytes", 5},
                    {"output_bytes", 6},
                    {"process_count", 7},
                    {"scratch_bytes", 8},
                    {"wall_clock_ms", 9}};
}

// "ok", or the decoder's message.
template <class R>
std::string message_of(const Result<R>& r) {
  return r ? "ok" : r.error().text();
}

// Checks why a value was refused, not just that it was. Each refusal row gives a piece of the
// expected message, enough to identify the rule while leaving the rest of the wording open. The
// later tests on missing and unknown names compare whole messages.
TEST(GuestCommandDecoding, TakesEachMemberByItsRule) {
  using Edit = std::function<void(bj::value&)>;
  auto o = [](bj::value& v) -> bj::object& { return v.as_object(); };
  const struct {
    const char* name;
    Edit edit;
    const char* expected;  // "ok" or a piece of the message
  } cases[] = {
      {"object", [](bj::value&) {}, "ok"},
      {"array of six",
       [](bj::value& v) { v = bj::array{"/workspace", "", "go", bj::array{}, 0, 0}; }, "ok"},
      {"array of five",
       [](bj::value& v) {
         v = bj::array{"/workspace", "", "go", bj::array{}, 0};
       },
       "invalid length 5"},
      {"array of seven",
       [](bj::value& v) { v = bj::array{"/workspace", "", "go", bj::array{}, 0, 0, 0}; },
       "invalid length 7"},
      {"array with a wrong element",
       [](bj::value& v) { v = bj::array{"/workspace", 1, "go", bj::array{}, 0, 0}; },
       "expected a string"},
      {"text", [](bj::value& v) { v = "git log"; }, "invalid type"},
      {"null", [](bj::value& v) { v = nullptr; }, "invalid type"},
      {"kind inside", [&](bj::value& v) { o(v)["kind"] = "setup"; }, "unknown field `kind`"},
      {"root as one-member object",
       [&](bj::value& v) {
         // The single allowed root can take the object form too, because it is read as an
         // enumeration and not as a path. That is also why "/workspace/" is reported as an unknown
         // variant.
         o(v)["workspace_root"] = bj::object{{"/workspace", nullptr}};
       },
       "ok"},
      {"root with trailing slash", [&](bj::value& v) { o(v)["workspace_root"] = "/workspace/"; },
       "unknown variant `/workspace/`"},
      {"root as a number", [&](bj::value& v) { o(v)["workspace_root"] = 0; }, "invalid type"},
      {"executable fixture",
       [&](bj::value& v) { o(v)["executable"] = "native_harness_containment_fixture"; }, "ok"},
      {"executable as {} object",
       [&](bj::value& v) {
         o(v)["executable"] = bj::object{{"uv", bj::object{}}};
       },
       "ok"},
      {"executable object holding a number",
       [&](bj::value& v) {
         // "uv" is a known name, so the complaint is about the type of what it holds.
         o(v)["executable"] = bj::object{{"uv", 1}};
       },
       "invalid type"},
      {"executable Shell", [&](bj::value& v) { o(v)["executable"] = "Shell"; },
       "unknown variant `Shell`"},
      {"empty cwd", [&](bj::value& v) { o(v)["cwd"] = ""; }, "ok"},
      {"cwd as a number", [&](bj::value& v) { o(v)["cwd"] = 1; }, "invalid type"},
      {"argv empty", [&](bj::value& v) { o(v)["argv"] = bj::array{}; }, "ok"},
      {"argv of a text and a number",
       [&](bj::value& v) {
         o(v)["argv"] = bj::array{"a", 2};
       },
       "invalid type"},
      {"argv as a text", [&](bj::value& v) { o(v)["argv"] = "a"; }, "invalid type"},
      {"timeout 0", [&](bj::value& v) { o(v)["timeout_ms"] = 0; }, "ok"},
      {"timeout negative", [&](bj::value& v) { o(v)["timeout_ms"] = -1; }, "invalid value"},
      {"timeout with a fraction", [&](bj::value& v) { o(v)["timeout_ms"] = 1.5; }, "invalid type"},
      {"budget u64 max",
       [&](bj::value& v) {
         o(v)["output_budget_bytes"] = std::numeric_limits<std::uint64_t>::max();
       },
       "ok"},
      {"budget beyond 64 bits",
       [&](bj::value& v) { o(v)["output_budget_bytes"] = 18446744073709551616.0; }, "invalid type"},
  };
  for (const auto& c : cases) {
    bj::value v = guest_command_object();
    c.edit(v);
    const std::string got = message_of(decode_guest_command_request(as_read(v)));
    // The string_view makes this a comparison of text. Comparing the two const char pointers
    // directly would compare addresses.
    if (std::string_view(c.expected) == "ok") {
      EXPECT_EQ(got, "ok") << c.name;
    } else {
      EXPECT_NE(got.find(c.expected), std::string::npos) << c.name << ": " << got;
    }
  }
  auto decoded = decode_guest_command_request(as_read(guest_command_object()));
  ASSERT_TRUE(decoded);
  // Compares the whole record at once, so a member that was read but stored in the wrong place is
  // found even when every single rule passed.
  EXPECT_EQ(*decoded,
            (RawGuestCommandRequest{
                GuestWorkspaceRoot::kWorkspace, "src", GuestExecutable::kGit, {"log"}, 10, 20}));
}

// The order of this list is part of the check: the position of each name must equal the numeric
// value of its enumerator, from "git" at 0 to "shell" at 13. Adding or moving an enumerator means
// changing this list in the same way.
TEST(GuestCommandDecoding, KnowsTheFourteenExecutables) {
  const char* names[] = {"git",
                         "node",
                         "npm",
                         "corepack",
                         "pnpm",
                         "yarn",
                         "bun",
                         "python",
                         "uv",
                         "cargo",
                         "rustc",
                         "go",
                         "native_harness_containment_fixture",
                         "shell"};
  for (std::size_t i = 0; i < std::size(names); ++i) {
    bj::object o = guest_command_object();
    o["executable"] = names[i];
    // The object is handed over as built, without as_read, so the 10 and 20 inside it are signed
    // integers. The decoder has to take those as well.
    auto decoded = decode_guest_command_request(o);
    ASSERT_TRUE(decoded) << names[i];
    EXPECT_EQ(static_cast<std::size_t>(decoded->executable), i) << names[i];
  }
}

// A required member left out is named; with two left out, the first in declaration order.
TEST(SetupRequestDecoding, NamesTheFirstMissingMemberInDeclarationOrder) {
  // In each row the removed members are listed against their declaration order, and the one
  // expected in the message is the second. A decoder that reported the last missing member, or
  // went by the order of removal, would fail.
  const struct {
    const char* record;
    std::vector<const char*> removed;
    const char* named;
  } cases[] = {
      {"request", {"image_digest", "run_ref"}, "run_ref"},
      {"request", {"workspace_identity", "sandbox_image_store_root"}, "sandbox_image_store_root"},
      {"request", {"readonly_hardlinked_files", "guest_command"}, "guest_command"},
      {"request v1", {"policy_id", "architecture"}, "architecture"},
      {"command", {"timeout_ms", "executable"}, "executable"},
      {"command", {"output_budget_bytes", "argv"}, "argv"},
      {"policy", {"wall_clock_ms", "cpu_count"}, "cpu_count"},
      {"policy", {"memory_bytes", "cpu_budget_micros"}, "cpu_budget_micros"},
      {"policy", {"scratch_bytes", "workspace_access_profile"}, "workspace_access_profile"},
  };
  for (const auto& c : cases) {
    const std::string record = c.record;
    bj::object o = record == "command"  ? guest_command_object()
                   : record == "policy" ? containment_object()
                                        : project_request();
    // The record decoders do not know "kind" and would report it as an unknown field. Erasing a
    // key that is not there does nothing, so the command and the policy can pass through here too.
    o.erase("kind");
    // Version 1 has no store root. Left in place, it would be an unknown field and could hide the
    // missing member this row is about.
    if (record == "request v1") {
      o["version"] = 1;
      o.erase("sandbox_image_store_root");
    }
    for (const char* key : c.removed) o.erase(key);
    const bj::value v = as_read(o);
    const std::string got = record == "command"      ? message_of(decode_guest_command_request(v))
                            : record == "policy"     ? message_of(decode_containment_policy(v))
                            : record == "request v1" ? message_of(decode_setup_request_v1(v))
                                                     : message_of(decode_setup_request(v));
    EXPECT_EQ(got, std::string("missing field `") + c.named + "`") << c.record;
  }
}

// A policy comes as an object or as exactly ten values. Zeros are accepted at this stage, as the
// "profile as an object" row shows, although validation later refuses a CPU count or a memory
// limit of zero.
TEST(ContainmentPolicyDecoding, TakesAnObjectOrTenValues) {
  const struct {
    const char* name;
    bj::value policy;
    const char* expected;
  } cases[] = {
      {"object", containment_object(), "ok"},
      {"ten values", bj::array{"read_only_capsule", 1, 2, 3, 4, 5, 6, 7, 8, 9}, "ok"},
      {"profile as an object",
       bj::array{bj::object{{"read_only_capsule", bj::object{}}}, 0, 0, 0, 0, 0, 0, 0, 0, 0}, "ok"},
      {"nine values", bj::array{"read_only_capsule", 1, 2, 3, 4, 5, 6, 7, 8}, "invalid length 9"},
      {"eleven values", bj::array{"read_only_capsule", 1, 2, 3, 4, 5, 6, 7, 8, 9, 10},
       "invalid length 11"},
      {"profile unknown", bj::array{"read_write", 1, 2, 3, 4, 5, 6, 7, 8, 9},
       "unknown variant `read_write`"},
      {"profile object of two",
       bj::array{bj::object{{"read_only_capsule", nullptr}, {"controlled_mutation", nullptr}}, 1, 2,
                 3, 4, 5, 6, 7, 8, 9},
       "single key"},
      {"profile empty object", bj::array{bj::object{}, 1, 2, 3, 4, 5, 6, 7, 8, 9}, "single key"},
      {"negative count", bj::array{"read_only_capsule", -1, 2, 3, 4, 5, 6, 7, 8, 9},
       "invalid value"},
      {"count with a fraction", bj::array{"read_only_capsule", 1, 2, 3, 4, 5, 6, 7, 8, 9.5},
       "invalid type"},
      {"text", "controlled_mutation", "invalid type"},
  };
  for (const auto& c : cases) {
    const std::string got = message_of(decode_containment_policy(as_read(c.policy)));
    if (std::string_view(c.expected) == "ok") {
      EXPECT_EQ(got, "ok") << c.name;
    } else {
      EXPECT_NE(got.find(c.expected), std::string::npos) << c.name << ": " << got;
    }
  }
  // "kind" belongs to the envelope of a request. Inside a policy it is a member like any other
  // unknown one.
  bj::object with_kind = containment_object();
  with_kind["kind"] = "policy";
  EXPECT_NE(message_of(decode_containment_policy(with_kind)).find("unknown field `kind`"),
            std::string::npos);
  auto decoded = decode_containment_policy(as_read(containment_object()));
  ASSERT_TRUE(decoded);
  // The profile is the first member and the wall clock limit the last, so with values counting
  // from 1 to 9 these checks cover both ends of the record.
  EXPECT_EQ(decoded->workspace_access_profile, WorkspaceAccessProfile::kControlledMutation);
  EXPECT_EQ(decoded->cpu_count, 1u);
  EXPECT_EQ(decoded->wall_clock_ms, 9u);
}

TEST(SetupRequestDecoding, TheEnvelopeTakesKindAway) {
  bj::object members = project_request();
  members.erase("kind");
  // The record itself has no "kind": the envelope removes it first.
  auto plain = decode_setup_request(as_read(members));
  ASSERT_TRUE(plain) << plain.error().text();
  EXPECT_EQ(plain->version.value, 2);
  EXPECT_EQ(plain->run_ref, "run-0123456789abcdef");
  EXPECT_EQ(plain->guest_command.argv, std::vector<std::string>{"status"});
  EXPECT_FALSE(plain->containment_policy);
  // The same request with "kind" still in it, given straight to the record decoder, which has no
  // such member and says so.
  EXPECT_NE(
      message_of(decode_setup_request(as_read(project_request()))).find("unknown field `kind`"),
      std::string::npos);
  const struct {
    const char* name;
    bj::value request;
    const char* expected;
  } cases[] = {
      {"with kind", project_request(), "ok"},
      {"without kind", members, "missing field `kind`"},
      {"kind run",
       [] {
         // Built in a lambda called on the spot, because the table needs a finished value and the
         // request has to be edited first.
         bj::object o = project_request();
         o["kind"] = "run";
         return bj::value(o);
       }(),
       "unknown variant `run`, expected `setup`"},
      {"kind Setup",
       [] {
         bj::object o = project_request();
         o["kind"] = "Setup";
         return bj::value(o);
       }(),
       "unknown variant `Setup`"},
      {"kind as an object",
       [] {
         bj::object o = project_request();
         o["kind"] = bj::object{{"setup", nullptr}};
         return bj::value(o);
       }(),
       "invalid type"},
      {"an array", bj::array{"setup"}, "invalid type"},
  };
  for (const auto& c : cases) {
    const std::string got = message_of(decode_helper_request(as_read(c.request)));
    if (std::string_view(c.expected) == "ok") {
      EXPECT_EQ(got, "ok") << c.name;
    } else {
      EXPECT_NE(got.find(c.expected), std::string::npos) << c.name << ": " << got;
    }
    // The version 1 envelope must refuse a bad "kind" with the same message. These requests also
    // carry a store root, which version 1 does not know, yet the expected message is still the one
    // about "kind", so that check comes first. For the good request nothing is asserted, as it is
    // not a version 1 request.
    const std::string got_v1 = message_of(decode_helper_request_v1(as_read(c.request)));
    if (std::string_view(c.expected) != "ok") {
      EXPECT_NE(got_v1.find(c.expected), std::string::npos) << c.name << ": " << got_v1;
    }
  }
}

// Two checks in a row: the value must be an unsigned eight-bit integer, and then it must be 1 or
// 2. So 255 is an unsupported version, while 256 and -1 are invalid integers. Version 1 is
// accepted here even with a store root present, since telling the two records apart is not this
// decoder's job. 2.0 is refused for its type although it equals 2.
TEST(SetupRequestDecoding, VersionIsAnEightBitIntegerOfTwoValues) {
  const struct {
    bj::value version;
    const char* expected;
  } cases[] = {
      {2, "ok"},
      {0, "unsupported sandbox VM protocol version"},
      {1, "ok"},
      {3, "unsupported sandbox VM protocol version"},
      {255, "unsupported sandbox VM protocol version"},
      {256, "invalid value: integer `256`, expected u8"},
      {-1, "invalid value: integer `-1`, expected u8"},
      {2.0, "invalid type: floating point `2.0`, expected u8"},
      {"2", "invalid type: string \"2\", expected u8"},
      {nullptr, "invalid type: null, expected u8"},
  };
  for (const auto& c : cases) {
    bj::object o = project_request();
    o.erase("kind");
    o["version"] = c.version;
    EXPECT_EQ(message_of(decode_setup_request(as_read(o))), c.expected) << bj::serialize(c.version);
  }
}

TEST(SetupRequestDecoding, VersionOneHasOnlyItsTenMembers) {
  bj::object v1 = project_request();
  v1.erase("kind");
  v1.erase("sandbox_image_store_root");
  v1["version"] = 1;
  auto decoded = decode_setup_request_v1(as_read(v1));
  ASSERT_TRUE(decoded) << decoded.error().text();
  EXPECT_EQ(decoded->version.value, 1);
  EXPECT_EQ(decoded->host_workspace_path, "/home/me/project");
  for (const char* key :
       {"sandbox_image_store_root", "containment_policy", "egress_socket_path", "git_trust_bundle",
        "persistent_machine", "machine_cpu_count", "machine_memory_mib"}) {
    bj::object o = v1;
    o[key] = nullptr;
    // rfind with position 0 can match only at the start, so this asks whether the message begins
    // with the text. The list of known members that follows it is checked in another test.
    EXPECT_EQ(message_of(decode_setup_request_v1(as_read(o)))
                  .rfind(std::string("unknown field `") + key + "`", 0),
              0u)
        << key;
  }
  // All ten members are required, and removing each in turn must name that one. If a member is
  // added to version 1, this list and the message list further down have to follow.
  for (const char* key : {"version", "run_ref", "image_digest", "architecture",
                          "host_workspace_path", "workspace_identity", "policy_id", "guest_command",
                          "readonly_dependency_roots", "readonly_hardlinked_files"}) {
    bj::object o = v1;
    o.erase(key);
    EXPECT_EQ(message_of(decode_setup_request_v1(as_read(o))),
              std::string("missing field `") + key + "`");
  }
}

// Null and absence give none; any value, zero and the empty text included, is kept.
TEST(SetupRequestDecoding, OptionalMembersAreNoneOnlyWhenNullOrAbsent) {
  // The empty object is a marker for leaving the key out; it is never stored in a request. Zero
  // and the largest 64-bit value are there to show that "has a value" does not depend on which
  // value it is.
  const struct {
    const char* name;
    bj::value value;  // null: given as null; an empty object: left out
    bool kept;
  } cases[] = {
      {"left out", bj::object{}, false},
      {"null", nullptr, false},
      {"zero", 0, true},
      {"u64 max", std::numeric_limits<std::uint64_t>::max(), true},
  };
  for (const auto& c : cases) {
    bj::object o = project_request();
    o.erase("kind");
    for (const char* key : {"machine_cpu_count", "machine_memory_mib"}) {
      if (c.value.is_object()) {
        o.erase(key);
      } else {
        o[key] = c.value;
      }
    }
    auto decoded = decode_setup_request(as_read(o));
    ASSERT_TRUE(decoded) << c.name << ": " << decoded.error().text();
    EXPECT_EQ(decoded->machine_cpu_count.has_value(), c.kept) << c.name;
    EXPECT_EQ(decoded->machine_memory_mib.has_value(), c.kept) << c.name;
    if (c.kept) {
      // The table holds the zero as a signed integer and the maximum as an unsigned one. to_number
      // converts either to the member's type before the comparison.
      EXPECT_EQ(*decoded->machine_cpu_count, c.value.to_number<std::uint64_t>()) << c.name;
    }
  }
  bj::object texts = project_request();
  texts.erase("kind");
  // An empty path is kept as a present, empty text. Reading it as absent would hide it from the
  // validation that comes afterwards.
  texts["egress_socket_path"] = "";
  texts["git_trust_bundle"] = nullptr;
  texts["persistent_machine"] = "my-computer";
  auto decoded = decode_setup_request(as_read(texts));
  ASSERT_TRUE(decoded) << decoded.error().text();
  EXPECT_EQ(decoded->egress_socket_path, std::optional<std::string>(""));
  EXPECT_FALSE(decoded->git_trust_bundle.has_value());
  EXPECT_EQ(decoded->persistent_machine, std::optional<std::string>("my-computer"));
}

// An unknown member is named with every member of its record, in declaration order.
TEST(SetupRequestDecoding, AnUnknownMemberListsTheRecordsMembers) {
  // Declaration order, with the six optional members at the end. The list is compared as part of
  // the full message, so reordering the record changes what callers see and fails here.
  const std::vector<std::string> request = {"version",
                                            "run_ref",
                                            "image_digest",
                                            "architecture",
                                            "sandbox_image_store_root",
                                            "host_workspace_path",
                                            "workspace_identity",
                                            "policy_id",
                                            "guest_command",
                                            "readonly_dependency_roots",
                                            "readonly_hardlinked_files",
                                            "containment_policy",
                                            "egress_socket_path",
                                            "git_trust_bundle",
                                            "persistent_machine",
                                            "machine_cpu_count",
                                            "machine_memory_mib"};
  const std::vector<std::string> request_v1 = {"version",
                                               "run_ref",
                                               "image_digest",
                                               "architecture",
                                               "host_workspace_path",
                                               "workspace_identity",
                                               "policy_id",
                                               "guest_command",
                                               "readonly_dependency_roots",
                                               "readonly_hardlinked_files"};
  const std::vector<std::string> command = {"workspace_root", "cwd",        "executable",
                                            "argv",           "timeout_ms", "output_budget_bytes"};
  const std::vector<std::string> policy = {"workspace_access_profile",
                                           "cpu_count",
                                           "cpu_period_micros",
                                           "cpu_quota_micros",
                                           "cpu_budget_micros",
                                           "memory_bytes",
                                           "output_bytes",
                                           "process_count",
                                           "scratch_bytes",
                                           "wall_clock_ms"};
  // Rebuilds the message from the names: for a and b the ending is "expected one of `a`, `b`". The
  // ternary puts a comma before every name but the first.
  const auto expected = [](const std::vector<std::string>& names) {
    std::string text = "unknown field `extra`, expected one of ";
    for (std::size_t i = 0; i < names.size(); ++i) text += (i ? ", `" : "`") + names[i] + "`";
    return text;
  };
  bj::object current = project_request();
  current.erase("kind");
  current["extra"] = 1;
  EXPECT_EQ(message_of(decode_setup_request(as_read(current))), expected(request));
  bj::object older = current;
  older["version"] = 1;
  // The copy still holds "extra". The store root has to go, because version 1 would find it
  // unknown as well and might name it instead.
  older.erase("sandbox_image_store_root");
  EXPECT_EQ(message_of(decode_setup_request_v1(as_read(older))), expected(request_v1));
  bj::object guest = guest_command_object();
  guest["extra"] = 1;
  EXPECT_EQ(message_of(decode_guest_command_request(as_read(guest))), expected(command));
  bj::object limits = containment_object();
  limits["extra"] = 1;
  EXPECT_EQ(message_of(decode_containment_policy(as_read(limits))), expected(policy));
}

// An unknown enumeration name is named with the type's names, in declaration order.
TEST(SetupRequestDecoding, AnUnknownNameListsTheEnumerationsNames) {
  // The wording depends on how many names there are. The two architectures are joined by "or", the
  // single workspace root stands alone, and the longer list of executables begins with "one of".
  bj::object arch = project_request();
  arch.erase("kind");
  arch["architecture"] = "riscv64";
  EXPECT_EQ(message_of(decode_setup_request(as_read(arch))),
            "unknown variant `riscv64`, expected `arm64` or `x86_64`");
  bj::object root = guest_command_object();
  // The object form ends in the same lookup, so an unknown name inside it gives the same message
  // as the plain text would.
  root["workspace_root"] = bj::object{{"/work", nullptr}};
  EXPECT_EQ(message_of(decode_guest_command_request(as_read(root))),
            "unknown variant `/work`, expected `/workspace`");
  bj::object executable = guest_command_object();
  executable["executable"] = "zsh";
  EXPECT_EQ(message_of(decode_guest_command_request(as_read(executable))),
            "unknown variant `zsh`, expected one of `git`, `node`, `npm`, `corepack`, `pnpm`, "
            "`yarn`, `bun`, `python`, `uv`, `cargo`, `rustc`, `go`, "
            "`native_harness_containment_fixture`, `shell`");
  bj::object profile = containment_object();
  profile["workspace_access_profile"] = "read_write";
  EXPECT_EQ(message_of(decode_containment_policy(as_read(profile))),
            "unknown variant `read_write`, expected `read_only_capsule` or `controlled_mutation`");
}

TEST(SetupFrame, RefusesARepeatedKeyAtAnyDepth) {
  // The repeat sits two levels down, in an object inside an array, where a check limited to the
  // members of the request would not reach. Both copies hold null, so there is no difference in
  // value to notice.
  const std::string policy_member =
      R"("containment_policy":[{"controlled_mutation":null,"controlled_mutation":null},)"
      R"(1,100000,1000,1,1,1,1,1,1],)";
  std::string text = bj::serialize(project_request());
  text.insert(1, policy_member);
  EXPECT_EQ(outcome(decode_setup_frame(frame_bytes(text), kMaxGuestCommandTimeoutMs,
                                       kMaxGuestOutputBudgetBytes)),
            kFailed);
  // The same frame with the key given once is served.
  std::string once = bj::serialize(project_request());
  // The counterpart that shows the rest of the fragment is acceptable: one CPU, period 100000,
  // quota 1000 and 1 for the other limits. With the key given once the frame passes, so the
  // refusal above comes from the repeat.
  once.insert(1, R"("containment_policy":[{"controlled_mutation":null},)"
                 R"(1,100000,1000,1,1,1,1,1,1],)");
  EXPECT_EQ(outcome(decode_setup_frame(frame_bytes(once), kMaxGuestCommandTimeoutMs,
                                       kMaxGuestOutputBudgetBytes)),
            "ok");
}

}  // namespace
}  // namespace nuvra::proto
