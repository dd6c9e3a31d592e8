// Image paths are resolved to their canonical form before the containment check, so neither
// ".." nor a link can make the package point at a picture outside it.
#include "domain/live_artifacts/workbook_visual_preview.h"

#include <algorithm>
#include <system_error>

#include <fmt/format.h>
#include <boost/json.hpp>

#include "domain/live_artifacts/sheet_images.h"
#include "storage/atomic_file.h"
#include "utils/json_reader.h"
#include "utils/json_writer.h"
#include "utils/text.h"

namespace nuvra::domain::live_artifacts {
namespace {

namespace bj = boost::json;
namespace fs = std::filesystem;

// The part of `path` below `folder` when `folder` is a leading run of its whole components.
std::optional<fs::path> inside(const fs::path& folder, const fs::path& path) {
  auto f = folder.begin();
  auto p = path.begin();
  for (; f != folder.end(); ++f, ++p) {
    if (f->empty()) continue;  // the empty last component of a trailing separator
    // Comparing components and not characters keeps a sibling out: for the folder /a/pkg, the path
    // /a/pkg2/s.png fails at "pkg2" although the text begins the same.
    if (p == path.end() || *f != *p) return std::nullopt;
  }
  fs::path rest;
  // Here p stands just past the folder's components, so /a/pkg/img/s.png under /a/pkg leaves
  // img/s.png.
  for (; p != path.end(); ++p) rest /= *p;
  return rest;
}

// Gives stored paths one separator: "img\s1.png" becomes "img/s1.png".
std::string replace_backslashes(std::string text) {
  std::replace(text.begin(), text.end(), '\\', '/');
  return text;
}

// Written beside and renamed in, so a reader meets the old document or the new one.
Status write_pretty_json(const fs::path& path, const bj::value& value, std::string_view label) {
  if (auto written = storage::write_file_atomic(path, json::write(value, json::Style::kPretty));
      !written) {
    return fail("Failed to write {}: {}", label, written.error().text());
  }
  return ok();
}

Result<bj::value> read_json(const fs::path& path, std::string_view label,
                            std::string_view what = "Office workbook") {
  auto text = storage::read_file_if_exists(path);
  if (!text) return fail("Failed to read {} {}: {}", what, label, text.error().text());
  // The read reports a missing file as an empty value and not as an error. Callers here need the
  // document, so it is turned into a failure with the system's "no such file" text.
  if (!*text) {
    return fail("Failed to read {} {}: {}", what, label,
                std::make_error_code(std::errc::no_such_file_or_directory).message());
  }
  auto value = json::parse(**text);
  if (!value) return fail("Failed to parse {} {}: {}", what, label, value.error().text());
  return std::move(*value);
}

}  // namespace

// Checks the whole description first and builds one "visual" object from it, then stores that
// object in data.json and in manifest.json. A bad sheet therefore fails the call before either
// file is touched.
Status attach_workbook_visual_preview(const fs::path& package, const bj::value& description) {
  std::error_code ec;
  // The images are compared in canonical form, so the root must be canonical too; a package
  // reached through a link would otherwise seem not to contain its own pictures.
  const fs::path root = fs::canonical(package, ec);
  if (ec) {
    return fail("Failed to resolve Office workbook package {}: {}", package.string(), ec.message());
  }
  const bj::object* o = description.if_object();
  const bj::value* listed = o ? o->if_contains("sheets") : nullptr;
  if (listed == nullptr || !listed->is_array()) {
    return fail("Workbook visual preview must contain a sheets array.");
  }
  bj::array sheets;
  std::size_t n = 0;
  for (const bj::value& item : listed->as_array()) {
    const bj::object* sheet = item.if_object();
    const bj::value* image = sheet ? sheet->if_contains("imagePath") : nullptr;
    if (image == nullptr || !image->is_string() || is_blank(image->as_string())) {
      return fail("Every workbook visual preview sheet requires imagePath.");
    }
    fs::path joined(std::string(trim(image->as_string())));
    // Relative paths are taken from the package, not the working directory. An absolute path is
    // accepted as long as it resolves to a place inside the package.
    if (!joined.is_absolute()) joined = root / joined;
    // canonical needs an existing target, so a picture that was never rendered fails here.
    const fs::path resolved = fs::canonical(joined, ec);
    if (ec) {
      return fail("Failed to resolve rendered worksheet image {}: {}", joined.string(),
                  ec.message());
    }
    const std::optional<fs::path> relative = inside(root, resolved);
    if (!relative) {
      return fail("Rendered worksheet image must stay inside the Office workbook package: {}",
                  resolved.string());
    }
    const bj::value* name = sheet->if_contains("name");
    if (name == nullptr || !name->is_string() || is_blank(name->as_string())) {
      return fail("Every workbook visual preview sheet requires a name.");
    }
    // The sheet's position is the default, and a negative or non-integer index leaves it in place:
    // the third sheet with index -1 gets 2. Boost.JSON holds signed and unsigned integers as
    // different kinds, so both are tested. Repeated indexes are not rejected.
    std::uint64_t index = n;
    if (const bj::value* given = sheet->if_contains("index")) {
      if (given->is_uint64()) index = given->as_uint64();
      if (given->is_int64() && given->as_int64() >= 0) {
        index = static_cast<std::uint64_t>(given->as_int64());
      }
    }
    sheets.push_back(bj::object{{"index", index},
                                {"name", std::string(trim(name->as_string()))},
                                {"imagePath", replace_backslashes(relative->string())}});
    ++n;
  }
  // An empty sheets array passes the earlier check and the loop, and is refused here.
  if (sheets.empty()) {
    return fail("Workbook visual preview must contain at least one rendered sheet.");
  }
  const bj::value visual =
      bj::object{{"schemaVersion", 1}, {"sheetCount", sheets.size()}, {"sheets", sheets}};

  // data.json comes first and must hold a workbook object; a package without one fails before
  // manifest.json is read or changed.
  NUVRA_TRY_LET(bj::value data, read_json(root / "data.json", "data.json"));
  bj::object* data_object = data.if_object();
  bj::value* workbook = data_object ? data_object->if_contains("workbook") : nullptr;
  if (workbook == nullptr || !workbook->is_object()) {
    return fail("Office workbook data.json is missing workbook projection.");
  }
  // Replaces the preview of an earlier run, so attaching again does not pile up entries.
  workbook->as_object()["visualPreview"] = visual;
  NUVRA_TRY(write_pretty_json(root / "data.json", data, "data.json"));

  NUVRA_TRY_LET(bj::value manifest, read_json(root / "manifest.json", "manifest.json"));
  // The manifest is treated more leniently than data.json: a missing preview or quality object is
  // skipped, not created, and a manifest that is not an object is left unwritten while the call
  // still succeeds.
  if (bj::object* m = manifest.if_object()) {
    if (bj::value* preview = m->if_contains("preview"); preview && preview->is_object()) {
      preview->as_object()["visualPreview"] = visual;
    }
    if (bj::value* quality = m->if_contains("quality"); quality && quality->is_object()) {
      quality->as_object()["previewState"] = "visual_ready";
    }
    NUVRA_TRY(write_pretty_json(root / "manifest.json", manifest, "manifest.json"));
  }
  return ok();
}

// Pictures and PDF are all resolved before the manifest is read, and the single write comes last,
// so an error on the way leaves manifest.json as it was. Unlike the workbook variant, this one
// requires a preview object.
Status attach_office_page_preview(const fs::path& package, const std::vector<fs::path>& pages,
                                  const fs::path& pdf) {
  std::error_code ec;
  const fs::path root = fs::canonical(package, ec);
  if (ec) return fail("Failed to resolve Office package {}: {}", package.string(), ec.message());
  const auto relative_of = [&](const fs::path& file) -> Result<std::string> {
    // A relative path resolves against the working directory here, not the package, so callers
    // should pass absolute paths or ones valid from there.
    const fs::path resolved = fs::canonical(file, ec);
    if (ec) return fail("Failed to resolve page picture {}: {}", file.string(), ec.message());
    const std::optional<fs::path> relative = inside(root, resolved);
    if (!relative) {
      return fail("Page pictures must stay inside the Office package: {}", resolved.string());
    }
    return replace_backslashes(relative->string());
  };
  if (pages.empty()) return fail("Page preview must contain at least one page.");
  bj::array listed;
  for (std::size_t n = 0; n < pages.size(); ++n) {
    NUVRA_TRY_LET(std::string image, relative_of(pages[n]));
    // Page numbers start at 1 and follow the order of the vector: pages[0] becomes page 1. The
    // caller must pass the pictures in reading order.
    listed.push_back(bj::object{{"page", n + 1}, {"imagePath", std::move(image)}});
  }
  NUVRA_TRY_LET(std::string pdf_path, relative_of(pdf));
  NUVRA_TRY_LET(bj::value manifest,
                read_json(root / "manifest.json", "manifest.json", "Office package"));
  bj::object* m = manifest.if_object();
  bj::value* preview = m ? m->if_contains("preview") : nullptr;
  if (preview == nullptr || !preview->is_object()) {
    return fail("Office package manifest.json has no preview object.");
  }
  // The braced list is evaluated left to right and the array is moved only when the object is
  // built, so pageCount still sees the full list.
  preview->as_object()["pagePreview"] = bj::object{{"schemaVersion", 1},
                                                   {"pageCount", listed.size()},
                                                   {"pages", std::move(listed)},
                                                   {"pdfPath", std::move(pdf_path)}};
  return write_pretty_json(root / "manifest.json", manifest, "manifest.json");
}

// The visual preview is optional. Failures reported by rendering or attaching become warnings, and
// the caller gets no status, so the warnings list is the only sign that the table fallback
// applies.
void add_workbook_visual_preview(const fs::path& package, std::vector<std::string>& warnings) {
  auto description = render_workbook_sheet_images(package);
  if (!description) {
    warnings.push_back("Workbook visual renderer unavailable; using structured table fallback: " +
                       description.error().text());
    // Without a description there is nothing to attach, and going on would dereference a failed
    // result.
    return;
  }
  if (Status attached = attach_workbook_visual_preview(package, *description); !attached) {
    warnings.push_back(
        "Workbook visual preview could not be saved; using structured table fallback: " +
        attached.error().text());
  }
}

}  // namespace nuvra::domain::live_artifacts
