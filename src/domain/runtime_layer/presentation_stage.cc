/*
 * Checks the slides a plan step supplies, builds an HTML deck page from them, and records page,
 * slide data and export results as one live artifact. Control runs through
 * run_presentation_workflow_stage: ids from the run envelope, slide validation, title, exports,
 * page, artifact, outcome. Nothing is exported or stored until the whole slide list has passed.
 * The page is plain string building; its sections, navigation buttons, styles and embedded script
 * agree through data attributes and zero-based positions, so a renamed attribute must change in
 * each of them. No state is kept between calls.
 */
#include "domain/runtime_layer/presentation_stage.h"

#include <fmt/format.h>
#include <boost/json.hpp>

#include "domain/chat_office/deck_exports.h"
#include "utils/text.h"

namespace nuvra::domain::runtime_layer {

namespace json = boost::json;

namespace {

// Used twice by deck_title: when the envelope has no visible text, and when that text normalizes
// to nothing.
constexpr std::string_view kDefaultDeckTitle = "Nuvra Presentation Workflow";
// Names the format in the artifact and the outcome. render_deck_html spells the same text out in
// its data attributes, so the two must change together.
constexpr std::string_view kDeckFormat = "html_deck_v1";

// Gives null both for a missing key and for a value that is not an object, so lookups can be
// chained without type checks. A key that holds JSON null still gives a non-null pointer. The
// pointer refers into the value passed in and must not outlive it.
const json::value* member(const json::value& value, std::string_view key) {
  const json::object* object = value.if_object();
  return object ? object->if_contains(key) : nullptr;
}

// Copies a text out of the envelope's "run" object. A missing "run" or a value that is not text,
// such as a numeric runId, gives nullopt, which lets the caller choose a fallback. Nothing is
// trimmed here.
std::optional<std::string> envelope_run_text(const json::value& envelope, std::string_view key) {
  const json::value* run = member(envelope, "run");
  auto text = run ? text_at(*run, key) : std::nullopt;
  if (!text) return std::nullopt;
  return std::string(*text);
}

// An empty path becomes JSON null, so a reader of the outcome can tell "no file" from a path.
json::value path_or_null(const std::filesystem::path& path) {
  return path.empty() ? json::value(nullptr) : json::value(path.string());
}

// Accepts a slide when its title is non-blank text and its bullets, if given, are an array of
// strings. Keys such as kicker, layout or notes are not checked; the renderer falls back to
// defaults for the ones it uses.
bool valid_slide(const json::value& slide) {
  auto title = text_at(slide, "title");
  if (!title || is_blank(*title)) return false;
  const json::value* bullets = member(slide, "bullets");
  // Leaving bullets out is fine, but a bullets key holding null is present and not an array, so it
  // fails on the next check.
  if (!bullets) return true;
  if (!bullets->is_array()) return false;
  for (const json::value& bullet : bullets->get_array()) {
    if (!bullet.is_string()) return false;
  }
  return true;
}

// The step's own input.title wins and is kept at full length after trimming. Otherwise the title
// comes from the envelope's visible text, collapsed to one line and cut: 100 characters become the
// first 80 plus "...".
std::string deck_title(const json::value& step, const json::value& envelope) {
  const json::value* input = member(step, "input");
  if (auto title = input ? trimmed_non_blank_owned(text_at(*input, "title")) : std::nullopt) {
    return *title;
  }
  const json::value* text = member(envelope, "text");
  auto visible = text ? text_at(*text, "visibleText") : std::nullopt;
  // The default covers an absent text only. Text made of spaces and line breaks is present,
  // collapses to an empty string, and is caught by the check that follows.
  const std::string collapsed =
      chat_office::normalize_chat_deck_title(visible.value_or(kDefaultDeckTitle));
  if (collapsed.empty()) return std::string(kDefaultDeckTitle);
  return truncate_chars_with_ellipsis(collapsed, 80);
}

// Describes what was checked, not how the deck looks: apart from pass and slideCount the fields
// are constants. The stage rejects an empty slide list earlier, so a gate it builds has pass set
// to true. New checks in valid_slide belong in the "checks" list too.
json::object quality_gate(std::size_t slide_count) {
  return json::object{
      {"pass", slide_count > 0},
      {"stage", "source_structure_gate"},
      {"slideCount", slide_count},
      {"contentSource", "explicit_slides"},
      {"modelGenerated", false},
      {"visualVerified", false},
      {"warnings", json::array{"visual_review_not_performed"}},
      {"checks", json::array{"explicit_slide_source", "slide_titles_and_bullet_types"}}};
}

// A slide is hidden unless its data-active is "true", the attribute the script switches. Layout
// rules match the data-layout text of a section, and an unknown layout keeps the base grid. The
// media block has to stay last: its selectors are as specific as the ones above, so order decides
// which wins on narrow screens. The raw string has no delimiter, so a closing parenthesis directly
// followed by a double quote would end it early.
constexpr std::string_view kDeckStyles = R"(:root { color-scheme: light; }
* { box-sizing: border-box; }
body { margin: 0; background: #f4f0ea; color: #151312; font-family: Inter, ui-sans-serif, system-ui, -apple-system, BlinkMacSystemFont, "Segoe UI", sans-serif; }
.deck { max-width: 1180px; margin: 0 auto; padding: 24px; display: grid; gap: 16px; }
.deck-topbar { display: flex; align-items: center; justify-content: space-between; gap: 16px; }
.deck-title { font-size: 18px; font-weight: 700; }
.deck-nav { display: flex; flex-wrap: wrap; gap: 6px; }
.deck-nav button { border: 1px solid #e2d8c9; border-radius: 6px; background: #fffaf2; color: #151312; padding: 4px 10px; font: inherit; cursor: pointer; }
.deck-nav button[aria-current="true"] { background: #0f766e; border-color: #0f766e; color: #ffffff; }
.deck-frame { display: grid; grid-template-columns: auto 1fr auto; align-items: center; gap: 12px; }
.deck-arrow { width: 44px; height: 44px; border: 1px solid #e2d8c9; border-radius: 999px; background: #fffaf2; color: #151312; font-size: 26px; cursor: pointer; }
.deck-arrow:disabled { opacity: 0.35; cursor: default; }
.slide { display: none; aspect-ratio: 16 / 9; background: #fffaf2; border: 1px solid #e2d8c9; border-radius: 8px; padding: 48px; box-shadow: 0 18px 40px rgba(21, 19, 18, 0.08); grid-template-rows: auto 1fr auto; gap: 24px; }
.slide[data-active="true"] { display: grid; }
.kicker { color: #b64034; font-size: 14px; font-weight: 700; letter-spacing: 0.08em; text-transform: uppercase; }
.slide h1 { margin: 8px 0 0; font-size: 58px; line-height: 1.05; }
.slide h2 { margin: 8px 0 0; font-size: 42px; line-height: 1.1; }
.slide ul { margin: 0; padding-left: 1.2em; font-size: 22px; line-height: 1.45; }
.footer { display: flex; justify-content: space-between; color: #6f665c; font-size: 13px; }
.slide[data-layout="title"] { grid-template-rows: 1fr auto; background: linear-gradient(135deg, #fffaf2 0%, #f1e2cf 100%); }
.slide[data-layout="three_themes"] ul { display: grid; grid-template-columns: repeat(3, 1fr); gap: 16px; padding: 0; list-style: none; }
.slide[data-layout="three_themes"] li { background: #ffffff; border: 1px solid #e2d8c9; border-left: 4px solid #b64034; border-radius: 8px; padding: 16px; }
.slide[data-layout="news_detail"] { grid-template-columns: 1fr 1fr; grid-template-rows: 1fr auto; }
.slide[data-layout="news_detail"] .footer { grid-column: 1 / -1; }
.slide[data-layout="sources"] { background: #191715; border-color: #191715; color: #f4f0ea; }
.slide[data-layout="sources"] .footer { color: #c9bfb3; }
.deck-count { text-align: center; color: #6f665c; font-size: 14px; }
@media (max-width: 860px) {
  .deck-arrow { display: none; }
  .deck-frame { grid-template-columns: 1fr; }
  .slide { aspect-ratio: auto; min-height: 620px; padding: 28px; }
  .slide h1 { font-size: 42px; }
  .slide h2 { font-size: 32px; }
  .slide ul { font-size: 18px; }
  .slide[data-layout="three_themes"] ul, .slide[data-layout="news_detail"] { grid-template-columns: 1fr; }
})";

// Finds slides and buttons by their data attributes and pairs them by document order. show clamps
// its argument, so with three slides a step forward from index 2 asks for 3 and stays at 2; the
// arrow buttons are disabled at the ends to match. Startup waits for DOMContentLoaded when the
// document is still loading, because the elements must exist before they are queried.
constexpr std::string_view kDeckScript = R"((function () {
  function start() {
    var deck = document.querySelector("[data-nuvra-presentation-deck]");
    if (!deck) return;
    var slides = Array.prototype.slice.call(deck.querySelectorAll("[data-nuvra-slide-index]"));
    var buttons = Array.prototype.slice.call(deck.querySelectorAll("[data-deck-slide]"));
    var current = deck.querySelector("[data-deck-current]");
    var prev = deck.querySelector('[data-deck-action="prev"]');
    var next = deck.querySelector('[data-deck-action="next"]');
    var index = 0;
    function show(i) {
      index = Math.max(0, Math.min(slides.length - 1, i));
      slides.forEach(function (s, n) { s.setAttribute("data-active", n === index ? "true" : "false"); });
      buttons.forEach(function (b, n) { b.setAttribute("aria-current", n === index ? "true" : "false"); });
      if (current) current.textContent = String(index + 1);
      if (prev) prev.disabled = index === 0;
      if (next) next.disabled = index === slides.length - 1;
    }
    buttons.forEach(function (b) {
      b.addEventListener("click", function () { show(Number(b.getAttribute("data-deck-slide"))); });
    });
    if (prev) prev.addEventListener("click", function () { show(index - 1); });
    if (next) next.addEventListener("click", function () { show(index + 1); });
    document.addEventListener("keydown", function (e) {
      if (e.key === "ArrowLeft") { e.preventDefault(); show(index - 1); }
      else if (e.key === "ArrowRight" || e.key === " ") { e.preventDefault(); show(index + 1); }
    });
    show(0);
  }
  if (document.readyState === "loading") document.addEventListener("DOMContentLoaded", start);
  else start();
})();)";

}  // namespace

// The double braces are literal placeholders, since this string does not go through fmt::format,
// where they would shrink to single ones. The finished page comes from render_deck_html and is
// stored separately as the preview.
std::string presentation_artifact_template() {
  return "<!doctype html>\n<html>\n<head>\n  <meta charset=\"utf-8\" />\n"
         "  <meta name=\"viewport\" content=\"width=device-width, initial-scale=1\" />\n"
         "  <title>{{title}}</title>\n</head>\n<body>{{slides}}</body>\n</html>";
}

// Tolerates slides that did not go through valid_slide: a title, kicker or layout that is missing
// or not text takes its default, so a title of 5 renders as "Slide".
std::string render_deck_slide_section(const json::value& slide, std::size_t index) {
  const std::string_view title = text_at(slide, "title").value_or("Slide");
  const std::string_view kicker = text_at(slide, "kicker").value_or("Nuvra");
  const std::string_view layout = text_at(slide, "layout").value_or("content");
  // Compared before escaping, and the result is one of two fixed tag names, so it can go into the
  // markup unescaped.
  const std::string_view heading = layout == "title" ? "h1" : "h2";
  std::string bullets;
  if (const json::value* list = member(slide, "bullets"); list && list->is_array()) {
    for (const json::value& bullet : list->get_array()) {
      // A bullet of another type is dropped rather than failing the section; the stage has already
      // rejected such slides.
      if (!bullet.is_string()) continue;
      bullets += "<li>" + escape_html(std::string_view(bullet.get_string())) + "</li>";
    }
  }
  // The layout lands inside a quoted attribute as well as in the footer, so a double quote in it
  // must be escaped or it would end the attribute.
  const std::string escaped_layout = escape_html(layout);
  // Marking index 0 active in the markup itself makes the first slide visible before the script
  // has run.
  return fmt::format(
      "<section class=\"slide\" data-layout=\"{0}\" data-nuvra-slide-index=\"{1}\" "
      "data-active=\"{2}\"><div class=\"slide-head\"><div class=\"kicker\">{3}</div><{4}>{5}</{4}>"
      "</div><ul>{6}</ul><div class=\"footer\"><span>Nuvra Runtime Layer</span><span>{0}</span>"
      "</div></section>",
      escaped_layout, index, index == 0 ? "true" : "false", escape_html(kicker), heading,
      escape_html(title), bullets);
}

// The elements are not read, just counted. Targets are zero-based and labels one-based: three
// slides with first_index 1 give targets 1 to 3 labelled 2 to 4.
std::vector<std::string> deck_slide_nav_buttons(const json::array& slides,
                                                std::size_t first_index) {
  std::vector<std::string> out;
  out.reserve(slides.size());
  for (std::size_t i = first_index; i < first_index + slides.size(); ++i) {
    out.push_back(fmt::format(
        "<button type=\"button\" data-deck-slide=\"{0}\" aria-label=\"Go to slide {1}\">{1}"
        "</button>",
        i, i + 1));
  }
  return out;
}

std::string render_deck_html(std::string_view title, const json::array& slides) {
  const std::string escaped_title = escape_html(title);
  std::string buttons;
  for (const std::string& button : deck_slide_nav_buttons(slides)) buttons += button;
  std::string sections;
  // The array position becomes the section's index, the same number the matching button carries
  // with the default first_index of 0.
  for (std::size_t i = 0; i < slides.size(); ++i) {
    if (i > 0) sections += '\n';
    sections += render_deck_slide_section(slides[i], i);
  }
  // Just the template literal is parsed for braces. Styles, script and slide text arrive as
  // arguments, so their own braces are copied unchanged; pasting them into the template would mean
  // doubling each brace.
  return fmt::format(
      "<!doctype html>\n<html>\n<head>\n<meta charset=\"utf-8\" />\n"
      "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\" />\n"
      "<title>{0}</title>\n<style>\n{1}\n</style>\n</head>\n<body>\n"
      "<main class=\"deck\" data-nuvra-presentation-deck=\"html_deck_v1\" "
      "data-nuvra-format=\"html_deck_v1\">\n"
      "<header class=\"deck-topbar\"><div class=\"deck-title\">{0}</div>"
      "<nav class=\"deck-nav\" aria-label=\"Slides\">{2}</nav></header>\n"
      "<div class=\"deck-frame\"><button type=\"button\" class=\"deck-arrow\" "
      "data-deck-action=\"prev\" aria-label=\"Previous slide\">\u2039</button>"
      "<section class=\"deck-stage\" aria-live=\"polite\">\n{3}\n</section>"
      "<button type=\"button\" class=\"deck-arrow\" data-deck-action=\"next\" "
      "aria-label=\"Next slide\">\u203a</button></div>\n"
      "<div class=\"deck-count\">Slide <span data-deck-current>1</span> / {4}</div>\n"
      "</main>\n<script>\n{5}\n</script>\n</body>\n</html>",
      escaped_title, kDeckStyles, buttons, sections, slides.size(), kDeckScript);
}

// Returns a stage result for problems found in the slides or reported by the artifact store.
// Artifact creation comes last, so a refusal there is reported after the exports have already run.
RuntimeLayerStageResult run_presentation_workflow_stage(chat_office::ChatOfficeWriter& writer,
                                                        LiveArtifactStore& artifacts,
                                                        const PresentationStageInput& in) {
  auto failed = [&](std::string_view message) {
    return stage_result(in.step_id, in.executor_contract, kStageFailed, message);
  };
  const json::value& envelope = in.run_envelope;
  // Without a usable runId the step id stands in, and it then also shapes the artifact id: step
  // "deck-step" gives "chat-deck-step-presentation-workflow".
  const std::string run_id = envelope_run_text(envelope, "runId").value_or(in.step_id);
  const std::optional<std::string> thread_id = envelope_run_text(envelope, "threadId");
  const std::optional<std::string> turn_id = envelope_run_text(envelope, "assistantMessageId");
  const std::optional<std::string> project_id = envelope_binding_text(envelope, "projectId");

  // The error_code overload reports a missing path through ec and a null pointer. ec is not
  // inspected, because the null check below covers it.
  boost::system::error_code ec;
  const json::value* found = in.step.find_pointer("/input/slides", ec);
  if (!found || !found->is_array() || found->get_array().empty()) return failed(kNoSlidesMessage);
  const json::array& slides = found->get_array();
  // The full list is checked before the exports start, so one bad slide late in the deck leaves no
  // partial output behind.
  for (const json::value& slide : slides) {
    if (!valid_slide(slide)) return failed(kBadSlideMessage);
  }

  const std::string title = deck_title(in.step, envelope);
  const json::object gate = quality_gate(slides.size());
  // Runs before the artifact is filled in because the artifact data includes the export records. A
  // failed export is an entry in this array and does not stop the stage.
  json::array exports = chat_office::export_deck_derivatives(writer, title, slides, thread_id);
  const std::string preview = render_deck_html(title, slides);

  // Passed on with whatever JSON type the step used, so 7 stays a number; an absent key becomes
  // null. The workflowId in the metadata below is a separate fixed text.
  const json::value* workflow_id = member(in.step, "workflowId");
  NewLiveArtifact artifact;
  artifact.kind = "live_document";
  artifact.title = title;
  // Derived from the run alone, so a second deck for the same run asks for the same id and depends
  // on the store accepting it. A run id "run:42/a" gives "chat-run-42-a-presentation-workflow".
  artifact.artifact_id = "chat-" + runtime_layer_slug(run_id) + "-presentation-workflow";
  artifact.workspace = "local";
  artifact.project_id = project_id;
  artifact.session_id = thread_id;
  artifact.run_id = run_id;
  artifact.turn_id = turn_id;
  artifact.template_kind = std::string(kDeckFormat);
  artifact.template_text = presentation_artifact_template();
  artifact.preview_html = preview;
  // Stores the slides as supplied, including keys the renderer ignores, and copies exports, which
  // the outcome still needs.
  artifact.data = json::object{{"title", title},
                               {"slides", slides},
                               {"primaryPreview", kDeckFormat},
                               {"exportDerivatives", exports},
                               {"qualityGate", gate}};
  artifact.sources = json::object{{"kind", "runtime_layer_dispatch"},
                                  {"stepId", in.step_id},
                                  {"workflowId", workflow_id ? *workflow_id : json::value(nullptr)},
                                  {"priorOutcomeCount", in.previous_stages.size()},
                                  {"contentSource", "explicit_slides"},
                                  {"modelGenerated", false}};
  artifact.actions = json::object{{"primary", "preview"}, {"exports", json::array{"pptx", "pdf"}}};
  artifact.provenance = json::object{{"createdBy", "nuvra.backend.presentation.workflow.runner.v1"},
                                     {"sourceRunId", run_id},
                                     {"stepId", in.step_id},
                                     {"artifactFirst", true},
                                     {"derivativeExportSource", "html_deck_slide_source"}};
  artifact.metadata =
      json::object{{"runtimeLayer", true},
                   {"workflowId", "presentation.workflow.run"},
                   {"primaryPreview", kDeckFormat},
                   {"qualityGate", gate},
                   {"projectDelivery", json::object{{"eligible", false},
                                                    {"source", "live_artifact_manifest"},
                                                    {"primaryPreview", kDeckFormat}}}};

  auto created = artifacts.create_new_live_artifact(artifact);
  if (!created) return failed(created.error().text());
  // "executed" means the page was rendered and stored. Whether the PPTX and PDF exist has to be
  // read from exportDerivatives.
  return stage_result(in.step_id, in.executor_contract, kStageExecuted,
                      "Rendered supplied slide source as an HTML Deck; visual review has not "
                      "been performed",
                      json::object{{"artifactId", created->artifact_id},
                                   {"title", created->title},
                                   {"kind", created->kind},
                                   {"documentFormat", kDeckFormat},
                                   {"previewPath", path_or_null(created->preview_path)},
                                   {"manifestPath", path_or_null(created->manifest_path)},
                                   {"primaryPreview", kDeckFormat},
                                   {"exportDerivatives", std::move(exports)},
                                   {"qualityGate", gate}});
}

}  // namespace nuvra::domain::runtime_layer
