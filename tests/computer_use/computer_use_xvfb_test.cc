// Computer use end to end on a private X display: head-less nuvra_desktop starts the real work
// bar, whose driver reads and drives a small GTK window of our own through the accessibility bus
// and XTest; the session is approved, started, observed and acted in through the outside channel.
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <boost/json.hpp>

#include "domain/computer_use/session_lock.h"
#include "storage/sqlite.h"
#include "storage_plane/data_dir.h"
#include "storage_plane/roots.h"
#include "testing/computer_use_approvals.h"
#include "testing/desktop_channel_fixture.h"
#include "testing/files.h"
#include "testing/loopback_client.h"
#include "testing/polling.h"
#include "testing/processes.h"
#include "testing/test_ports.h"
#include "utils/hash.h"
#include "utils/image_codec/rgba_codec.h"

namespace nuvra {
namespace {

namespace bj = boost::json;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

class ComputerUseXvfbTest : public testing::DesktopChannelTest {
 protected:
  ComputerUseXvfbTest() : DesktopChannelTest(NUVRA_DESKTOP_PROGRAM) {}

  void SetUp() override {
    const char* display = std::getenv("DISPLAY");
    DesktopChannelTest::SetUp();
    if (std::getenv("NUVRA_XVFB_MISSING") || display == nullptr) GTEST_SKIP() << "no X display";
    env_.set("DISPLAY", display);
    port_ = testing::free_loopback_port();
    env_.set("NUVRA_WORK_BAR_IPC_ADDR", "127.0.0.1:" + std::to_string(port_));
    env_.set("FIXTURE_LOG", fixture_log().string());
    // Pictures staged on their way to the evidence folder.
    env_.set("TMPDIR", (temp_path() / "tmp").string());
    fs::create_directories(temp_path() / "tmp");
    fixture_ = testing::spawn_program_logged(NUVRA_WORK_BAR_FIXTURE, {},
                                             (temp_path() / "fixture.out").string());
    ASSERT_GT(fixture_, 0);
    ASSERT_TRUE(
        testing::eventually([&] { return fixture_lines().find("ready") != std::string::npos; }));
    start_desktop();
    // The desktop starts the work bar beside it; it serves once it listens.
    ASSERT_TRUE(testing::eventually([&] {
      return probe() == "{\"ok\":true,\"schemaVersion\":1,\"status\":\"ready\"}\n";
    })) << testing::read_file(log_);
  }
  std::string probe() {
    const int fd = testing::connect_loopback(port_);
    if (fd < 0) return {};
    testing::send_all(fd, "probe\n");
    const testing::Received r = testing::receive_until_closed(fd, 10s);
    ::close(fd);
    return r.bytes;
  }
  void TearDown() override {
    DesktopChannelTest::TearDown();
    storage_plane::reset_caches_for_testing();
    if (fixture_ > 0) {
      ::kill(fixture_, SIGKILL);
      (void)testing::wait_exit_code(fixture_);
    }
  }

  fs::path fixture_log() const { return temp_path() / "fixture.log"; }
  std::string fixture_lines() const {
    return testing::read_file_if_present(fixture_log()).value_or("");
  }
  testing::MustAnswer must_answer() {
    return
        [this](std::string_view command, bj::object args) { return ok(command, std::move(args)); };
  }

  // Where the fixture places its window.
  static bj::value rect() {
    return bj::parse(R"({"x":40.0,"y":60.0,"width":420.0,"height":360.0})");
  }
  bj::object boundary() const {
    return bj::object{{"rect", rect()},
                      {"mode", "target_window"},
                      {"bundleId", "windows:pid:" + std::to_string(fixture_)},
                      {"windowTitle", "Work Bar Fixture"},
                      {"targetPid", static_cast<std::int64_t>(fixture_)},
                      {"sessionId", session_},
                      {"locked", true},
                      {"userVisible", true}};
  }
  bj::object envelope(std::string id, std::string capability, bj::value input) const {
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

  bj::value standin(bj::object request) {
    request["id"] = ++id_;
    EXPECT_TRUE(channel().send(request));
    const int id = id_;
    auto got = channel().next([id](const bj::object& o) {
      const auto* v = o.if_contains("id");
      return v && v->is_int64() && v->as_int64() == id;
    });
    if (!got) return nullptr;
    return got->as_object().contains("value") ? got->at("value") : bj::value(nullptr);
  }
  void start_session(const std::string& id) {
    bj::object b = boundary();
    b["sessionId"] = id;
    session_ = id;
    const bj::value started =
        ok("computer_use_start_session",
           testing::approved_session_start(
               must_answer(),
               bj::object{
                   {"sessionId", id}, {"caller", "chat"}, {"mode", "desktop"}, {"boundary", b}}));
    ASSERT_EQ(started.at("status"), "active") << started;
  }
  bj::value observe(const std::string& id) {
    const bj::value seen =
        ok("computer_use_observe_app_state",
           envelope(id, "computer.app.state", bj::object{{"skipScreenshotEvidence", true}}));
    EXPECT_EQ(seen.at("status"), "completed") << seen;
    return seen;
  }
  // The overlay window's record in the head-less shell.
  bj::value overlay() {
    const bj::value windows = standin({{"standin", "windows"}});
    for (const bj::value& w : windows.as_array())
      if (w.at("label") == "computer-use-overlay") return w;
    ADD_FAILURE() << "no overlay window in " << windows;
    return bj::object{};
  }
  std::size_t presses() const {
    std::size_t n = 0;
    const std::string lines = fixture_lines();
    for (auto at = lines.find("press "); at != std::string::npos; at = lines.find("press ", at + 1))
      ++n;
    return n;
  }
  // A private evidence record the desktop stored, found by its id.
  bj::object stored_evidence(const std::string& id) const {
    for (const auto& entry : fs::recursive_directory_iterator(data_dir())) {
      if (entry.path().filename() != id + ".json") continue;
      const bj::value record = bj::parse(testing::read_file(entry.path()));
      const bj::value* payload = record.as_object().if_contains("payload");
      return payload ? payload->as_object() : record.as_object();
    }
    ADD_FAILURE() << "no evidence " << id;
    return bj::object{{"data", ""}};
  }
  std::string session_ = "cus-x";
  int port_ = 0;
  pid_t fixture_ = -1;
};

// Approval, start, the observed element tree, each element action and a coordinate click on
// the real window, the window screenshot past its one-time approval, and one audit row each.
TEST_F(ComputerUseXvfbTest, AnApprovedSessionObservesActsAndAuditsEachAction) {
  // A screenshot passes only its own approval, once.
  constexpr const char* kScreenshot = "computer_use_observe_window_for_visual_fallback";
  const bj::object asked = envelope("shot-1", "computer.window.screenshot", bj::object{});
  EXPECT_EQ(refused(kScreenshot, asked), "computer_use_screenshot_approval_required");
  const bj::object approved_shot{
      {"input", testing::approved_screenshot(must_answer(), asked.at("input").as_object())}};
  const bj::value shot = ok(kScreenshot, approved_shot);
  ASSERT_EQ(shot.at("status"), "completed") << shot;
  const bj::object picture = stored_evidence("evidence-shot-1-screenshot");
  auto png = base64_decode(picture.at("data").as_string());
  ASSERT_TRUE(png);
  const auto image = image_codec::decode_png_rgb(image_codec::byte_span(*png));
  ASSERT_TRUE(image);
  // The window itself, drawn: its size and more than one colour.
  EXPECT_EQ(image->width, 420u);
  EXPECT_EQ(image->height, 360u);
  EXPECT_NE(std::adjacent_find(image->pixels.begin(), image->pixels.end(), std::not_equal_to<>()),
            image->pixels.end());
  EXPECT_EQ(refused(kScreenshot, approved_shot), "computer_use_screenshot_approval_required");
  // Staged and private copies of the picture are not left in the temporary folder.
  for (const auto& left : fs::recursive_directory_iterator(temp_path() / "tmp"))
    EXPECT_NE(left.path().extension(), ".png") << left.path();

  // No session without its approval; with it, the boundary the page asked for.
  const bj::object start_input{
      {"sessionId", "cus-x"}, {"caller", "chat"}, {"mode", "desktop"}, {"boundary", boundary()}};
  EXPECT_EQ(refused("computer_use_start_session", bj::object{{"input", start_input}}),
            "computer_use_session_approval_required");
  const bj::value session =
      ok("computer_use_start_session", testing::approved_session_start(must_answer(), start_input));
  ASSERT_EQ(session.at("status"), "active") << session;
  EXPECT_EQ(session.at("boundary").at("rect"), rect());

  // The observation: the fixture's widgets with the actions they offer, summaries only.
  const bj::value observed = observe("obs-0");
  const bj::value& state = observed.at("appState");
  EXPECT_EQ(state.at("window").at("frame"), rect());

  EXPECT_EQ(state.at("window").at("title"), "Work Bar Fixture");
  EXPECT_EQ(state.at("app").at("pid"), fixture_);
  const struct {
    const char* id;
    const char* role;
    bj::array actions;
  } widgets[] = {
      {"uia:50004:0:name-field", "text", {"set_value", "focus"}},
      {"uia:50000:0:Press_Me", "push button", {"press", "focus"}},
      {"uia:50007:0:child-0-2-1", "list item", {"select", "focus"}},
      {"uia:50033:0:child-0-3", "scroll pane", {"scroll", "focus"}},
  };
  for (const auto& w : widgets) {
    const bj::value* found = nullptr;
    for (const bj::value& e : state.at("elements").as_array())
      if (e.at("elementId") == w.id) found = &e;
    ASSERT_NE(found, nullptr) << w.id << " in " << state;
    EXPECT_EQ(found->at("role"), w.role) << w.id;
    EXPECT_EQ(found->at("actions"), w.actions) << w.id;
  }
  const bj::value& redaction = state.at("redaction");
  EXPECT_EQ(redaction.at("redacted"), true);
  EXPECT_EQ(redaction.at("rules").at(0), "windows_work_bar_uia_summary_only");
  EXPECT_EQ(redaction.at("rules").at(1), "raw_uia_payload_private");

  // Each element action after its own observation, seen by the window, the target checked
  // before and after.
  const struct {
    const char* command;
    const char* capability;
    const char* element;
    bj::object extra;
    const char* seen;
  } actions[] = {
      {"computer_use_click_element",
       "computer.element.click",
       "uia:50000:0:Press_Me",
       {},
       "clicked"},
      {"computer_use_set_element_value",
       "computer.element.set_value",
       "uia:50004:0:name-field",
       {{"value", "Grace Hopper"}},
       "entry Grace Hopper"},
      {"computer_use_select_element",
       "computer.element.select",
       "uia:50007:0:child-0-2-1",
       {},
       "selected 1"},
      {"computer_use_scroll_element",
       "computer.element.scroll",
       "uia:50033:0:child-0-3",
       {{"direction", "down"}, {"pages", 1}},
       "scrolled "},
  };
  std::vector<std::string> requests;
  for (const auto& a : actions) {
    SCOPED_TRACE(a.command);
    const bj::value seen = observe(std::string("obs-") + a.command);

    bj::object input = a.extra;
    input["stateId"] = seen.at("appState").at("stateId");
    input["elementId"] = a.element;
    input["expectedWindowSignature"] = seen.at("appState").at("windowSignature");
    requests.emplace_back(std::string("act-") + a.command);
    const bj::value done = ok(a.command, envelope(requests.back(), a.capability, input));
    EXPECT_EQ(done.at("status"), "completed") << done;
    const bj::value& receipt = done.at("receipt");
    EXPECT_EQ(receipt.at("verified"), true);
    EXPECT_EQ(receipt.at("actionPerformed"), true);
    EXPECT_NE(receipt.at("privateSummary")
                  .as_string()
                  .find("targetVerification=verified=true; reasonCode=target_unchanged"),
              std::string::npos)
        << receipt;
    EXPECT_TRUE(receipt.at("preObservationRef").is_string());
    EXPECT_TRUE(receipt.at("postObservationRef").is_string());
    EXPECT_TRUE(testing::eventually([&] {
      return fixture_lines().find(a.seen) != std::string::npos;
    })) << fixture_lines();
  }

  // A coordinate click lands where the window-local point is, on the canvas at 40,246.
  requests.emplace_back("act-point");
  const bj::value clicked =
      ok("computer_use_click_coordinate",
         envelope("act-point", "computer.coordinate.click", bj::object{{"x", 100}, {"y", 250}}));
  EXPECT_EQ(clicked.at("status"), "completed") << clicked;
  EXPECT_EQ(clicked.at("receipt").at("hitTestPassed"), true);
  EXPECT_NE(clicked.at("receipt")
                .at("privateSummary")
                .as_string()
                .find("targetVerification=verified=true; reasonCode=target_unchanged"),
            std::string::npos)
      << clicked;
  EXPECT_TRUE(testing::eventually([&] {
    return fixture_lines().find("press 100 64\nrelease 100 64\n") != std::string::npos;
  })) << fixture_lines();
  // Outside the hot zone nothing is sent.
  const bj::value outside =
      ok("computer_use_click_coordinate",
         envelope("act-outside", "computer.coordinate.click", bj::object{{"x", 500}, {"y", 10}}));
  EXPECT_EQ(outside.at("status"), "blocked") << outside;
  EXPECT_EQ(presses(), 1u);

  // The value typed into the field stays with the window: no file of the program holds it.
  for (const auto& entry : fs::recursive_directory_iterator(data_dir())) {
    if (!entry.is_regular_file()) continue;
    EXPECT_EQ(testing::read_file(entry.path()).find("Grace Hopper"), std::string::npos)
        << entry.path();
  }

  // One audit row for each action, none for the refused screenshot before its approval.
  std::map<std::string, int> audited;
  storage_plane::reset_caches_for_testing();
  auto db = storage::Connection::open(storage_plane::app_db_path(), true);
  ASSERT_TRUE(db) << db.error().text();
  auto rows = db->prepare(
      "SELECT json_extract(details_json, '$.requestId'), json_extract(details_json, '$.status') "
      "FROM audit_events WHERE event_type = 'computer_use.action'");
  ASSERT_TRUE(rows);
  std::map<std::string, std::string> status;
  while (true) {
    auto step = rows->step();
    ASSERT_TRUE(step);
    if (*step != storage::StepResult::kRow) break;
    ++audited[rows->column_text(0)];
    status[rows->column_text(0)] = rows->column_text(1);
  }
  for (const std::string& id : requests) {
    EXPECT_EQ(audited[id], 1) << id;
    EXPECT_EQ(status[id], "completed") << id;
  }
  EXPECT_EQ(audited["act-outside"], 1);
  EXPECT_EQ(status["act-outside"], "blocked");
}

// The session's frame follows its window when the window moves, actions follow it there, and
// Escape ends the session.
TEST_F(ComputerUseXvfbTest, TheFrameFollowsAMovedWindowAndEscapeAbortsTheSession) {
  start_session("cus-move");
  ::kill(fixture_, SIGUSR1);
  const bj::value moved = bj::parse(R"({"x":300.0,"y":200.0,"width":420.0,"height":360.0})");
  bj::value status;
  ASSERT_TRUE(testing::eventually([&] {
    status = ok("computer_use_get_runtime_status", bj::object{});
    return status.at("activeSession").at("boundary").at("rect") == moved;
  })) << status;
  // The overlay frames the window where it is now.
  const bj::value frame = overlay();
  EXPECT_EQ(frame.at("visible"), true);
  EXPECT_EQ(frame.at("x"), 292);
  EXPECT_EQ(frame.at("y"), 192);
  const bj::value seen = observe("obs-moved");
  EXPECT_EQ(seen.at("appState").at("window").at("frame"), moved);
  const bj::value pressed = ok(
      "computer_use_click_element",
      envelope("act-moved", "computer.element.click",
               bj::object{{"stateId", seen.at("appState").at("stateId")},
                          {"elementId", "uia:50000:0:Press_Me"},
                          {"expectedWindowSignature", seen.at("appState").at("windowSignature")}}));
  EXPECT_EQ(pressed.at("status"), "completed") << pressed;
  EXPECT_TRUE(
      testing::eventually([&] { return fixture_lines().find("clicked") != std::string::npos; }));
  // The same window-local point on the moved window.
  const bj::value clicked =
      ok("computer_use_click_coordinate",
         envelope("act-point", "computer.coordinate.click", bj::object{{"x", 100}, {"y", 250}}));
  EXPECT_EQ(clicked.at("status"), "completed") << clicked;
  EXPECT_TRUE(testing::eventually([&] {
    return fixture_lines().find("press 100 64\nrelease 100 64\n") != std::string::npos;
  })) << fixture_lines();

  EXPECT_EQ(standin({{"standin", "press_shortcut"}, {"shortcut", "Esc"}}), true);
  ASSERT_TRUE(testing::eventually([&] {
    status = ok("computer_use_get_runtime_status", bj::object{});
    return status.at("activeSession").is_null() && status.at("escapeAbortRegistered") == false;
  })) << status;
  EXPECT_FALSE(fs::exists(domain::computer_use::session_lock_path()));
  EXPECT_EQ(overlay().at("visible"), false);
  const bj::value ended = ok("computer_use_pause_session", bj::object{{"input", bj::object{}}});
  EXPECT_EQ(ended.at("status"), "aborted");
  EXPECT_EQ(ended.at("reason"), "escape_abort");
  // Nothing more reaches the window once the session is over.
  const bj::value after =
      ok("computer_use_click_coordinate",
         envelope("act-after", "computer.coordinate.click", bj::object{{"x", 100}, {"y", 250}}));
  EXPECT_EQ(after.at("status"), "blocked") << after;
  EXPECT_EQ(presses(), 1u);
}

// A closed window whose program has gone ends neither the watch nor the session: the frame
// stays where the window was until the user or the agent ends the session.
TEST_F(ComputerUseXvfbTest, ASessionOutlivesItsClosedWindow) {
  start_session("cus-close");
  ::kill(fixture_, SIGUSR2);
  EXPECT_EQ(testing::wait_exit_code(fixture_), 0);
  fixture_ = -1;
  // Four rounds of the target watch.
  std::this_thread::sleep_for(std::chrono::seconds(1));
  const bj::value status = ok("computer_use_get_runtime_status", bj::object{});
  ASSERT_TRUE(status.at("activeSession").is_object()) << status;
  EXPECT_EQ(status.at("activeSession").at("sessionId"), "cus-close") << status;
  EXPECT_EQ(status.at("activeSession").at("status"), "active") << status;
  EXPECT_EQ(overlay().at("visible"), true);
  EXPECT_TRUE(fs::exists(domain::computer_use::session_lock_path()));
  const bj::value ended = ok("computer_use_abort_session", bj::object{{"input", bj::object{}}});
  EXPECT_EQ(ended.at("status"), "aborted");
  EXPECT_EQ(overlay().at("visible"), false);
}

}  // namespace
}  // namespace nuvra
