// JSON writing and reading of the browser run record.
#include "domain/connectors/adapters/browser_automation/browser_records.h"

#include <cmath>

namespace nuvra::domain::connectors::adapters::browser_automation {

namespace {

// Non-finite deltas have no JSON form: they are written as null, in place.
void null_non_finite_deltas(const BrowserRunOutput& output, boost::json::value& json) {
  boost::json::array& steps = json.as_object()["steps"].as_array();
  for (std::size_t i = 0; i < output.steps.size() && i < steps.size(); ++i) {
    const auto& v = output.steps[i].verification;
    if (!v) continue;
    boost::json::object& written = steps[i].as_object()["verification"].as_object();
    if (v->scroll_delta_x && !std::isfinite(*v->scroll_delta_x)) written["scrollDeltaX"] = nullptr;
    if (v->scroll_delta_y && !std::isfinite(*v->scroll_delta_y)) written["scrollDeltaY"] = nullptr;
  }
}

}  // namespace

Result<boost::json::value> browser_step_record_fields(const BrowserRunOutput& output) {
  boost::json::value json = to_json_value(output);
  if (!json.is_object()) return fail("browser run output is not an object");
  null_non_finite_deltas(output, json);
  return json;
}

Result<BrowserRunOutput> parse_browser_run_output(const boost::json::value& value) {
  return from_json_value<BrowserRunOutput>(value);
}

Result<BrowserRunOutput> parse_browser_run_output_text(std::string_view text) {
  return from_json_text<BrowserRunOutput>(text);
}

}  // namespace nuvra::domain::connectors::adapters::browser_automation
