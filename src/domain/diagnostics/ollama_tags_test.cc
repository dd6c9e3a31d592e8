// The tags answer of a local Ollama server: the model names it lists, and the bodies that list
// none.
#include "domain/diagnostics/ollama_tags.h"

#include <gtest/gtest.h>

namespace nuvra::domain::diagnostics {
namespace {

TEST(OllamaTags, ModelNamesOfTheAnswer) {
  const std::vector<std::pair<std::string, std::vector<std::string>>> cases = {
      {"{}", {}},
      {R"({"models":[{"name":" llama3 ","details":{"x":1}},{"model":"qwen:7b"},{"name":"   "}],)"
       R"("extra":true})",
       {"llama3", "qwen:7b"}},
      // A name given but blank is not replaced by the model text.
      {R"({"models":[{"name":" ","model":"m"},{"name":null,"model":"n"},{}]})", {"n"}},
      {R"({"models":null})", {}},
      {R"({"models":{}})", {}},
      {R"({"models":[],"models":[]})", {}},
      {R"([[{"name":"a"}]])", {"a"}},
      {"[]", {}},
      {R"([[],1])", {}},
      {R"({"models":[{"name":"a"}]} x)", {}},
      {"not json", {}},
  };
  for (const auto& [body, names] : cases) EXPECT_EQ(ollama_model_names(body), names) << body;
  EXPECT_FALSE(from_json_text<OllamaTagsResponse>(R"({"models":[],"models":[]})"));
  EXPECT_EQ(from_json_text<OllamaTagsResponse>(R"({"models":[],"models":[]})")
                .error()
                .text()
                .find("duplicate field `models`"),
            0u);
}

}  // namespace
}  // namespace nuvra::domain::diagnostics
