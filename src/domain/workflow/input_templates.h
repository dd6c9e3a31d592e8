// Rendering of "{{$...}}" placeholders in node input texts against a run's runtime context.
#pragma once

#include <string>
#include <string_view>

#include <boost/json/fwd.hpp>

#include "domain/workflow/workflow_services.h"

namespace nuvra::domain::workflow {

// Never fails: a placeholder whose path does not resolve, or resolves to null, renders as
// nothing; one that is not a "$" path stays as written.
std::string render_input_template(const WorkflowValidationServices& services,
                                  const boost::json::value& context, std::string_view text);

}  // namespace nuvra::domain::workflow
