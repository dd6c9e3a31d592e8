#include "aux_bins/work_bar/ui_state.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include <boost/json.hpp>

#include "aux_bins/work_bar/observation.h"
#include "aux_bins/work_bar/panel.h"

namespace nuvra::work_bar {
namespace {
namespace bj = boost::json;

TEST(WorkBarScreenTexts, ErrorTextsAreShortenedOnACharacterBoundary) {
  EXPECT_EQ(status_text_from_error("  boom  "), "boom");
  EXPECT_EQ(status_text_from_error(" \t"), "unknown_error");
  EXPECT_EQ(status_text_from_error(std::string(72, 'a')), std::string(72, 'a'));
  EXPECT_EQ(status_text_from_error(std::string(73, 'a')), std::string(72, 'a') + "...");
  EXPECT_EQ(status_text_from_error(std::string(71, 'a') + "\xC3\xA9" + "zz"),
            std::string(71, 'a') + "...");
}

TEST(WorkBarScreenTexts, SuggestionsFromJson) {
  EXPECT_FALSE(read_suggestion(bj::parse(R"({"label":" ","title":"T"})").as_object()));
  EXPECT_EQ(read_suggestion(bj::parse(R"({"name":"N"})").as_object()),
            (WorkBarSuggestion{"N", "Open in Nuvra Desktop", "Command"}));
  const WorkBarSuggestion find = default_ui_state().suggestions[3];
  EXPECT_TRUE(suggestion_matches("runs", find));
  EXPECT_FALSE(suggestion_matches("RUNS", find));
  EXPECT_TRUE(suggestion_matches("", find));
}

TEST(WorkBarPanel, Placement) {
  EXPECT_EQ(panel_left_edge(1920), 580);
  EXPECT_EQ(panel_left_edge(761), 0);
  EXPECT_FALSE(panel_left_edge(760));
}

TEST(WorkBarPanel, TypingEditingAndSubmitting) {
  SharedUiState& shared = shared_ui_state();
  auto state = [&] {
    std::lock_guard lock(shared.mutex);
    return shared.state;
  };
  {
    std::lock_guard lock(shared.mutex);
    shared.state = default_ui_state();
    shared.state.input = "   ";
    shared.state.result = QuickEntryResult{"k", "t", "s", "d", "a", std::nullopt};
  }
  EXPECT_EQ(apply_panel_char(13).next, PanelAfterKey::kRepaint);
  EXPECT_EQ(state().notice, "Type a prompt or /capture text");
  EXPECT_EQ(state().input, "   ");
  EXPECT_TRUE(state().result);
  apply_panel_char(8);
  apply_panel_char(8);
  apply_panel_char(8);
  apply_panel_char(8);  // on an empty input: clears notice and card only
  EXPECT_EQ(state().input, "");
  EXPECT_FALSE(state().result);
  apply_panel_char(0xE9);
  EXPECT_EQ(state().input, "\xC3\xA9");
  apply_panel_char(8);
  EXPECT_EQ(state().input, "");
  apply_panel_char(0xD83D);  // half an emoji
  apply_panel_char(9);
  EXPECT_EQ(state().input, "");
  for (char c : std::string("/find x")) apply_panel_char(static_cast<char16_t>(c));
  const KeyOutcome job = apply_panel_char(13);
  EXPECT_EQ(job.next, PanelAfterKey::kStartJob);
  EXPECT_EQ(job.text, "/find x");
  EXPECT_EQ(state().notice, "Working with Nuvra bridge");
  EXPECT_EQ(state().input, "/find x");
  {
    std::lock_guard lock(shared.mutex);
    shared.state.input = " hello ";
  }
  const KeyOutcome ask = apply_panel_char(13);
  EXPECT_EQ(ask.next, PanelAfterKey::kSubmitHandoff);
  EXPECT_EQ(ask.text, "hello");
  finish_panel_handoff(false);
  EXPECT_EQ(state().notice,
            "Could not open Nuvra Desktop. Your text is kept; press Enter to retry.");
  EXPECT_EQ(state().input, " hello ");
  finish_panel_handoff(true);
  EXPECT_FALSE(state().notice);
  EXPECT_EQ(state().input, "");
  EXPECT_EQ(apply_panel_char(27).next, PanelAfterKey::kHide);
}

// Ctrl+A selects the whole line, so what comes next replaces it; a paste goes in as one line.
TEST(WorkBarPanel, SelectingAllAndPasting) {
  SharedUiState& shared = shared_ui_state();
  auto state = [&] {
    std::lock_guard lock(shared.mutex);
    return shared.state;
  };
  auto start_with = [&](std::string input) {
    std::lock_guard lock(shared.mutex);
    shared.state = default_ui_state();
    shared.state.input = std::move(input);
    shared.state.notice = "Result ready";
  };
  struct Step {
    const char* name;
    std::string input;
    bool select;
    std::optional<std::string> paste;
    std::optional<char16_t> key;
    std::string then;
  };
  const Step steps[] = {
      {"paste appends", "ask ", false, "two\r\nlines\tand\x01 more", std::nullopt,
       "ask two lines and more"},
      {"paste replaces the selected line", "old words", true, "new", std::nullopt, "new"},
      {"a character replaces the selected line", "old words", true, std::nullopt, u'x', "x"},
      {"Backspace empties the selected line", "old words", true, std::nullopt, char16_t{8}, ""},
      {"Tab only ends the selection", "old words", true, std::nullopt, char16_t{9}, "old words"},
      {"an empty paste changes nothing", "kept", true, "\x01\x02", std::nullopt, "kept"},
      {"nothing to select in an empty line", "", true, "pasted", std::nullopt, "pasted"},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.name);
    start_with(step.input);
    if (step.select) select_panel_input();
    EXPECT_EQ(state().input_selected, step.select && !step.input.empty());
    if (step.paste) paste_into_panel(*step.paste);
    if (step.key) apply_panel_char(*step.key);
    EXPECT_EQ(state().input, step.then);
  }
  // After Tab the selection is gone: the next character is added, not put in place of the line.
  start_with("abc");
  select_panel_input();
  apply_panel_char(9);
  apply_panel_char(u'd');
  EXPECT_EQ(state().input, "abcd");
  // A paste clears what the last answer left, as typing does.
  start_with("x");
  paste_into_panel("y");
  EXPECT_FALSE(state().notice);
}

TEST(ObservedElements, IdsAndSanitisedTexts) {
  EXPECT_EQ(format_element_id(50000, 0, "Submit Order", "", "child-0"), "uia:50000:0:Submit_Order");
  EXPECT_EQ(format_element_id(50000, 0, "submit-order.final", "", "child-0"),
            "uia:50000:0:submit-orderfinal");
  EXPECT_EQ(format_element_id(50000, 12, " ", "OK Button", "child-0"), "uia:50000:12:OK_Button");
  EXPECT_EQ(format_element_id(50020, 0, "", "", "child-0-1"), "uia:50020:0:child-0-1");
  EXPECT_EQ(format_element_id(50020, 0, "\xC3\xA9\xC3\xA9", "Name", "child-0"), "uia:50020:0:");
  EXPECT_EQ(sanitize_element_text("Enter PIN"), "(redacted sensitive element text)");
  EXPECT_EQ(sanitize_element_text("Shopping list"), "(redacted sensitive element text)");
  EXPECT_EQ(sanitize_element_text(std::string(200, 'q')), std::string(160, 'q'));
  EXPECT_EQ(sanitize_element_text("   "), "");
}

TEST(ObservedElements, JsonForm) {
  platform::AutomationFacts f;
  f.name = "Password";
  f.automation_id = "PasswordBox";
  f.control_type = 50004;
  f.value = true;
  f.keyboard_focusable = true;
  const ObservedElement e = observed_element_from(f, "child-0", std::string("   "), std::nullopt);
  EXPECT_EQ(e.element_id, "uia:50004:0:PasswordBox");
  const bj::object json = observed_element_json(e);
  EXPECT_EQ(json.at("name"), "(redacted sensitive element text)");
  EXPECT_EQ(json.at("automationId"), "PasswordBox");
  EXPECT_TRUE(json.at("valueSummary").is_null());
  EXPECT_TRUE(json.at("nativeWindowHandle").is_null());
  EXPECT_TRUE(json.at("enabled").is_null());
  EXPECT_EQ(json.at("actionCandidate"), true);
  EXPECT_EQ(element_target_summary(e), "uia:50004:0:PasswordBox:(redacted sensitive element text)");
  // Nothing readable: still listed, by its place.
  const ObservedElement blank = observed_element_from({}, "child-2-0", std::nullopt, std::nullopt);
  EXPECT_EQ(blank.element_id, "uia:0:0:child-2-0");
  EXPECT_EQ(observed_element_json(blank).at("actionCandidate"), false);
  EXPECT_EQ(element_target_summary(blank), "uia:0:0:child-2-0:uia_element");
}

}  // namespace
}  // namespace nuvra::work_bar
