// The driver client against a loopback listener that plays the work bar's driver: the request
// lines each builder sends, how replies and refusals are read back, channel failures, and the
// one observation retry.
#include "commands/computer_use/work_bar_driver.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cmath>
#include <deque>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>
#include <boost/json.hpp>

#include "commands/computer_use/fake_work_bar_driver.h"
#include "testing/test_environment.h"
#include "utils/json_reader.h"

namespace nuvra::commands::computer_use {
namespace {

namespace bj = boost::json;

// Fixture that points the client at the in-process fake driver. A test scripts the reply first,
// makes the call, then reads back what the fake recorded.
class WorkBarDriverTest : public nuvra::testing::TestEnvironment {
 protected:
  void SetUp() override {
    TestEnvironment::SetUp();
    // The port is known only once driver_ exists, so the address is set here and not as a
    // constant. Some tests set the variable again halfway and expect the very next call to use the
    // new address, so the client must not cache it.
    env_.set("NUVRA_WORK_BAR_IPC_ADDR", "127.0.0.1:" + std::to_string(driver_.port()));
  }
  // Returned by value, so a test may alter its copy. Session, process id and execution mode stay
  // unset, which is why a request built straight from it carries neither "sessionId" nor
  // "targetPid".
  ElementRequest element() {
    ElementRequest r;
    r.state_id = "st-1";
    r.element_id = "el-7";
    r.expected_window_signature = "sig-a";
    return r;
  }
  FakeDriver driver_;
};

TEST_F(WorkBarDriverTest, ElementRequestsCarryTheirKeysAndTrimmedTargets) {
  driver_.reply(R"({"ok":true})");
  ElementRequest r = element();
  r.target.session_id = "  cus-1 ";
  // A negative process id is passed on as it is; -1 does not mean "no target".
  r.target.target_pid = -1;
  ASSERT_TRUE(send_work_bar_element_scroll(r, "up", 2.5));
  const std::vector<bj::value> sent = driver_.requests();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].at("schemaVersion"), 1);
  EXPECT_EQ(sent[0].at("command"), "desktop.element.scroll");
  // The whole payload is compared, so an extra key fails as surely as a missing one. Key order
  // does not matter to this comparison; the byte order on the wire is checked through raw_lines in
  // another test.
  EXPECT_EQ(sent[0].at("payload"), (bj::object{{"source", "nuvra-desktop"},
                                               {"stateId", "st-1"},
                                               {"elementId", "el-7"},
                                               {"expectedWindowSignature", "sig-a"},
                                               {"direction", "up"},
                                               {"pages", 2.5},
                                               {"sessionId", "cus-1"},
                                               {"targetPid", -1}}));

  // JSON has no form for NaN or infinity, so such a page count is left out and the scroll still
  // goes through. Drag coordinates behave differently: there the key stays, with null.
  for (double pages : {NAN, INFINITY}) {
    driver_.reply(R"({"ok":true})");
    // A session id that is blank after trimming counts as none, so the key is dropped and no empty
    // text is sent.
    r.target.session_id = "   ";
    ASSERT_TRUE(send_work_bar_element_scroll(r, "down", pages));
    EXPECT_FALSE(driver_.last_payload().as_object().contains("pages"));
    EXPECT_FALSE(driver_.last_payload().as_object().contains("sessionId"));
  }
  driver_.reply(R"({"ok":true})");
  ASSERT_TRUE(send_work_bar_element_set_value(element(), "hello"));
  EXPECT_EQ(driver_.requests().back().at("command"), "desktop.element.set_value");
  EXPECT_EQ(driver_.last_payload().at("value"), "hello");
  // This request came from a fresh element(), not from r, whose process id is still -1.
  EXPECT_FALSE(driver_.last_payload().as_object().contains("targetPid"));
}

TEST_F(WorkBarDriverTest, AnExecutionModeIsRefusedWithoutContactingTheDriver) {
  ElementRequest r = element();
  r.execution_mode = "background";
  auto got = send_work_bar_element_click(r);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().kind, WorkBarDriverError::Kind::kRefusal);
  EXPECT_EQ(got.error().code, "execution_mode_unsupported");
  // The refusal code alone could also have come from a reply; the empty request list proves the
  // mode is checked before anything is sent.
  EXPECT_TRUE(driver_.requests().empty());
}

TEST_F(WorkBarDriverTest, ElementRepliesAreReadWithTheirFallbacks) {
  // One scripted reply and the receipt fields expected from it; nullopt means the field must stay
  // unset, which is not the same as false or an empty text.
  struct Case {
    std::string reply;
    std::string strategy;
    std::optional<std::string> ax_element;
    std::optional<JsonRect> frame;
    std::string element_id;
    std::optional<std::string> blocker;
    std::optional<bool> verified;
  };
  // The first row takes strategy, id and element from "elementAction" and the flags from
  // "receipt". A blocker code of " x " keeps its spaces, while one of only spaces counts as none.
  // "verified" given as the text "true" is not a boolean and stays unset. Any "element", even a
  // plain text, yields the same four keys with null for what is missing, and one non-numeric side,
  // such as the width "3", discards the whole frame.
  const Case cases[] = {
      {R"({"ok":true,"elementAction":{"kind":"element_click","elementId":"el-9","strategy":"uia_invoke",)"
       R"("element":{"name":"OK","automationId":"btn","localizedControlType":"button",)"
       R"("actionCandidate":true,"rect":{"x":1,"y":2,"width":30,"height":4.5}}},)"
       R"("receipt":{"verified":true,"blockerCode":" x ","targetMatched":true}})",
       "uia_invoke",
       R"({"actionCandidate":true,"automationId":"btn","localizedControlType":"button","name":"OK"})",
       JsonRect{1, 2, 30, 4.5}, "el-9", " x ", true},
      // No sub-objects: the whole reply is both; a numeric strategy gives the default.
      {R"({"ok":true,"strategy":3,"verified":"true","blockerCode":"  "})",
       "windows_work_bar_element_click", std::nullopt, std::nullopt, "el-7", std::nullopt,
       std::nullopt},
      {R"({"elementAction":{"element":"text"},"receipt":{"strategy":"from_receipt"}})",
       "from_receipt",
       R"({"actionCandidate":null,"automationId":null,"localizedControlType":null,"name":null})",
       std::nullopt, "el-7", std::nullopt, std::nullopt},
      {R"({"elementAction":{"element":{"name":5,"rect":{"x":1,"y":2,"width":"3","height":4}}}})",
       "windows_work_bar_element_click",
       R"({"actionCandidate":null,"automationId":null,"localizedControlType":null,"name":null})",
       std::nullopt, "el-7", std::nullopt, std::nullopt},
      // "ok" as a text is no refusal.
      {R"({"ok":"false","blockerCode":"b"})", "windows_work_bar_element_click", std::nullopt,
       std::nullopt, "el-7", "b", std::nullopt},
  };
  for (const Case& c : cases) {
    driver_.reply(c.reply);
    auto got = send_work_bar_element_click(element());
    // The streamed message is evaluated only when the assertion fails, which matters because
    // error() must not be called on a result that holds a value.
    ASSERT_TRUE(got) << c.reply << ": " << got.error().text();
    EXPECT_EQ(got->strategy, c.strategy) << c.reply;
    EXPECT_EQ(got->ax_trust, "windows_uia");
    EXPECT_EQ(got->ax_element, c.ax_element) << c.reply;
    EXPECT_EQ(got->frame, c.frame) << c.reply;
    EXPECT_EQ(got->element_id, c.element_id) << c.reply;
    // No scripted reply carries a signature; the receipt repeats the one from the request.
    EXPECT_EQ(got->window_signature, "sig-a");
    EXPECT_EQ(got->blocker_code, c.blocker) << c.reply;
    EXPECT_EQ(got->verified, c.verified) << c.reply;
    EXPECT_FALSE(got->delivery);
  }
}

TEST_F(WorkBarDriverTest, ThePermissionsProbeAnswersTheReplyOrNothing) {
  driver_.reply(R"({"ok":true,"driver":{"inputDesktop":{"available":true,"isDefault":true}}})");
  auto reply = probe_work_bar_permissions();
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->at("driver").at("inputDesktop").at("isDefault"), true);
  // The payload key must be present with null, not left out.
  EXPECT_EQ(
      driver_.requests().back(),
      json::parse(R"({"schemaVersion":1,"command":"desktop.permissions.probe","payload":null})")
          .value());
  // The probe returns an optional, so a refusal, text that is not JSON and an empty reply all look
  // the same to its caller.
  for (const std::string refusal : {R"({"ok":false,"error":"locked"})", "not json", ""}) {
    driver_.reply(refusal);
    EXPECT_FALSE(probe_work_bar_permissions()) << refusal;
  }
  env_.set("NUVRA_WORK_BAR_IPC_ADDR", "127.0.0.1:1");
  EXPECT_FALSE(probe_work_bar_permissions());
}

TEST_F(WorkBarDriverTest, RefusalsAndChannelFailures) {
  // `text` is compared as a prefix because the end of a parse error is worded by the JSON library.
  struct Case {
    std::string reply;
    WorkBarDriverError::Kind kind;
    std::string code;
    std::string message;
    std::string text;  // prefix
  };
  // For the code, "blockerCode" is looked at before "error", and for the message "summary" before
  // "message". Presence decides, not type: blockerCode 7 gives the default code although "error"
  // holds "e", and summary 5 gives the default message although "message" holds "m". The next key
  // is used only when the earlier one is absent. In the last row the byte C3 is not followed by a
  // continuation byte, and that is reported as an I/O error, not as a parse error.
  const Case cases[] = {
      {R"({"ok":false,"status":"blocked","error":"missing_value","blockerCode":"missing_value",)"
       R"("summary":"Windows Work Bar element set value requires a text value from Nuvra Desktop."})",
       WorkBarDriverError::Kind::kRefusal, "missing_value",
       "Windows Work Bar element set value requires a text value from Nuvra Desktop.",
       "computer-use service returned error[missing_value]: Windows Work Bar element set value "
       "requires a text value from Nuvra Desktop."},
      {R"({"ok":false,"blockerCode":"first","error":"second"})", WorkBarDriverError::Kind::kRefusal,
       "first", "Windows Work Bar driver returned a blocked response.",
       "computer-use service returned error[first]: "},
      {R"({"ok":false,"blockerCode":7,"error":"e","message":"m"})",
       WorkBarDriverError::Kind::kRefusal, "windows_work_bar_driver_blocked", "m",
       "computer-use service returned error[windows_work_bar_driver_blocked]: m"},
      {R"({"ok":false})", WorkBarDriverError::Kind::kRefusal, "windows_work_bar_driver_blocked",
       "Windows Work Bar driver returned a blocked response.",
       "computer-use service returned error[windows_work_bar_driver_blocked]: Windows Work Bar "
       "driver returned a blocked response."},
      {R"({"ok":false,"error":"e","summary":5,"message":"m"})", WorkBarDriverError::Kind::kRefusal,
       "e", "Windows Work Bar driver returned a blocked response.",
       "computer-use service returned error[e]: "},
      {"not json", WorkBarDriverError::Kind::kReplyNotJson, "", "",
       "computer-use service JSON error: "},
      {"", WorkBarDriverError::Kind::kReplyNotJson, "", "", "computer-use service JSON error: "},
      {" \n  ", WorkBarDriverError::Kind::kReplyNotJson, "", "", "computer-use service JSON error: "},
      // Two values are not one reply, even on two lines.
      {"{\"ok\":true}\n{\"ok\":true}", WorkBarDriverError::Kind::kReplyNotJson, "", "",
       "computer-use service JSON error: "},
      {"{\"ok\":true,\"name\":\"\xC3(\"}", WorkBarDriverError::Kind::kIo, "",
       "stream did not contain valid UTF-8",
       "computer-use service IPC io error: stream did not contain valid UTF-8"},
  };
  for (const Case& c : cases) {
    driver_.reply(c.reply);
    // An empty value is sent like any other; refusing it is left to the driver, as the first row
    // shows.
    auto got = send_work_bar_element_set_value(element(), "");
    ASSERT_FALSE(got) << c.reply;
    EXPECT_EQ(got.error().kind, c.kind) << c.reply;
    EXPECT_EQ(got.error().code, c.code) << c.reply;
    // Parse errors carry the library's own wording, so their message is left unchecked here.
    if (c.kind == WorkBarDriverError::Kind::kRefusal || c.kind == WorkBarDriverError::Kind::kIo) {
      EXPECT_EQ(got.error().message, c.message) << c.reply;
    }
    EXPECT_TRUE(got.error().text().starts_with(c.text)) << c.reply << ": " << got.error().text();
  }
  // A call that runs out of time must give kIo together with timed_out, because that pair is what
  // earns an observation its second try. A plain kIo error does not.
  driver_.reply("<sleep>");
  auto slow = send_work_bar_hotkey({}, "a", {});
  ASSERT_FALSE(slow);
  EXPECT_EQ(slow.error().kind, WorkBarDriverError::Kind::kIo);
  EXPECT_TRUE(slow.error().timed_out);
  EXPECT_TRUE(slow.error().text().starts_with("computer-use service IPC io error: "))
      << slow.error().text();

  // Not a loopback address, so it is turned down by the address check. A failed connect would name
  // the address instead, as the next case does.
  env_.set("NUVRA_WORK_BAR_IPC_ADDR", "10.0.0.1:48783");
  EXPECT_EQ(send_work_bar_hotkey({}, "a", {}).error().text(),
            "computer-use service is unavailable: Windows Work Bar needs a loopback IPC address "
            "with a nonzero port");
  // Loopback with a nonzero port passes the address check, so this failure comes from the connect
  // itself. Only the start of the message is compared, since the rest is the cause of the failure.
  env_.set("NUVRA_WORK_BAR_IPC_ADDR", "127.0.0.1:1");
  auto refused = send_work_bar_hotkey({}, "a", {});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, WorkBarDriverError::Kind::kChannel);
  EXPECT_TRUE(refused.error().message.starts_with(
      "connect Windows Work Bar driver at 127.0.0.1:1 failed: "))
      << refused.error().message;
  EXPECT_TRUE(refused.error().text().starts_with(
      "computer-use service is unavailable: connect Windows Work Bar driver at 127.0.0.1:1 "
      "failed: "))
      << refused.error().text();
}

TEST_F(WorkBarDriverTest, TheRequestLineAndWholeRepliesOfAnySize) {
  // The reply is whatever came before the work bar closed: white space and line feeds around
  // it, line feeds inside it, and far more than one read's worth of it.
  const std::string big(300000, 'x');
  // The third reply is wrapped in U+3000 and U+00A0, which JSON does not accept as white space, so
  // they have to be trimmed before parsing. The last two show that only a boolean false in "ok" is
  // a refusal: the text "false" and a missing key both pass.
  const std::string replies[] = {
      "\n\n  {\"ok\":true,\"v\":1}  \n",
      "{\n  \"ok\": true,\n  \"v\": 1\n}",
      "\xE3\x80\x80{\"ok\":true,\"v\":1}\xC2\xA0",
      R"({"ok":"false","v":1})",
      R"({"v":1})",
  };
  for (const std::string& reply : replies) {
    driver_.reply(reply);
    auto got = connect_work_bar_driver("desktop.window.list", nullptr);
    ASSERT_TRUE(got) << reply << ": " << got.error().text();
    EXPECT_EQ(got->at("v"), 1) << reply;
  }
  driver_.reply(bj::serialize(bj::object{{"ok", true}, {"blob", big}}));
  auto large = connect_work_bar_driver("desktop.window.observe", bj::object{{"hwnd", "0x1"}});
  ASSERT_TRUE(large) << large.error().text();
  EXPECT_EQ(large->at("blob").as_string().size(), big.size());
  // A reply need not be an object; an array has no "ok" to refuse with and is handed over as it
  // is.
  driver_.reply("[1,2]");
  auto array = connect_work_bar_driver("desktop.window.list", nullptr);
  ASSERT_TRUE(array);
  EXPECT_EQ(*array, bj::value(bj::array{1, 2}));

  // One compact object in byte order of its keys, then one line feed.
  driver_.reply(R"({"ok":true})");
  // The keys go in as b, a and must come out as a, b, so the ordering applies to nested objects as
  // well as to the outer one.
  ASSERT_TRUE(connect_work_bar_driver("desktop.window.observe", bj::object{{"b", 1}, {"a", 2}}));
  EXPECT_EQ(driver_.raw_lines().back(),
            R"({"command":"desktop.window.observe","payload":{"a":2,"b":1},"schemaVersion":1})");
}

TEST_F(WorkBarDriverTest, CoordinateTextAndHotkeyRequestsAndTheirReadBack) {
  // Each coordinate falls back on its own: x is 11 from the reply, while y is a text and becomes
  // 60 from the reported point. The window-local point 5, 6 is only sent and never shows up in the
  // receipt.
  driver_.reply(R"({"ok":true,"coordinateClick":{"point":{"x":11,"y":"no"}}})");
  auto click = send_work_bar_coordinate_click({}, {5, 6}, {50, 60}, "left", 2);
  ASSERT_TRUE(click);
  EXPECT_EQ(click->point, (PointXY{11, 60}));
  EXPECT_EQ(click->strategy, "windows_work_bar_window_local_click");
  EXPECT_EQ(driver_.last_payload(),
            (bj::object{{"source", "nuvra-desktop"},
                        {"coordinateSpace", "window_local"},
                        {"point", {{"x", 5.0}, {"y", 6.0}, {"coordinateSpace", "window_local"}}},
                        {"button", "left"},
                        {"clickCount", 2}}));

  driver_.reply(R"({"ok":true})");
  // The reply holds no points, so the receipt takes the reported 30, 40, and the NaN that was sent
  // as null does not leak into it.
  auto drag = send_work_bar_coordinate_drag({}, {1, 2}, {3, NAN}, {10, 20}, {30, 40}, 180,
                                            std::string("  Windows Calculator "));
  ASSERT_TRUE(drag);
  EXPECT_EQ(drag->to_point, (PointXY{30, 40}));
  EXPECT_EQ(driver_.last_payload().at("toPoint").at("y"), nullptr);
  EXPECT_EQ(driver_.last_payload().at("durationMs"), 180);
  EXPECT_EQ(driver_.last_payload().at("windowTitleHint"), "Calculator");
  driver_.reply(R"({"ok":true})");
  // A title of only spaces gives no hint at all, so the key must be missing and not empty.
  ASSERT_TRUE(send_work_bar_coordinate_drag({}, {1, 2}, {3, 4}, {}, {}, 1, std::string("  ")));
  EXPECT_FALSE(driver_.last_payload().as_object().contains("windowTitleHint"));

  // Without a usable count the text sent is counted in Unicode scalars, not bytes: the accented
  // letter takes two bytes, so the six bytes give 5. A negative count such as -2 is treated like a
  // missing one.
  for (std::string reply : {R"({"ok":true})", R"({"ok":true,"textInput":{"scalarCount":-2}})"}) {
    driver_.reply(reply);
    auto typed = send_work_bar_text_input({}, "caf\xC3\xA9s", true);
    ASSERT_TRUE(typed);
    EXPECT_EQ(typed->scalar_count, 5u) << reply;
  }
  EXPECT_EQ(driver_.last_payload().at("submitAfterInput"), true);
  // A valid count from the driver wins over the local one, even where they differ: the text has
  // one scalar and the receipt says 9.
  driver_.reply(R"({"ok":true,"textInput":{"scalarCount":9}})");
  EXPECT_EQ(send_work_bar_text_input({}, "x", false)->scalar_count, 9u);

  // The list in the reply replaces the requested modifiers, so "alt" is gone from the receipt, and
  // the 5 is skipped without spoiling the rest. The reply has no key, so the requested "S" is kept
  // with its case.
  driver_.reply(R"({"ok":true,"hotkey":{"modifiers":["ctrl",5,"shift"]}})");
  auto hotkey = send_work_bar_hotkey({}, "S", {"alt"});
  ASSERT_TRUE(hotkey);
  EXPECT_EQ(hotkey->key, "S");
  EXPECT_EQ(hotkey->modifiers, (std::vector<std::string>{"ctrl", "shift"}));
  EXPECT_EQ(driver_.last_payload().at("modifiers"), (bj::array{"alt"}));
}

TEST_F(WorkBarDriverTest, TitleHints) {
  // The trimmed title must match a known name as a whole, whatever its ASCII case. "calculator
  // app" merely starts with one and is therefore passed through unchanged.
  const std::pair<std::string, std::string> cases[] = {
      {" calc ", "Calculator"},
      {"WINDOWS NOTEPAD", "Notepad"},
      {"\xE8\xAE\xBE\xE7\xBD\xAE", "Settings"},
      {"File Explorer", "Explorer"},
      {"  My App  ", "My App"},
      {"calculator app", "calculator app"},
  };
  for (const auto& [title, hint] : cases) EXPECT_EQ(window_title_hint(title), hint) << title;
}

TEST(HotkeyKeyTest, NamesAreNormalised) {
  // Only ASCII letters are lowered; the two-byte letter comes back untouched. The alias is applied
  // after trimming and lowering, so " Enter " still becomes "return".
  const std::pair<std::string, std::string> cases[] = {
      {" Enter ", "return"}, {"ESC", "escape"},        {"Esc ", "escape"}, {"escape", "escape"},
      {"F5", "f5"},          {"\xC3\x84", "\xC3\x84"}, {"", ""},           {"Return", "return"},
  };
  for (const auto& [key, name] : cases) EXPECT_EQ(normalize_hotkey_key(key), name) << key;
}

TEST(ObservationRetryTest, RetriesOnceOnlyForAMissingWindowOrATimeOut) {
  // `results` are handed out in order, one for each call of the observer, so a row needs at least
  // as many results as the calls it expects.
  struct Case {
    std::vector<DriverResult<int>> results;
    int calls;
    bool ok;
  };
  const WorkBarDriverError missing = window_not_found_failure();
  const WorkBarDriverError other{WorkBarDriverError::Kind::kRefusal, "occluded_target", "m"};
  const WorkBarDriverError timeout{WorkBarDriverError::Kind::kIo, "", "t", true};
  const WorkBarDriverError io{WorkBarDriverError::Kind::kIo, "", "reset", false};
  // The first three rows retry and so go through the real pause. The rows that must not retry
  // after an error still hold a 7 in second place, so an unwanted retry would show up as two calls
  // and a success.
  const Case cases[] = {
      {{std::unexpected(missing), 7}, 2, true},
      {{std::unexpected(missing), std::unexpected(missing)}, 2, false},
      {{std::unexpected(timeout), 7}, 2, true},
      {{std::unexpected(other), 7}, 1, false},
      {{std::unexpected(io), 7}, 1, false},
      {{7}, 1, true},
  };
  for (const Case& c : cases) {
    int calls = 0;
    // The type is spelled out because a lambda is no std::function, and T could not be deduced
    // from it.
    auto got = observe_window_with_retry<int>([&]() { return c.results[calls++]; });
    EXPECT_EQ(calls, c.calls);
    EXPECT_EQ(got.has_value(), c.ok);
  }
}

}  // namespace
}  // namespace nuvra::commands::computer_use
