// The node input template renderer against a small runtime context.
#include "domain/workflow/input_templates.h"

#include <gtest/gtest.h>

#include "domain/workflow/fake_validation_services.h"
#include "utils/json_reader.h"

namespace nuvra::domain::workflow {
namespace {

// Each row pairs a template with its exact output, so spacing around placeholders and the quoting
// of JSON values are checked too.
TEST(InputTemplates, RendersPlaceholdersAndLeavesTheRestAlone) {
  testing::FakeValidationServices services;
  // The title holds placeholder text on purpose: a renderer that scanned its own output would turn
  // it into "Ada". The tags array has two elements, a string and an object, so index 5 is out of
  // range and index 1 shows an object written out as JSON.
  const boost::json::value context =
      json::parse(R"({"run":{"input":{"name":"Ada","count":3,"none":null,"tags":["x",{"k":1}]}},)"
                  R"("nodes":{"a":{"output":{"title":"{{$.run.input.name}}"}}}})")
          .value();
  struct Case {
    const char* template_text;
    const char* rendered;
  };
  const std::vector<Case> cases = {
      {"Hi {{ $.run.input.name }}!", "Hi Ada!"},
      {"{{$.run.input.count}} items", "3 items"},
      {"{{$.run.input.none}} items", " items"},
      {"{{$.run.input.missing}} items", " items"},
      {"{{$.run.input.tags[5]}}|", "|"},
      {"{{$.run.input.tags[1]}}", R"({"k":1})"},
      {"{{name}} and {{}}", "{{name}} and {{}}"},
      {"tail {{$.run.input.name", "tail {{$.run.input.name"},
      {"{{$.nodes}}", R"({"a":{"output":{"title":"{{$.run.input.name}}"}}})"},
      {"plain text", "plain text"},
      {"{{$.run.input.name}}{{$.run.input.count}}", "Ada3"},
      // Values are not rendered again.
      {"{{$.nodes.a.output.title}}", "{{$.run.input.name}}"},
      // The first "{{" pairs with the first "}}", so the expression starts with "{{".
      {"{{ {{$.run.input.name}} }}", "{{ {{$.run.input.name}} }}"},
  };
  // The template is added to the failure message, since all rows share one expectation.
  for (const auto& c : cases) {
    EXPECT_EQ(render_input_template(services, context, c.template_text), c.rendered)
        << c.template_text;
  }
}

}  // namespace
}  // namespace nuvra::domain::workflow
