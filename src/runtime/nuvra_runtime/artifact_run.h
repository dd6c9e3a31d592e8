// Artifact runs of the model-mode worker: a prompt whose envelope asks for a markdown or HTML
// document gets a read-only project context, one text-model call and a staged document with its
// manifest, each step shown to the client as a projected tool call.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include "runtime/nuvra_runtime/prompt_dispatch.h"
#include "runtime/nuvra_runtime/text_model.h"
#include "runtime/nuvra_runtime/text_model_turn.h"
#include "utils/error.h"

namespace nuvra::runtime::nuvra_runtime {

inline constexpr std::string_view kArtifactManifestMediaType =
    "application/vnd.nuvra.runtime-controlled-artifact-manifest+json";
inline constexpr std::string_view kArtifactNoRoute =
    "Nuvra Runtime v0.8 requires NUVRA_RUNTIME_TEXT_MODEL_API_KEY and "
    "NUVRA_RUNTIME_TEXT_MODEL_MODEL.";
inline constexpr std::string_view kArtifactDefaultTitle = "Nuvra Runtime v0.8 artifact";
// The eight files a project context reads, in order, straight from the project folder.
inline constexpr std::string_view kProjectContextFiles[] = {
    "nuvra.md",  "README.md",    "AGENTS.md", "TOOLS.md",
    "MEMORY.md", "HEARTBEAT.md", "CLAUDE.md", "package.json"};
inline constexpr std::size_t kProjectContextSnippetChars = 1200;

// The string at a JSON pointer trimmed at both ends; nothing when absent, not a string or blank.
std::optional<std::string> json_field_string(const boost::json::value& value,
                                             std::string_view pointer);

struct ArtifactIntent {
  std::string kind;  // "markdown" or "html"
  std::string title;
};

// Byte-exact: "Markdown" is no artifact run, " html " is.
bool is_artifact_run(const boost::json::value& envelope);
Result<ArtifactIntent> parse_artifact_intent(const boost::json::value& envelope);

struct ProjectContextFile {
  std::string name;
  std::string snippet;
};

struct ReadonlyProjectContext {
  std::string query;
  std::string summary;
  std::vector<std::string> source_kinds;
  std::vector<ProjectContextFile> files;
  std::uint64_t hit_count = 0;
};

Result<ReadonlyProjectContext> read_project_context(const boost::json::value& envelope,
                                                    std::string_view prompt_text);
// The eleven paragraphs of quality guidance with the newline after the last one.
std::string_view artifact_quality_guidance();
std::string build_artifact_prompt(std::string_view prompt_text,
                                  const ReadonlyProjectContext& context,
                                  const ArtifactIntent& intent);

// The document bytes of a model answer, or the refusal shown to the user.
Result<std::string> prepare_artifact_content(std::string_view kind, std::string_view title,
                                             std::string_view answer);

struct StagedArtifact {
  std::string artifact_id;
  std::string kind;
  std::string title;
  std::string media_type;
  std::string file_name;
  std::string content_url;
  std::string manifest_url;
  std::uint64_t byte_count = 0;
};

// The run's folder name below the staging root: never empty, ".", ".." or more than one
// component.
std::string artifact_run_segment(std::string_view run_id);
// NUVRA_RUNTIME_ARTIFACT_STAGING_DIR when set (also when empty), else
// <data>/runtime/nuvra-runtime/artifact-staging.
std::filesystem::path artifact_staging_root();

boost::json::object build_artifact_manifest(const boost::json::value& envelope,
                                            const ReadonlyProjectContext& context,
                                            const TextModelResponse& response,
                                            const TextModelRoute& answered_route,
                                            const StagedArtifact& staged,
                                            std::string_view created_at);
// Writes the document, then manifest.json, each through a temporary file and a rename so a
// reader never sees half a file and a manifest never names a missing document.
Result<StagedArtifact> stage_artifact(const boost::json::value& envelope,
                                      const ReadonlyProjectContext& context,
                                      const TextModelResponse& response,
                                      const TextModelRoute& answered_route);

std::string artifact_completion_message(const StagedArtifact& staged);

// The whole run on the prompt's thread; the error is a write failure or a cancel noticed after
// the model call (then nothing is replied and nothing staged).
// `load_routes` gives the run's routes with its journal binding applied (-32015 refusals), or
// another refusal when none can be loaded.
using ArtifactRouteLoader =
    std::function<std::expected<std::vector<TextModelRoute>, RouteRefusal>()>;
Status run_artifact_prompt(PromptRun& run, const ArtifactRouteLoader& load_routes);

}  // namespace nuvra::runtime::nuvra_runtime
