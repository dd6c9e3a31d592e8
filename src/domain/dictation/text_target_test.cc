// The text target against the simulated desktop, the typing rules and the display.
#include "domain/dictation/text_target.h"

#include <gtest/gtest.h>

#include "desktop_lifecycle/fake_desktop_shell.h"
#include "testing/files.h"
#include "testing/test_environment.h"

namespace nuvra::domain::dictation {
namespace {

namespace fs = std::filesystem;

// One foreground window (11) of another process whose focused control is 12.
std::string edit_desktop(const std::string& class_name, int style, const std::string& extra = "") {
  // The selection 196611 is 0x00030003, the packed form EM_GETSEL answers with: start 3 in the low
  // word and end 3 in the high word, so a bare caret after the third character. The extra text
  // lands inside the control object after its last member, so it has to begin with a comma.
  return R"({"foreground":11,"windows":[{"handle":11,"pid":500,"focus":12,"rect":[0,0,800,600]}],)"
         R"("controls":[{"handle":12,"pid":500,"className":")" +
         class_name + R"(","style":)" + std::to_string(style) + R"(,"selection":196611)" + extra +
         "}]}";
}

// The window names no focused control and the desktop lists none, so a target can only come from
// the accessible element. The element is pasted in as raw JSON and must be a complete object.
std::string uia_desktop(const std::string& element) {
  return R"({"foreground":11,"windows":[{"handle":11,"pid":500}],"uia":)" + element + "}";
}

class DictationTextTargetTest : public testing::TestEnvironment {
 protected:
  // Each call replaces the whole desktop rather than merging into it. Tests call it again halfway
  // through to change the desktop under a target they already hold.
  void desktop(const std::string& json) {
    testing::write_file(standin_root() / "dictation" / "desktop.json", json);
  }
  // A missing log reads as empty text, so a test can search it even when nothing was typed.
  std::string typed() const {
    return testing::read_file_if_present(standin_root() / "dictation" / "typed.jsonl").value_or("");
  }
};

// Classes are matched by more than a prefix: "EditX" is refused, while the Windows Forms names
// that carry EDIT or RichEdit20W as a dotted part are accepted. The later rows each spoil one
// condition of an otherwise usable control.
TEST_F(DictationTextTargetTest, EditControlsByClassAndStyle) {
  struct Case {
    std::string desktop;
    bool target;
  };
  const Case cases[] = {
      {edit_desktop("Edit", 0), true},
      {edit_desktop("Edit", 0x20), false},   // password
      {edit_desktop("Edit", 0x800), false},  // read-only
      {edit_desktop("RichEdit20W", 0), true},
      {edit_desktop("WindowsForms10.EDIT.app.0.1", 0), true},
      {edit_desktop("WindowsForms10.RichEdit20W.app.0.1", 0), true},
      {edit_desktop("Static", 0), false},
      {edit_desktop("EditX", 0), false},
      {edit_desktop("Edit", 0, R"(,"enabled":false)"), false},
      {R"({"foreground":11,"windows":[{"handle":11,"pid":500,"focus":12}],)"
       R"("controls":[{"handle":12,"pid":501,"className":"Edit"}]})",
       false},  // another process's control
      {R"({"foreground":11,"windows":[{"handle":11,"pid":500,"focus":12}],)"
       R"("controls":[{"handle":12,"pid":500,"className":"Edit","selection":4294967295}]})",
       false},  // EM_GETSEL failed
      {R"({"foreground":11,"windows":[{"handle":11,"pid":500,"focus":12,"active":13}],)"
       R"("controls":[{"handle":12,"pid":500,"className":"Edit","selection":1}]})",
       false},  // the thread's active window is another one
  };
  for (const Case& c : cases) {
    desktop(c.desktop);
    EXPECT_EQ(find_dictation_target(11).has_value(), c.target) << c.desktop;
  }
  // A desktop that is known to give a target is put back first, so the window argument is the only
  // possible reason for the two refusals below.
  desktop(edit_desktop("Edit", 0));
  EXPECT_FALSE(find_dictation_target(99));            // not the foreground window
  EXPECT_FALSE(find_dictation_target(std::nullopt));  // no window at all
}

// An element has to prove that it can be written to. One explicit false from either valueReadOnly
// or rangeReadOnly is enough, but silence on both, or a "mixed" range, counts as not writable.
TEST_F(DictationTextTargetTest, AccessibleElementsNeedOneWritableSelection) {
  struct Case {
    std::string element;
    bool target;
  };
  // The rows after the first five start from a writable element and break one rule each: two
  // selections, a password field, another process's element, and no keyboard focus.
  const Case cases[] = {
      {R"({"elementId":"e","pid":500,"selection":[[2,2]],"valueReadOnly":false})", true},
      {R"({"elementId":"e","pid":500,"selection":[[2,2]],"rangeReadOnly":false})", true},
      {R"({"elementId":"e","pid":500,"selection":[[2,2]],"rangeReadOnly":"mixed"})", false},
      {R"({"elementId":"e","pid":500,"selection":[[2,2]]})", false},
      {R"({"elementId":"e","pid":500,"selection":[[2,2]],"valueReadOnly":true})", false},
      {R"({"elementId":"e","pid":500,"selection":[[1,2],[4,5]],"valueReadOnly":false})", false},
      {R"({"elementId":"e","pid":500,"selection":[[2,2]],"valueReadOnly":false,"password":true})",
       false},
      {R"({"elementId":"e","pid":501,"selection":[[2,2]],"valueReadOnly":false})", false},
      {R"({"elementId":"e","pid":500,"selection":[[2,2]],"valueReadOnly":false,)"
       R"("keyboardFocus":false})",
       false},
  };
  for (const Case& c : cases) {
    desktop(uia_desktop(c.element));
    EXPECT_EQ(find_dictation_target(11).has_value(), c.target) << c.element;
  }
}

// A target remembers which element or control it was found on and where the caret stood. The check
// reads the desktop again and compares both, so text cannot land somewhere the user has since
// moved to.
TEST_F(DictationTextTargetTest, FocusCheckFailsWhenTheCaretMoves) {
  desktop(uia_desktop(R"({"elementId":"e","pid":500,"selection":[[2,2]],"valueReadOnly":false})"));
  auto target = find_dictation_target(11);
  ASSERT_TRUE(target);
  EXPECT_TRUE(dictation_target_still_focused(*target));
  // Same element, but the caret has gone from 2 to 3.
  desktop(uia_desktop(R"({"elementId":"e","pid":500,"selection":[[3,3]],"valueReadOnly":false})"));
  EXPECT_FALSE(dictation_target_still_focused(*target));
  // The caret is back at 2 but the element is now "f", which shows that an equal selection alone
  // does not keep the target.
  desktop(uia_desktop(R"({"elementId":"f","pid":500,"selection":[[2,2]],"valueReadOnly":false})"));
  EXPECT_FALSE(dictation_target_still_focused(*target));

  desktop(edit_desktop("Edit", 0));
  auto edit = find_dictation_target(11);
  ASSERT_TRUE(edit);
  EXPECT_TRUE(dictation_target_still_focused(*edit));
  // 262148 is 0x00040004, a caret at 4 where edit_desktop had it at 3. The handle and class are
  // unchanged, so only the selection makes the check fail.
  desktop(R"({"foreground":11,"windows":[{"handle":11,"pid":500,"focus":12}],)"
          R"("controls":[{"handle":12,"pid":500,"className":"Edit","selection":262148}]})");
  EXPECT_FALSE(dictation_target_still_focused(*edit));
}

// One target serves all the cases, because typing does not change the simulated desktop and the
// caret therefore stays where the target remembers it.
TEST_F(DictationTextTargetTest, TypingRules) {
  desktop(edit_desktop("Edit", 0));
  auto target = find_dictation_target(11);
  ASSERT_TRUE(target);
  struct Case {
    std::string text;
    bool typed;
  };
  // The limit is 8,192 UTF-16 units, not bytes or characters. The emoji takes four bytes but two
  // units, so 8,190 letters plus one emoji just fit and 8,191 do not. Control characters are
  // refused wherever they stand in the text, and so is empty text.
  const Case cases[] = {
      {std::string(8192, 'a'), true},
      {std::string(8193, 'a'), false},
      {std::string(8190, 'a') + "\xF0\x9F\x98\x80", true},   // 8,192 units with a pair
      {std::string(8191, 'a') + "\xF0\x9F\x98\x80", false},  // 8,193 units
      {"tab\there", false},
      {"line\nbreak", false},
      {"del\x7f", false},
      {"c1\xC2\x85", false},  // U+0085
      {"", false},
      {"héllo 世界", true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(type_into_dictation_target(*target, c.text), c.typed) << c.text.size();
  }
  // The log gathers the typed text of all the cases above, so it is searched for fragments instead
  // of being compared whole.
  const std::string log = typed();
  EXPECT_NE(log.find(R"("text":"héllo 世界")"), std::string::npos);
  // "héllo 世界" is eight characters of one unit each, which gives the 16 events looked for here.
  EXPECT_NE(log.find(R"("events":16)"), std::string::npos);  // two events per unit
  // The surrogate pair comes back from the log as one four-byte character, so its halves were not
  // split or replaced.
  EXPECT_NE(log.find("\xF0\x9F\x98\x80"), std::string::npos);

  // Each key is held by itself, so any one of the five is enough to refuse the typing.
  for (int key : {0x10, 0x11, 0x12, 0x5B, 0x5C}) {
    // Inserting at position 1 puts the new member straight after the opening brace. It ends in a
    // comma because the desktop's own members follow.
    desktop(edit_desktop("Edit", 0).insert(1, R"("keysDown":[)" + std::to_string(key) + "],"));
    EXPECT_FALSE(type_into_dictation_target(*target, "held")) << key;
  }
  desktop(edit_desktop("Edit", 0).insert(1, R"("blockInput":true,)"));
  EXPECT_FALSE(type_into_dictation_target(*target, "blocked"));
  // The refusal has to come before any event is sent: not even part of the held text may reach the
  // log.
  EXPECT_EQ(typed().find("held"), std::string::npos);
}

TEST(DictationHudPlacement, ScaledAndCentredAboveTheWorkAreaBottom) {
  // At scale 1 the display is 158 by 48 with a gap of 18 below it, which puts it at x 881 and y
  // 974.
  const auto one = dictation_hud_placement({0, 0, 1920, 1040, 1.0});
  EXPECT_EQ(one.width, 158u);
  EXPECT_EQ(one.height, 48u);
  EXPECT_EQ(one.x, (1920 - 158) / 2);
  EXPECT_EQ(one.y, 1040 - 18 - 48);
  // Size and gap both grow with the scale: 158, 48 and 18 become 237, 72 and 27. The area's own
  // origin is added afterwards, giving x 1421 and y 1551.
  const auto scaled = dictation_hud_placement({100, 50, 2880, 1600, 1.5});
  EXPECT_EQ(scaled.width, 237u);
  EXPECT_EQ(scaled.height, 72u);
  EXPECT_EQ(scaled.x, 100 + (2880 - 237) / 2);
  EXPECT_EQ(scaled.y + static_cast<std::int32_t>(scaled.height) + 27, 50 + 1600);
  // 158 x 1.25 = 197.5 rounds away from zero.
  EXPECT_EQ(dictation_hud_placement({0, 0, 1000, 1000, 1.25}).width, 198u);
  // A task bar on the left narrows the work area: the display is still centred on the whole
  // monitor, and sits above the bottom of the work area, not of the monitor.
  desktop_lifecycle::MonitorArea left_bar{60, 0, 1860, 1040, 1.0};
  // Centring on the work area would give x 911 instead of 881, and measuring from the monitor's
  // bottom would give y 1014 instead of 974, so the two checks tell the rules apart.
  left_bar.bounds = desktop_lifecycle::MonitorBounds{0, 0, 1920, 1080};
  const auto beside = dictation_hud_placement(left_bar);
  EXPECT_EQ(beside.x, (1920 - 158) / 2);
  EXPECT_EQ(beside.y, 1040 - 18 - 48);
}

TEST_F(DictationTextTargetTest, DisplayIsMadeOnceShownNearTheTargetAndHiddenWithIdle) {
  auto shell = std::make_shared<desktop_lifecycle::FakeDesktopShell>();
  shell->monitors = {{0, 0, 1920, 1040, 1.0}, {1920, 0, 2880, 1600, 1.5}};
  // The rectangle lies wholly within the second monitor, whose scale is 1.5.
  desktop(R"({"foreground":11,"windows":[{"handle":11,"pid":500,"rect":[2000,100,2600,700]}]})");
  {
    // The guard owns the showing of the display: leaving this block destroys it, which sends
    // "idle" and hides the window.
    DictationHudGuard hud = show_dictation_hud(shell, 11);
    ASSERT_TRUE(hud.shown());
    emit_dictation_hud_state(hud, "recording", 0.5f);
    // JSON has no NaN, so this level has to arrive as null in the payloads below.
    emit_dictation_hud_state(hud, "recording", std::numeric_limits<float>::quiet_NaN());
  }
  {
    DictationHudGuard again = show_dictation_hud(shell, 11);
    ASSERT_TRUE(again.shown());
  }
  const auto calls = shell->taken_calls();
  // The second guard reuses the window that the first one made and left hidden.
  EXPECT_EQ(std::count(calls.begin(), calls.end(), "create dictation-hud"), 1);
  EXPECT_NE(std::find(calls.begin(), calls.end(), "ignore cursor dictation-hud on"), calls.end());
  const auto& w = shell->windows["dictation-hud"];
  EXPECT_EQ(w.spec.url, "index.html?standalone=dictation-hud");
  EXPECT_EQ(w.spec.title, "Nuvra Voice Input");
  // The display must not take the focus, since find_dictation_target only accepts the foreground
  // window.
  EXPECT_FALSE(w.spec.focused);
  EXPECT_EQ(w.x, 1920 + (2880 - 237) / 2);
  EXPECT_EQ(w.y, 1600 - 27 - 72);
  EXPECT_FALSE(w.state.visible);
  EXPECT_FALSE(w.state.focused);
  std::vector<std::string> payloads;
  for (const auto& e : shell->window_events) {
    EXPECT_EQ(e.label, "dictation-hud");
    EXPECT_EQ(e.event, "nuvra-dictation-hud");
    payloads.push_back(e.payload);
  }
  // Each guard opens with "preparing" and closes with "idle"; the two "recording" entries are the
  // ones sent by hand in the first block.
  EXPECT_EQ(payloads, (std::vector<std::string>{R"(["preparing",0.0])", R"(["recording",0.5])",
                                                R"(["recording",null])", R"(["idle",0.0])",
                                                R"(["preparing",0.0])", R"(["idle",0.0])"}));
  // A window whose rectangle no monitor holds falls back to the primary monitor.
  desktop(R"({"foreground":11,"windows":[{"handle":11,"pid":500,"rect":[9000,9000,9100,9100]}]})");
  DictationHudGuard primary = show_dictation_hud(shell, 11);
  // x 881 belongs to the first monitor in the list; the second would have given 3241.
  EXPECT_EQ(shell->windows["dictation-hud"].x, (1920 - 158) / 2);
  // No shell: no display, and nothing breaks.
  EXPECT_FALSE(show_dictation_hud(nullptr, 11).shown());
}

}  // namespace
}  // namespace nuvra::domain::dictation
