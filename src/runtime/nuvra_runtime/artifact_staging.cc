// Artifact runs: the delivery checks of a model answer, the run's staging folder, the manifest
// and the two atomic writes.
#include <fmt/core.h>
#include <boost/json/array.hpp>

#include <cstdlib>

#include "runtime/nuvra_runtime/artifact_run.h"
#include "runtime/nuvra_runtime/worker_loop.h"
#include "storage/atomic_file.h"
#include "storage_plane/data_dir.h"
#include "utils/json_writer.h"
#include "utils/paths.h"
#include "utils/text.h"
#include "utils/time.h"

namespace nuvra::runtime::nuvra_runtime {
namespace {

namespace bj = boost::json;
namespace fs = std::filesystem;

// Turns one model answer into a document on disk plus a JSON manifest describing it.
// stage_artifact drives the work: it parses the intent, derives a folder name from the run id, has
// prepare_artifact_content unwrap and check the answer, writes the content file, then writes the
// manifest. The StagedArtifact record is filled along the way and carries names, size and URLs
// between the steps, so its content fields must be set before the manifest is built. A rejected
// answer or a failed write comes back as an error Result.
constexpr std::string_view kFence = "```";
constexpr std::string_view kIncompleteHtml =
    "Nuvra could not deliver this HTML document: the model returned incomplete HTML or plain "
    "text. A complete document with a title and body is required.";

// Decides whether the first line opens a fence around the whole answer. A bare fence fits either
// kind, and the language word is compared in lower case, so "```HTML" fits html. Another word,
// such as "```python", means the fence belongs to the document and has to stay.
bool is_opening_fence(std::string_view line, std::string_view kind) {
  if (!line.starts_with(kFence)) return false;
  const std::string word = ascii_lowercase(line.substr(kFence.size()));
  if (word.empty()) return true;
  if (kind == "markdown") return word == "markdown" || word == "md";
  return kind == "html" && word == "html";
}

// A missing field becomes an explicit JSON null, so the manifest keeps the same keys for every
// run.
bj::value field_or_null(const bj::value& envelope, std::string_view pointer) {
  auto v = json_field_string(envelope, pointer);
  return v ? bj::value(bj::string(*v)) : bj::value(nullptr);
}

// Null keeps "count not reported" apart from a reported count of 0.
bj::value count_or_null(const std::optional<std::uint64_t>& n) {
  return n ? bj::value(*n) : bj::value(nullptr);
}

bj::array text_array(const std::vector<std::string>& items) {
  bj::array out;
  for (const auto& s : items) out.emplace_back(s);
  return out;
}

}  // namespace

// Expects kind to be "markdown" or is treated as HTML. For markdown titled T, "```md\nHi\n```"
// loses its fence, leaving "Hi", and returns "# T\n\nHi\n".
Result<std::string> prepare_artifact_content(std::string_view kind, std::string_view title,
                                             std::string_view answer) {
  std::string text(trim(answer));
  if (const std::size_t nl = text.find('\n'); nl != std::string::npos) {
    if (is_opening_fence(trim(std::string_view(text).substr(0, nl)), kind)) {
      const std::string_view body = std::string_view(text).substr(nl + 1);
      // Both fences must be there before either is removed. An answer with an opening fence but no
      // closing one at its very end is kept whole.
      if (body.size() >= kFence.size() && body.ends_with(kFence)) {
        // body is a view into text, so the trimmed copy has to be complete before text is
        // assigned.
        text = std::string(trim(body.substr(0, body.size() - kFence.size())));
      }
    }
  }
  // Tested after unwrapping, so a fence pair with nothing inside is refused just like a blank
  // answer.
  if (text.empty()) {
    return fail(
        "Nuvra could not deliver an empty artifact. Generate the requested document before "
        "delivery.");
  }
  if (kind == "markdown") {
    // Only a level-one heading at the very start counts as a title. Text opening with "## Part"
    // still gets the intent's title placed above it.
    if (text.starts_with("# ")) return text + "\n";
    return fmt::format("# {}\n\n{}\n", trim(title), text);
  }
  const std::string lower = ascii_lowercase(text);
  // Opening tags are matched without their ">" so that attributes pass, as in "<html lang=...>".
  // The search runs on the lower-case copy, while the returned text keeps its own case.
  for (std::string_view marker :
       {"<html", "<head", "<title", "</title>", "<body", "</body>", "</html>"}) {
    if (lower.find(marker) == std::string::npos) return fail(std::string(kIncompleteHtml));
  }
  if (lower.starts_with("<!doctype html>")) return text + "\n";
  return "<!doctype html>\n" + text + "\n";
}

// Maps a run id to a single folder name of ASCII letters, digits, ".", "-" and "_". Each other
// character becomes one dash, so "run/7" gives "run-7". The result is never empty, and both the
// folder and the artifact id are built from it.
std::string artifact_run_segment(std::string_view run_id) {
  std::string out;
  std::size_t i = 0;
  while (i < run_id.size()) {
    const std::size_t start = i;
    next_utf8_scalar(run_id, i);
    const char c = run_id[start];
    // A scalar longer than one byte fails the length test and yields one dash, not one per byte:
    // "naïve" becomes "na-ve".
    const bool keep =
        i - start == 1 && ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                           (c >= '0' && c <= '9') || c == '.' || c == '-' || c == '_');
    out += keep ? c : '-';
  }
  const std::size_t first = out.find_first_not_of('-');
  if (first == std::string::npos) return "run";
  out = out.substr(first, out.find_last_not_of('-') - first + 1);
  // A name of dots alone would mean the current or parent directory in a path. "/../" becomes
  // "-..-", is trimmed to "..", and ends as "run".
  if (out.find_first_not_of('.') == std::string::npos) return "run";
  return out;
}

// The environment variable is read on each call and replaces the whole default path. When it is
// unset or not valid UTF-8, the folder under the data directory is used.
fs::path artifact_staging_root() {
  if (const char* env = std::getenv("NUVRA_RUNTIME_ARTIFACT_STAGING_DIR");
      env != nullptr && is_valid_utf8(env)) {
    return fs::path(env);
  }
  return storage_plane::data_dir() / "runtime" / "nuvra-runtime" / "artifact-staging";
}

// Needs staged with its kind, title, id, file name, media type and byte count already set. The
// boolean flags and the events list are literals, not measured from the run, so a change to what a
// run does or stores must be repeated here by hand.
bj::object build_artifact_manifest(const bj::value& envelope, const ReadonlyProjectContext& context,
                                   const TextModelResponse& response,
                                   const TextModelRoute& answered_route,
                                   const StagedArtifact& staged, std::string_view created_at) {
  const auto& reply = response.reply;
  const auto run_id = json_field_string(envelope, "/run/runId");
  // Paths are given relative: the file name alone, and the run segment under "staging", with the
  // staging root left out. Under "run" a missing envelope field shows as null, whereas the
  // top-level "runtimeBackend" and "source" fall back to default strings.
  return bj::object{
      {"artifactId", staged.artifact_id},
      {"artifactIntent",
       bj::object{{"kind", staged.kind}, {"rawIntentIncluded", false}, {"title", staged.title}}},
      {"capabilities", bj::object{{"arbitraryFileWrite", false},
                                  {"externalProvider", true},
                                  {"planner", false},
                                  {"shell", false}}},
      {"content", bj::object{{"bytes", staged.byte_count},
                             {"kind", staged.kind},
                             {"mediaType", staged.media_type},
                             {"path", staged.file_name}}},
      {"context", bj::object{{"hitCount", context.hit_count},
                             {"readonly", true},
                             {"snippetsIncluded", false},
                             {"sourceKinds", text_array(context.source_kinds)},
                             {"summary", context.summary},
                             {"toolName", "nuvra.context.search"}}},
      {"createdAt", created_at},
      {"events", bj::array{"run.started", "context.searched", "model.called", "artifact.created",
                           "run.completed"}},
      {"kind", "nuvra.artifact"},
      {"manifestKind", "nuvra_runtime_v08_end_to_end_artifact_manifest"},
      {"model",
       bj::object{{"apiKeyIncluded", false},
                  {"baseUrl", answered_route.base_url},
                  {"model", answered_route.model},
                  {"provider", "openai-compatible"},
                  {"providerFailover", provider_failover_value(response.attempts)},
                  {"rawProviderPayloadIncluded", false},
                  {"toolName", "nuvra.text_model.call"},
                  {"usage", bj::object{{"inputTokens", count_or_null(reply.input_tokens)},
                                       {"outputTokens", count_or_null(reply.output_tokens)},
                                       {"totalTokens", count_or_null(reply.total_tokens)}}}}},
      {"preview", bj::object{{"entryPath", staged.file_name},
                             {"mediaType", staged.media_type},
                             {"previewPaneEligible", true}}},
      {"projectDelivery", bj::object{{"deliveryKind", "runtime_v08_end_to_end_artifact"},
                                     {"eligible", true},
                                     {"provenanceIncluded", true}}},
      {"provenance", bj::object{{"nuvraRunEnvelopeIncluded", true},
                                {"projectContextSnippetsIncluded", false},
                                {"rawPromptIncluded", false},
                                {"rawProviderPayloadIncluded", false},
                                {"rawRoleAssetContentIncluded", false}}},
      {"run", bj::object{{"runId", field_or_null(envelope, "/run/runId")},
                         {"runtimeBackend", field_or_null(envelope, "/run/runtimeBackend")},
                         {"runtimeFamily", field_or_null(envelope, "/run/runtimeFamily")},
                         {"sourceId", field_or_null(envelope, "/run/sourceId")},
                         {"threadId", field_or_null(envelope, "/run/threadId")}}},
      {"runtime",
       bj::object{
           {"backend", "nuvra_native"}, {"family", "nuvra-runtime"}, {"version", kRuntimeVersion}}},
      {"runtimeBackend",
       json_field_string(envelope, "/run/runtimeBackend").value_or("nuvra_native")},
      {"schemaVersion", 1},
      {"source", json_field_string(envelope, "/run/sourceId").value_or("nuvra_runtime")},
      {"staging", bj::object{{"nuvraOwned", true},
                             {"relativeDir", run_id ? artifact_run_segment(*run_id) : "run"},
                             {"rootIncluded", false}}},
      {"title", staged.title}};
}

// The same run id leads to the same folder, so staging it again replaces the earlier files. An
// early return does not remove what was already created.
Result<StagedArtifact> stage_artifact(const bj::value& envelope,
                                      const ReadonlyProjectContext& context,
                                      const TextModelResponse& response,
                                      const TextModelRoute& answered_route) {
  NUVRA_TRY_LET(auto intent, parse_artifact_intent(envelope));
  const std::string run_id =
      json_field_string(envelope, "/run/runId").value_or(fmt::format("run-{}", now_epoch_millis()));
  StagedArtifact staged;
  const std::string segment = artifact_run_segment(run_id);
  staged.artifact_id = "nuvra-runtime-v08-artifact-" + segment;
  staged.kind = intent.kind;
  staged.title = intent.title;
  const fs::path dir = artifact_staging_root() / segment;
  std::error_code ec;
  // The error_code overload reports through ec instead of throwing, and a directory that already
  // exists is no error.
  fs::create_directories(dir, ec);
  if (ec) {
    return fail("Create Nuvra Runtime v0.8 artifact staging directory failed: {}", ec.message());
  }
  const bool markdown = intent.kind == "markdown";
  staged.file_name = markdown ? "artifact.md" : "artifact.html";
  staged.media_type = markdown ? "text/markdown" : "text/html";
  // The answer is checked before anything is written, so a rejected one leaves no new content
  // file.
  NUVRA_TRY_LET(auto document,
                prepare_artifact_content(intent.kind, intent.title, response.reply.text));
  const fs::path content_path = dir / staged.file_name;
  if (Status s = storage::write_file_atomic(content_path, document); !s) {
    return fail("Write Nuvra Runtime v0.8 artifact content failed: {}", s.error().text());
  }
  // Size of the prepared document, including any added heading or doctype, and not of the raw
  // answer. It must be set before the manifest is built, which copies it.
  staged.byte_count = document.size();
  auto content_url = file_url(content_path);
  if (!content_url) return fail("Build Nuvra Runtime v0.8 artifact content file URL failed");
  staged.content_url = *content_url;
  const std::string manifest = json::write(
      build_artifact_manifest(envelope, context, response, answered_route, staged, now_rfc3339()),
      json::Style::kPretty);
  const fs::path manifest_path = dir / "manifest.json";
  // Written after the content file, so a failed content write returns before a manifest could
  // describe it.
  if (Status s = storage::write_file_atomic(manifest_path, manifest); !s) {
    return fail("Write Nuvra Runtime v0.8 artifact manifest failed: {}", s.error().text());
  }
  auto manifest_url = file_url(manifest_path);
  if (!manifest_url) return fail("Build Nuvra Runtime v0.8 artifact manifest file URL failed");
  staged.manifest_url = *manifest_url;
  return staged;
}

// Any kind but "html" gets the Markdown wording, while stage_artifact treats any kind but
// "markdown" as HTML; a new kind needs a branch in both.
std::string artifact_completion_message(const StagedArtifact& staged) {
  if (staged.kind == "html") {
    return fmt::format("已生成 HTML Deck：{}。请在 Preview 打开；源文件已保存为 Nuvra artifact。",
                       staged.title);
  }
  return fmt::format("已生成 Markdown 文档：{}。请在 Preview 打开；源文件已保存为 Nuvra artifact。",
                     staged.title);
}

}  // namespace nuvra::runtime::nuvra_runtime
