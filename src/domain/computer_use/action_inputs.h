// The argument records of the computer-use action commands, each read from the request payload
// before anything else happens: unknown keys skipped, a repeated key, a wrong type or a missing
// required key refused. None is written back.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <boost/json/value.hpp>

#include "utils/record.h"

namespace nuvra::domain::computer_use {

enum class ElementExecutionMode { kBackground, kForeground };
NUVRA_STRING_ENUM(ElementExecutionMode, "ElementExecutionMode",
                  value(ElementExecutionMode::kBackground, "background"),
                  value(ElementExecutionMode::kForeground, "foreground"))

struct ComputerUseOpenTargetInput {
  std::optional<std::string> path, url, app_name, bundle_id, window_title, reason;
};
NUVRA_RECORD(ComputerUseOpenTargetInput, "ComputerUseOpenTargetInput", field("path", &T::path),
             field("url", &T::url), field("appName", &T::app_name),
             field("bundleId", &T::bundle_id), field("windowTitle", &T::window_title),
             field("reason", &T::reason))

struct ComputerUseCoordinateClickInput {
  double x = 0;
  double y = 0;
  std::optional<std::string> button;
  std::optional<std::uint8_t> click_count;
  std::optional<boost::json::value> debug;
};
NUVRA_RECORD(ComputerUseCoordinateClickInput, "ComputerUseCoordinateClickInput", field("x", &T::x),
             field("y", &T::y), field("button", &T::button), field("clickCount", &T::click_count),
             field("debug", &T::debug))

struct ComputerUseCoordinateDragInput {
  double from_x = 0, from_y = 0, to_x = 0, to_y = 0;
  std::optional<std::uint64_t> duration_ms;
  std::optional<std::string> state_id, source_element_id, target_element_id,
      expected_window_signature;
  std::optional<boost::json::value> debug;
};
NUVRA_RECORD(ComputerUseCoordinateDragInput, "ComputerUseCoordinateDragInput",
             field("fromX", &T::from_x), field("fromY", &T::from_y), field("toX", &T::to_x),
             field("toY", &T::to_y), field("durationMs", &T::duration_ms),
             field("stateId", &T::state_id).defaulted(),
             field("sourceElementId", &T::source_element_id).defaulted(),
             field("targetElementId", &T::target_element_id).defaulted(),
             field("expectedWindowSignature", &T::expected_window_signature).defaulted(),
             field("debug", &T::debug))

struct ComputerUseTextInputPayload {
  std::string text;
  bool submit_after_input = false;
};
NUVRA_RECORD(ComputerUseTextInputPayload, "ComputerUseTextInputPayload", field("text", &T::text),
             field("submitAfterInput", &T::submit_after_input).defaulted())

struct ComputerUseHotkeyPayload {
  std::string key;
  std::vector<std::string> modifiers;
  std::optional<std::string> scope;
};
NUVRA_RECORD(ComputerUseHotkeyPayload, "ComputerUseHotkeyPayload", field("key", &T::key),
             field("modifiers", &T::modifiers).defaulted(),
             field("scope", &T::scope).defaulted())

struct ComputerUseClipboardTextPayload {
  std::string text;
};
NUVRA_RECORD(ComputerUseClipboardTextPayload, "ComputerUseClipboardTextPayload",
             field("text", &T::text))

struct ComputerUseClipboardImagePayload {
  std::string image_path;
};
NUVRA_RECORD(ComputerUseClipboardImagePayload, "ComputerUseClipboardImagePayload",
             field("imagePath", &T::image_path))

struct ComputerUseScreenshotInput {
  std::optional<std::string> purpose;
  bool crop_to_interaction_boundary = false;
  std::optional<boost::json::value> debug;
};
NUVRA_RECORD(ComputerUseScreenshotInput, "ComputerUseScreenshotInput",
             field("purpose", &T::purpose),
             field("cropToInteractionBoundary", &T::crop_to_interaction_boundary).defaulted(),
             field("debug", &T::debug))

struct ComputerUseElementClickInput {
  std::string state_id, element_id, expected_window_signature;
  std::optional<std::string> activation_strategy;
  std::optional<ElementExecutionMode> execution_mode;
};
NUVRA_RECORD(ComputerUseElementClickInput, "ComputerUseElementClickInput",
             field("stateId", &T::state_id), field("elementId", &T::element_id),
             field("expectedWindowSignature", &T::expected_window_signature),
             field("activationStrategy", &T::activation_strategy).defaulted(),
             field("executionMode", &T::execution_mode).defaulted())

struct ComputerUseElementSetValueInput {
  std::string state_id, element_id, expected_window_signature;
  std::string value;
  std::optional<ElementExecutionMode> execution_mode;
};
NUVRA_RECORD(ComputerUseElementSetValueInput, "ComputerUseElementSetValueInput",
             field("stateId", &T::state_id), field("elementId", &T::element_id),
             field("expectedWindowSignature", &T::expected_window_signature),
             field("value", &T::value), field("executionMode", &T::execution_mode).defaulted())

struct ComputerUseElementSelectInput {
  std::string state_id, element_id, expected_window_signature;
  std::optional<ElementExecutionMode> execution_mode;
};
NUVRA_RECORD(ComputerUseElementSelectInput, "ComputerUseElementSelectInput",
             field("stateId", &T::state_id), field("elementId", &T::element_id),
             field("expectedWindowSignature", &T::expected_window_signature),
             field("executionMode", &T::execution_mode).defaulted())

struct ComputerUseElementScrollInput {
  std::string state_id, element_id, expected_window_signature;
  std::string direction;
  std::optional<double> pages;
  std::optional<ElementExecutionMode> execution_mode;
};
NUVRA_RECORD(ComputerUseElementScrollInput, "ComputerUseElementScrollInput",
             field("stateId", &T::state_id), field("elementId", &T::element_id),
             field("expectedWindowSignature", &T::expected_window_signature),
             field("direction", &T::direction), field("pages", &T::pages),
             field("executionMode", &T::execution_mode).defaulted())

// The text of an execution mode as the requests carry it.
std::string_view execution_mode_text(ElementExecutionMode mode);

}  // namespace nuvra::domain::computer_use
