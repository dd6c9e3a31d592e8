// The window list turned into an app inventory, the activation payload, and an activation reply
// of any shape read into its outcome.
#include "commands/computer_use/work_bar_windows.h"

#include <gtest/gtest.h>
#include <boost/json.hpp>

namespace nuvra::commands::computer_use {
namespace {

namespace bj = boost::json;

// Pins down three steps of working with Windows windows: listing the running apps, building the
// request that activates one, and reading the reply. The first test feeds a mixed window list and
// checks which entries survive, and in what form. The second maps user-supplied labels and bundle
// ids to a JSON payload. The third reads replies ranging from nearly empty to full and checks
// which source wins for each field. The tests share no state and work on parsed JSON literals
// alone.
TEST(WorkBarWindowsTest, InventoryKeepsOneEntryPerProcessInReplyOrder) {
  // Two entries survive. The second 4100 is dropped as a duplicate pid, so the first name stays,
  // trimmed. ApplicationFrameHost.EXE is left out despite its valid pid. Pids must be whole and
  // between 1 and 2147483647, which rules out 0, -3, 7.5 and 2147483648. A blank or absent name
  // and a non-object element are skipped without failing the list.
  const bj::value reply = bj::parse(R"({"windows":[
    {"processName":" gedit ","processId":4100,"title":"a"},
    {"processName":"other-name","processId":4100},
    {"processName":"ApplicationFrameHost.EXE","processId":5},
    {"processName":"zero","processId":0},
    {"processName":"negative","processId":-3},
    {"processName":"fraction","processId":7.5},
    {"processName":"huge","processId":2147483648},
    {"processName":"   ","processId":9},
    {"processId":10},
    {"processName":"bash","processId":2147483647},
    "not a window"]})");
  auto listed = inventory_from_window_list(reply);
  ASSERT_TRUE(listed);
  ASSERT_EQ(listed->size(), 2u);
  EXPECT_EQ(app_inventory_entry_json((*listed)[0]),
            bj::parse(R"({"name":"gedit","bundleId":"windows:pid:4100","path":null,"running":true,"pid":4100})"));
  EXPECT_EQ((*listed)[1].name, "bash");
  EXPECT_EQ((*listed)[1].pid, 2147483647);
  // Key order of an entry as the interface reads it.
  EXPECT_EQ(bj::serialize(app_inventory_entry_json((*listed)[1])),
            R"({"name":"bash","bundleId":"windows:pid:2147483647","path":null,"running":true,"pid":2147483647})");

  // A reply without a "windows" array is an error, whereas the empty array further down is a
  // valid, empty inventory. Callers can thus tell a failed listing from no windows.
  for (const char* missing : {R"({"ok":true})", R"({"windows":{}})", "[]", "null"}) {
    auto refused = inventory_from_window_list(bj::parse(missing));
    ASSERT_FALSE(refused) << missing;
    EXPECT_EQ(refused.error().text(),
              "computer-use service is unavailable: Windows Work Bar did not return its running "
              "window list");
  }
  EXPECT_TRUE(inventory_from_window_list(bj::parse(R"({"windows":[]})"))->empty());
}

TEST(WorkBarWindowsTest, ActivationPayload) {
  struct Case {
    WorkBarWindowRequest request;
    const char* payload;
  };
  // Known app names are matched trimmed and without regard to case, then replaced by one title;
  // other labels are only trimmed. A pid may carry one sign, so "+77" gives 77 and "-4" stays -4,
  // but "+-4" and "12x" give no targetPid. Blank labels and reasons leave their keys out.
  const Case cases[] = {
      {{}, R"({"source":"nuvra-desktop"})"},
      {{" WINDOWS CALCULATOR ", {}, {}, {}}, R"({"source":"nuvra-desktop","windowTitleHint":"Calculator"})"},
      {{"记事本", {}, {}, {}}, R"({"source":"nuvra-desktop","windowTitleHint":"Notepad"})"},
      {{"  My Tool ", {}, {}, {}}, R"({"source":"nuvra-desktop","windowTitleHint":"My Tool"})"},
      {{"   ", "windows:pid:+77", {}, "  bring back "},
       R"({"source":"nuvra-desktop","targetPid":77,"reason":"bring back"})"},
      {{{}, " windows:pid:-4 ", {}, "   "}, R"({"source":"nuvra-desktop","targetPid":-4})"},
      {{{}, "windows:pid:+-4", {}, {}}, R"({"source":"nuvra-desktop"})"},
      {{{}, "windows:pid:12x", {}, {}}, R"({"source":"nuvra-desktop"})"},
      {{{}, "com.example.app", "/opt/app", {}}, R"({"source":"nuvra-desktop"})"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(build_window_activation_payload(c.request), bj::parse(c.payload)) << c.payload;
  }
}

TEST(WorkBarWindowsTest, ActivationOutcomeFromAnyReply) {
  const WorkBarWindowRequest request{"Calc", "windows:pid:9", {}, {}};
  // With only "ok" in the reply, the app's name and bundle id come from the request, and unknown
  // facts stay null instead of becoming false.
  const auto bare = read_window_activation(bj::parse(R"({"ok":true})"), request, std::nullopt);
  EXPECT_EQ(window_activation_json(bare), bj::parse(R"({"status":"activated",
      "strategy":"windows_work_bar_window_activate",
      "app":{"name":"Calc","bundleId":"windows:pid:9","path":null,"running":true,"pid":null},
      "window":{"title":null,"className":null,"rect":null,"kind":"window"},
      "targetMatched":null,"hitTestPassed":null,"actionPerformed":null,"verified":null,
      "blockerCode":null,"targetSummary":null})"));

  const bj::value full = bj::parse(R"({"ok":true,
      "activation":{"status":"","strategy":"set_foreground"},
      "receipt":{"strategy":"ignored","targetMatched":true,"hitTestPassed":false,"verified":"yes",
                 "blockerCode":"  ","targetSummary":"pid=4242"},
      "window":{"title":" notes ","className":"Gedit","processName":" ","processId":4242,
                "rect":{"x":1,"y":2,"width":3,"height":4}}})");
  // The "activation" strategy beats the one in "receipt", and an empty status is kept as given.
  // The blank processName falls through to className, ahead of the title. The reply's pid 4242
  // replaces the request's 9. A non-boolean "verified" and a blank blockerCode read as unset.
  const auto a = read_window_activation(full, request, std::nullopt);
  EXPECT_EQ(a.status, "");
  EXPECT_EQ(a.strategy, "set_foreground");
  EXPECT_EQ(a.app_name, "Gedit");
  EXPECT_EQ(a.app_bundle_id, "windows:pid:4242");
  EXPECT_EQ(a.window_title, "notes");
  EXPECT_EQ(a.target_matched, true);
  EXPECT_EQ(a.hit_test_passed, false);
  EXPECT_EQ(a.verified, std::nullopt);
  EXPECT_EQ(a.blocker_code, std::nullopt);
  EXPECT_EQ(a.target_summary, "pid=4242");
  EXPECT_EQ(a.window_rect, (JsonRect{1, 2, 3, 4}));

  // Top-level keys stand in for the parts; the caller's label wins over the reply's status.
  const auto flat = read_window_activation(
      bj::parse(R"({"status":"focused","strategy":"x11","actionPerformed":true,
                    "window":{"title":"Only title","rect":{"x":1,"y":2,"width":3}}})"),
      request, std::string("recovered"));
  EXPECT_EQ(flat.status, "recovered");
  EXPECT_EQ(flat.strategy, "x11");
  EXPECT_EQ(flat.action_performed, true);
  // With no process or class name, the window title is used before the request's "Calc"; with no
  // pid in the reply, the bundle id is still the request's.
  EXPECT_EQ(flat.app_name, "Only title");
  EXPECT_EQ(flat.app_bundle_id, "windows:pid:9");
  // A rectangle lacking one side, here the height, is dropped whole.
  EXPECT_EQ(flat.window_rect, std::nullopt);
}

}  // namespace
}  // namespace nuvra::commands::computer_use
