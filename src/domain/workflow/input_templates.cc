// The node input template renderer.
#include "domain/workflow/input_templates.h"

#include <boost/json/value.hpp>

#include "utils/json_writer.h"
#include "utils/text.h"

namespace nuvra::domain::workflow {
namespace {

// Walks the parsed path from the context root, one array index or object key per step. The
// returned pointer points into context, so it lives no longer than that value; nullptr means the
// path did not parse or a step did not fit.
const boost::json::value* look_up(const WorkflowValidationServices& services,
                                  const boost::json::value& context, std::string_view expression) {
  auto segments = services.parse_expression_path(expression);
  if (!segments) return nullptr;
  const boost::json::value* at = &context;
  for (const auto& segment : *segments) {
    if (segment.is_index) {
      // The type test must come first, because get_array is valid on arrays alone. With two
      // elements, index 2 already fails.
      if (!at->is_array() || segment.index >= at->get_array().size()) return nullptr;
      at = &at->get_array()[segment.index];
    } else {
      if (!at->is_object()) return nullptr;
      at = at->get_object().if_contains(segment.key);
      if (at == nullptr) return nullptr;
    }
  }
  return at;
}

}  // namespace

std::string render_input_template(const WorkflowValidationServices& services,
                                  const boost::json::value& context, std::string_view text) {
  std::string out;
  out.reserve(text.size());
  std::string_view rest = text;
  for (;;) {
    const auto open = rest.find("{{");
    if (open == std::string_view::npos) break;
    const auto close = rest.find("}}", open);
    if (close == std::string_view::npos) break;
    // The search for "}}" cannot match inside the opening braces, so this length is never
    // negative; "{{}}" gives 2 - 0 - 2 = 0, an empty expression.
    const std::string_view expression = trim(rest.substr(open + 2, close - open - 2));
    if (expression.starts_with('$')) {
      out.append(rest.substr(0, open));
      // An unresolved path and a JSON null both append nothing.
      if (const auto* value = look_up(services, context, expression); value && !value->is_null()) {
        if (value->is_string()) {
          out.append(value->get_string());
        } else {
          json::write_to(out, *value);
        }
      }
    } else {
      out.append(rest.substr(0, close + 2));
    }
    // Skips past the closing braces, so inserted values are not scanned again.
    rest.remove_prefix(close + 2);
  }
  out.append(rest);
  return out;
}

}  // namespace nuvra::domain::workflow
