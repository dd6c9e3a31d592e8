/*
 * Locates LibreOffice and pdftoppm, runs them as child processes and turns an Office document
 * first into a PDF, then into numbered page pictures. render_office_page_images ties the steps
 * together: both lookups come first, then the conversion, whose PDF path feeds the drawing.
 * Scratch folders belong to one call each, a profile for a conversion and a staging folder for
 * drawn pages, so calls share only the environment and the disk. Failures travel upward as text in
 * a Result, and the last step wraps them in the wording a user sees.
 */
#include "domain/chat_office/office_tools.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <system_error>

#include <fmt/format.h>
#include <pugixml.hpp>

#include "platform/environment.h"
#include "platform/process.h"
#include "storage/atomic_file.h"
#include "storage_plane/roots.h"
#include "utils/paths.h"
#include "utils/text.h"

namespace nuvra::domain::chat_office {

namespace fs = std::filesystem;

namespace {

// Puts the number after the message, so a missing file ends in "(os error 2)" whatever words the
// platform uses.
std::string system_text(const std::error_code& ec) {
  return fmt::format("{} (os error {})", ec.message(), ec.value());
}

// Looks at the entry itself and does not follow a link, so a link whose target is gone still
// counts as existing. A lookup that fails for another reason, such as a folder that may not be
// read, counts as absent.
bool entry_exists(const fs::path& path) {
  std::error_code ec;
  return fs::exists(fs::symlink_status(path, ec));
}

// A fresh folder under <data>/temp/office-profiles, removed with everything in it when the
// conversion ends however it ends.
class ProfileFolder {
 public:
  // An empty path means create() never got a folder, so there is nothing to remove. A removal
  // error is dropped because a destructor has no way to report it.
  ~ProfileFolder() {
    if (path_.empty()) return;
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  Status create() {
    const fs::path parent = storage_plane::temp_dir() / "office-profiles";
    std::error_code ec;
    fs::create_directories(parent, ec);
    if (ec) return fail(system_text(ec));
    std::string pattern = (parent / "profile-XXXXXX").string();
    // mkdtemp fills in the six X's inside the buffer it is given, hence the writable string, and
    // it needs the parent folder to exist already.
    if (!::mkdtemp(pattern.data())) return fail(system_text({errno, std::generic_category()}));
    // Set only once the folder exists, so the destructor never touches a path this object did not
    // create.
    path_ = pattern;
    return ok();
  }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

// Runs an office tool without a console window. A failure is its standard error, trimmed, else
// its standard output, else its exit status; a run past the time-out is stopped.
Status run_office_tool(platform::SpawnRequest request, std::string_view tool,
                       std::chrono::milliseconds timeout, bool* not_started = nullptr) {
  request.creation_flags = platform::kCreateNoWindow;
  auto run = platform::run_captured(request, timeout);
  if (!run) {
    if (run.error().kind == platform::CaptureFailure::Kind::kTimedOut) {
      return fail("{} did not finish within {} ms and was stopped", tool, timeout.count());
    }
    // Only ever set to true, never reset, so the caller must start the flag at false. A time-out
    // or a bad exit leaves it alone.
    if (not_started && run.error().kind == platform::CaptureFailure::Kind::kStart) {
      *not_started = true;
    }
    return fail(run.error().message);
  }
  if (!run->status.success()) {
    // The trimmed view is copied into a string of its own because `run` ends with this function.
    if (std::string_view err = trim(run->err); !err.empty()) return fail(std::string(err));
    if (std::string_view out = trim(run->out); !out.empty()) return fail(std::string(out));
    return fail("process exited with {}", platform::exit_status_text(run->status));
  }
  return ok();
}

// There are two kinds of empty answer: with `error` untouched the folder holds no PDF, with
// `error` filled it could not be listed. The extension is compared in lower case, so "OTHER.PDF"
// counts.
std::optional<fs::path> first_pdf_entry(const fs::path& dir, std::string& error) {
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  std::vector<fs::path> pdfs;
  for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
    if (ascii_lowercase(it->path().extension().string()) == ".pdf") pdfs.push_back(it->path());
  }
  if (ec) {
    error = system_text(ec);
    return std::nullopt;
  }
  if (pdfs.empty()) return std::nullopt;
  // The listing order is the file system's; the smallest name keeps the answer repeatable.
  return *std::min_element(pdfs.begin(), pdfs.end());
}

}  // namespace

std::optional<fs::path> find_executable_on_path(const std::vector<std::string_view>& overrides,
                                                const std::vector<std::string_view>& names) {
  for (std::string_view variable : overrides) {
    // The view is copied into a string first because c_str() promises the closing zero that a
    // string_view does not.
    auto value = platform::env_text(std::string(variable).c_str());
    if (value && entry_exists(*value)) return fs::path(*value);
  }
  const std::optional<std::string> path_value = platform::env_raw_text("PATH");
  if (!path_value) return std::nullopt;
  const std::vector<std::string_view> folders = platform::split_path_list(*path_value);
  // Names are the outer loop, so a preferred name in a late folder beats a second choice in an
  // early one. With "libreoffice" in b, "soffice" in c and PATH "b:c", the answer is c/soffice.
  for (std::string_view name : names) {
    for (std::string_view folder : folders) {
      fs::path candidate = fs::path(folder) / name;
      if (entry_exists(candidate)) return candidate;
    }
  }
  return std::nullopt;
}

std::optional<fs::path> find_libreoffice() {
  return find_executable_on_path({"NUVRA_LIBREOFFICE_PATH", "NUVRA_SOFFICE_PATH"},
                                 {"soffice", "libreoffice"});
}

std::optional<fs::path> find_pdftoppm() {
  return find_executable_on_path({"NUVRA_PDFTOPPM_PATH"}, {"pdftoppm"});
}

Result<fs::path> convert_office_to_pdf(const fs::path& libreoffice, const fs::path& input,
                                       const fs::path& output_dir,
                                       std::chrono::milliseconds timeout, bool* not_started) {
  std::error_code ec;
  fs::create_directories(output_dir, ec);
  if (ec) return fail(system_text(ec));
  // Declared before the run so that each return below, success or failure, removes the profile
  // after the program has ended.
  ProfileFolder profile;
  NUVRA_TRY(profile.create());
  auto profile_url = file_url(profile.path());
  if (!profile_url) return fail("Invalid preview profile path");

  platform::SpawnRequest request;
  request.program = libreoffice.string();
  request.args = {"-env:UserInstallation=" + *profile_url,
                  "--headless",
                  "--convert-to",
                  "pdf",
                  "--outdir",
                  output_dir.string(),
                  input.string()};
  // A good exit status does not prove that a PDF was written, which is why the output folder is
  // inspected afterwards.
  NUVRA_TRY(run_office_tool(request, "LibreOffice", timeout, not_started));

  // LibreOffice names its output after the input's stem: "deck one.pptx" gives "deck one.pdf".
  std::string stem = input.stem().string();
  if (stem.empty() || !is_valid_utf8(stem)) stem = "deck";
  const fs::path expected = output_dir / (stem + ".pdf");
  // The expected name is tried before any listing, so "deck one.pdf" is answered even when "a.pdf"
  // lies beside it and sorts first.
  if (entry_exists(expected)) return expected;
  std::string listing_error;
  if (auto found = first_pdf_entry(output_dir, listing_error)) return *found;
  if (!listing_error.empty()) return fail(listing_error);
  return fail("LibreOffice completed but no PDF was produced.");
}

Result<std::vector<fs::path>> rasterize_pdf_pages(const fs::path& pdftoppm, const fs::path& pdf,
                                                  const fs::path& output_dir, std::uint32_t dpi,
                                                  std::string_view prefix,
                                                  std::uint32_t last_page) {
  std::error_code ec;
  fs::create_directories(output_dir, ec);
  if (ec) return fail(system_text(ec));
  platform::SpawnRequest request;
  request.program = pdftoppm.string();
  request.args = {"-png",         "-r",          std::to_string(dpi),
                  "-f",           "1",           "-l",
                  std::to_string(last_page), pdf.string(),
                  (output_dir / std::string(prefix)).string()};
  request.creation_flags = platform::kCreateNoWindow;
  // Without a time-out this call waits as long as pdftoppm runs, so it can hold its thread for a
  // long document.
  auto run = platform::run_captured(request, std::nullopt);
  if (!run) return fail(run.error().message);
  if (!run->status.success()) {
    // utf8_lossy yields a temporary here, so the trimmed text is copied into `err` within the same
    // statement.
    if (std::string err(trim(utf8_lossy(run->err))); !err.empty()) return fail(err);
    if (std::string out(trim(utf8_lossy(run->out))); !out.empty()) return fail(out);
    // A process that ended without an exit code is reported as -1. The wording "exit code:"
    // differs from run_office_tool's text, and the tests pin both.
    return fail("process exited with exit code: {}", run->status.code.value_or(-1));
  }
  std::vector<fs::path> pages;
  fs::directory_iterator it(output_dir, ec);
  if (ec) return fail(system_text(ec));
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    const std::string name = it->path().filename().string();
    if (is_valid_utf8(name) && name.starts_with(prefix) && name.ends_with(".png")) {
      pages.push_back(it->path());
    }
  }
  // This is text order. It equals page order within one run because pdftoppm pads its numbers to
  // one width, "slide-02.png" before "slide-10.png".
  std::sort(pages.begin(), pages.end());
  return pages;
}

Result<std::vector<fs::path>> render_pdf_page_images(const fs::path& pdftoppm, const fs::path& pdf,
                                                     const fs::path& output_dir,
                                                     std::uint32_t max_pages,
                                                     std::chrono::milliseconds timeout) {
  const fs::path parent = output_dir.parent_path();
  std::error_code ec;
  fs::create_directories(parent, ec);
  if (ec) return fail(system_text(ec));
  // Drawn beside the target and swapped in whole: a failed run leaves the earlier pages.
  std::string pattern = (parent / ".pages-XXXXXX").string();
  if (!::mkdtemp(pattern.data())) return fail(system_text({errno, std::generic_category()}));
  const fs::path staging(pattern);
  const storage::FolderRemovedOnExit cleanup(staging);

  platform::SpawnRequest request;
  request.program = pdftoppm.string();
  // A `max_pages` of 0 is raised to 1, so the range from page 1 is never empty.
  request.args = {"-png",
                  "-r",
                  std::to_string(kPreviewPageDpi),
                  "-f",
                  "1",
                  "-l",
                  std::to_string(std::max<std::uint32_t>(max_pages, 1)),
                  pdf.string(),
                  (staging / "page").string()};
  NUVRA_TRY(run_office_tool(request, "pdftoppm", timeout));
  // pdftoppm pads the page number to the width of the document's last page number; what is
  // not a page picture does not go in.
  std::vector<std::pair<std::uint32_t, fs::path>> drawn;
  std::vector<fs::path> others;
  for (fs::directory_iterator it(staging, ec); !ec && it != fs::directory_iterator();
       it.increment(ec)) {
    const std::string name = it->path().filename().string();
    std::optional<std::uint32_t> number;
    if (name.starts_with("page-") && name.ends_with(".png")) {
      // "page-" takes 5 characters and ".png" takes 4, so "page-02.png" with its 11 leaves "02",
      // read as 2. The two affixes cannot overlap, so the name has at least 9 characters and the
      // subtraction cannot wrap.
      number = parse_decimal_u32(std::string_view(name).substr(5, name.size() - 9));
    }
    if (number && *number > 0) {
      drawn.emplace_back(*number, it->path());
    } else {
      others.push_back(it->path());
    }
  }
  // Covers both a folder that would not open and a listing that broke off midway, since either
  // ends the loop above.
  if (ec) return fail(system_text(ec));
  if (drawn.empty()) return fail("pdftoppm completed but drew no page.");
  for (const fs::path& other : others) {
    fs::remove_all(other, ec);
    if (ec) return fail(system_text(ec));
  }
  // Sorts by the parsed number, which puts 10 after 2 whatever the padding.
  std::sort(drawn.begin(), drawn.end());
  std::vector<fs::path> out;
  for (const auto& [number, file] : drawn) {
    const std::string name = fmt::format("page-{}.png", number);
    fs::rename(file, staging / name, ec);
    if (ec) return fail(system_text(ec));
    // The answer names the final place although the file is still in staging; these paths become
    // true only with the swap below.
    out.push_back(output_dir / name);
  }
  // Must stay the last step that can fail, because up to here the earlier pages in `output_dir`
  // are untouched.
  NUVRA_TRY(storage::swap_folder_into_place(staging, output_dir));
  return out;
}

Result<OfficePageImages> render_office_page_images(const fs::path& document,
                                                   const fs::path& pdf_dir,
                                                   const fs::path& pages_dir) {
  const auto problem = [](VisualRenderingProblemKind kind, std::string detail = {}) {
    return fail(visual_rendering_skip_message({kind, std::move(detail)}));
  };
  const std::optional<fs::path> libreoffice = find_libreoffice();
  if (!libreoffice) return problem(VisualRenderingProblemKind::kLibreOfficeMissing);
  // Looked up before the conversion starts, so a missing pdftoppm is reported without first
  // spending a LibreOffice run.
  const std::optional<fs::path> pdftoppm = find_pdftoppm();
  if (!pdftoppm) return problem(VisualRenderingProblemKind::kPopplerMissing);
  auto pdf = convert_office_to_pdf(*libreoffice, document, pdf_dir);
  if (!pdf) return problem(VisualRenderingProblemKind::kRenderingFailed, pdf.error().text());
  auto pages = render_pdf_page_images(*pdftoppm, *pdf, pages_dir);
  if (!pages) return problem(VisualRenderingProblemKind::kRenderingFailed, pages.error().text());
  return OfficePageImages{std::move(*pdf), std::move(*pages)};
}

std::string visual_rendering_skip_message(const VisualRenderingProblem& problem) {
  switch (problem.kind) {
    case VisualRenderingProblemKind::kLibreOfficeMissing:
      return "Visual rendering skipped: LibreOffice (`soffice`) was not found. Install "
             "LibreOffice to enable slide previews.";
    case VisualRenderingProblemKind::kPopplerMissing:
      return "Visual rendering skipped: Poppler (`pdftoppm`) was not found. Install Poppler to "
             "enable slide previews.";
    case VisualRenderingProblemKind::kRenderingFailed:
      // Leaves the switch for the return below, the only text that uses `detail`.
      break;
  }
  return "Visual rendering failed: " + problem.detail;
}

bool is_chat_office_document_path(const fs::path& path) {
  static constexpr std::string_view kRun[] = {"Artifacts", "staging", "chat-office"};
  // A ".." could lead out of the staging folder while the names still read as inside it.
  for (const fs::path& part : path) {
    if (part == "..") return false;
  }
  // How many names of kRun the latest components have matched in a row; it stays below 3 inside
  // the loop, so it is always a valid index.
  std::size_t matched = 0;
  for (const fs::path& part : path.relative_path()) {
    const std::string text = part.string();
    // A "." and the empty part after a trailing slash do not interrupt a run:
    // "./Artifacts/./staging/chat-office/x" matches.
    if (text.empty() || text == "." || !is_valid_utf8(text)) continue;
    if (text == kRun[matched]) {
      if (++matched == 3) return true;
    } else {
      // The part that broke the run may itself begin a new one. In
      // "Artifacts/Artifacts/staging/chat-office" the second "Artifacts" sets the count back to 1,
      // and the run still completes.
      matched = text == kRun[0] ? 1 : 0;
    }
  }
  return false;
}

// Walks the whole tree below `part`, so nested elements are found too, while `part` itself is not
// visited. Returning true from the walker keeps the walk going past elements that do not qualify.
std::vector<RelationshipEntry> relationship_entries(const pugi::xml_node& part) {
  struct Collector final : pugi::xml_tree_walker {
    std::vector<RelationshipEntry> entries;
    bool for_each(pugi::xml_node& node) override {
      if (node.type() != pugi::node_element || std::string_view(node.name()) != "Relationship") {
        return true;
      }
      const pugi::xml_attribute id = node.attribute("Id");
      const pugi::xml_attribute target = node.attribute("Target");
      // Tests that the attributes are present, not that they hold text: an empty Target still
      // makes an entry.
      if (id && target) entries.push_back({id.value(), target.value()});
      return true;
    }
  } collector;
  // traverse() is not const, so it is called on a copy of the node handle, which still refers to
  // the same tree.
  pugi::xml_node root = part;
  root.traverse(collector);
  return std::move(collector.entries);
}

}  // namespace nuvra::domain::chat_office
