// One observation of a desktop application window: the application, the window, its element
// tree with ids stable within the observation, related windows, and what was withheld. And the
// observe command's options. Read from a JSON value, written field by field.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <boost/json/value.hpp>

#include "utils/record.h"

namespace nuvra::domain::computer_use {

struct AppStateFrameResult {
  double x = 0, y = 0, width = 0, height = 0;
};
NUVRA_RECORD(AppStateFrameResult, "AppStateFrameResult", field("x", &T::x), field("y", &T::y),
             field("width", &T::width), field("height", &T::height))

struct AppStateAppResult {
  std::optional<std::string> app_name, bundle_id;
  std::optional<std::int32_t> pid;
  std::optional<std::string> path;
};
NUVRA_RECORD(AppStateAppResult, "AppStateAppResult", field("appName", &T::app_name),
             field("bundleId", &T::bundle_id), field("pid", &T::pid), field("path", &T::path))

struct AppStateWindowResult {
  std::optional<std::string> title;
  std::optional<AppStateFrameResult> frame;
  std::optional<std::string> role, subrole;
};
NUVRA_RECORD(AppStateWindowResult, "AppStateWindowResult", field("title", &T::title),
             field("frame", &T::frame), field("role", &T::role), field("subrole", &T::subrole))

struct AppStateElementResult {
  std::string element_id;
  std::string role;
  std::optional<std::string> label, identifier, value_summary;
  std::optional<AppStateFrameResult> frame;
  std::vector<std::string> actions;
  std::optional<bool> enabled, focused, selected;
  std::vector<AppStateElementResult> children;
};
NUVRA_RECORD(AppStateElementResult, "AppStateElementResult", field("elementId", &T::element_id),
             field("role", &T::role), field("label", &T::label).defaulted(),
             field("identifier", &T::identifier).defaulted(),
             field("valueSummary", &T::value_summary).defaulted(),
             field("frame", &T::frame).defaulted(), field("actions", &T::actions).defaulted(),
             field("enabled", &T::enabled).defaulted(), field("focused", &T::focused).defaulted(),
             field("selected", &T::selected).defaulted(),
             field("children", &T::children).defaulted())

struct AppStateRelatedWindowResult {
  std::string state_id, window_signature, kind;
  std::optional<std::string> owner_app_name, owner_bundle_id;
  std::optional<std::int32_t> owner_pid;
  std::optional<std::string> title;
  std::optional<AppStateFrameResult> frame;
  std::optional<std::string> role, subrole;
  std::vector<AppStateElementResult> elements;
};
NUVRA_RECORD(AppStateRelatedWindowResult, "AppStateRelatedWindowResult",
             field("stateId", &T::state_id), field("windowSignature", &T::window_signature),
             field("kind", &T::kind), field("ownerAppName", &T::owner_app_name).defaulted(),
             field("ownerBundleId", &T::owner_bundle_id).defaulted(),
             field("ownerPid", &T::owner_pid).defaulted(), field("title", &T::title).defaulted(),
             field("frame", &T::frame).defaulted(), field("role", &T::role).defaulted(),
             field("subrole", &T::subrole).defaulted(),
             field("elements", &T::elements).defaulted())

struct AppStateRedactionResult {
  bool redacted = false;
  std::vector<std::string> rules;
  std::optional<boost::json::value> driver_diagnostics;
  bool truncated = false;
  std::uint32_t element_budget = 0;
  std::uint32_t elements_visited = 0;
  std::uint32_t max_depth = 0;
};
NUVRA_RECORD(AppStateRedactionResult, "AppStateRedactionResult", field("redacted", &T::redacted),
             field("rules", &T::rules).defaulted(),
             field("driverDiagnostics", &T::driver_diagnostics).defaulted().omit_if_none(),
             field("truncated", &T::truncated).defaulted(),
             field("elementBudget", &T::element_budget).defaulted(),
             field("elementsVisited", &T::elements_visited).defaulted(),
             field("maxDepth", &T::max_depth).defaulted())

struct AppStateResult {
  std::string state_id;
  std::string window_signature;
  AppStateAppResult app;
  AppStateWindowResult window;
  std::vector<AppStateElementResult> elements;
  std::vector<AppStateRelatedWindowResult> related_windows;
  AppStateRedactionResult redaction;
};
NUVRA_RECORD(AppStateResult, "AppStateResult", field("stateId", &T::state_id),
             field("windowSignature", &T::window_signature), field("app", &T::app).required(),
             field("window", &T::window).required(), field("elements", &T::elements),
             field("relatedWindows", &T::related_windows).defaulted(),
             field("redaction", &T::redaction).required())

struct ComputerUseAppStateInput {
  std::optional<std::string> app_name, bundle_id, window_title;
  std::optional<std::int32_t> target_pid;
  bool read_without_session_signature = false;
  bool skip_screenshot_evidence = false;
  bool include_related_windows = false;
  bool include_text_values = false;
  bool open_overlays = false;
};
NUVRA_RECORD(
    ComputerUseAppStateInput, "ComputerUseAppStateInput",
    field("appName", &T::app_name).alias("app").alias("app_name").alias("application"),
    field("bundleId", &T::bundle_id).alias("bundle").alias("bundle_id"),
    field("windowTitle", &T::window_title).alias("title").alias("window").alias("window_title"),
    field("targetPid", &T::target_pid).alias("target_pid"),
    field("readWithoutSessionSignature", &T::read_without_session_signature)
        .alias("read_without_session_signature")
        .defaulted(),
    field("skipScreenshotEvidence", &T::skip_screenshot_evidence).defaulted(),
    field("includeRelatedWindows", &T::include_related_windows).defaulted(),
    field("includeTextValues", &T::include_text_values).defaulted(),
    field("openOverlays", &T::open_overlays).defaulted())

// The observation as a JSON object (every key; "driverDiagnostics" only when given).
boost::json::value app_state_json(const AppStateResult& state);

}  // namespace nuvra::domain::computer_use
