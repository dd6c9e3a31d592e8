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

// The array forms, read from a free value as the commands receive them: a defaulted element may
// be left out only when no element without a default follows it.
template <class T>
std::string positional(std::string_view text) {
  auto value = json::parse(text);
  if (!value) return "parse: " + value.error().text();
  auto got = from_json_value<T>(*value);
  return got ? std::string("ok") : got.error().text();
}

TEST(ActionInputsTest, ArrayFormsAndTheirCounts) {
  struct Case {
    std::string_view record, text, outcome;
  };
  const Case cases[] = {
      {"click", "[1,2]", "invalid length 2, expected struct ComputerUseCoordinateClickInput with 5 elements"},
      {"click", "[1,2,null,null,null]", "ok"},
      {"click", "[1,2,null,256,null]", "invalid value: integer `256`, expected u8"},
      {"click", "[1,2,null,null,null,0]", "invalid length 6, expected fewer elements in array"},
      {"drag", "[1,2,3,4]", "invalid length 4, expected struct ComputerUseCoordinateDragInput with 10 elements"},
      {"drag", "[1,2,3,4,null]", "invalid length 9, expected struct ComputerUseCoordinateDragInput with 10 elements"},
      {"drag", "[1,2,3,4,null,null,null,null,null,null]", "ok"},
      {"text", R"(["a"])", "ok"},
      {"text", "[]", "invalid length 0, expected struct ComputerUseTextInputPayload with 2 elements"},
      {"hotkey", R"(["Enter"])", "ok"},
      {"hotkey", R"(["Enter",["ctrl"],"app"])", "ok"},
      {"clipboard", "[]", "invalid length 0, expected struct ComputerUseClipboardTextPayload with 1 element"},
      {"image", R"(["/a.png"])", "ok"},
      {"screenshot", "[null]", "invalid length 2, expected struct ComputerUseScreenshotInput with 3 elements"},
      {"screenshot", "[null,false,null]", "ok"},
      {"open", "[null,null,null,null,null]", "invalid length 5, expected struct ComputerUseOpenTargetInput with 6 elements"},
      {"open", "[null,null,\"Notes\",null,null,null]", "ok"},
      {"element_click", R"(["s","e","w"])", "ok"},
      {"element_click", R"(["s","e"])", "invalid length 2, expected struct ComputerUseElementClickInput with 5 elements"},
      {"element_click", R"(["s","e","w",null,"Foreground"])", "unknown variant `Foreground`, expected `background` or `foreground`"},
      {"set_value", R"(["s","e","w","v"])", "ok"},
      {"select", R"(["s","e","w"])", "ok"},
      {"scroll", R"(["s","e","w","down"])", "invalid length 4, expected struct ComputerUseElementScrollInput with 6 elements"},
      {"scroll", R"(["s","e","w","down",null])", "ok"},
  };
  for (const Case& c : cases) {
    std::string got;
    if (c.record == "click") got = positional<ComputerUseCoordinateClickInput>(c.text);
    if (c.record == "drag") got = positional<ComputerUseCoordinateDragInput>(c.text);
    if (c.record == "text") got = positional<ComputerUseTextInputPayload>(c.text);
    if (c.record == "hotkey") got = positional<ComputerUseHotkeyPayload>(c.text);
    if (c.record == "clipboard") got = positional<ComputerUseClipboardTextPayload>(c.text);
    if (c.record == "image") got = positional<ComputerUseClipboardImagePayload>(c.text);
    if (c.record == "screenshot") got = positional<ComputerUseScreenshotInput>(c.text);
    if (c.record == "open") got = positional<ComputerUseOpenTargetInput>(c.text);
    if (c.record == "element_click") got = positional<ComputerUseElementClickInput>(c.text);
    if (c.record == "set_value") got = positional<ComputerUseElementSetValueInput>(c.text);
    if (c.record == "select") got = positional<ComputerUseElementSelectInput>(c.text);
    if (c.record == "scroll") got = positional<ComputerUseElementScrollInput>(c.text);
    EXPECT_EQ(got, c.outcome) << c.record << " " << c.text;
  }
  auto drag = from_json_value<ComputerUseCoordinateDragInput>(
      *json::parse("[1,2,3,4,5,null,null,null,null,null]"));
  ASSERT_TRUE(drag);
  EXPECT_EQ(drag->duration_ms, 5u);
  EXPECT_FALSE(drag->state_id || drag->expected_window_signature || drag->debug);
}

}  // namespace
}  // namespace nuvra::domain::computer_use
