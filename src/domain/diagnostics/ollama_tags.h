// The answer of a local Ollama server's tags endpoint ("/api/tags"): only its model list is
// read, and of each model only the name it goes by.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "utils/record.h"

namespace nuvra::domain::diagnostics {

struct OllamaTagModel {
  std::optional<std::string> name;
  std::optional<std::string> model;
  friend bool operator==(const OllamaTagModel&, const OllamaTagModel&) = default;
};
NUVRA_RECORD(OllamaTagModel, "OllamaTagModel", field("name", &T::name),
             field("model", &T::model))

struct OllamaTagsResponse {
  std::vector<OllamaTagModel> models;
  friend bool operator==(const OllamaTagsResponse&, const OllamaTagsResponse&) = default;
};
NUVRA_RECORD(OllamaTagsResponse, "OllamaTagsResponse", field("models", &T::models).defaulted())

// Each model's "name", else its "model", trimmed; empty ones skipped. A body that does not read
// as the tags answer lists no model.
std::vector<std::string> ollama_model_names(std::string_view body);

}  // namespace nuvra::domain::diagnostics
