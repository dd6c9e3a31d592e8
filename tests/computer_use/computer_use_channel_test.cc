// A computer-use session on head-less nuvra_desktop as the page drives it: started, observed,
// typed into, screenshot past its approval and aborted through the outside channel, with the
// work bar's driver played by a loopback listener; and a desktop killed in the middle of a
// session, whose lock the next desktop takes over; the clipboard writes at their bounds.
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>

#include <gtest/gtest.h>
#include <boost/json.hpp>

#include "commands/computer_use/fake_work_bar_driver.h"
#include "domain/computer_use/session_lock.h"
#include "platform/shell_open.h"
#include "testing/computer_use_approvals.h"
#include "testing/desktop_channel_fixture.h"
#include "testing/files.h"
#include "testing/polling.h"
#include "utils/image_codec/rgba_codec.h"

namespace nuvra {
namespace {

namespace bj = boost::json;
namespace fs = std::filesystem;
using commands::computer_use::FakeDriver;
using commands::computer_use::StandinWorkBarProgram;
using commands::computer_use::target_app_pid;
using commands::computer_use::with_target_pid;

class ComputerUseChannelTest : public testing::DesktopChannelTest {
 protected:
  ComputerUseChannelTest() : DesktopChannelTest(NUVRA_DESKTOP_PROGRAM) {}

  void SetUp() override {
    DesktopChannelTest::SetUp();
    env_.set("NUVRA_WORK_BAR_IPC_ADDR", "127.0.0.1:" + std::to_string(driver_.port()));
    env_.set("NUVRA_TEST_WORK_BAR_DRIVER_PORT", std::to_string(driver_.port()));
    // Answers are held per command name, and a later answer() for the same name takes over from
    // then on, which is how the tests below change the driver's behaviour midway.
    driver_.answer("desktop.permissions.probe",
                   R"({"ok":true,"driver":{"inputDesktop":{"available":true,"isDefault":true}}})");
    // The window commands describe a single window, 0x1 of gedit, and the same handle, title and
    // process come back in boundary(). Changing one of them here without the other breaks the
    // match between the confirmed target and the observed one.
    driver_.answer("desktop.window.activate",
                   R"({"ok":true,"status":"activated","strategy":"x11"})");
    // gedit runs as a child of this test program (target_app_pid).
    driver_.answer(
        "desktop.window.list",
        with_target_pid(
            R"({"ok":true,"windows":[{"hwnd":"0x1","processName":"gedit","processId":4242,"title":"notes.txt"}]})"));
    driver_.answer(
        "desktop.window.observe",
        with_target_pid(
            R"({"ok":true,"observation":{"window":{"hwnd":"0x1","processName":"gedit","processId":4242,"title":"notes.txt","windowSignature":"hwnd:0x1"},"uiaTreeAvailable":true}})"));
    // The scalarCount of 2 fits "hi", the text the first test types.
    driver_.answer("desktop.text.input",
                   R"({"ok":true,"textInput":{"strategy":"xtest","scalarCount":2}})");
    // The work bar program the desktop starts; its driver is the listener above.
    work_bar_.emplace(temp_path());
    // Returns before the work bar is necessarily up, hence the wait that follows: without it a
    // test could count starts() while the first one is still on its way.
    start_desktop();
    // The desktop starts its work bar with itself; its requests go there once it listens.
    ASSERT_TRUE(testing::eventually([&] { return !work_bar_->starts().empty(); }));
  }
  void TearDown() override {
    DesktopChannelTest::TearDown();
    work_bar_.reset();
  }
  // Gone, or ended and not yet reaped by the desktop.
  static bool ended(const std::string& pid) {
    // The kernel writes this line as pid, name in parentheses, then a one-letter state. The name
    // may itself hold spaces and parentheses, so the last ") " is searched for. In "812 (a) b) Z
    // 1" that is index 9, and index 11 holds the Z of a zombie; the first ") " at index 6 would
    // have given "b".
    std::ifstream stat("/proc/" + pid + "/stat");
    std::string line;
    // No readable line means the process entry is gone, which counts as ended.
    if (!std::getline(stat, line)) return true;
    const auto close = line.rfind(") ");
    // A line without the closing parenthesis or cut off before the state counts as still running,
    // so a caller that polls keeps waiting instead of going on too early.
    return close != std::string::npos && close + 2 < line.size() && line[close + 2] == 'Z';
  }

  // The confirmed target that goes with the session start and with each envelope. The process is
  // named twice, in bundleId by way of with_target_pid, which puts the real child's pid where the
  // text says 4242, and in targetPid directly; both have to name the same process. The sessionId
  // has to equal the one in start_input().
  static bj::object boundary() {
    return bj::object{{"mode", "target_window"},
                      {"appName", "gedit"},
                      {"bundleId", with_target_pid("windows:pid:4242")},
                      {"windowTitle", "notes.txt"},
                      {"targetPid", target_app_pid()},
                      {"sessionId", "cus-1"},
                      {"rect", {{"x", 10}, {"y", 10}, {"width", 400}, {"height", 300}}},
                      {"locked", true},
                      {"userVisible", true}};
  }
  static bj::object start_input() {
    return bj::object{
        {"sessionId", "cus-1"}, {"caller", "chat"}, {"mode", "desktop"}, {"boundary", boundary()}};
  }
  // A chat start with an approval the desktop has on record as approved.
  bj::object start_args() {
    // The lambda lets the helper send its approval commands through this fixture's channel, so the
    // approval is recorded by the desktop that is running now. It therefore needs a started
    // desktop, and the start arguments are built afresh after a restart, as the last test does.
    return testing::approved_session_start(
        [this](std::string_view command, bj::object args) { return ok(command, std::move(args)); },
        start_input());
  }
  // Wraps an action's own input in the request shape the action commands share. The capability is
  // a parameter of its own, apart from the command, so that tests can send a pair that does not
  // belong together. The confirmation says confirmed but carries no approvalRecordId, which is
  // enough for typing and clicking here and not for a window screenshot.
  static bj::object envelope(std::string id, std::string capability, bj::value input) {
    return bj::object{
        {"input",
         {{"requestId", id},
          {"capabilityId", capability},
          {"caller", "chat"},
          {"mode", "desktop"},
          {"input", input},
          {"confirmation",
           {{"confirmed", true}, {"confirmedBy", "user"}, {"confirmedAt", "unix-ms:1"}}},
          {"interactionBoundary", boundary()}}}};
  }

  // Built with the fixture, so its port is known by the time SetUp() writes it into the
  // environment. Declared before work_bar_, it is also destroyed after it.
  FakeDriver driver_;
  // Optional because it can be built only once temp_path() is available, and because TearDown()
  // has to end it at a chosen moment.
  std::optional<StandinWorkBarProgram> work_bar_;
};

// One session carried through from start to abort. The steps build on each other: the actions need
// the session and an observation made before them, and the lock file is checked at both ends.
TEST_F(ComputerUseChannelTest, SessionObservationTextInputAndAbort) {
  const bj::value session = ok("computer_use_start_session", start_args());
  ASSERT_TRUE(session.is_object());
  EXPECT_EQ(session.at("status"), "active");
  // The lock file stands for the running session: it is there after the start and has to be gone
  // after the abort at the end.
  EXPECT_TRUE(fs::exists(domain::computer_use::session_lock_path()));

  // The driver has no answer for a screenshot in this test, so the observation asks to go without
  // one; otherwise it would try a capture.
  const bj::value observed =
      ok("computer_use_observe_app_state",
         envelope("obs-1", "computer.app.state", bj::object{{"skipScreenshotEvidence", true}}));
  EXPECT_EQ(observed.at("status"), "completed") << observed;
  // The observation runs with the work bar started; one that ended is started again first,
  // and its requests wait for it to listen.
  ASSERT_TRUE(testing::eventually([&] { return work_bar_->starts().size() == 1; }));
  // The entries of starts() serve as process ids, which is why this one can be handed to ended().
  const std::string first = work_bar_->starts()[0];
  // New runs are held back from here until allow_runs(), so the old run can be seen to end before
  // a new one appears. Observing earlier could still find the old run alive, and no restart would
  // be exercised.
  work_bar_->stop_runs();
  ASSERT_TRUE(testing::eventually([&] { return ended(first); }));
  // Set before runs are allowed again, so that the restarted program is certain to be deaf for its
  // first 700 ms. The observation below arrives within that time and completes only if its
  // requests wait.
  work_bar_->listen_after(std::chrono::milliseconds(700));
  work_bar_->allow_runs();
  const bj::value reobserved =
      ok("computer_use_observe_app_state",
         envelope("obs-2", "computer.app.state", bj::object{{"skipScreenshotEvidence", true}}));
  EXPECT_EQ(reobserved.at("status"), "completed") << reobserved;
  // Exactly two starts: the one from SetUp() and one restart. A third would mean that the desktop
  // started another program while the second was still getting ready to listen.
  ASSERT_TRUE(testing::eventually([&] { return work_bar_->starts().size() == 2; }));
  EXPECT_NE(work_bar_->starts()[1], first);

  const bj::value typed = ok("computer_use_input_text",
                             envelope("req-1", "computer.text.input", bj::object{{"text", "hi"}}));
  EXPECT_EQ(typed.at("status"), "completed") << typed;
  EXPECT_EQ(typed.at("receipt").at("verified"), true);
  EXPECT_EQ(typed.at("evidenceRefs").as_array().size(), 2u);
  // Reads the last request the driver received, so this also holds that nothing else was sent to
  // the driver after the text.
  EXPECT_EQ(driver_.requests().back().at("payload").at("text"), "hi");

  driver_.answer("desktop.coordinate.click", R"({"ok":true,"coordinateClick":{"strategy":"x"}})");
  driver_.answer("desktop.coordinate.drag", R"({"ok":true,"coordinateDrag":{"strategy":"x"}})");
  // The input is kept as JSON text and parsed in the loop, so a row stays a plain set of literals.
  struct Step {
    const char* command;
    const char* capability;
    const char* input;
    const char* status;
  };
  // The click at 5,5 lies left of and above the boundary's rect, which begins at 10,10, and still
  // completes, so the point is not held against that rect as a screen position. The missing image
  // file gives a blocked record and not a failed command.
  const Step steps[] = {
      {"computer_use_click_coordinate", "computer.coordinate.click", R"({"x":5,"y":5})",
       "completed"},
      {"computer_use_drag_coordinate", "computer.coordinate.drag",
       R"({"fromX":1,"fromY":1,"toX":50,"toY":60})", "completed"},
      {"computer_use_write_clipboard_text", "computer.clipboard.write", R"({"text":"copied"})",
       "completed"},
      {"computer_use_write_clipboard_image", "computer.clipboard.write",
       R"({"imagePath":"/nonexistent/x.png"})", "blocked"},
      {"computer_use_observe_context", "computer.context.read", "{}", "completed"},
  };
  for (const Step& s : steps) {
    // The command name goes into the request id, as in "req-computer_use_click_coordinate", which
    // keeps the ids in this session distinct.
    const bj::value got =
        ok(s.command, envelope(std::string("req-") + s.command, s.capability, bj::parse(s.input)));
    EXPECT_EQ(got.at("status"), s.status) << s.command << ": " << got;
  }

  // A window screenshot passes its approval once; the stand-in driver has none to give.
  constexpr const char* kScreenshot = "computer_use_observe_window_for_visual_fallback";
  // Without an approval record the command is refused outright, so there is no result record to
  // look into and refused() is used.
  const bj::object asked = envelope("req-shot", "computer.window.screenshot", bj::object{});
  EXPECT_EQ(refused(kScreenshot, asked), "computer_use_screenshot_approval_required");
  // The helper works on the inner request and not on the envelope, so its result has to be put
  // back under "input" before it is sent.
  const bj::object approved{{"input", testing::approved_screenshot(
                                          [this](std::string_view command, bj::object args) {
                                            return ok(command, std::move(args));
                                          },
                                          asked.at("input").as_object())}};
  EXPECT_TRUE(approved.at("input").at("confirmation").as_object().contains("approvalRecordId"));
  const bj::value shot = ok(kScreenshot, approved);
  // Getting as far as a capture error shows that the approval was accepted: the refusal above
  // comes before the driver is asked.
  EXPECT_EQ(shot.at("status"), "failed") << shot;
  EXPECT_EQ(shot.at("error").at("code"), "screenshot_capture_failed");
  // The driver closed without a word: the capture's error is the empty reply's.
  EXPECT_TRUE(
      shot.at("error").at("message").as_string().starts_with("computer-use service JSON error: "))
      << shot;
  EXPECT_EQ(shot.at("receipt").at("action"), "capture_screenshot_failed");
  // The same approved request is refused the second time. An approval is spent by its use even
  // when the capture failed, so a retry needs a new one.
  EXPECT_EQ(refused(kScreenshot, approved), "computer_use_screenshot_approval_required");

  // "ctrl" is a modifier with no key to go with it. The answer is a blocked record and not a
  // refusal, hence ok().
  const bj::value hotkey = ok("computer_use_send_hotkey", envelope("req-2", "computer.hotkey.send",
                                                                   bj::object{{"key", "ctrl"}}));
  EXPECT_EQ(hotkey.at("status"), "blocked");
  EXPECT_EQ(hotkey.at("error").at("code"), "hotkey_not_allowed");

  const bj::value bounds = ok("computer_use_resolve_main_window_bounds", bj::object{});
  EXPECT_TRUE(bounds.at("outerRect").is_object()) << bounds;
  const bj::value harness = ok("computer_use_open_gui_harness_window", bj::object{});
  EXPECT_EQ(harness.at("windowTitle"), "Nuvra Computer Use Harness");

  const bj::value paused =
      ok("computer_use_pause_session", bj::object{{"input", {{"sessionId", "cus-1"}}}});
  EXPECT_EQ(paused.at("status"), "paused");
  const bj::value resumed =
      ok("computer_use_resume_session", bj::object{{"input", {{"sessionId", "cus-1"}}}});
  EXPECT_EQ(resumed.at("status"), "active");
  // Unlike pause and resume, the abort names no session and gives just a reason.
  const bj::value aborted =
      ok("computer_use_abort_session", bj::object{{"input", {{"reason", "done"}}}});
  EXPECT_EQ(aborted.at("status"), "aborted");
  EXPECT_FALSE(fs::exists(domain::computer_use::session_lock_path()));
}

// The clipboard commands' refusals come back as result records with their codes, the size
// limits hold at their exact bounds, and a written clipboard names the confirmed target.
TEST_F(ComputerUseChannelTest, ClipboardWritesAndTheirRefusals) {
  // The session has to be running before the observation, and the cases below all run inside this
  // one session.
  ASSERT_TRUE(ok("computer_use_start_session", start_args()).is_object());
  // Actions follow an observation of the target.
  const bj::value observed =
      ok("computer_use_observe_app_state",
         envelope("clip-obs", "computer.app.state", bj::object{{"skipScreenshotEvidence", true}}));
  ASSERT_EQ(observed.at("status"), "completed") << observed;
  const fs::path dir = temp_path() / "clip";
  // A 2 by 2 picture of four bytes per pixel needs 2 * 2 * 4 = 16 bytes, the length of the vector.
  auto png =
      image_codec::encode_png(image_codec::RgbaImage{2, 2, std::vector<std::uint8_t>(16, 200)});
  ASSERT_TRUE(png);
  // The upper-case extension is deliberate: the case that uses this file completes, so the
  // extension check must ignore letter case.
  testing::write_file(dir / "pic.PNG", std::string(png->begin(), png->end()));
  testing::write_file(dir / "empty.png", "");
  // Two bytes are enough to make the file non-empty, so the refusal can come from its extension
  // alone.
  testing::write_file(dir / "pic.bmp", "BM");
  // 33,554,432 is 32 * 1024 * 1024, the largest size let through; the next file is one byte
  // longer. Both carry an allowed extension, so size is what tells them apart.
  testing::write_file(dir / "exact.png", std::string(33'554'432, 'x'));
  testing::write_file(dir / "over.png", std::string(33'554'433, 'x'));
  // A directory with a picture's extension, so that the extension check lets it by and the check
  // for a regular file has to catch it.
  fs::create_directories(dir / "folder.png");
  struct Case {
    const char* command;
    std::string capability;
    bj::value input;
    std::string status;
    std::string code;  // the error's code; empty when there is no error
  };
  const std::string text_cmd = "computer_use_write_clipboard_text";
  const auto image = [&](const fs::path& p) { return bj::object{{"imagePath", p.string()}}; };
  // Each refused case has one thing wrong where possible, so that its code can come from one
  // check. The two capability mismatches carry input that would pass otherwise. For text the limit
  // is 65,536 = 64 * 1024 characters of one byte, with 65,537 refused, and three spaces count as
  // no text. The relative path names a picture that does exist under the test's directory, and is
  // turned down for not being absolute.
  const std::vector<Case> cases = {
      {"computer_use_write_clipboard_text", "computer.text.input", bj::object{{"text", "x"}},
       "blocked", "capability_mismatch"},
      {"computer_use_write_clipboard_text", "computer.clipboard.write",
       bj::object{{"text", std::string(65'536, 'a')}}, "completed", ""},
      {"computer_use_write_clipboard_text", "computer.clipboard.write",
       bj::object{{"text", std::string(65'537, 'a')}}, "blocked", "clipboard_text_too_large"},
      {"computer_use_write_clipboard_text", "computer.clipboard.write", bj::object{{"text", "   "}},
       "blocked", "clipboard_text_required"},
      {"computer_use_write_clipboard_image", "computer.app.open", image(dir / "pic.PNG"), "blocked",
       "capability_mismatch"},
      {"computer_use_write_clipboard_image", "computer.clipboard.write", image(dir / "pic.PNG"),
       "completed", ""},
      {"computer_use_write_clipboard_image", "computer.clipboard.write", image(dir / "empty.png"),
       "blocked", "clipboard_image_empty"},
      {"computer_use_write_clipboard_image", "computer.clipboard.write", image(dir / "pic.bmp"),
       "blocked", "clipboard_image_extension_not_allowed"},
      {"computer_use_write_clipboard_image", "computer.clipboard.write", image(dir / "folder.png"),
       "blocked", "clipboard_image_not_file"},
      {"computer_use_write_clipboard_image", "computer.clipboard.write",
       bj::object{{"imagePath", "clip/pic.PNG"}}, "blocked",
       "clipboard_image_path_must_be_absolute"},
      {"computer_use_write_clipboard_image", "computer.clipboard.write", image(dir / "over.png"),
       "blocked", "clipboard_image_too_large"},
      // At the limit the size check passes; the bytes are no picture.
      {"computer_use_write_clipboard_image", "computer.clipboard.write", image(dir / "exact.png"),
       "failed", "clipboard_image_decode_failed"},
  };
  // Raised before use, so the first request is "clip-1" and the number in a failure's trace is the
  // row's place in the table, counted from one.
  int n = 0;
  for (const Case& c : cases) {
    const bj::value got =
        ok(c.command, envelope("clip-" + std::to_string(++n), c.capability, c.input));
    SCOPED_TRACE(std::string(c.command) + " #" + std::to_string(n));
    EXPECT_EQ(got.at("status"), bj::value(c.status)) << got;
    // An empty code marks a completed case: the error must then be null, and the summary depends
    // on which of the two commands ran.
    if (c.code.empty()) {
      EXPECT_TRUE(got.at("error").is_null()) << got;
      EXPECT_EQ(got.at("receipt").at("publicSummary"),
                c.command == text_cmd
                    ? "Prepared text on the system clipboard for the confirmed Computer Use target."
                    : "Prepared an image artifact on the system clipboard for the confirmed "
                      "Computer Use target.");
    } else {
      EXPECT_EQ(got.at("error").at("code"), bj::value(c.code)) << got;
    }
  }
  // With no "input" at all the arguments cannot be read, so the command itself fails and there is
  // no record with a code.
  EXPECT_TRUE(
      refused("computer_use_write_clipboard_text", bj::object{})
          .starts_with("invalid args `input` for command `computer_use_write_clipboard_text`"));
}

TEST_F(ComputerUseChannelTest, AppAndElementActions) {
  // Replaces the single-window list from SetUp(). Of these three windows two are reported as apps:
  // ApplicationFrameHost.exe is left out, which gives the "2 apps" in the expected receipt. No
  // session is running yet, and listing and opening apps work without one.
  driver_.answer(
      "desktop.window.list",
      with_target_pid(
          R"({"ok":true,"windows":[{"hwnd":"0x1","processName":"gedit","processId":4242,"title":"notes.txt"},{"processName":"ApplicationFrameHost.exe","processId":5},{"processName":"bash","processId":7}]})"));
  bj::value apps =
      ok("computer_use_list_apps", envelope("req-apps", "computer.apps.list", nullptr));
  ASSERT_TRUE(apps.is_object());
  // The creation time differs from run to run, so it is overwritten with a fixed text before the
  // whole record is compared as a string.
  apps.as_object()["receipt"].as_object()["createdAt"] = "t";
  // The result and its receipt keep their own key order; the free-form inventory is sorted.
  EXPECT_EQ(
      bj::serialize(apps),
      with_target_pid(
          R"({"requestId":"req-apps","capabilityId":"computer.apps.list","status":"completed",)"
          R"("target":null,"receipt":{"action":"apps_list",)"
          R"("publicSummary":"Listed local desktop apps for Computer Use.","privateSummary":"2 apps",)"
          R"("targetMatched":true,"hitTestPassed":null,"actionPerformed":true,"verified":true,)"
          R"("blockerCode":null,"admissionCategory":null,"preObservationRef":null,)"
          R"("postObservationRef":null,"strategy":null,"targetSummary":null,"createdAt":"t",)"
          R"("policy":{"sensitivity":"window_metadata","artifactPolicy":"private_run_evidence",)"
          R"("cloudSyncPolicy":"never","sharePolicy":"never"},"delivery":"delivered_unverified",)"
          R"("retrySafe":false},"evidenceRefs":[],"artifactRefs":[],"appInventory":{"apps":[)"
          R"({"bundleId":"windows:pid:4242","name":"gedit","path":null,"pid":4242,"running":true},)"
          R"({"bundleId":"windows:pid:7","name":"bash","path":null,"pid":7,"running":true}]},)"
          R"("approvalRecordId":null,"error":null})"));

  // Refused: a URL scheme the app target does not allow; nothing reaches the shell.
  const bj::value not_opened =
      ok("computer_use_open_target",
         envelope("req-open-1", "computer.app.open",
                  bj::object{{"url", "mailto:a@b.c"}, {"appName", "Mail"}}));
  EXPECT_EQ(not_opened.at("status"), "blocked");
  EXPECT_EQ(
      bj::serialize(not_opened.at("error")),
      R"({"code":"url_scheme_not_allowed","message":"Computer Use can only open allowed URLs for the requested app target.","recoverable":true})");
  EXPECT_FALSE(fs::exists(platform::shell_sink_dir() / "opened.jsonl"));
  // Accepted: a well-known app started through the shell.
  const bj::value opened =
      ok("computer_use_open_target",
         envelope("req-open-2", "computer.app.open", bj::object{{"appName", "Calculator"}}));
  EXPECT_EQ(opened.at("status"), "completed") << opened;
  EXPECT_EQ(
      bj::serialize(opened.at("target")),
      R"({"appName":"Calculator","bundleId":null,"windowTitle":null,"url":null,"filePathLabel":null})");
  EXPECT_EQ(opened.at("receipt").at("publicSummary"), "Opened an app with the system desktop.");
  EXPECT_EQ(opened.at("receipt").at("action"), "open_app");
  // The name "Calculator" reaches the shell as calc.exe, while the result's target keeps the name
  // that was asked for.
  const std::string shell = testing::read_file(platform::shell_sink_dir() / "opened.jsonl");
  EXPECT_NE(shell.find(R"("verb":"open","path":"calc.exe")"), std::string::npos) << shell;

  // An element click inside the session, after its observation.
  ok("computer_use_start_session", start_args());
  const bj::value observed =
      ok("computer_use_observe_app_state",
         envelope("obs-1", "computer.app.state", bj::object{{"skipScreenshotEvidence", true}}));
  ASSERT_EQ(observed.at("status"), "completed") << observed;
  driver_.answer(
      "desktop.element.click",
      R"({"ok":true,"elementAction":{"strategy":"uia_invoke"},"receipt":{"targetSummary":"Save"}})");
  // The state id is "win-uia:" followed by the windowSignature from the driver's observe answer,
  // "hwnd:0x1". Both are tied to the observation just made.
  const bj::value clicked = ok("computer_use_click_element",
                               envelope("req-click", "computer.element.click",
                                        bj::object{{"stateId", "win-uia:hwnd:0x1"},
                                                   {"elementId", "e1"},
                                                   {"expectedWindowSignature", "hwnd:0x1"}}));
  EXPECT_EQ(clicked.at("status"), "completed") << clicked;
  EXPECT_EQ(clicked.at("receipt").at("action"), "element_click");
  EXPECT_EQ(clicked.at("receipt").at("strategy"), "uia_invoke");
  EXPECT_EQ(clicked.at("receipt").at("targetSummary"), "Save");
  EXPECT_EQ(clicked.at("receipt").at("delivery"), "delivered_unverified");
  EXPECT_EQ(clicked.at("error"), nullptr);
  // What the driver gets is the element input plus the source, the session and the target's pid;
  // the confirmation and the boundary stay behind. Parsed values are compared, so key order does
  // not matter here, unlike in the serialized comparisons.
  EXPECT_EQ(driver_.last_payload(),
            bj::parse(with_target_pid(
                R"({"source":"nuvra-desktop","stateId":"win-uia:hwnd:0x1","elementId":"e1",)"
                R"("expectedWindowSignature":"hwnd:0x1","sessionId":"cus-1","targetPid":4242})")));
  // The driver's delivery marks are not the receipt's: the delivery is judged from the action.
  ok("computer_use_observe_app_state",
     envelope("obs-3", "computer.app.state", bj::object{{"skipScreenshotEvidence", true}}));
  driver_.answer(
      "desktop.element.click",
      R"({"ok":true,"receipt":{"delivery":"delivered_verified","alreadySatisfied":true}})");
  const bj::value marked = ok("computer_use_click_element",
                              envelope("req-click-4", "computer.element.click",
                                       bj::object{{"stateId", "win-uia:hwnd:0x1"},
                                                  {"elementId", "e1"},
                                                  {"expectedWindowSignature", "hwnd:0x1"}}));
  EXPECT_EQ(marked.at("status"), "completed") << marked;
  EXPECT_EQ(marked.at("receipt").at("delivery"), "delivered_unverified") << marked;
  EXPECT_EQ(marked.at("receipt").at("retrySafe"), false) << marked;
  // The mark may be absent or false; what must not happen is that the driver's true is passed on.
  const bj::value* satisfied = marked.at("receipt").as_object().if_contains("alreadySatisfied");
  EXPECT_TRUE(satisfied == nullptr || *satisfied == false) << marked;
  // The screenshot staging file marks each character outside its name alphabet once: the
  // driver's capture already sits at that name, and a name with one mark per byte is not touched.
  const fs::path staged = fs::temp_directory_path() / "nuvra-computer-use-obs--.png";
  // The request id ends in one character that takes two bytes in UTF-8. Marked per character,
  // "obs-" gains one dash, and marked per byte it would gain two, which is this name.
  const fs::path per_byte = fs::temp_directory_path() / "nuvra-computer-use-obs---.png";
  testing::write_file(staged, "\x89PNG-bytes");
  testing::write_file(per_byte, "another request's capture");
  // The driver reports a file that already lies at the staging name, so source and destination are
  // the same path. The capture must survive that and still yield one evidence reference.
  driver_.answer(
      "desktop.screenshot.capture",
      bj::serialize(bj::object{{"ok", true}, {"screenshot", {{"filePath", staged.string()}}}}));
  const bj::value shot_observed = ok("computer_use_observe_app_state",
                                     envelope("obs-\u00e9", "computer.app.state", bj::object{}));
  EXPECT_EQ(shot_observed.at("status"), "completed") << shot_observed;
  EXPECT_EQ(shot_observed.at("evidenceRefs").as_array().size(), 1u) << shot_observed;
  // The staging file is removed once the evidence has been taken, while the file of the other name
  // keeps its content.
  EXPECT_FALSE(fs::exists(staged));
  EXPECT_EQ(testing::read_file(per_byte), "another request's capture");
  // It lies in the system's shared temporary directory and not under temp_path(), so the test
  // removes it by hand.
  fs::remove(per_byte);
  // A click the driver refuses for another element keeps the driver's code and text.
  ok("computer_use_observe_app_state",
     envelope("obs-2", "computer.app.state", bj::object{{"skipScreenshotEvidence", true}}));
  driver_.answer(
      "desktop.element.click",
      R"({"ok":false,"blockerCode":"target_not_matched","summary":"Another element is there."})");
  // The refusal comes from the driver after the click was sent, so the status is failed; the
  // checks the desktop makes itself give blocked.
  const bj::value unmatched = ok("computer_use_click_element",
                                 envelope("req-click-3", "computer.element.click",
                                          bj::object{{"stateId", "win-uia:hwnd:0x1"},
                                                     {"elementId", "e1"},
                                                     {"expectedWindowSignature", "hwnd:0x1"}}));
  EXPECT_EQ(unmatched.at("status"), "failed") << unmatched;
  EXPECT_EQ(
      bj::serialize(unmatched.at("error")),
      R"({"code":"target_not_matched","message":"Another element is there.","recoverable":true})");
  EXPECT_EQ(unmatched.at("receipt").at("admissionCategory"), "native_target_match");
  EXPECT_EQ(unmatched.at("receipt").at("publicSummary"),
            "Failed to execute element action inside the confirmed Computer Use hot zone.");
  EXPECT_EQ(unmatched.at("evidenceRefs").as_array().size(), 1u);
  // A click with another capability resolves blocked.
  const bj::value mismatch = ok("computer_use_click_element",
                                envelope("req-click-2", "computer.element.scroll", bj::object{}));
  EXPECT_EQ(
      bj::serialize(mismatch.at("error")),
      R"({"code":"capability_mismatch","message":"computer_use_click_element only accepts computer.element.click.","recoverable":true})");
  // A number in place of the request object cannot be read as a request at all, so this is a
  // failed command with no record.
  EXPECT_EQ(refused("computer_use_scroll_element", bj::object{{"input", 5}}),
            "invalid args `input` for command `computer_use_scroll_element`: invalid type: "
            "expected a request object");
}

// SIGKILL cannot be caught, so the first desktop gets no chance to remove its lock. The second
// finds a lock file that names a process which no longer exists.
TEST_F(ComputerUseChannelTest, AKilledDesktopLeavesALockTheNextOneTakesOver) {
  ok("computer_use_start_session", start_args());
  // The read can fail, so the result is checked before it is dereferenced.
  auto held =
      domain::computer_use::read_session_lock_file(domain::computer_use::session_lock_path());
  ASSERT_TRUE(held) << held.error().text();
  EXPECT_EQ(held->pid, static_cast<std::uint32_t>(pid_));
  ::kill(pid_, SIGKILL);
  (void)testing::wait_exit_code(pid_);
  // The child has been waited for, so its number may be given to another process; it is cleared to
  // keep the fixture from acting on it. The wait also makes sure that the old pid is gone, and not
  // a zombie, when the next desktop looks at the lock.
  pid_ = -1;
  start_desktop();
  // The same session id is started again with a fresh approval, and the leftover lock must not
  // stand in its way.
  const bj::value again = ok("computer_use_start_session", start_args());
  EXPECT_EQ(again.at("status"), "active");
  // pid_ now holds the second desktop's pid, so a match shows that the lock was rewritten for the
  // new owner and not merely tolerated.
  EXPECT_EQ(
      domain::computer_use::read_session_lock_file(domain::computer_use::session_lock_path())->pid,
      static_cast<std::uint32_t>(pid_));
}

}  // namespace
}  // namespace nuvra
