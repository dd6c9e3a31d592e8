/*
 * Builds a PowerPoint deck through a ChatOfficeWriter, derives a PDF from it, and describes each
 * as a JSON entry. export_deck_derivatives turns plan slides into a request, passes it to
 * build_chat_pptx_deck, and goes on to the PDF only when that returns a deck. The build keeps a
 * fixed order: check the slides, get a folder, get a file name, run the runner, measure the file,
 * inspect it. Errors of the build and of the conversion end up as the message of an entry, so a
 * caller reads the outcome from "status".
 */
#include "domain/chat_office/deck_exports.h"

#include <filesystem>
#include <system_error>

#include <fmt/format.h>
#include <boost/json.hpp>

#include "domain/chat_office/office_text.h"
#include "domain/chat_office/office_tools.h"
#include "utils/text.h"

namespace nuvra::domain::chat_office {

namespace fs = std::filesystem;
namespace json = boost::json;

namespace {

// A value that is not an object counts as one without the key, so callers can probe unchecked
// JSON. The pointer leads into value and must not outlive it.
const json::value* member(const json::value& value, std::string_view key) {
  const json::object* object = value.if_object();
  return object ? object->if_contains(key) : nullptr;
}

// An absent key and a member of another type look the same to callers: {"title":7} reads as no
// title. The view borrows from value.
std::optional<std::string_view> string_at(const json::value& value, std::string_view key) {
  const json::value* entry = member(value, key);
  if (!entry || !entry->is_string()) return std::nullopt;
  return std::string_view(entry->get_string());
}

json::object entry(std::string_view format, std::string_view status) {
  return json::object{{"format", format}, {"status", status}, {"role", "derivative_export"}};
}

json::object not_ready(std::string_view format, std::string_view status, std::string_view message) {
  json::object out = entry(format, status);
  out["message"] = message;
  return out;
}

json::object ready_pdf(const fs::path& pdf) {
  json::object out = entry("pdf", "ready");
  out["path"] = pdf.string();
  std::string name = pdf.filename().string();
  // JSON text has to be UTF-8, so a file name in other bytes is replaced rather than copied into
  // the entry.
  out["fileName"] = name.empty() || !is_valid_utf8(name) ? std::string("deck.pdf") : name;
  out["mediaType"] = "application/pdf";
  std::error_code ec;
  const std::uintmax_t size = fs::file_size(pdf, ec);
  // A size that cannot be read is reported as 0 and the entry keeps its "ready" status.
  out["bytes"] = ec ? std::uint64_t{0} : static_cast<std::uint64_t>(size);
  return out;
}

}  // namespace

ChatOfficeDeckSlideInput deck_slide_from_value(const json::value& slide) {
  ChatOfficeDeckSlideInput out;
  // A missing, non-text or blank title becomes "Slide", while "  Q3  " becomes "Q3".
  out.title = trimmed_non_blank_owned(string_at(slide, "title")).value_or("Slide");
  if (const json::value* bullets = member(slide, "bullets"); bullets && bullets->is_array()) {
    for (const json::value& bullet : bullets->get_array()) {
      // Non-text items are dropped and texts are kept untrimmed: ["a ",1,"b",null] gives "a " and
      // "b".
      if (bullet.is_string()) out.bullets.emplace_back(bullet.get_string());
    }
  }
  out.notes = trimmed_non_blank_owned(string_at(slide, "notes"));
  out.layout = trimmed_non_blank_owned(string_at(slide, "layout"));
  out.kicker = trimmed_non_blank_owned(string_at(slide, "kicker"));
  // A text sourceUrl, even an empty one, hides url.
  auto source = string_at(slide, "sourceUrl");
  // With sourceUrl 5 there is no text, so url is taken; with sourceUrl "" the optional is set, url
  // is skipped and the slide ends up without a source.
  if (!source) source = string_at(slide, "url");
  out.source_url = trimmed_non_blank_owned(source);
  return out;
}

Result<ChatOfficeDeckResult> build_chat_pptx_deck(ChatOfficeWriter& writer,
                                                  const CreateChatOfficeDeckInput& input) {
  std::string title = clip_text(input.title, std::nullopt);
  if (title.empty()) title = "Nuvra chat deck";
  // Only the presence of the key counts; an empty "nodeModel" object raises the limit too.
  const std::size_t bullet_limit =
      input.carried.contains("nodeModel") ? kNodeModelDeckBulletLimit : kDeckBulletLimit;
  // Checked before the folder is requested, so a refused deck leaves no staging folder behind.
  NUVRA_TRY_LET(ChatOfficeDeckModel model, validate_deck_source(input.slides, title, bullet_limit));
  NUVRA_TRY_LET(fs::path folder, writer.chat_office_output_dir(input.session_key));
  const std::string file_name = writer.chat_office_file_name(folder, title, "deck", "pptx");
  const fs::path pptx = folder / file_name;
  auto ran = writer.run_chat_pptx_runner(model, title, input, pptx);
  std::error_code ec;
  // The runner's error is the one returned. A failed cleanup is ignored, and a file that already
  // has content stays.
  if (!ran) {
    // The name was held for this deck; an empty file left there is no deck.
    if (fs::file_size(pptx, ec) == 0 && !ec) fs::remove(pptx, ec);
    return std::unexpected(std::move(ran).error());
  }
  DeckRunnerResult report = std::move(*ran);
  const std::uintmax_t size = fs::file_size(pptx, ec);
  if (ec) {
    return fail("Failed to inspect chat PPTX artifact {}: {} (os error {})", pptx.string(),
                ec.message(), ec.value());
  }
  // The reserved name holds an empty file until the deck is written there.
  if (size == 0) {
    fs::remove(pptx, ec);
    return fail("Failed to inspect chat PPTX artifact {}: the runner wrote no deck", pptx.string());
  }

  ChatOfficeDeckResult out;
  out.absolute_path = pptx.string();
  out.uri = out.absolute_path;
  out.file_name = file_name;
  out.media_type = std::string(kPptxMediaType);
  out.source_runner = std::move(report.source_runner);
  out.html_preview_path = std::move(report.html_path);
  out.html_preview_html = std::move(report.html_preview_html);
  out.node_model_fingerprint = std::move(report.node_model_fingerprint);
  out.export_parity = std::move(report.export_parity);
  out.derivative_exports.push_back(writer.inspect_chat_pptx(pptx));
  // Counted from the checked model, not the input: an empty slide list becomes a model with one
  // slide.
  out.slide_count = model.slides.size();
  out.bytes = static_cast<std::uint64_t>(size);
  return out;
}

json::array export_deck_derivatives(ChatOfficeWriter& writer, std::string_view title,
                                    const json::array& slides,
                                    const std::optional<std::string>& thread_id) {
  CreateChatOfficeDeckInput request;
  request.title = std::string(title);
  for (const json::value& slide : slides) request.slides.push_back(deck_slide_from_value(slide));
  request.session_key = thread_id;
  request.deck_mode = "presentation_workflow";
  request.primary_format = "html_deck_v1";
  request.export_source = "html_deck_slide_source";

  auto deck = build_chat_pptx_deck(writer, request);
  if (!deck) {
    // The PDF is "blocked", not "failed", because its conversion was never tried.
    return json::array{not_ready("pptx", "failed", deck.error().text()),
                       not_ready("pdf", "blocked", "PDF export requires a ready PPTX derivative.")};
  }
  json::object pptx = entry("pptx", "ready");
  pptx["path"] = deck->absolute_path;
  pptx["fileName"] = deck->file_name;
  pptx["mediaType"] = deck->media_type;
  pptx["bytes"] = deck->bytes;
  pptx["slideCount"] = deck->slide_count;
  pptx["sourceRunner"] = deck->source_runner;

  const fs::path pptx_path(deck->absolute_path);
  if (!pptx_path.has_parent_path()) {
    return json::array{std::move(pptx),
                       not_ready("pdf", "failed", "PPTX derivative has no parent directory.")};
  }
  // A writer whose inspection already made the review copy is not asked for a second one.
  if (!deck->derivative_exports.empty()) {
    const json::value& made = deck->derivative_exports.front();
    auto status = string_at(made, "status");
    auto path = string_at(made, "path");
    std::error_code ec;
    // A missing status compares unequal to "ready", so a record of any other shape falls through
    // to the conversion below. The file must also still exist, since its path is only the writer's
    // word.
    if (status == "ready" && path && fs::exists(fs::path(std::string(*path)), ec)) {
      return json::array{std::move(pptx), ready_pdf(fs::path(std::string(*path)))};
    }
  }
  const fs::path exports = pptx_path.parent_path() / "exports";
  auto libreoffice = find_libreoffice();
  if (!libreoffice) {
    return json::array{
        std::move(pptx),
        not_ready("pdf", "blocked",
                  "LibreOffice (`soffice`) was not found; PDF derivative can be generated after "
                  "local office tooling is installed.")};
  }
  auto pdf = convert_office_to_pdf(*libreoffice, pptx_path, exports);
  if (!pdf) {
    const std::string message = visual_rendering_skip_message(
        {VisualRenderingProblemKind::kRenderingFailed, pdf.error().text()});
    return json::array{std::move(pptx), not_ready("pdf", "failed", message)};
  }
  return json::array{std::move(pptx), ready_pdf(*pdf)};
}

}  // namespace nuvra::domain::chat_office
