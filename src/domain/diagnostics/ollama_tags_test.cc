// The tags answer of a local Ollama server: the model names it lists, and the bodies that list
// none.
#include "domain/diagnostics/ollama_tags.h"

#include <gtest/gtest.h>

namespace nuvra::domain::diagnostics {
namespace {

TEST(OllamaTags, ModelNamesOfTheAnswer) {
  // The array bodies show the positional form: the outer array stands for the response and its
  // first element is the model list, so [[{"name":"a"}]] yields "a". An unreadable body and a
  // readable one without names both give an empty list here.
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
  // The table cannot tell a refused duplicate key from an empty list, so the reader is called
  // directly to show that it is an error.
  EXPECT_FALSE(from_json_text<OllamaTagsResponse>(R"({"models":[],"models":[]})"));
  EXPECT_EQ(from_json_text<OllamaTagsResponse>(R"({"models":[],"models":[]})")
                .error()
                .text()
                .find("duplicate field `models`"),
            0u);
}

}  // namespace
}  // namespace nuvra::domain::diagnostics

namespace nuvra::domain::diagnostics {
namespace {

// An object may leave out either field and carry unknown ones, but an array must hold exactly two
// elements, with null for an absent value. Hence {} reads and [] does not.
TEST(OllamaTags, EntryForms) {
  const struct {
    const char* text;
    std::optional<std::string> name, model;
    const char* error;  // the start of the reader's text; nullptr: read
  } cases[] = {
      {"{}", std::nullopt, std::nullopt, nullptr},
      {R"({"name":"llama3","model":null})", "llama3", std::nullopt, nullptr},
      {R"({"name":"a","model":"b","size":7,"details":{"x":[1]}})", "a", "b", nullptr},
      {"[null,null]", std::nullopt, std::nullopt, nullptr},
      {R"(["a","b"])", "a", "b", nullptr},
      {R"(["a"])", std::nullopt, std::nullopt,
       "invalid length 1, expected struct OllamaTagModel with 2 elements"},
      {"[]", std::nullopt, std::nullopt,
       "invalid length 0, expected struct OllamaTagModel with 2 elements"},
      {R"(["a","b","c"])", std::nullopt, std::nullopt, "trailing"},
      {R"({"name":"a","name":"b"})", std::nullopt, std::nullopt, "duplicate field `name`"},
      {R"({"model":1})", std::nullopt, std::nullopt, "invalid type: integer `1`"},
      {"7", std::nullopt, std::nullopt, "invalid type: integer `7`, expected struct OllamaTagModel"},
  };
  for (const auto& c : cases) {
    auto r = from_json_text<OllamaTagModel>(c.text);
    if (c.error == nullptr) {
      // A failed read has no value to dereference, so the test stops here.
      ASSERT_TRUE(r) << c.text << ": " << r.error().text();
      EXPECT_EQ(r->name, c.name) << c.text;
      EXPECT_EQ(r->model, c.model) << c.text;
    } else {
      ASSERT_FALSE(r) << c.text;
      // "trailing" is a marker in the table: for that case only the failure is checked, not its
      // text.
      if (std::string_view(c.error) != "trailing") {
        // With a start position of 0, rfind can match only at the beginning, which makes this a
        // prefix test.
        EXPECT_EQ(r.error().text().rfind(c.error, 0), 0u) << r.error().text();
      }
    }
  }
}

}  // namespace
}  // namespace nuvra::domain::diagnostics
