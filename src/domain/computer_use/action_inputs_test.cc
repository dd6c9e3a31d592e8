// The action argument records read from request payloads, against their cases.
#include "domain/computer_use/action_inputs.h"

#include <gtest/gtest.h>

#include "utils/json_reader.h"

namespace nuvra::domain::computer_use {
namespace {

// From the payload's text, where a repeated key can still be seen.
template <class T>
Result<T> read(std::string_view text) {
  return from_json_text<T>(text);
}

// Each payload reads or fails with an error naming what is wrong.
template <class T>
void expect_reads(std::initializer_list<std::pair<std::string_view, std::string_view>> cases) {
  for (const auto& [payload, error] : cases) {
    auto got = read<T>(payload);
    if (error.empty()) {
      EXPECT_TRUE(got) << payload << ": " << got.error().text();
    } else {
      ASSERT_FALSE(got) << payload;
      EXPECT_NE(got.error().text().find(error), std::string::npos)
          << payload << ": " << got.error().text();
    }
  }
}

TEST(ActionInputsTest, CoordinateClicks) {
  auto click = read<ComputerUseCoordinateClickInput>(R"({"x":10,"y":20})");
  ASSERT_TRUE(click) << click.error().text();
  EXPECT_EQ(click->x, 10.0);
  EXPECT_EQ(click->y, 20.0);
  EXPECT_FALSE(click->button || click->click_count || click->debug);
  expect_reads<ComputerUseCoordinateClickInput>({
      {R"({"x":10})", "y"},
      {R"({"x":1,"y":2,"clickCount":2})", ""},
      {R"({"x":1,"y":2,"clickCount":255})", ""},
      {R"({"x":1,"y":2,"clickCount":256})", "expected u8"},
      {R"({"x":1,"y":2,"clickCount":-1})", "expected u8"},
      {R"({"x":1,"y":2,"clickCount":null,"debug":{"a":[1]}})", ""},
      {R"({"x":"10","y":2})", "expected f64"},
      {R"({"x":1,"x":2,"y":2})", "duplicate field `x`"},
      {R"([1,2])", "ComputerUseCoordinateClickInput"},
      {R"("click")", "ComputerUseCoordinateClickInput"},
  });
  EXPECT_EQ(read<ComputerUseCoordinateClickInput>(R"({"x":1,"y":2,"clickCount":2})")->click_count,
            2);
}

TEST(ActionInputsTest, DragsTextHotkeysClipboardAndScreenshots) {
  auto drag = read<ComputerUseCoordinateDragInput>(R"({"fromX":1,"fromY":2,"toX":3,"toY":4})");
  ASSERT_TRUE(drag);
  EXPECT_FALSE(drag->duration_ms);
  expect_reads<ComputerUseCoordinateDragInput>({{R"({"fromX":1,"fromY":2,"toX":3})", "toY"}});

  auto text = read<ComputerUseTextInputPayload>(R"({"text":"hello"})");
  ASSERT_TRUE(text);
  EXPECT_FALSE(text->submit_after_input);
  expect_reads<ComputerUseTextInputPayload>({
      {R"({"submitAfterInput":true})", "text"},
      {R"({"text":"a","submitAfterInput":null})", "expected a boolean"},
  });

  auto hotkey = read<ComputerUseHotkeyPayload>(R"({"key":"Enter"})");
  ASSERT_TRUE(hotkey);
  EXPECT_TRUE(hotkey->modifiers.empty());
  expect_reads<ComputerUseHotkeyPayload>({
      {R"({"key":"Enter","modifiers":null})", "expected a sequence"},
      {R"({"key":"s","modifiers":["ctrl",3]})", "expected a string"},
  });
  expect_reads<ComputerUseClipboardTextPayload>({{R"({"text":""})", ""}, {R"({})", "text"}});
  expect_reads<ComputerUseClipboardImagePayload>(
      {{R"({"imagePath":"/a.png"})", ""}, {R"({"path":"/a.png"})", "imagePath"}});
  expect_reads<ComputerUseScreenshotInput>(
      {{R"({})", ""}, {R"({"cropToInteractionBoundary":"yes"})", "expected a boolean"}});
  expect_reads<ComputerUseOpenTargetInput>(
      {{R"({"url":null,"appName":"Notes","other":1})", ""}, {R"({"path":5})", "expected a string"}});
}

TEST(ActionInputsTest, ElementActions) {
  auto click = read<ComputerUseElementClickInput>(
      R"({"stateId":"s","elementId":"e","expectedWindowSignature":"w","sessionId":"ignored"})");
  ASSERT_TRUE(click) << click.error().text();
  EXPECT_FALSE(click->activation_strategy || click->execution_mode);
  auto foreground = read<ComputerUseElementSelectInput>(
      R"({"stateId":"s","elementId":"e","expectedWindowSignature":"w",)"
      R"("executionMode":"foreground"})");
  ASSERT_TRUE(foreground);
  EXPECT_EQ(foreground->execution_mode, ElementExecutionMode::kForeground);
  auto scroll = read<ComputerUseElementScrollInput>(
      R"({"stateId":"s","elementId":"e","expectedWindowSignature":"w","direction":"up",)"
      R"("pages":1.5,"executionMode":null})");
  ASSERT_TRUE(scroll);
  EXPECT_EQ(scroll->pages, 1.5);
  EXPECT_FALSE(scroll->execution_mode);
  expect_reads<ComputerUseElementClickInput>({
      {R"({"stateId":"s","elementId":"e"})", "expectedWindowSignature"},
      {R"({"stateId":"s","elementId":"e","expectedWindowSignature":"w",)"
       R"("executionMode":"Foreground"})",
       "background"},
  });
  expect_reads<ComputerUseElementScrollInput>(
      {{R"({"stateId":"s","elementId":"e","expectedWindowSignature":"w"})", "direction"}});
  expect_reads<ComputerUseElementSetValueInput>(
      {{R"({"stateId":"s","elementId":"e","expectedWindowSignature":"w"})", "value"},
       {R"({"stateId":"s","elementId":"e","expectedWindowSignature":"w","value":""})", ""}});
  EXPECT_EQ(execution_mode_text(ElementExecutionMode::kBackground), "background");
}

}  // namespace
}  // namespace nuvra::domain::computer_use
