// The guest control frame check: order, references, content rules, budget and modes.
#include "machines/guest_control.h"

#include <functional>

#include <gtest/gtest.h>
#include <boost/json/serialize.hpp>
#include <boost/json/value.hpp>

namespace nuvra::sandbox_vm {
namespace {

namespace bj = boost::json;
using Dir = GuestFrameDirection;

const std::string kRunner(64, 'c');

bj::object frame(const char* type, bj::object extra = {}) {
  bj::object o{{"guest_control_version", 1}, {"type", type}, {"run_ref", "run-1"}};
  for (auto& kv : extra) o[kv.key()] = kv.value();
  return o;
}
bj::object bound(const char* type, bj::object extra = {}) {
  extra["command_ref"] = "project-command";
  return frame(type, std::move(extra));
}
bj::object empty_plan() {
  return bj::object{
      {"workspace_entries", 0}, {"exact_files", bj::array()}, {"dependency_roots", bj::array()}};
}
bj::object initialize(bool streaming) {
  bj::object extra{{"mount_plan", empty_plan()}, {"runner_sha256", kRunner}};
  if (streaming) extra["profile"] = "chat_shell_v1";
  return frame("initialize_v1", extra);
}
bj::object command(bool streaming) {
  return bound("command_v1", streaming ? bj::object{{"workspace_root", "/workspace"},
                                                    {"cwd", "."},
                                                    {"executable", "shell"},
                                                    {"argv", bj::array{"-lc", "ls"}},
                                                    {"timeout_ms", 1000},
                                                    {"output_budget_bytes", 10}}
                                       : bj::object{{"workspace_root", "/workspace"},
                                                    {"cwd", "."},
                                                    {"executable", "git"},
                                                    {"argv", bj::array{"status"}},
                                                    {"timeout_ms", 30000},
                                                    {"output_budget_bytes", 4096}});
}
bj::object result(const char* outcome, int exit_code, std::string out = "") {
  return bound("result_v1", {{"outcome", outcome},
                             {"exit_code", exit_code},
                             {"stdout", out},
                             {"stderr", ""},
                             {"output_truncated", false},
                             {"timed_out", false},
                             {"teardown_failed", false}});
}
bj::object output(std::uint64_t sequence, std::string text) {
  return bound("command_output_v1", {{"sequence", sequence}, {"stream", "stdout"}, {"text", text}});
}

std::string check(GuestControlSession& s, Dir d, const bj::value& v) {
  auto code = validate_guest_frame(s, d, bj::serialize(v));
  return code ? std::string(*code) : "ok";
}

GuestControlSession session_in(GuestControlState state, bool streaming) {
  GuestControlSession s = new_guest_control_session("run-1", "project-command", streaming).value();
  const struct {
    GuestControlState reach;
    Dir dir;
    bj::object f;
  } steps[] = {{GuestControlState::kInitializeSent, Dir::kOutbound, initialize(streaming)},
               {GuestControlState::kInitialized, Dir::kInbound,
                frame("initialized_ack_v1", {{"runner_sha256", kRunner}})},
               {GuestControlState::kCommandSent, Dir::kOutbound, command(streaming)},
               {GuestControlState::kCommandAccepted, Dir::kInbound, bound("command_accepted_v1")}};
  for (const auto& step : steps) {
    if (s.state == state) break;
    EXPECT_EQ(check(s, step.dir, step.f), "ok");
  }
  return s;
}

TEST(GuestControlSession, ReferencesMustHaveTheirForm) {
  EXPECT_TRUE(new_guest_control_session("run-1", "project-command", false).has_value());
  for (std::string bad :
       {std::string(), std::string(129, 'a'), std::string("a b"), std::string("é")}) {
    auto refused = new_guest_control_session(bad, "c", false);
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().display(), "invalid control references");
    EXPECT_EQ(refused.error().kind(), IoErrorKind::kInvalidInput);
  }
}

TEST(GuestFrames, TheHeaderComesFirst) {
  auto s = new_guest_control_session("run-1", "project-command", false).value();
  bj::object v2 = initialize(false);
  v2["guest_control_version"] = 2;
  v2["type"] = "nonsense";
  EXPECT_EQ(check(s, Dir::kOutbound, v2), "invalid_session");
  bj::object other_run = initialize(false);
  other_run["run_ref"] = "run-2";
  EXPECT_EQ(check(s, Dir::kOutbound, other_run), "invalid_session");
  EXPECT_EQ(check(s, Dir::kOutbound, frame("unknown_v1")), "unexpected_frame");
  EXPECT_EQ(check(s, Dir::kInbound, initialize(false)), "unexpected_frame");
  EXPECT_EQ(check(s, Dir::kOutbound, bj::array{1, "initialize_v1", "run-1"}), "invalid_frame");
  EXPECT_EQ(validate_guest_frame(s, Dir::kOutbound, ""),
            std::optional<std::string_view>("invalid_frame"));
  EXPECT_EQ(s.state, GuestControlState::kStart);
}

TEST(GuestFrames, InitializeRules) {
  const struct {
    bool streaming;
    std::function<void(bj::object&)> edit;
    const char* expected;
  } cases[] = {
      {false, [](bj::object&) {}, "ok"},
      {true, [](bj::object&) {}, "ok"},
      {false, [](bj::object& o) { o["runner_sha256"] = std::string(64, 'C'); },
       "invalid_initialize"},
      {false, [](bj::object& o) { o["runner_sha256"] = std::string(63, 'c'); },
       "invalid_initialize"},
      {false, [](bj::object& o) { o["profile"] = "chat_shell_v1"; }, "invalid_initialize"},
      {false, [](bj::object& o) { o["egress"] = false; }, "invalid_initialize"},
      {true, [](bj::object& o) { o.erase("profile"); }, "invalid_initialize"},
      {true, [](bj::object& o) { o["egress"] = nullptr; }, "invalid_initialize"},
      {true, [](bj::object& o) { o["profile"] = "other"; }, "invalid_frame"},
      {true, [](bj::object& o) { o["egress"] = "yes"; }, "invalid_frame"},
      {false, [](bj::object& o) { o["extra"] = 1; }, "invalid_frame"},
      {true,
       [](bj::object& o) {
         o["egress"] = true;
         o["git_trust_bundle"] = "certs/ca.pem";
       },
       "ok"},
      {true, [](bj::object& o) { o["git_trust_bundle"] = "certs/ca.pem"; }, "invalid_initialize"},
      {true,
       [](bj::object& o) {
         o["egress"] = true;
         o["git_trust_bundle"] = "/certs/ca.pem";
       },
       "invalid_initialize"},
      {true,
       [](bj::object& o) {
         o["egress"] = true;
         o["git_trust_bundle"] = std::string(512, 'a');
       },
       "ok"},
      {true,
       [](bj::object& o) {
         o["egress"] = true;
         o["git_trust_bundle"] = std::string(513, 'a');
       },
       "invalid_initialize"},
      {false,
       [](bj::object& o) {
         o["mount_plan"].as_object()["exact_files"] = bj::array{"a", "a"};
       },
       "invalid_frame"},
      {false,
       [](bj::object& o) { o["mount_plan"].as_object()["exact_files"] = bj::array{"src/./x"}; },
       "invalid_frame"},
      {false,
       [](bj::object& o) {
         o["mount_plan"].as_object()["dependency_roots"] = bj::array{"src/.../x", "a b"};
       },
       "ok"},
      {false, [](bj::object& o) { o["mount_plan"].as_object()["workspace_entries"] = 100001; },
       "invalid_frame"},
  };
  for (const auto& c : cases) {
    auto s = new_guest_control_session("run-1", "project-command", c.streaming).value();
    bj::object f = initialize(c.streaming);
    c.edit(f);
    EXPECT_EQ(check(s, Dir::kOutbound, f), c.expected) << bj::serialize(f);
    if (std::string(c.expected) != "ok") {
      EXPECT_EQ(s.state, GuestControlState::kStart);
    }
  }
  // A refused frame leaves the session as it was; the corrected one passes.
  auto s = new_guest_control_session("run-1", "project-command", false).value();
  bj::object bad = initialize(false);
  bad["runner_sha256"] = "x";
  EXPECT_EQ(check(s, Dir::kOutbound, bad), "invalid_initialize");
  EXPECT_EQ(check(s, Dir::kOutbound, initialize(false)), "ok");
  EXPECT_EQ(check(s, Dir::kInbound,
                  frame("initialized_ack_v1", {{"runner_sha256", std::string(64, 'C')}})),
            "runner_mismatch");
}

TEST(GuestFrames, CommandRulesByMode) {
  const struct {
    bool streaming;
    std::function<void(bj::object&)> edit;
    const char* expected;
  } cases[] = {
      {false, [](bj::object&) {}, "ok"},
      {false,
       [](bj::object& o) {
         o["executable"] = "shell";
         o["argv"] = bj::array{"-lc", "x"};
       },
       "invalid_frame"},
      {false, [](bj::object& o) { o["timeout_ms"] = 30001; }, "invalid_frame"},
      {false, [](bj::object& o) { o["output_budget_bytes"] = 4097; }, "invalid_frame"},
      {false, [](bj::object& o) { o["argv"] = bj::array(); }, "invalid_frame"},
      {false, [](bj::object& o) { o["executable"] = "native_harness_containment_fixture"; },
       "invalid_frame"},
      {false, [](bj::object& o) { o["executable"] = "Shell"; }, "invalid_frame"},
      {false,
       [](bj::object& o) {
         o["command_ref"] = "other";
         o["timeout_ms"] = 0;
       },
       "command_mismatch"},
      {false, [](bj::object& o) { o["argv"] = bj::array{std::string(70000, 'a')}; },
       "invalid_frame"},
      {false, [](bj::object& o) { o["argv"] = bj::array{std::string(11000, '\x01')}; },
       "invalid_frame"},
      {false, [](bj::object& o) { o["cwd"] = "./src"; }, "invalid_frame"},
      {true, [](bj::object&) {}, "ok"},
      {true,
       [](bj::object& o) {
         o["executable"] = bj::object{{"shell", nullptr}};
       },
       "ok"},
      {true,
       [](bj::object& o) {
         o["argv"] = bj::array{"-lc", std::string(16384, 'x')};
       },
       "ok"},
      {true,
       [](bj::object& o) {
         o["argv"] = bj::array{"-lc", std::string(16385, 'x')};
       },
       "invalid_frame"},
      {true,
       [](bj::object& o) {
         o["argv"] = bj::array{"-lc", std::string("a\0b", 3)};
       },
       "invalid_frame"},
      {true,
       [](bj::object& o) {
         o["argv"] = bj::array{"-c", "x"};
       },
       "invalid_frame"},
      {true,
       [](bj::object& o) {
         o["argv"] = bj::array{"-lc", "x", "y"};
       },
       "invalid_frame"},
      {true, [](bj::object& o) { o["timeout_ms"] = 43200000; }, "ok"},
      {true, [](bj::object& o) { o["timeout_ms"] = 43200001; }, "invalid_frame"},
      {true, [](bj::object& o) { o["cwd"] = std::string(140000, 'd'); }, "invalid_frame"},
      {true, [](bj::object& o) { o["executable"] = "git"; }, "invalid_frame"},
  };
  for (const auto& c : cases) {
    auto s = session_in(GuestControlState::kInitialized, c.streaming);
    bj::object f = command(c.streaming);
    c.edit(f);
    EXPECT_EQ(check(s, Dir::kOutbound, f), c.expected) << bj::serialize(f).substr(0, 200);
  }
}

TEST(GuestFrames, OutputIsCountedAgainstTheBudget) {
  auto s = session_in(GuestControlState::kCommandAccepted, true);
  EXPECT_EQ(check(s, Dir::kInbound, output(1, "x")), "invalid_output");
  EXPECT_EQ(check(s, Dir::kInbound, output(0, "")), "invalid_output");
  EXPECT_EQ(check(s, Dir::kInbound, output(0, "abcdef")), "ok");
  EXPECT_EQ(check(s, Dir::kInbound, output(0, "a")), "invalid_output");
  EXPECT_EQ(check(s, Dir::kInbound, output(1, "ghij")), "ok");
  EXPECT_EQ(check(s, Dir::kInbound, output(2, "k")), "invalid_output");
  bj::object stdin_stream = output(2, "k");
  stdin_stream["stream"] = "stdin";
  EXPECT_EQ(check(s, Dir::kInbound, stdin_stream), "invalid_frame");
  EXPECT_EQ(check(s, Dir::kInbound, result("exited", 0, "x")), "invalid_result");
  EXPECT_EQ(check(s, Dir::kInbound, result("exited", 0)), "ok");
  EXPECT_EQ(check(s, Dir::kOutbound, bound("result_ack_v1")), "ok");
  EXPECT_EQ(check(s, Dir::kOutbound, bound("result_ack_v1")), "unexpected_frame");

  auto plain = session_in(GuestControlState::kCommandAccepted, false);
  EXPECT_EQ(check(plain, Dir::kInbound, output(0, "x")), "unexpected_frame");
  EXPECT_EQ(check(plain, Dir::kInbound, result("exited", 0, std::string(5000, 'o'))),
            "invalid_frame");
}

TEST(GuestFrames, ResultsMatchTheCommandsFate) {
  auto accepted = session_in(GuestControlState::kCommandAccepted, false);
  EXPECT_EQ(check(accepted, Dir::kInbound, result("rejected", 126)), "invalid_result");
  bj::object teardown = result("exited", 0);
  teardown["teardown_failed"] = true;
  EXPECT_EQ(check(accepted, Dir::kInbound, teardown), "invalid_frame");
  bj::object missing_exit = result("exited", 0);
  missing_exit.erase("exit_code");
  EXPECT_EQ(check(accepted, Dir::kInbound, missing_exit), "invalid_frame");
  for (const bj::value& exit :
       {bj::value(2147483648LL), bj::value(-2147483649LL), bj::value(0.0)}) {
    bj::object r = result("exited", 0);
    r["exit_code"] = exit;
    EXPECT_EQ(check(accepted, Dir::kInbound, r), "invalid_frame");
  }
  bj::object object_form = result("exited", 0);
  object_form["outcome"] = bj::object{{"exited", nullptr}};
  auto s = accepted;
  EXPECT_EQ(check(s, Dir::kInbound, object_form), "ok");

  auto small_budget = session_in(GuestControlState::kInitialized, false);
  bj::object c = command(false);
  c["output_budget_bytes"] = 2000;
  ASSERT_EQ(check(small_budget, Dir::kOutbound, c), "ok");
  ASSERT_EQ(check(small_budget, Dir::kInbound, bound("command_accepted_v1")), "ok");
  EXPECT_EQ(check(small_budget, Dir::kInbound, result("exited", 0, std::string(3000, 'o'))),
            "invalid_result");

  auto sent = session_in(GuestControlState::kCommandSent, false);
  bj::object rejected = bound("command_rejected_v1", {{"reason", "spawn_failed"}});
  bj::object shouting = bound("command_rejected_v1", {{"reason", "SPAWN_FAILED"}});
  EXPECT_EQ(check(sent, Dir::kInbound, shouting), "invalid_frame");
  ASSERT_EQ(check(sent, Dir::kInbound, rejected), "ok");
  EXPECT_EQ(check(sent, Dir::kInbound, output(0, "x")), "unexpected_frame");
  EXPECT_EQ(check(sent, Dir::kInbound, result("exited", 0)), "invalid_result");
  EXPECT_EQ(check(sent, Dir::kInbound, result("rejected", 1)), "invalid_frame");
  EXPECT_EQ(check(sent, Dir::kInbound, result("rejected", 126)), "ok");
}

TEST(GuestPaths, RelativeAndTrustBundleRules) {
  for (const char* ok : {"a", "src/.../x", "a b", "a\rb"})
    EXPECT_TRUE(is_guest_relative_path(ok)) << ok;
  for (const char* bad : {"", "/a", "a/", "a//b", "a\\b", "a/./b", ".", "..", "a\nb"})
    EXPECT_FALSE(is_guest_relative_path(bad)) << bad;
  for (const char* ok : {"certs/ca.pem", "a\\b"}) EXPECT_TRUE(is_trust_bundle_path(ok)) << ok;
  for (const char* bad : {"", "/certs/ca.pem", "certs//ca.pem", "certs/../ca.pem", "certs/"})
    EXPECT_FALSE(is_trust_bundle_path(bad)) << bad;
}

}  // namespace
}  // namespace nuvra::sandbox_vm
