// Artifact runs: the intent, the read-only project context and the one prompt the model gets.
#include <fmt/core.h>

#include <algorithm>
#include <fstream>
#include <sstream>

#include "runtime/nuvra_runtime/artifact_run.h"
#include "runtime/nuvra_runtime/error_taxonomy.h"
#include "utils/paths.h"
#include "utils/text.h"
#include "utils/white_space.h"

namespace nuvra::runtime::nuvra_runtime {
namespace {

namespace bj = boost::json;
namespace fs = std::filesystem;

// Turns a run envelope and the user's text into the single prompt of an artifact run. Envelope
// members are looked up by JSON pointer, and a blank string counts as missing.
// parse_artifact_intent settles kind and title, read_project_context collects short snippets from
// a fixed list of names inside the bound folder, and build_artifact_prompt joins both with fixed
// instructions and the guidance below. The prompt step reads no files and cannot fail, so bad
// input has to be caught by the first two, which return an error text.
constexpr std::string_view kQualityGuidance =
    "Finished artifact quality\n\n"
    "Produce a finished work product appropriate to the user's purpose, audience, language and "
    "requested depth. An outline, a promise, a generic template or a dump of input rows is not a "
    "finished report. Respect explicit requests for a quick sketch, a short note or a minimal "
    "file; do not inflate them.\n\n"
    "Before writing, identify the reader's question, available sources, required outputs and "
    "acceptance criteria. Reuse relevant available Nuvra skills and source runners. Keep the "
    "selected executor and existing approval boundaries.\n\n"
    "For reports and analyses, connect decision, evidence, interpretation, limitations and next "
    "action. Lead with the supported finding, explain calculations and units, cite source files or "
    "links near claims, and make recommendations proportional to the evidence. Never invent "
    "currency, dates, comparisons, trends, citations or business facts missing from the sources. "
    "Distinguish observations from assumptions. A small dataset can support a short useful report "
    "without invented depth.\n\n"
    "Missing units are missing evidence: a price column without a currency does not mean CNY, USD "
    "or any other currency. Preserve bare amounts and explicitly label the currency/unit as "
    "unspecified (for example, 金额，币种未注明); never add 元, ¥ or $ based on the language of "
    "the report. Preserve source product names when translation would add specificity, such as "
    "translating Pens to 钢笔 without evidence.\n\n"
    "For visual artifacts, choose a coherent type scale, spacing, alignment and restrained "
    "palette. Give the main conclusion a clear hierarchy; use a chart or table when it explains "
    "the evidence. Label units and axes, keep text readable and provide accessible contrast. Avoid "
    "placeholder sections, decorative clutter and identical metric-card layouts for every task. "
    "Ordinary HTML is a responsive document, not a slide deck. Keep it self-contained where "
    "requested. Do not wrap prose or Markdown in a pre element and call it a designed HTML "
    "artifact.\n\n"
    "Use the existing delivery formats: formal presentations use HTML Deck first with available "
    "PPTX/PDF derivatives; DOCX/XLSX use their source runners and structured previews. Request a "
    "quick file path only when the user asked for it. Produce a semantic Markdown companion for a "
    "substantive HTML report when the available runner supports it; do not claim a derivative "
    "exists before it is written.\n\n"
    "Before final handoff, read back the saved output and compare it with the acceptance criteria "
    "and source evidence. For HTML or decks, inspect the rendered result at narrow and wide "
    "viewports when an observation tool is available; fix clipping, overflow, broken assets and "
    "unreadable content. Run relevant calculation, document or code checks. File existence is not "
    "content or visual verification. Record only checks actually performed; disclose unavailable "
    "checks. Repair concrete defects within the existing bounded execution budget and report "
    "unresolved defects honestly.\n\n"
    "Reconcile every numerical statement in prose with the computed table, including each "
    "product's change, percentages and denominator. Equal monetary contributions do not imply "
    "equal volume changes. Revenue growth and volume growth are different metrics. Do not turn a "
    "change in the data into an unsupported claim about demand quality, authenticity, causality or "
    "profitability.\n\n"
    "The final chat response should use the language of the user's request, even when tool "
    "observations are in another language. It should link to the primary preview, state the useful "
    "result and the checks performed, and name any material limitation. Keep internal tool ids, "
    "transport details and raw source bytes out of the work product. Project Delivery may "
    "reference only real saved artifacts and exports.\n\n"
    "Nuvra owns delivery acceptance across executors. A failed check remains outstanding for that "
    "artifact and verifier until the same check passes on the repaired saved output. Repair the "
    "referenced file or artifact ID; do not create an unrelated replacement to hide failure. For "
    "Nuvra artifact runners, pass the existing artifactId to update the revision, then run "
    "artifact.delivery.checklist. Nuvra permits at most two delivery repair continuations within "
    "the existing run budget. If checks remain failed, preserve the work and report the unresolved "
    "issue. A review declaration, a readable file, or another artifact passing does not prove "
    "content accuracy or rendered quality.\n";

// The order of the pointers is their precedence. A place that is missing, blank or not a string is
// passed over, so {"kind": " "} in the first place lets the second one answer.
std::optional<std::string> first_field(const bj::value& envelope,
                                       std::initializer_list<std::string_view> pointers) {
  for (std::string_view p : pointers) {
    if (auto v = json_field_string(envelope, p)) return v;
  }
  return std::nullopt;
}

}  // namespace

// Gives the trimmed text, so "  html " becomes "html". A missing member, another type such as 42,
// and a blank string all come back as nullopt, which spares callers from telling these cases
// apart.
std::optional<std::string> json_field_string(const bj::value& value, std::string_view pointer) {
  const bj::value* v = json_at(value, pointer);
  if (v == nullptr || !v->is_string() || is_blank(v->as_string())) return std::nullopt;
  return std::string(trim(v->as_string()));
}

// Compares the kind as written apart from outer white space, so "HTML" is not an artifact run
// here, although parse_artifact_intent would lowercase it. The preflight place is asked only if
// the first has no usable string: "pdf" in the first is not overruled by "html" in the second.
bool is_artifact_run(const bj::value& envelope) {
  auto kind = json_field_string(envelope, "/artifactIntent/kind");
  if (!kind) kind = json_field_string(envelope, "/preflight/artifactIntent/kind");
  return kind && (*kind == "markdown" || *kind == "html");
}

// Looks in one more place than is_artifact_run, the capability intent, and after lowercasing
// accepts the same two kinds. A missing or unsupported kind is an error, while a missing title is
// replaced by the default one.
Result<ArtifactIntent> parse_artifact_intent(const bj::value& envelope) {
  auto kind = first_field(envelope, {"/artifactIntent/kind", "/preflight/artifactIntent/kind",
                                     "/preflight/capabilityIntent/artifactKind"});
  if (!kind) return fail("Nuvra Runtime v0.8 requires NuvraRunEnvelope artifactIntent.kind.");
  // Changes only A to Z and so does not depend on the locale. The lowercase form matters later,
  // because build_artifact_prompt compares the kind with "html" exactly.
  for (char& c : *kind) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  if (*kind != "html" && *kind != "markdown") {
    return fail("Nuvra Runtime v0.8 only supports markdown/html artifacts, got {}.", *kind);
  }
  auto title = first_field(envelope, {"/artifactIntent/title", "/preflight/artifactIntent/title"});
  return ArtifactIntent{std::move(*kind), title.value_or(std::string(kArtifactDefaultTitle))};
}

// Fails when the folder is missing from the envelope or unusable, or when a listed file cannot be
// resolved, read or decoded. A listed file that is absent, lies outside the folder or gives no
// text is merely skipped, so a context with no files is a normal result.
Result<ReadonlyProjectContext> read_project_context(const bj::value& envelope,
                                                    std::string_view prompt_text) {
  ReadonlyProjectContext context;
  // The explicit query wins, then the user's text, then a fixed phrase, so the query is not empty.
  // It is recorded and shown in the summary but does not select files: each usable file in the
  // list is taken whatever the query says.
  if (auto q = json_field_string(envelope, "/search/query")) {
    context.query = *q;
  } else if (!is_blank(prompt_text)) {
    context.query = std::string(trim(prompt_text));
  } else {
    context.query = "project context";
  }
  auto cwd = json_field_string(envelope, "/binding/cwd");
  if (!cwd) {
    return fail(
        "Nuvra Runtime v0.8 requires NuvraRunEnvelope binding.cwd for readonly project context "
        "search.");
  }
  std::error_code ec;
  // Resolves links and ".." in the folder, so it can be compared with the resolved file paths
  // below. A path that does not exist already fails here.
  const fs::path folder = fs::canonical(fs::path(*cwd), ec);
  if (ec) return fail("Nuvra Runtime v0.8 project context cwd is not readable: {}", ec.message());
  if (!fs::is_directory(folder, ec)) {
    return fail("Nuvra Runtime v0.8 project context cwd must be a directory.");
  }
  for (std::string_view name : kProjectContextFiles) {
    const fs::path joined = folder / name;
    std::error_code st;
    // status follows links, so a link to a regular file is accepted at this point; a missing file,
    // a directory or a failed lookup moves on to the next name.
    if (!fs::is_regular_file(fs::status(joined, st)) || st) continue;
    // The resolved path is what gets checked and opened. With folder /work/app, a listed name that
    // links to /other/notes resolves outside and is skipped, while a link to a file within
    // /work/app is read and reported under its listed name.
    const fs::path real = fs::canonical(joined, st);
    if (st) {
      return fail("Nuvra Runtime v0.8 failed to resolve project context file {}: {}", name,
                  st.message());
    }
    if (!path_is_under(folder, real) || real == folder) continue;
    std::ifstream in(real, std::ios::binary);
    std::ostringstream bytes;
    bytes << in.rdbuf();
    if (!in && !in.eof()) {
      return fail("Nuvra Runtime v0.8 failed to read project context file {}: {}", name,
                  std::error_code(errno, std::generic_category()).message());
    }
    const std::string text = std::move(bytes).str();
    // One file with invalid bytes fails the whole context and is not skipped, so text that could
    // not go into the prompt is reported instead of silently lost.
    if (!is_valid_utf8(text)) {
      return fail("Nuvra Runtime v0.8 failed to read project context file {}: {}", name,
                  "stream did not contain valid UTF-8");
    }
    // White space is collapsed before the cut, so the limited length is spent on words and not on
    // indentation or blank lines.
    const std::string collapsed = collapse_white_space(text);
    const std::string_view snippet = truncate_chars(collapsed, kProjectContextSnippetChars);
    if (snippet.empty()) continue;
    // snippet is only a view, so it is copied before the text of this round goes away.
    context.files.push_back({std::string(name), std::string(snippet)});
  }
  // The files count as a source only if at least one gave a snippet; the binding is listed even
  // without any, since the folder was taken from it.
  if (!context.files.empty()) context.source_kinds.emplace_back("project_context.files");
  if (json_at(envelope, "/binding") != nullptr) {
    context.source_kinds.emplace_back("run_envelope.binding");
  }
  context.hit_count = context.files.size();
  // Two files and the query auth give "2 readonly project context files matched query 'auth'"; a
  // count of 1 drops the "s", and 0 keeps it. The query is shortened to 80 characters only in this
  // text, context.query stays whole.
  context.summary =
      fmt::format("{} readonly project context file{} matched query '{}'", context.hit_count,
                  context.hit_count == 1 ? "" : "s", truncate_chars(context.query, 80));
  return context;
}

// A view of a constant that lives as long as the program, and the same text that
// build_artifact_prompt inserts.
std::string_view artifact_quality_guidance() { return kQualityGuidance; }

// Puts the general rules first, then kind, request and summary, then the rules for HTML, and the
// file snippets last. It expects the intent and context of the two functions above. The title is
// not used in the text.
std::string build_artifact_prompt(std::string_view prompt_text,
                                  const ReadonlyProjectContext& context,
                                  const ArtifactIntent& intent) {
  std::vector<std::string> parts = {
      "Use the readonly Nuvra project context below to produce the requested artifact.",
      "Do not claim shell access, arbitrary file writes, browser access, or planner execution.",
      std::string(kQualityGuidance),
      "Artifact kind: " + intent.kind,
      "User request: " + std::string(trim(prompt_text)),
      "Context summary: " + context.summary};
  // Only HTML runs get these three parts; a markdown run goes straight from the summary to the
  // snippets.
  if (intent.kind == "html") {
    parts.emplace_back(
        "Produce a complete standalone HTML document: <!doctype html>, html, head, a descriptive "
        "title, viewport meta, inline CSS and a complete body. Use responsive document layout; "
        "use 16:9 slide sections only for an explicit presentation request. Return document "
        "source without Markdown fences.");
    parts.emplace_back(
        "If the user asks for PPTX, treat this as the editable HTML Deck primary artifact; do not "
        "claim PPTX export unless a derivative export is actually available.");
    parts.emplace_back(
        "If the user asks for latest/current web news and no source snippets are available, "
        "state that live web search is unavailable in Nuvra Runtime and do not invent news.");
  }
  // Each snippet follows a line with its file's name, such as "--- notes.md ---", so the model can
  // tell where one file ends and the next begins. With no files, nothing is added.
  for (const auto& file : context.files) {
    parts.push_back("--- " + file.name + " ---");
    parts.push_back(file.snippet);
  }
  std::string out;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    // The line break goes between parts, so none is added after the last. The guidance already
    // ends with one, which leaves an empty line before "Artifact kind".
    if (i > 0) out += '\n';
    out += parts[i];
  }
  return out;
}

}  // namespace nuvra::runtime::nuvra_runtime
