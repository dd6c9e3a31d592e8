// The page-library registry, the placeholder rule and standalone previews.
#include "domain/live_artifacts/page_libraries.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <re2/re2.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <system_error>

#include <boost/json.hpp>

#include "domain/live_artifacts/renderer.h"
#include "platform/override.h"
#include "storage/atomic_file.h"
#include "utils/hash.h"
#include "utils/json_reader.h"

namespace nuvra::domain::live_artifacts {
namespace {

namespace bj = boost::json;
namespace fs = std::filesystem;

// Turns a manifest and the files carried with it into a registry of script libraries, then uses
// that registry to make pages self-contained. A file enters the registry only when its digest
// equals the one its manifest entry states. Embedding scans a page for empty placeholder scripts,
// looks up the library each one names and renders it with its requirements first, while one list
// of placed names per page prevents repeats. The standalone preview runs a page through this and
// swaps the result into the artifact folder by a rename.
const EmbeddedPageFile* find_file(const std::vector<EmbeddedPageFile>& files,
                                  const bj::value& entry) {
  const auto* o = entry.if_object();
  if (!o) return nullptr;
  const auto* file = o->if_contains("file");
  const auto* sha = o->if_contains("sha256");
  if (!file || !file->is_string() || !sha || !sha->is_string()) return nullptr;
  for (const auto& f : files) {
    if (f.file == std::string_view(file->get_string())) {
      // The first file with the right name decides: if its digest differs the entry is dropped,
      // and later files are not tried. Digests are compared as text, so the manifest must spell
      // them in the same letter case as the hash helper.
      return sha256_hex_of_bytes(f.bytes) == std::string_view(sha->get_string()) ? &f : nullptr;
    }
  }
  return nullptr;
}

// A missing member and one that is not a string both give empty text, so callers cannot tell them
// apart.
std::string text_member(const bj::object& o, std::string_view key) {
  const auto* v = o.if_contains(key);
  return v && v->is_string() ? std::string(v->get_string()) : std::string();
}

// Built-in patterns; a pattern that does not compile is a fault of the program itself.
const re2::RE2& built_in_pattern(const re2::RE2& pattern, const char* what) {
  // RE2 does not throw on a bad pattern but reports it through ok(), so it has to be asked before
  // the pattern is used.
  if (!pattern.ok()) {
    std::fprintf(stderr, "%s\n", what);
    std::abort();
  }
  return pattern;
}

// Takes the error number as an argument so that a caller can save errno before a further system
// call overwrites it.
std::string errno_text(int error) {
  return std::error_code(error, std::system_category()).message();
}

}  // namespace

// Returns a registry in all cases: a manifest that does not parse or has another schema gives an
// empty one, and pages then keep their placeholders. The script and licence text is copied, so the
// result does not depend on `files` afterwards.
PageLibraryRegistry PageLibraryRegistry::from_manifest(std::string_view manifest_text,
                                                       const std::vector<EmbeddedPageFile>& files) {
  PageLibraryRegistry registry;
  auto manifest = json::parse(manifest_text);
  if (!manifest || !manifest->is_object()) return registry;
  const auto* schema = manifest->get_object().if_contains("schemaVersion");
  const auto* list = manifest->get_object().if_contains("libraries");
  // Comparing as a double accepts the schema number whether it was parsed as an integer or as a
  // floating-point value.
  if (!schema || !schema->is_number() || schema->to_number<double>() != 2 || !list ||
      !list->is_array()) {
    return registry;
  }
  for (const bj::value& entry : list->get_array()) {
    const auto* o = entry.if_object();
    if (!o) continue;
    // Holds what all versions of the entry share. Earlier versions therefore get the same
    // requirements as the current one.
    PageLibrary base;
    base.name = text_member(*o, "name");
    if (const auto* req = o->if_contains("requires"); req && req->is_array()) {
      for (const auto& r : req->get_array()) {
        if (r.is_string()) base.requires_libraries.emplace_back(r.get_string());
      }
    }
    // Failing here drops only the current version; the earlier ones below are still tried. Such a
    // library can then be found by exact version only, as no record of it is marked current.
    if (const EmbeddedPageFile* f = find_file(files, entry)) {
      PageLibrary current = base;
      current.version = text_member(*o, "version");
      current.script = std::string(f->bytes);
      current.licence = std::string(f->licence);
      current.current = true;
      registry.libraries_.push_back(std::move(current));
    }
    if (const auto* previous = o->if_contains("previous"); previous && previous->is_array()) {
      for (const bj::value& earlier : previous->get_array()) {
        const EmbeddedPageFile* f = find_file(files, earlier);
        if (!f) continue;
        PageLibrary old = base;
        // get_object() relies on find_file having returned a file, which it does only for entries
        // that are objects.
        old.version = text_member(earlier.get_object(), "version");
        old.script = std::string(f->bytes);
        old.licence = std::string(f->licence);
        registry.libraries_.push_back(std::move(old));
      }
    }
  }
  return registry;
}

const PageLibraryRegistry& page_library_registry() {
  // Built on the first call and kept for the life of the program, so the digests are computed
  // once. Initialization of a local static is thread-safe.
  static PageLibraryRegistry embedded = PageLibraryRegistry::from_manifest(
      embedded_page_library_manifest(), embedded_page_library_files());
  return platform::current_or(embedded);
}

// The result points into the registry's own list, so it must not be kept longer than that
// registry. Null means that neither the exact version nor a current one was found.
const PageLibrary* find_page_library(std::string_view name,
                                     std::optional<std::string_view> version) {
  const auto& libraries = page_library_registry().libraries();
  // Names and versions compare exactly; a version the registry lacks gets the current file.
  if (version) {
    for (const PageLibrary& library : libraries) {
      if (library.name == name && library.version == *version) return &library;
    }
  }
  for (const PageLibrary& library : libraries) {
    if (library.name == name && library.current) return &library;
  }
  return nullptr;
}

// Libraries are tracked by name alone, so once one version is on the page a request for another
// version of it gives empty text.
std::string render_page_library(const PageLibrary& library, std::vector<std::string>& placed) {
  for (const auto& name : placed) {
    if (name == library.name) return {};
  }
  // The name goes on the list before the requirements are rendered. If A requires B and B requires
  // A, the inner call for A then returns empty text instead of recursing without end.
  placed.push_back(library.name);
  std::string out;
  for (const auto& required : library.requires_libraries) {
    // Requirements carry no version, so the current one is used; a requirement the registry lacks
    // is skipped.
    if (const PageLibrary* r = find_page_library(required, std::nullopt)) {
      out += render_page_library(*r, placed);
    }
  }
  // An HTML parser ends a script element at the first "</script", even inside a JavaScript string.
  // There "\/" means the same as "/", so the escape keeps the string's value.
  std::string script = replace_all_occurrences(library.script, "</script", "<\\/script");
  script = replace_all_occurrences(script, "</SCRIPT", "<\\/SCRIPT");
  out += "<script data-nuvra-lib-inlined=\"" + library.name + "\">" + script;
  if (!library.licence.empty()) out += "\n/*!\n" + library.licence + "*/";
  out += "</script>";
  return out;
}

std::string embed_page_libraries(std::string_view html) {
  if (html.find("data-nuvra-lib") == std::string_view::npos) return std::string(html);
  // Only whitespace may stand between the tags, so a script with code of its own is not touched.
  // The group captures the opening tag's attributes for the second pattern.
  static const re2::RE2 kPlaceholderPattern(R"((?is)<script\b([^>]*)>\s*</script\s*>)");
  static const re2::RE2 kAttributePattern(
      R"re((?i)\bdata-nuvra-lib\s*=\s*["']?([a-z0-9-]+)(?:@([0-9a-z.+-]+))?["']?)re");
  const re2::RE2& placeholder = built_in_pattern(kPlaceholderPattern, "placeholder pattern");
  const re2::RE2& attribute = built_in_pattern(kAttributePattern, "library attribute pattern");
  std::vector<std::string> placed;
  std::string out;
  // A view into `html`, as are the matches taken from it. That is what makes the pointer
  // differences below valid offsets.
  re2::StringPiece rest(html.data(), html.size());
  re2::StringPiece groups[2];
  while (placeholder.Match(rest, 0, rest.size(), RE2::UNANCHORED, groups, 2)) {
    const re2::StringPiece match = groups[0];
    const re2::StringPiece attributes = groups[1];
    out.append(rest.data(), static_cast<std::size_t>(match.data() - rest.data()));
    // Starts as the placeholder's own text, so an empty script that names no known library is
    // copied through unchanged.
    std::string replacement(match.data(), match.size());
    re2::StringPiece name, version;
    if (RE2::PartialMatch(attributes, attribute, &name, &version)) {
      std::optional<std::string_view> wanted_version;
      if (!version.empty()) wanted_version = std::string_view(version.data(), version.size());
      if (const PageLibrary* library =
              find_page_library(std::string_view(name.data(), name.size()), wanted_version)) {
        // Empty when the library is already on the page, which removes the placeholder. If "b"
        // requires "a", the placeholder for "b" yields both, and a later one for "a" disappears.
        replacement = render_page_library(*library, placed);
      }
    }
    out += replacement;
    // Skips past the match in the input, so inlined library code is not scanned for placeholders.
    // A match is at least a pair of script tags, so the loop moves forward each time.
    rest.remove_prefix(static_cast<std::size_t>(match.data() - rest.data()) + match.size());
  }
  out.append(rest.data(), rest.size());
  return out;
}

Status write_standalone_preview(const fs::path& folder,
                                std::optional<std::string_view> document_format,
                                std::string_view preview_html) {
  const fs::path target = folder / "standalone.html";
  if (document_format && is_interactive_document_format(*document_format)) {
    const std::string text = embed_page_libraries(preview_html);
    // The temporary lies beside the target, hence on the same file system, which rename needs.
    const fs::path temp = storage::unused_temporary_beside(target);
    int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) return fail("write standalone preview failed: {}", errno_text(errno));
    std::string_view rest = text;
    while (!rest.empty()) {
      // write may take fewer bytes than offered, so the loop continues with what is left. A call
      // interrupted by a signal is repeated from the same position.
      ssize_t n = ::write(fd, rest.data(), rest.size());
      if (n < 0) {
        if (errno == EINTR) continue;
        // Saved first because close may change errno.
        int error = errno;
        ::close(fd);
        return fail("write standalone preview failed: {}", errno_text(error));
      }
      rest.remove_prefix(static_cast<std::size_t>(n));
    }
    ::fsync(fd);
    ::close(fd);
    // The rename replaces an existing page in one step, so a reader opens either the old page or
    // the new one. It comes after the fsync so that the name does not move to data that is still
    // unwritten.
    if (::rename(temp.c_str(), target.c_str()) != 0) {
      return fail("write standalone preview failed: {}", errno_text(errno));
    }
    return ok();
  }
  struct stat st {};
  // Reached for other formats and for an absent one. lstat looks at the link itself, so a dangling
  // link is found too, and unlink removes the link rather than its target. A file that is not
  // there is no error.
  if (::lstat(target.c_str(), &st) == 0) ::unlink(target.c_str());
  return ok();
}

// A manifest that is not an object, lacks the format or holds another one, such as "markdown",
// falls through to the template format.
std::string static_site_document_format(const bj::value& manifest) {
  if (const auto* o = manifest.if_object()) {
    if (const auto* document = o->if_contains("document"); document && document->is_object()) {
      const auto* format = document->get_object().if_contains("format");
      if (format && format->is_string() && format->get_string() == "interactive_html_v1") {
        return "interactive_html_v1";
      }
    }
  }
  return "html_template_v1";
}

}  // namespace nuvra::domain::live_artifacts
