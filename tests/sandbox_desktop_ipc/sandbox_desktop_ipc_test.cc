// The desktop program answers the sandbox desktop, LAN input, capture permission, assistant
// browser and extension settings commands on its outside channel: a fixture desktop answers in
// a real mailbox, its browser is paired once it is ready, and what the settings commands store
// survives a kill.
#include <signal.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <boost/json.hpp>

#include "testing/desktop_channel_fixture.h"
#include "testing/files.h"
#include "utils/hash.h"
#include "utils/image_codec/rgba_codec.h"
#include "utils/json_reader.h"
#include "utils/json_writer.h"

namespace nuvra {
namespace {

namespace bj = boost::json;
namespace fs = std::filesystem;

// Fills a width by height picture with one byte value and encodes it as a genuine PNG, because the
// program decodes what the desktop hands it: the screenshot test expects width 32 back, while the
// fixture's res file carries no width and ready.json says 1920.
std::string real_png(std::uint32_t width, std::uint32_t height) {
  image_codec::RgbaImage image{.width = width, .height = height};
  // RGBA takes four bytes a pixel, so 32 by 24 needs 3072 bytes. Starting the product with a
  // size_t keeps the whole multiplication out of 32-bit arithmetic.
  image.pixels.assign(std::size_t{width} * height * 4, 0x20);
  auto bytes = image_codec::encode_png(image);
  return std::string(bytes->begin(), bytes->end());
}

// Drives the program named by NUVRA_DESKTOP_PROGRAM. A test calls start_desktop first, then uses
// ok for a command's answer and refused for its error text. After kill_desktop it may call
// start_desktop again, which brings the program up over the same data_dir, so files left by the
// killed run can be examined and reused.
class SandboxDesktopIpcTest : public testing::DesktopChannelTest {
 protected:
  SandboxDesktopIpcTest() : DesktopChannelTest(NUVRA_DESKTOP_PROGRAM) {}
  // SIGKILL cannot be caught, so the program gets no chance to finish a write or tidy up. Waiting
  // for the exit before returning means that a test reading the state files next no longer races
  // with the dying process.
  void kill_desktop() {
    ::kill(pid_, SIGKILL);
    (void)testing::wait_exit_code(pid_);
    // Once the child has been waited for, the system may give its number to another process, so
    // the old one is not kept.
    pid_ = -1;
  }
};

TEST_F(SandboxDesktopIpcTest, AMailboxExchangeWithAFixtureDesktop) {
  start_desktop();
  // A fatal assertion inside a helper only returns from that helper. Without this check the test
  // would carry on against a program that never came up.
  ASSERT_FALSE(HasFatalFailure());
  const fs::path workspace = temp_path() / "workspace";
  fs::create_directories(workspace);
  const bj::object where{{"workspaceRoot", workspace.string()},
                         {"session", "udesk-0123456789abcdef"}};
  // The workspace exists but has no mailbox yet; that reads as a desktop still starting, not as an
  // error.
  EXPECT_EQ(ok("sandbox_desktop_state", where), (bj::object{{"state", "starting"}}));

  const fs::path mailbox = workspace / ".nuvra" / "vm-desktop" / "udesk-0123456789abcdef";
  fs::create_directories(mailbox);
  // This file alone moves the state from starting to ready, and its width and height come back in
  // the answer as written.
  testing::write_file(mailbox / "ready.json", R"({"width":1920,"height":1080})");
  EXPECT_EQ(ok("sandbox_desktop_state", where),
            (bj::object{{"state", "ready"}, {"width", 1920}, {"height", 1080}}));

  // The fixture desktop: answers every request with a frame of its own number.
  std::atomic<bool> stop = false;
  // The exchange below blocks until an answer file turns up, so the fixture has to work on a
  // second thread. It polls about every 5 ms and borrows stop and mailbox by reference, which is
  // why it must be joined before they go out of scope.
  std::thread desktop([&] {
    while (!stop) {
      std::error_code ec;
      for (const auto& entry : fs::directory_iterator(mailbox, ec)) {
        const std::string name = entry.path().filename().string();
        // The mailbox also holds ready.json and the fixture's own frame- and res- files, which
        // must not be taken for requests.
        if (!name.starts_with("req-") || !name.ends_with(".json")) continue;
        // Cuts off the 4 characters of "req-" and the 5 of ".json". For "req-12.json", 11
        // characters long, that is substr(4, 2), which gives "12".
        const std::string digits = name.substr(4, name.size() - 9);
        // Taken away before answering, so that the next pass does not answer the same request
        // again.
        fs::remove(entry.path(), ec);
        testing::write_file(mailbox / ("frame-" + digits + ".png"), real_png(32, 24));
        // The answer is written under a .tmp name and renamed last. The frame it names is already
        // complete by then, and the program finds either no res-N.json or a whole one. The id goes
        // back as a number, "12" as 12.
        testing::write_file(mailbox / ("res-" + digits + ".tmp"),
                            json::write(bj::object{{"id", std::stoull(digits)},
                                                   {"ok", true},
                                                   {"frame", "frame-" + digits + ".png"}}));
        fs::rename(mailbox / ("res-" + digits + ".tmp"), mailbox / ("res-" + digits + ".json"));
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  });
  // The exchange takes its fields inside an "input" object, unlike the state and discard commands,
  // which take workspaceRoot and session at the top level.
  bj::object input = where;
  input["request"] = bj::object{{"op", "screenshot"}};
  auto result = ok("sandbox_desktop_exchange", bj::object{{"input", input}});
  // Stopped and joined ahead of the first ASSERT that follows: an early return with the thread
  // still joinable would end the whole test process through std::terminate.
  stop = true;
  desktop.join();
  ASSERT_TRUE(result.is_object()) << bj::serialize(result);
  EXPECT_EQ(result.at("ok"), true);
  EXPECT_EQ(result.at("width"), 32);
  const fs::path frame(std::string(result.at("framePath").as_string()));
  // The caller is given a path in the program's own state directory, not in the mailbox the
  // desktop writes to.
  EXPECT_EQ(frame.parent_path(),
            data_dir() / "state" / "runtime" / "vm-desktop" / "udesk-0123456789abcdef");
  EXPECT_TRUE(fs::exists(frame));

  // The frame is kept as a screenshot of the workspace.
  auto kept = ok("sandbox_desktop_keep_frame",
                 bj::object{{"input", bj::object{{"workspaceRoot", workspace.string()},
                                                 {"session", "udesk-0123456789abcdef"},
                                                 {"framePath", frame.string()}}}});
  ASSERT_TRUE(kept.is_string());
  // Only the folder is compared, which leaves the program free to choose the file name.
  EXPECT_EQ(fs::path(std::string(kept.as_string())).parent_path(),
            workspace / "Artifacts" / "vm-screenshots");

  EXPECT_EQ(ok("sandbox_desktop_discard", where), bj::value(nullptr));
  // Discarding clears both places the session used: the mailbox in the workspace and the frame
  // folder under data_dir.
  EXPECT_FALSE(fs::exists(mailbox));
  EXPECT_FALSE(fs::exists(frame.parent_path()));
  EXPECT_EQ(refused("sandbox_desktop_discard",
                    bj::object{{"workspaceRoot", workspace.string()}, {"session", "Upper-Case"}}),
            "sandbox_desktop_session_invalid");
  EXPECT_EQ(ok("sandbox_desktop_browser_paired", bj::object{}), false);
}

// An answer the desktop leaves as a link, or with a second hard link, is no answer: the
// exchange waits to its end, and the file behind the link is neither read nor removed.
TEST_F(SandboxDesktopIpcTest, AnAnswerFileThatIsALinkReadsAsNoAnswer) {
  start_desktop();
  ASSERT_FALSE(HasFatalFailure());
  const fs::path workspace = temp_path() / "workspace";
  const fs::path mailbox = workspace / ".nuvra" / "vm-desktop" / "udesk-0123456789abcdef";
  fs::create_directories(mailbox);
  testing::write_file(mailbox / "ready.json", R"({"width":1920,"height":1080})");
  // One way to put a link where the answer file belongs. A plain function pointer is enough
  // because the lambdas below capture nothing, and both filesystem calls take the existing file
  // first and the new link second.
  struct Case {
    std::string name;
    void (*plant)(const fs::path& target, const fs::path& answer);
  };
  const std::vector<Case> cases = {
      {"symbolic-link",
       [](const fs::path& target, const fs::path& answer) { fs::create_symlink(target, answer); }},
      {"hard-link", [](const fs::path& target,
                       const fs::path& answer) { fs::create_hard_link(target, answer); }},
  };
  for (const Case& c : cases) {
    // Lies beside the workspace, not in it, yet under the same temp_path, since a hard link cannot
    // cross file systems. Naming it after the case gives the second round a fresh file.
    const fs::path outside = temp_path() / (c.name + ".json");
    std::atomic<bool> stop = false;
    std::thread desktop([&] {
      while (!stop) {
        std::error_code ec;
        for (const auto& entry : fs::directory_iterator(mailbox, ec)) {
          const std::string name = entry.path().filename().string();
          if (!name.starts_with("req-") || !name.ends_with(".json")) continue;
          const std::string digits = name.substr(4, name.size() - 9);
          fs::remove(entry.path(), ec);
          // The content is a proper answer, with the matching id and ok true. If the program
          // followed the link, the exchange would succeed, so a timeout can be put down to the
          // link itself.
          testing::write_file(outside, json::write(bj::object{
                                           {"id", std::stoull(digits)}, {"ok", true}, {"pid", 9}}));
          // No .tmp step is needed here: the target is already complete when the link to it
          // appears.
          c.plant(outside, mailbox / ("res-" + digits + ".json"));
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      }
    });
    // Each case is meant to run into its time limit, so the limit is set to one second to keep the
    // test short.
    bj::object input{{"workspaceRoot", workspace.string()},
                     {"session", "udesk-0123456789abcdef"},
                     {"request", bj::object{{"op", "click"}, {"x", 1}, {"y", 2}}},
                     {"timeoutMs", 1000}};
    const bj::value result = ok("sandbox_desktop_exchange", bj::object{{"input", input}});
    stop = true;
    desktop.join();
    // The timeout comes back as an ordinary answer with ok false, so it is read through ok and not
    // through refused.
    EXPECT_EQ(result, (bj::object{{"ok", false}, {"error", "sandbox_desktop_timeout"}})) << c.name;
    EXPECT_TRUE(fs::exists(outside)) << c.name;
  }
}

// Pairing the VM browser needs a ready desktop; the desktop session cannot open on this
// computer, and opening, moving and keeping say why.
TEST_F(SandboxDesktopIpcTest, TheVmBrowserPairsWithAReadyDesktopAndTheSessionCommandsAnswer) {
  start_desktop();
  ASSERT_FALSE(HasFatalFailure());
  const fs::path workspace = temp_path() / "workspace";
  const fs::path mailbox = workspace / ".nuvra" / "vm-desktop" / "udesk-0123456789abcdef";
  fs::create_directories(mailbox);
  const bj::object where{{"workspaceRoot", workspace.string()},
                         {"session", "udesk-0123456789abcdef"}};
  EXPECT_EQ(refused("sandbox_desktop_browser_start", where), "sandbox_desktop_not_ready");
  // The mailbox directory exists but ready.json does not. A refusal at this point must leave no
  // pairing record behind.
  EXPECT_FALSE(fs::exists(data_dir() / "state" / "extension" / "vm_instance.json"));
  EXPECT_EQ(refused("sandbox_desktop_browser_start",
                    bj::object{{"workspaceRoot", workspace.string()}, {"session", "UDESK-1234"}}),
            "sandbox_desktop_session_invalid");
  EXPECT_EQ(refused("sandbox_desktop_browser_start", bj::object{{"session", "udesk-1234"}}),
            "invalid args `workspaceRoot` for command `sandbox_desktop_browser_start`: command "
            "sandbox_desktop_browser_start missing required key workspaceRoot");

  testing::write_file(mailbox / "ready.json", R"({"width":1920,"height":1080})");
  auto code = ok("sandbox_desktop_browser_start", where);
  ASSERT_TRUE(code.is_string()) << bj::serialize(code);
  // 64 hex digits stand for 32 bytes. The next check allows the lower-case digits only.
  EXPECT_EQ(code.as_string().size(), 64u);
  EXPECT_EQ(std::string(code.as_string()).find_first_not_of("0123456789abcdef"),
            std::string::npos);
  auto record = json::parse(
      testing::read_file(data_dir() / "state" / "extension" / "vm_instance.json"));
  ASSERT_TRUE(record && record->is_object());
  // The record holds a digest instead of the code. The hash is taken over the 64 characters as
  // returned, not over the 32 bytes they spell.
  EXPECT_EQ(record->at("bootstrapDigest"), bj::value(sha256_hex_of_bytes(code.as_string())));
  EXPECT_TRUE(record->at("bootstrapExpiresAt").is_string());
  // Issuing a code is not pairing: no browser has presented it, so the answer stays false.
  EXPECT_EQ(ok("sandbox_desktop_browser_paired", bj::object{}), false);

  const bj::object status =
      ok("sandbox_desktop_session_status", bj::object{{"input", bj::object{{"sessionId", "c1"}}}})
          .as_object();
  // The reason is taken from the status answer and not written out here, so the test pins that
  // status, open and move_here agree, whatever the wording is.
  ASSERT_TRUE(status.at("reason").is_string());
  const std::string reason(status.at("reason").as_string());
  const bj::object open{
      {"input", bj::object{{"sessionId", "c1"}, {"projectRoot", workspace.string()}}}};
  EXPECT_EQ(refused("sandbox_desktop_session_open", open), reason);
  EXPECT_EQ(refused("sandbox_desktop_session_move_here", open), reason);
  // An input may also come as an array in field order, but then it must be complete: one element
  // is refused where three are expected. The object form above gets by with two fields and reaches
  // the availability check.
  EXPECT_EQ(refused("sandbox_desktop_session_open", bj::object{{"input", bj::array{"c1"}}}),
            "invalid args `input` for command `sandbox_desktop_session_open`: invalid length 1, "
            "expected struct SandboxDesktopSessionOpenInput with 3 elements");
  // A blank session id is refused before availability is looked at; otherwise the answer would be
  // the reason used above.
  EXPECT_EQ(refused("sandbox_desktop_session_move_here",
                    bj::object{{"input", bj::object{{"sessionId", " "}, {"projectRoot", "/"}}}}),
            "terminal_session_invalid");
  // The array form with all three values passes the input check and reaches the lookup, which
  // finds no open desktop. The object below lacks desktopSession and does not get that far.
  EXPECT_EQ(refused("sandbox_desktop_session_keep",
                    bj::object{{"input", bj::array{"c1", "req-1", "udesk-0123456789abcdef"}}}),
            "sandbox_desktop_not_open");
  EXPECT_EQ(refused("sandbox_desktop_session_keep",
                    bj::object{{"input", bj::object{{"sessionId", "c1"}, {"requestId", "r"}}}}),
            "invalid args `input` for command `sandbox_desktop_session_keep`: missing field "
            "`desktopSession`");
}

// With no desktop open: the status says why none can open, closing stops nothing, extending
// has no desktop to give, and assist checks its input in order before it finds no desktop.
TEST_F(SandboxDesktopIpcTest, TheSessionStatusCloseExtendAndAssistWithoutADesktop) {
  start_desktop();
  ASSERT_FALSE(HasFatalFailure());
  // Blanks around an id are accepted here, while the test above shows an id made of a blank alone
  // being refused.
  const bj::object chat{{"input", bj::object{{"sessionId", " c1 "}}}};
  const bj::object status = ok("sandbox_desktop_session_status", chat).as_object();
  ASSERT_TRUE(status.at("reason").is_string());
  // The reason is copied from the answer itself, so this comparison fixes the other three values
  // and the set of four keys. Equality of JSON objects ignores key order.
  EXPECT_EQ(status, (bj::object{{"available", false},
                                {"reason", status.at("reason")},
                                {"desktop", nullptr},
                                {"openElsewhere", false}}));
  // With nothing open, close answers false and extend answers null; neither counts as an error.
  EXPECT_EQ(ok("sandbox_desktop_session_close", chat), false);
  EXPECT_TRUE(ok("sandbox_desktop_session_extend", chat).is_null());
  EXPECT_EQ(refused("sandbox_desktop_session_close",
                    bj::object{{"input", bj::object{{"sessionId", std::string(257, 'x')}}}}),
            "terminal_session_invalid");
  // The cases walk through the checks in order. A run id with a tab fails first even though the
  // approver is "nobody", then a good run with "User" fails on the approver, and with both
  // accepted the missing desktop is reported.
  const auto assist = [&](const char* run, const char* by) {
    return refused("sandbox_desktop_session_assist",
                   bj::object{{"input", bj::object{{"sessionId", "c1"},
                                                    {"runId", run},
                                                    {"approvedBy", by}}}});
  };
  EXPECT_EQ(assist("run\t1", "nobody"), "sandbox_desktop_run_invalid");
  EXPECT_EQ(assist("run-1", "User"), "sandbox_desktop_approver_invalid");
  EXPECT_EQ(assist("run-1", "full_access"), "sandbox_desktop_not_open");
}

// Without a LAN session: the closed status for any chat, frames for no run, and no discovery
// for a chat without a saved project.
TEST_F(SandboxDesktopIpcTest, LanStatusAndFrameAnswerWithoutASession) {
  start_desktop();
  ASSERT_FALSE(HasFatalFailure());
  const bj::value closed = bj::object{{"state", "closed"}, {"conflicts", bj::array{}}};
  EXPECT_EQ(ok("sandbox_lan_status", bj::object{{"input", bj::object{{"sessionId", "chat-1"}}}}),
            closed);
  // The same input in array form, for another chat, gets the same closed record.
  EXPECT_EQ(ok("sandbox_lan_status", bj::object{{"input", bj::array{"chat-2"}}}), closed);
  EXPECT_EQ(refused("sandbox_lan_frame",
                    bj::object{{"input", bj::object{{"sessionId", "chat-1"}, {"run", "run-1"}}}}),
            "lan_run_ended");
  EXPECT_EQ(refused("sandbox_lan_status", bj::object{}),
            "invalid args `input` for command `sandbox_lan_status`: command sandbox_lan_status "
            "missing required key input");
  // Discovery needs the chat's saved project before the cloud is asked anything.
  EXPECT_EQ(refused("sandbox_lan_nodes",
                    bj::object{{"input", bj::object{{"sessionId", "chat-1"},
                                                    {"projectRoot", temp_path().string()}}}}),
            "lan_saved_project_chat_required");
  EXPECT_EQ(refused("sandbox_lan_nodes", bj::object{{"input", bj::object{{"sessionId", "chat-1"}}}}),
            "invalid args `input` for command `sandbox_lan_nodes`: missing field `projectRoot`");
}

// Opening asks for consent first and for a live node selector next; closing needs the run.
TEST_F(SandboxDesktopIpcTest, LanOpenAndCloseRefuseWithoutConsentSelectorOrSession) {
  start_desktop();
  ASSERT_FALSE(HasFatalFailure());
  // Consent is passed as a JSON value and not as a bool, so that the table can also send the
  // string "yes", which must be refused as a wrong type and not read as agreement.
  auto open = [](bj::value consent) {
    return bj::object{{"input", bj::object{{"sessionId", "chat-1"},
                                           {"nodeId", "node-7"},
                                           {"projectRoot", "/p"},
                                           {"consentId", "c-1"},
                                           {"consent", consent}}}};
  };
  struct Case {
    std::string command;
    bj::object args;
    std::string error;
  };
  // The first two rows differ in consent alone, which shows that it is checked before the node.
  // The row with two fields lacks consentId and consent as well, yet the message names
  // projectRoot.
  const std::vector<Case> cases = {
      {"sandbox_lan_open", open(false), "lan_project_transfer_consent_required"},
      {"sandbox_lan_open", open(true), "lan_rediscovery_required"},
      {"sandbox_lan_open", open("yes"),
       "invalid args `input` for command `sandbox_lan_open`: invalid type: string \"yes\", "
       "expected a boolean"},
      {"sandbox_lan_open",
       bj::object{{"input", bj::object{{"sessionId", "chat-1"}, {"nodeId", "node-7"}}}},
       "invalid args `input` for command `sandbox_lan_open`: missing field `projectRoot`"},
      {"sandbox_lan_close",
       bj::object{{"input", bj::object{{"sessionId", "chat-1"}, {"run", "run-1"}}}},
       "lan_run_ended"},
      {"sandbox_lan_close", bj::object{{"input", bj::object{{"sessionId", "chat-1"}}}},
       "invalid args `input` for command `sandbox_lan_close`: missing field `run`"},
  };
  for (const Case& c : cases) {
    // All rows share one EXPECT line, so the trace tells which command and arguments failed.
    SCOPED_TRACE(c.command + " " + json::write(c.args));
    EXPECT_EQ(refused(c.command, c.args), c.error);
  }
}

TEST_F(SandboxDesktopIpcTest, LanInputCapturePermissionAndTheAssistantBrowserAnswer) {
  start_desktop();
  ASSERT_FALSE(HasFatalFailure());
  auto lan = [](bj::value event) {
    return bj::object{
        {"input", bj::object{{"sessionId", "chat-1"}, {"run", "run-1"}, {"event", event}}}};
  };
  // No run is open in either call, so the answers show the order. A screenshot is refused as an
  // input event before the run is looked up, while a click gets past that check, even without
  // coordinates, and fails on the run.
  EXPECT_EQ(refused("sandbox_lan_input", lan(bj::object{{"op", "screenshot"}})),
            "lan_input_invalid");
  EXPECT_EQ(refused("sandbox_lan_input", lan(bj::object{{"op", "click"}})), "lan_run_ended");

  const bj::object status = ok("browser_capture_permission_status", bj::object{}).as_object();
  EXPECT_EQ(status.size(), 9u);
  EXPECT_EQ(status.at("paired"), false);
  // at() throws for a missing key, so this requires channel to be present and null, not left out.
  EXPECT_EQ(status.at("channel"), nullptr);
  EXPECT_EQ(ok("browser_capture_pending_request", bj::object{}), bj::value(nullptr));
  EXPECT_EQ(refused("browser_capture_permission_confirm", bj::object{}), "浏览器还没有连接 Nuvra");

  EXPECT_EQ(ok("assistant_browser_status", bj::object{}).at("state"), "not_installed");
  EXPECT_EQ(refused("assistant_browser_launch", bj::object{{"foreground", true}}),
            "agent_browser_not_installed");
  EXPECT_EQ(ok("assistant_browser_resume", bj::object{{"roleId", "r"}}), false);
}

// The records in their key order, nulls written, and the refusals the interface shows.
TEST_F(SandboxDesktopIpcTest, CaptureAndAssistantBrowserCommandsAnswerTheirExactRecords) {
  start_desktop();
  ASSERT_FALSE(HasFatalFailure());
  // The adjacent raw strings join into one line of text. Comparing serialized text also pins the
  // key order, which comparing JSON objects would not.
  const std::string unpaired =
      R"({"paired":false,"verified":false,"granted":false,"replacesOtherBrowser":false,)"
      R"("channel":null,"browserFamily":null,"extensionVersion":null,"pairedAt":null,)"
      R"("verifiedAt":null})";
  EXPECT_EQ(bj::serialize(ok("browser_capture_permission_status", bj::object{})), unpaired);
  // Revoking with nothing paired is no error and gives the same record as the status.
  EXPECT_EQ(bj::serialize(ok("browser_capture_permission_revoke", bj::object{})), unpaired);
  // For confirm, a null requestId gets the same refusal as leaving it out in the test above.
  // Dismiss is stricter and reports a missing requestId as an argument error.
  EXPECT_EQ(refused("browser_capture_permission_confirm", bj::object{{"requestId", nullptr}}),
            "浏览器还没有连接 Nuvra");
  // No request is pending, yet an id of the right shape, "paired:" and 64 lower-case hex digits,
  // is dismissed quietly. The short "paired:A" is refused.
  EXPECT_EQ(ok("browser_capture_permission_dismiss",
               bj::object{{"requestId", "paired:" + std::string(64, 'a')}}),
            bj::value(nullptr));
  EXPECT_EQ(refused("browser_capture_permission_dismiss", bj::object{{"requestId", "paired:A"}}),
            "unknown capture request");
  EXPECT_EQ(refused("browser_capture_permission_dismiss", bj::object{}),
            "invalid args `requestId` for command `browser_capture_permission_dismiss`: command "
            "browser_capture_permission_dismiss missing required key requestId");
  EXPECT_EQ(ok("browser_capture_set_appearance",
               bj::object{{"appearance", bj::array{"system", "aurora", "compact", "sans", "glass"}}}),
            bj::value(nullptr));

  EXPECT_EQ(bj::serialize(ok("assistant_browser_status", bj::object{})),
            R"({"state":"not_installed","appPath":null,"appVersion":null,)"
            R"("bundledExtensionVersion":null,"running":false,"paired":false,)"
            R"("lastHeartbeatAt":null})");
  EXPECT_EQ(refused("assistant_browser_launch", bj::object{}), "agent_browser_not_installed");
  EXPECT_EQ(ok("assistant_browser_handoff", bj::object{{"roleId", "r"}}), bj::value(nullptr));
  EXPECT_EQ(refused("assistant_browser_show_handoff", bj::object{{"roleId", "r"}}),
            "assistant_browser_no_handoff");
  // The values stand for roleId, runId, reason and message in that order. "login" is refused as a
  // reason, whereas "sign_in" further down gets as far as looking for an open page.
  EXPECT_EQ(refused("assistant_browser_hand_off",
                    bj::object{{"input", bj::array{"r", "run-1", "login", "Sign in"}}}),
            "unsupported handoff reason: login");
  // The four keys only: a fifth is refused before any page is looked up.
  const bj::object extra{
      {"roleId", "r"}, {"runId", "run-1"}, {"reason", "sign_in"}, {"message", "m"}, {"tabId", 3}};
  EXPECT_EQ(refused("assistant_browser_hand_off", bj::object{{"input", extra}}),
            "invalid args `input` for command `assistant_browser_hand_off`: unknown field `tabId`, "
            "expected one of `roleId`, `runId`, `reason`, `message`");
  EXPECT_EQ(refused("assistant_browser_hand_off",
                    bj::object{{"input", bj::array{"r", "run-1", "sign_in", "Sign in"}}}),
            "assistant_browser_target_required: no page is open in the assistant browser for "
            "this run");
  EXPECT_EQ(ok("assistant_browser_resume", bj::object{{"roleId", "r"}, {"continueWork", false}}),
            false);
}

// Two writers and a reader at once: every read is one of the written settings, never a mix or a
// cut file; a kill keeps the last one.
TEST_F(SandboxDesktopIpcTest, ExtensionSettingsWrittenAtOnceReadWholeAndSurviveAKill) {
  // Gives the test connections 0, 1 and 2, the numbers passed as first argument to ok below: one
  // for each writer and one for the reader.
  start_desktop(3);
  ASSERT_FALSE(HasFatalFailure());
  // Makes each settings object unique and ties two fields to its writer: (1, 7) gives "ask" with
  // "w1-7.example.com". A file that mixed "allow" with a w1 domain would match none of them.
  auto settings_of = [](int writer, int i) {
    return bj::object{{"approvalPolicy", writer == 0 ? "allow" : "ask"},
                      {"historyPolicy", "block"},
                      {"downloadPolicy", "ask"},
                      {"uploadPolicy", "handoff"},
                      {"blockedDomains", bj::array{"w" + std::to_string(writer) + "-" +
                                                   std::to_string(i) + ".example.com"}},
                      {"downloadBlockedDomains", bj::array{}}};
  };
  // The defaults are stored until the first writer comes.
  std::set<std::string> written = {
      json::write(bj::object{{"approvalPolicy", "ask"},
                             {"historyPolicy", "ask"},
                             {"downloadPolicy", "ask"},
                             {"uploadPolicy", "handoff"},
                             {"blockedDomains", bj::array{}},
                             {"downloadBlockedDomains", bj::array{}}})};
  // Adds 2 times 50 entries to the defaults, 101 in all. The set is complete before any thread
  // starts and is only read afterwards, so it needs no lock.
  for (int w = 0; w < 2; ++w) {
    for (int i = 0; i < 50; ++i) written.insert(json::write(settings_of(w, i)));
  }
  std::atomic<int> done = 0;
  std::vector<std::thread> writers;
  for (int w = 0; w < 2; ++w) {
    writers.emplace_back([&, w] {
      for (int i = 0; i < 50; ++i) {
        auto answer = ok(w, "update_browser_extension_desktop_settings",
                         bj::object{{"settings", settings_of(w, i)}});
        // Each writer must get its own settings back, even when the other one saves in between.
        EXPECT_EQ(json::write(answer), json::write(settings_of(w, i)));
      }
      // Counted after the writer's last answer, so the reading loop runs for as long as either
      // writer is still at work.
      ++done;
    });
  }
  int reads = 0;
  while (done < 2) {
    // Removing a domain that was never listed rewrites the stored settings unchanged.
    auto list = ok(2, "remove_browser_extension_download_blocked_domain",
                   bj::object{{"domain", "never-listed.example.org"}});
    EXPECT_TRUE(list.is_array());
    // Read straight from disk and not through a command, since a half-written file would show only
    // there.
    const std::string state = testing::read_file(data_dir() / "state" / "extension" / "state.json");
    auto parsed = json::parse(state);
    ASSERT_TRUE(parsed && parsed->is_object()) << "a cut state file: " << state;
    const bj::value* stored = parsed->as_object().if_contains("desktopSettings");
    // Missing or empty settings are passed over and not compared with the set.
    if (stored && stored->is_object() && !stored->as_object().empty()) {
      EXPECT_TRUE(written.contains(json::write(*stored))) << json::write(*stored);
    }
    ++reads;
  }
  for (auto& t : writers) t.join();
  // If both writers had ended before the loop began, nothing would have been compared; this keeps
  // such a run from passing.
  EXPECT_GT(reads, 0);

  // Taken after the joins, when no command is under way, so these bytes are the final state. After
  // the kill and the new start the file must match them byte for byte.
  const auto last = testing::read_file(data_dir() / "state" / "extension" / "state.json");
  kill_desktop();
  start_desktop();
  ASSERT_FALSE(HasFatalFailure());
  EXPECT_EQ(testing::read_file(data_dir() / "state" / "extension" / "state.json"), last);
  // Each settings object written above lists one blocked domain, so adding a.org to what was kept
  // makes two. A list lost in the kill would give one.
  auto blocked = ok("add_browser_extension_blocked_domain", bj::object{{"domain", "a.org"}});
  EXPECT_EQ(blocked.as_array().size(), 2u) << "the stored list is kept and added to";
}

// A kill in the middle of settings writes leaves the old or the new settings, never a cut file.
TEST_F(SandboxDesktopIpcTest, AKillDuringSettingsWritesLeavesAWholeFile) {
  const fs::path file = data_dir() / "state" / "extension" / "state.json";
  // The rounds share one data directory, so the second and third start from the file the previous
  // kill left. The round number in each domain tells their writes apart.
  for (int round = 0; round < 3; ++round) {
    start_desktop();
    ASSERT_FALSE(HasFatalFailure());
    std::atomic<bool> stop = false;
    std::atomic<int> writes = 0;
    std::thread writer([&] {
      for (int i = 0; !stop; ++i) {
        const bj::object settings{{"blockedDomains", bj::array{"r" + std::to_string(round) + "-" +
                                                               std::to_string(i) + ".example"}}};
        // Answers stop once the program is gone.
        auto answer = call(0, "update_browser_extension_desktop_settings",
                           bj::object{{"settings", settings}});
        // The writer ends on an empty answer or on stop, whichever comes first, so it cannot hang
        // after the program is killed.
        if (!answer) break;
        ++writes;
      }
    });
    // Waits up to 1000 times 10 ms, about ten seconds, for one answered write of this round.
    // Without it the kill could come before any write, and the file would still hold the previous
    // round's domain.
    for (int i = 0; i < 1000 && writes == 0; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // Somewhere in the middle of the writes that follow.
    std::this_thread::sleep_for(std::chrono::milliseconds(30 + 40 * round));
    // Killed while the writer is still sending. Setting stop first would let the writes come to
    // rest and miss the moment under test.
    kill_desktop();
    stop = true;
    writer.join();
    auto parsed = json::parse(testing::read_file(file));
    ASSERT_TRUE(parsed && parsed->is_object())
        << "round " << round << ": [" << testing::read_file(file).substr(0, 200) << "] exists "
        << fs::exists(file);
    const auto& blocked = parsed->at("desktopSettings").at("blockedDomains").as_array();
    // Each write replaces the list instead of adding to it, so one domain is expected however many
    // writes got through. Its index is left open, as the kill may land after any of them; the
    // round prefix must match.
    ASSERT_EQ(blocked.size(), 1u);
    EXPECT_TRUE(blocked[0].as_string().starts_with("r" + std::to_string(round) + "-"));
  }
  // A whole file must also be usable: the program starts on it once more and adds z.org to the one
  // domain kept, which makes two.
  start_desktop();
  ASSERT_FALSE(HasFatalFailure());
  EXPECT_EQ(
      ok("add_browser_extension_blocked_domain", bj::object{{"domain", "z.org"}}).as_array().size(),
      2u);
}

}  // namespace
}  // namespace nuvra
