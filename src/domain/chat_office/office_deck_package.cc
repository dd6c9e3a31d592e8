/*
 * Turns the bytes of a slide deck into a preview package: a folder with a copy of the original,
 * JSON records, an HTML card and, where possible, an outline and page images.
 * build_office_deck_package has the folder filled under a staging name, then points the returned
 * paths at the final one. The source is classified by name, and text and images are attempted just
 * for `.pptx`, with the outside programs reached through the toolkit passed in. Trouble with the
 * source or the renderers becomes a render status and a warning, while a package file that cannot
 * be written is an error.
 */
#include "domain/chat_office/office_deck_package.h"

#include <zip.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <system_error>

#include <fmt/format.h>
#include <boost/json.hpp>

#include "domain/chat_office/deck_outline.h"
#include "domain/chat_office/office_inspection.h"
#include "domain/chat_office/office_tools.h"
#include "utils/json_writer.h"
#include "utils/text.h"
#include "utils/time.h"
#include "utils/json_helpers.h"

namespace nuvra::domain::chat_office {
namespace {

namespace bj = boost::json;
namespace fs = std::filesystem;

constexpr std::uint64_t kRenderBudgetBytes = 104857600;
// Slides and thumbnails are drawn from the same PDF at 144 and 36 dots per inch, so a thumbnail is
// a quarter as wide and high: a page of 10 by 7.5 inches gives 1440 by 1080 and 360 by 270 pixels.
constexpr std::uint32_t kSlideDpi = 144;
constexpr std::uint32_t kThumbnailDpi = 36;
// Passed as the last page to both drawing runs, so slides and thumbnails stop at the same page.
constexpr std::uint32_t kRenderedPageLimit = 50;
constexpr std::string_view kPptxMime =
    "application/vnd.openxmlformats-officedocument.presentationml.presentation";

// One slide, filled from two sources: the outline gives index, title and text, the renderer gives
// the two image paths. The writer builds it by position, and four neighbouring fields have the
// same type, so reordering them would still compile but put the values in the wrong places.
struct OfficeDeckSlidePreview {
  std::uint32_t index = 0;
  std::optional<std::string> title;
  std::optional<std::string> image_path;
  std::optional<std::string> thumbnail_path;
  std::optional<std::string> text;
};
NUVRA_RECORD(OfficeDeckSlidePreview, "OfficeDeckSlidePreview", field("index", &T::index),
             field("title", &T::title).omit_if_none(),
             field("imagePath", &T::image_path).omit_if_none(),
             field("thumbnailPath", &T::thumbnail_path).omit_if_none(),
             field("text", &T::text).omit_if_none())

struct OfficeDeckPreviewSource {
  std::string format = "office_deck_v1";
  std::string kind = "slides";
  std::string title;
  // Relative to the package folder, as in "original/Plan.pptx", so it stays right when the staging
  // folder gets its final name.
  std::string original_path;
  std::string original_mime_type = std::string(kPptxMime);
};
NUVRA_RECORD(OfficeDeckPreviewSource, "OfficeDeckPreviewSource", field("format", &T::format),
             field("kind", &T::kind), field("title", &T::title),
             field("originalPath", &T::original_path),
             field("originalMimeType", &T::original_mime_type))

struct DeckInfo {
  // Set from the size of the slides list, which is the larger of the outline's slide count and the
  // image count.
  std::uint64_t slide_count = 0;
  std::vector<OfficeDeckSlidePreview> slides;
  std::optional<std::string> outline_path;
};
NUVRA_RECORD(DeckInfo, "DeckInfo", field("slideCount", &T::slide_count),
             field("slides", &T::slides), field("outlinePath", &T::outline_path).omit_if_none())

struct DeckRender {
  std::string status;
  // Set when page images were made; otherwise the key is left out of the JSON.
  std::optional<std::string> renderer;
  std::string rendered_at;
  std::vector<std::string> warnings;
};
NUVRA_RECORD(DeckRender, "DeckRender", field("status", &T::status),
             field("renderer", &T::renderer).omit_if_none(),
             field("renderedAt", &T::rendered_at), field("warnings", &T::warnings))

struct DeckManifest {
  // The writer leaves schema_version, kind and refresh_status at the defaults given here and fills
  // in the other fields.
  std::uint32_t schema_version = 1;
  std::string artifact_id, workspace_id;
  // An id that is not set has no key at the top level of the manifest, whereas the provenance
  // object has the session, run and turn keys in every case.
  std::optional<std::string> project_id, session_id, run_id, turn_id;
  std::string kind = "live_document";
  std::string title, status;
  std::string refresh_status = "idle";
  boost::json::value origin, actions;
  std::string created_at, updated_at;
  boost::json::value artifact;
  OfficeDeckPreviewSource document;
  DeckInfo deck;
  DeckRender render;
  boost::json::value provenance, quality;
};
NUVRA_RECORD(DeckManifest, "DeckManifest", field("schemaVersion", &T::schema_version),
             field("artifactId", &T::artifact_id), field("workspaceId", &T::workspace_id),
             field("projectId", &T::project_id).omit_if_none(),
             field("sessionId", &T::session_id).omit_if_none(),
             field("runId", &T::run_id).omit_if_none(),
             field("turnId", &T::turn_id).omit_if_none(), field("kind", &T::kind),
             field("title", &T::title), field("status", &T::status),
             field("refreshStatus", &T::refresh_status), field("origin", &T::origin),
             field("actions", &T::actions), field("createdAt", &T::created_at),
             field("updatedAt", &T::updated_at), field("artifact", &T::artifact),
             field("document", &T::document), field("deck", &T::deck),
             field("render", &T::render), field("provenance", &T::provenance),
             field("quality", &T::quality))

struct StatusMapping {
  // One row translates a render status into the words used by the manifest status, the quality
  // block and its preview state.
  std::string_view render, manifest, quality, preview_state;
};
// Columns follow the field order of StatusMapping. Just the "failed" row makes the manifest itself
// "failed"; "unsupported_format", for example, has a quality of "failed" but leaves the manifest
// "ready".
constexpr StatusMapping kStatusMappings[] = {
    {"ready", "ready", "passed", "visual_ready"},
    {"text_only", "ready", "warning", "text_only"},
    {"renderer_missing", "ready", "warning", "renderer_missing"},
    {"failed", "failed", "failed", "failed"},
    {"unsupported_format", "ready", "failed", "unsupported_format"},
    {"stale", "ready", "unknown", "stale"},
    {"rendering", "ready", "unknown", "visual_rendering"},
};

StatusMapping status_mapping(std::string_view render) {
  for (const StatusMapping& m : kStatusMappings)
    if (m.render == render) return m;
  // An unlisted status is handed back with neutral values. The views in this result point into the
  // caller's text, which therefore has to outlive it.
  return {render, "ready", "unknown", "unknown"};
}

// Replaces what the file held before. The `what` text opens the error message, so callers word it
// as the failed step.
Status write_bytes(const fs::path& path, std::string_view bytes, std::string_view what) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  out.close();
  // Tested after close, so that a failed open, a failed write and a failed final flush all show up
  // in this one check.
  if (!out) return fail("{}: {}", what, std::strerror(errno));
  return ok();
}

// Checks that libzip can open the bytes as an archive; the entries inside are not looked at.
bool opens_as_zip(std::string_view bytes) {
  zip_error_t error;
  zip_error_init(&error);
  // The 0 tells libzip not to free the buffer, which belongs to the caller and must stay alive
  // until the archive is closed.
  zip_source_t* source = zip_source_buffer_create(bytes.data(), bytes.size(), 0, &error);
  if (source == nullptr) {
    zip_error_fini(&error);
    return false;
  }
  zip_t* archive = zip_open_from_source(source, ZIP_RDONLY, &error);
  zip_error_fini(&error);
  if (archive == nullptr) {
    // A failed open leaves the source with us, while a successful one hands it to the archive.
    // Freeing it after a success would free it twice.
    zip_source_free(source);
    return false;
  }
  // Closes the archive without writing anything and releases the source with it.
  zip_discard(archive);
  return true;
}

// Paths relative to the package, in page order, so the same position in both lists means the same
// page.
struct RenderedImages {
  std::vector<std::string> slides;
  std::vector<std::string> thumbnails;
};

// Goes from the deck bytes to a PDF and from there to two sets of page images. Each failing return
// also fills `problem`, which the caller dereferences without a check, so a new failure exit has
// to set it too.
Result<RenderedImages> render_deck_slide_images(std::string_view bytes, const fs::path& folder,
                                                const DeckRendererToolkit& toolkit,
                                                std::optional<VisualRenderingProblem>& problem) {
  // Both programs are located before any folder is made, so a missing one leaves the package
  // without empty image folders.
  const auto libreoffice = toolkit.locate_libreoffice();
  if (!libreoffice) {
    problem = VisualRenderingProblem{VisualRenderingProblemKind::kLibreOfficeMissing, {}};
    return fail("LibreOffice missing");
  }
  const auto pdftoppm = toolkit.locate_pdftoppm();
  if (!pdftoppm) {
    problem = VisualRenderingProblem{VisualRenderingProblemKind::kPopplerMissing, {}};
    return fail("pdftoppm missing");
  }
  // Shared exit for failures after both programs were found. The kind matters to the caller: this
  // one can end in "text_only" or "failed", a missing program in "renderer_missing".
  auto failed = [&](std::string message) -> Result<RenderedImages> {
    problem = VisualRenderingProblem{VisualRenderingProblemKind::kRenderingFailed, message};
    return fail("{}", message);
  };
  const fs::path work = folder / ".render-work";
  std::error_code ec;
  fs::create_directories(work, ec);
  if (ec) return failed(ec.message());
  // The converter takes a file, so the bytes are written to a work folder first, under a fixed
  // name that does not depend on the title.
  const fs::path deck = work / "deck.pptx";
  if (Status written = write_bytes(deck, bytes, "write deck.pptx"); !written)
    return failed(written.error().text());
  auto pdf = toolkit.convert_deck_to_pdf(*libreoffice, work, deck);
  if (!pdf) return failed(pdf.error().text());
  const fs::path slides = folder / "slides";
  const fs::path thumbnails = folder / "thumbnails";
  fs::create_directories(slides, ec);
  // Skipped after a first failure, because a second call would overwrite the error in `ec`.
  if (!ec) fs::create_directories(thumbnails, ec);
  if (ec) return failed(ec.message());
  auto slide_files =
      toolkit.rasterize_pdf_pages(*pdftoppm, *pdf, slides, "slide", kSlideDpi, kRenderedPageLimit);
  if (!slide_files) return failed(slide_files.error().text());
  auto thumb_files = toolkit.rasterize_pdf_pages(*pdftoppm, *pdf, thumbnails, "thumb",
                                                 kThumbnailDpi, kRenderedPageLimit);
  if (!thumb_files) return failed(thumb_files.error().text());
  // The drawing tool picks its own page numbering, so the files are renamed to one fixed pattern
  // before their paths are recorded.
  auto slide_paths = normalize_rendered_page_names(*slide_files, slides, "slides", "slide");
  if (!slide_paths) return failed(slide_paths.error().text());
  auto thumb_paths =
      normalize_rendered_page_names(*thumb_files, thumbnails, "thumbnails", "thumb");
  if (!thumb_paths) return failed(thumb_paths.error().text());
  return RenderedImages{std::move(*slide_paths), std::move(*thumb_paths)};
}

bj::value action(std::string_view id, std::string_view label, std::string_view key,
                 std::string_view kind) {
  return bj::object{{"id", id}, {"label", label}, {"labelKey", key}, {"kind", kind}};
}

// Fills `folder` with the whole package and returns paths inside it. The steps build on each
// other: the title names the copy, the outline and images settle the render status, and the JSON
// files and the card record that status.
Result<OfficeDeckRenderResult> write_office_deck_package_files(
    std::string_view bytes, std::string_view source_name, const OfficeDeckRenderInput& r,
    const fs::path& folder, const DeckRendererToolkit& toolkit) {
  const std::string_view trimmed_name = trim(source_name);
  std::string title;
  if (r.title && !is_blank(*r.title)) {
    title = std::string(trim(*r.title));
  } else if (!trimmed_name.empty()) {
    const std::string stem = fs::path(std::string(trimmed_name)).stem().string();
    // The stem drops the extension, so "Plan.pptx" becomes "Plan". If the stem is not valid UTF-8,
    // the trimmed name is used as it stands.
    title = !stem.empty() && is_valid_utf8(stem) ? stem : std::string(trimmed_name);
  }
  // Last resort when both the requested title and the source name are blank.
  if (title.empty()) title = r.artifact_id;

  const fs::path original_dir = folder / "original";
  std::error_code ec;
  fs::create_directories(original_dir, ec);
  if (ec) return fail("Failed to create original/ dir: {}", ec.message());
  // The copy is named after the title, not after the source file. It is stored before the source
  // is classified, so the package holds the original even if the deck turns out to be unreadable.
  const std::string copy_name =
      unique_original_file_name(original_dir, sanitize_original_file_stem(title, "deck"), "pptx");
  if (Status written =
          write_bytes(original_dir / copy_name, bytes, fmt::format("Failed to copy original {}", copy_name));
      !written)
    return std::unexpected(written.error());

  std::vector<std::string> warnings;
  if (bytes.size() > kRenderBudgetBytes)
    warnings.push_back(fmt::format(
        "Source file is {} bytes which exceeds the {} byte budget; visual rendering will be "
        "skipped if it is attempted later.",
        bytes.size(), kRenderBudgetBytes));

  std::vector<OfficeDeckSlidePreview> slides;
  std::optional<std::string> outline_path;
  std::string render_status;
  std::optional<std::string> renderer;
  // Each branch sets render_status, and the renderer name is set just where images were made. Both
  // unsupported branches leave the slide list empty.
  switch (classify_deck_source_name(source_name)) {
    case DeckSourceClass::kUnrecognised:
      warnings.push_back(fmt::format(
          "Source file `{}` did not match any known Office extension; treating it as "
          "unsupported.",
          source_name));
      render_status = "unsupported_format";
      break;
    case DeckSourceClass::kKnownNotRenderable:
      warnings.push_back(fmt::format(
          "Office format `{}` is not supported by the visual renderer; deck remains text-only.",
          source_name));
      render_status = "unsupported_format";
      break;
    case DeckSourceClass::kSupported: {
      // Cheap checks come first: a text file renamed to `.pptx` fails at the "PK" signature and
      // libzip is not called. A source refused here gets neither an outline nor images.
      if (bytes.size() < 4 || !bytes.starts_with("PK") || !opens_as_zip(bytes)) {
        warnings.emplace_back("Source file is named `.pptx` but is not a valid OpenXML / zip package.");
        render_status = "failed";
        break;
      }
      // Text and images are independent: failed or blank extraction adds a warning, and rendering
      // is still tried. Such a deck can end up "ready" with images but no outline.
      auto outline = extract_deck_outline_text(bytes);
      if (!outline) {
        warnings.push_back(fmt::format("Text extraction failed: {}", outline.error().text()));
      } else if (is_blank(*outline)) {
        warnings.emplace_back("Text extraction succeeded but produced no readable slide content.");
      } else {
        for (DeckOutlineSlide& s : parse_deck_outline(*outline))
          slides.push_back({s.index, std::move(s.title), std::nullopt, std::nullopt, std::move(s.text)});
        NUVRA_TRY(write_bytes(folder / "outline.md", *outline, "Failed to write outline.md"));
        outline_path = "outline.md";
      }
      std::optional<VisualRenderingProblem> problem;
      auto images = render_deck_slide_images(bytes, folder, toolkit, problem);
      if (!images) {
        warnings.push_back(visual_rendering_skip_message(*problem));
        // A missing program gives "renderer_missing" whether or not there is text. A failed run
        // depends on the outline: with at least one slide from it the deck is "text_only", with
        // none it is "failed".
        render_status = problem->kind == VisualRenderingProblemKind::kRenderingFailed
                            ? (slides.empty() ? "failed" : "text_only")
                            : "renderer_missing";
        break;
      }
      const std::size_t n = images->slides.size();
      // Adds bare entries when there are more images than outline slides: with 3 outline slides
      // and 5 images, entries with index 4 and 5 are added without title or text.
      while (slides.size() < n)
        slides.push_back({static_cast<std::uint32_t>(slides.size() + 1), std::nullopt,
                          std::nullopt, std::nullopt, std::nullopt});
      // Images are matched by position in the list. If the outline has 52 slides and there are 50
      // images, the last two entries keep their text and get no image path.
      for (std::size_t i = 0; i < n; ++i) {
        slides[i].image_path = images->slides[i];
        // The thumbnail list comes from a separate run, so its length is checked on its own.
        if (i < images->thumbnails.size()) slides[i].thumbnail_path = images->thumbnails[i];
      }
      render_status = "ready";
      renderer = "libreoffice-headless";
      break;
    }
  }

  // Read once, so that the created, updated, rendered and provenance times in the manifest are
  // identical. provenance.json and refresh-state.json read the clock again further down.
  const std::string at = format_rfc3339(now());
  const StatusMapping mapping = status_mapping(render_status);
  // A deck whose images were made but whose text could not be read has the status "ready" plus a
  // warning; its quality is then lowered from "passed" to "warning".
  const std::string_view quality =
      render_status == "ready" && !warnings.empty() ? "warning" : mapping.quality;
  // The warnings as JSON, used both in the quality block and in the data for the card.
  bj::array warning_list;
  for (const std::string& w : warnings) warning_list.emplace_back(w);

  DeckManifest manifest;
  manifest.artifact_id = r.artifact_id;
  manifest.workspace_id = r.workspace_id;
  manifest.project_id = r.project_id;
  manifest.session_id = r.session_id;
  manifest.run_id = r.run_id;
  manifest.turn_id = r.turn_id;
  manifest.title = title;
  manifest.status = std::string(mapping.manifest);
  manifest.origin = bj::object{{"deviceId", text_or_null(r.origin_device_id)},
                               {"deviceLabel", text_or_null(r.origin_device_label)}};
  manifest.actions = bj::array{
      action("open_preview", "Open Preview", "chat.preview.open", "primary"),
      action("open_original", "Open original", "chat.assistantUi.preview.office.openOriginal",
             "secondary"),
      action("regenerate_preview", "Regenerate preview",
             "chat.assistantUi.preview.office.regeneratePreview", "secondary")};
  manifest.created_at = manifest.updated_at = at;
  // The primary action refers by id to the entry in the actions list above, so the two have to be
  // changed together.
  manifest.artifact = bj::object{
      {"family", "office"},
      {"format", "pptx"},
      {"primaryAction", "open_preview"},
      {"secondaryActions",
       bj::array{"open_original", "download", "reveal_in_finder", "regenerate_preview"}}};
  manifest.document.title = title;
  manifest.document.original_path = "original/" + copy_name;
  manifest.deck.slide_count = slides.size();
  manifest.deck.slides = slides;
  manifest.deck.outline_path = outline_path;
  // The warnings are copied here because the list is needed again for the returned result.
  manifest.render = DeckRender{render_status, renderer, at, warnings};
  manifest.provenance = bj::object{{"sourceKind", "local_file"},
                                   {"sourcePath", r.source_path},
                                   {"sourceRunner", text_or_null(r.source_runner)},
                                   {"sessionId", text_or_null(r.session_id)},
                                   {"runId", text_or_null(r.run_id)},
                                   {"turnId", text_or_null(r.turn_id)},
                                   {"createdAt", at}};
  manifest.quality = bj::object{{"status", quality},
                                {"previewState", mapping.preview_state},
                                {"warnings", warning_list}};
  NUVRA_TRY(write_bytes(folder / "manifest.json", to_json_text(manifest, json::Style::kPretty),
                        "Failed to write manifest.json"));

  // Reuses the document, deck and render parts of the manifest, so data.json and manifest.json
  // agree on them.
  const bj::object data{{"schemaVersion", 1},
                        {"documentFormat", "office_deck_v1"},
                        {"title", title},
                        {"document", to_json_value(manifest.document)},
                        {"deck", to_json_value(manifest.deck)},
                        {"render", to_json_value(manifest.render)}};
  NUVRA_TRY(write_bytes(folder / "data.json", json::write(data, json::Style::kPretty),
                        "Failed to write data.json"));

  // Keeps just the last part of the source name, so "in/Plan.pptx" is shown as "Plan.pptx" and its
  // folders do not appear in the card.
  const std::string original_name = fs::path(std::string(source_name)).filename().string();
  const std::string card = render_deck_preview_html(
      title, bj::object{{"slideCount", slides.size()},
                        {"renderStatus", render_status},
                        {"originalFileName", original_name},
                        {"warnings", warning_list}});
  // Both HTML files get the same card text, which is built once.
  NUVRA_TRY(write_bytes(folder / "preview.html", card, "Failed to write preview.html"));
  NUVRA_TRY(write_bytes(folder / "template.html", card, "Failed to write template.html"));
  const bj::object provenance{
      {"artifactId", r.artifact_id},
      {"workspaceId", r.workspace_id},
      {"projectId", text_or_null(r.project_id)},
      {"sessionId", text_or_null(r.session_id)},
      {"runId", text_or_null(r.run_id)},
      {"turnId", text_or_null(r.turn_id)},
      {"source", bj::object{{"kind", "local_file"}, {"originalName", original_name}}},
      {"originDeviceId", text_or_null(r.origin_device_id)},
      {"originDeviceLabel", text_or_null(r.origin_device_label)},
      {"createdAt", format_rfc3339(now())}};
  NUVRA_TRY(write_bytes(folder / "provenance.json", json::write(provenance, json::Style::kPretty),
                        "Failed to write provenance.json"));
  NUVRA_TRY(write_bytes(folder / "refreshes.jsonl", "", "Failed to write refreshes.jsonl"));
  NUVRA_TRY(write_bytes(
      folder / "refresh-state.json",
      json::write(bj::object{{"status", "idle"}, {"updatedAt", format_rfc3339(now())}},
                  json::Style::kPretty),
      "Failed to write refresh-state.json"));

  OfficeDeckRenderResult out;
  out.artifact_id = r.artifact_id;
  out.workspace_id = r.workspace_id;
  // Unlike the paths in the manifest, the returned ones include the folder. That is still the
  // staging folder here, so they have to be rewritten before they reach the caller.
  out.package_dir = folder.string();
  out.manifest_path = (folder / "manifest.json").string();
  out.preview_path = (folder / "preview.html").string();
  out.original_path = (original_dir / copy_name).string();
  // Set when outline.md was written, so an empty value tells the caller there is no such file.
  if (outline_path) out.outline_path = (folder / "outline.md").string();
  out.render_status = render_status;
  out.slide_count = static_cast<std::uint32_t>(slides.size());
  out.warnings = std::move(warnings);
  return out;
}

// The result's paths moved from the staging folder into the final one.
OfficeDeckRenderResult relocate_deck_package_paths(OfficeDeckRenderResult r,
                                                   const fs::path& folder) {
  // Just the strings change here; no file is touched. The copy's name was chosen while the package
  // was written, so it is read back from the old path.
  std::string copy = fs::path(r.original_path).filename().string();
  if (!is_valid_utf8(copy) || copy.empty()) copy = "deck.pptx";
  r.package_dir = folder.string();
  r.manifest_path = (folder / "manifest.json").string();
  r.preview_path = (folder / "preview.html").string();
  r.original_path = (folder / "original" / copy).string();
  if (r.outline_path) {
    std::string outline = fs::path(*r.outline_path).filename().string();
    if (!is_valid_utf8(outline) || outline.empty()) outline = "outline.md";
    r.outline_path = (folder / outline).string();
  }
  return r;
}

}  // namespace

DeckRendererToolkit installed_deck_renderer_toolkit() {
  DeckRendererToolkit t;
  t.locate_libreoffice = [] { return find_libreoffice(); };
  t.locate_pdftoppm = [] { return find_pdftoppm(); };
  // The toolkit passes the folder before the deck, while convert_office_to_pdf takes the deck
  // first. Both are paths, so the compiler would not notice a swap.
  t.convert_deck_to_pdf = [](const fs::path& libreoffice, const fs::path& folder,
                             const fs::path& deck) {
    return convert_office_to_pdf(libreoffice, deck, folder);
  };
  t.rasterize_pdf_pages = [](const fs::path& pdftoppm, const fs::path& pdf, const fs::path& folder,
                             std::string_view prefix, std::uint32_t dpi, std::uint32_t last_page) {
    // The resolution and the prefix also change places between the two signatures.
    return rasterize_pdf_pages(pdftoppm, pdf, folder, dpi, prefix, last_page);
  };
  return t;
}

// Judges by the ending alone, in any letter case: "Talk.PPTX" is supported, "talk.key" is known
// but not renderable, and "talk.pptx.bak" is unrecognised. The content is checked later by the
// package writer.
DeckSourceClass classify_deck_source_name(std::string_view name) {
  const std::string lower = ascii_lowercase(name);
  // A view into `lower`, which has to stay alive as long as the view is used.
  const std::string_view n = lower;
  if (n.size() > 4 && n.ends_with(".pptx")) return DeckSourceClass::kSupported;
  if (n.size() >= 4) {
    if (n.ends_with(".ppt") || n.ends_with(".key")) return DeckSourceClass::kKnownNotRenderable;
    if (n.size() > 5 && n.ends_with(".pages")) return DeckSourceClass::kKnownNotRenderable;
    if (n.size() > 7 && n.ends_with(".numbers")) return DeckSourceClass::kKnownNotRenderable;
  }
  return DeckSourceClass::kUnrecognised;
}

// Gives the files names numbered from 001 and returns their paths relative to the package. The
// files must arrive in page order, since the position alone sets the number: "slide-1.png" in
// first place becomes "slide-001.png" and is returned as "slides/slide-001.png".
Result<std::vector<std::string>> normalize_rendered_page_names(
    const std::vector<fs::path>& files, const fs::path& folder, std::string_view folder_name,
    std::string_view prefix) {
  std::vector<std::string> out;
  for (std::size_t k = 1; k <= files.size(); ++k) {
    const std::string expected = fmt::format("{}-{:03}.png", prefix, k);
    const fs::path target = folder / expected;
    // A file that already has the expected name is left alone. A failed rename stops the loop, and
    // files renamed before it keep their new names.
    if (files[k - 1] != target) {
      std::error_code ec;
      fs::rename(files[k - 1], target, ec);
      if (ec) return fail("{}", ec.message());
    }
    out.push_back(fmt::format("{}/{}", folder_name, expected));
  }
  return out;
}

std::string render_deck_preview_html(std::string_view title, const bj::value& card) {
  // The card may be any JSON value. If it is not an object, or a key is missing or of the wrong
  // type, the page shows "unknown", 0 slides and "deck.pptx".
  const bj::object* o = card.if_object();
  const bj::value* status = o ? o->if_contains("renderStatus") : nullptr;
  const bj::value* count = o ? o->if_contains("slideCount") : nullptr;
  const bj::value* file = o ? o->if_contains("originalFileName") : nullptr;
  const std::string render_status = status && status->is_string() ? std::string(status->get_string()) : "unknown";
  std::uint64_t slides = 0;
  // Boost.JSON keeps signed and unsigned integers as different kinds: a count set from a size is
  // unsigned, while a small parsed number is signed. Both are accepted, and a negative count stays
  // 0.
  if (count && count->is_uint64()) slides = count->get_uint64();
  if (count && count->is_int64() && count->get_int64() >= 0) slides = static_cast<std::uint64_t>(count->get_int64());
  const std::string source = file && file->is_string() ? std::string(file->get_string()) : "deck.pptx";
  // Title, status and file name are escaped before they enter the page, so a title such as "A < B"
  // shows as text and does not open a tag.
  const std::string t = html_escape_text(title);
  const std::vector<std::string> lines{
      "<!doctype html>",
      "<html>",
      "<head>",
      "  <meta charset=\"utf-8\" />",
      "  <meta name=\"viewport\" content=\"width=device-width, initial-scale=1\" />",
      "  <title>" + t + "</title>",
      "  <style>",
      "    body { margin: 0; font: 14px -apple-system, BlinkMacSystemFont, \"Segoe UI\", sans-serif; background: #f8f6ef; color: #1f2937; }",
      "    main { min-height: 100vh; display: grid; place-items: center; padding: 32px; box-sizing: border-box; }",
      "    section { width: min(720px, 100%); border: 1px solid #ded7c8; border-radius: 16px; background: #fffaf0; padding: 28px; box-shadow: 0 12px 36px rgba(31,41,55,.08); }",
      "    .eyebrow { color: #0f766e; font-weight: 700; letter-spacing: .08em; text-transform: uppercase; font-size: 12px; }",
      "    h1 { margin: 12px 0 10px; font-size: 28px; }",
      "    p { margin: 8px 0; line-height: 1.6; }",
      "    code { background: rgba(15,118,110,.09); padding: 2px 6px; border-radius: 6px; }",
      "  </style>",
      "</head>",
      "<body>",
      "  <main data-nuvra-live-artifact>",
      "    <section>",
      "      <div class=\"eyebrow\">Office Deck</div>",
      "      <h1>" + t + "</h1>",
      "      <p>Slides: <strong>" + std::to_string(slides) + "</strong></p>",
      "      <p>Render status: <code>" + html_escape_text(render_status) + "</code></p>",
      "      <p>Source file: <code>" + html_escape_text(source) + "</code></p>",
      "    </section>",
      "  </main>",
      "</body>",
      "</html>",
  };
  std::string html;
  // The line break goes in front of each line but the first, so the page does not end with one.
  for (std::size_t i = 0; i < lines.size(); ++i) html += (i ? "\n" : "") + lines[i];
  return html;
}

Result<OfficeDeckRenderResult> build_office_deck_package(std::string_view source_bytes,
                                                         std::string_view source_name,
                                                         const OfficeDeckRenderInput& request,
                                                         const DeckRendererToolkit& toolkit) {
  // Filled from inside the callback, because that callback can return just a status.
  std::optional<OfficeDeckRenderResult> built;
  NUVRA_TRY_LET(fs::path package,
                build_staged_package(request, ".staging-office-deck-", ".previous-office-deck-",
                                     [&](const fs::path& staging) -> Status {
                                       // An error returned here goes back through
                                       // build_staged_package, and the function then leaves before
                                       // `built` is read.
                                       auto written = write_office_deck_package_files(
                                           source_bytes, source_name, request, staging, toolkit);
                                       if (!written) return std::unexpected(written.error());
                                       built = std::move(*written);
                                       return ok();
                                     }));
  // `built` has a value here because a successful staging run includes a successful callback. Its
  // paths still name the staging folder and are moved to `package`.
  return relocate_deck_package_paths(std::move(*built), package);
}

}  // namespace nuvra::domain::chat_office
