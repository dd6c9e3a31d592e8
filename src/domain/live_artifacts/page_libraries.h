// Page libraries and standalone previews: the registry of the script libraries the program
// carries (a schema-2 manifest plus the files, each offered only when its digest matches),
// putting them inline in place of their placeholders, and "standalone.html" beside
// "preview.html" for the interactive formats.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/value.hpp>

#include "utils/error.h"

namespace nuvra::domain::live_artifacts {

// One file the program carries: its name in the manifest, its bytes and, for libraries that
// have one, the licence notice appended to the inline element.
struct EmbeddedPageFile {
  std::string_view file;
  std::string_view bytes;
  std::string_view licence;
};

std::string_view embedded_page_library_manifest();
std::vector<EmbeddedPageFile> embedded_page_library_files();
// GSAP's core alone, without the plugins the gsap page library adds (video scenes use it).
std::string_view embedded_gsap_core_script();

// One available version of a library: the current one or an earlier one still offered.
struct PageLibrary {
  std::string name;
  std::string version;
  std::vector<std::string> requires_libraries;
  std::string script;
  std::string licence;
  bool current = false;
};

class PageLibraryRegistry {
 public:
  PageLibraryRegistry() = default;
  // Entries keep manifest order, each library's current version before its earlier ones.
  // Entries whose file is missing or whose SHA-256 differs from the manifest's are left out.
  static PageLibraryRegistry from_manifest(std::string_view manifest_text,
                                           const std::vector<EmbeddedPageFile>& files);
  const std::vector<PageLibrary>& libraries() const { return libraries_; }

 private:
  std::vector<PageLibrary> libraries_;
};

// The registry built once from what the program carries (a ScopedOverride replaces it).
const PageLibraryRegistry& page_library_registry();

// With a version: that exact version (current or earlier); without: the current one. Names
// and versions are compared as given (pages' values are lower-cased before the lookup).
const PageLibrary* find_page_library(std::string_view name,
                                     std::optional<std::string_view> version);

// The inline element of `library`, its required libraries' elements first; empty when the
// page already holds it. `placed` is the page's list of libraries put inline so far.
std::string render_page_library(const PageLibrary& library, std::vector<std::string>& placed);

// Every empty placeholder script naming a library the registry holds becomes the library's
// inline element, required libraries first, each library once a page. Never fails.
std::string embed_page_libraries(std::string_view html);

// Interactive formats get "standalone.html" (written through ".standalone.html.tmp");
// others lose a stale one. "write standalone preview failed: <cause>".
Status write_standalone_preview(const std::filesystem::path& folder,
                                std::optional<std::string_view> document_format,
                                std::string_view preview_html);

// "interactive_html_v1" when the manifest's document format is exactly that, else
// "html_template_v1".
std::string static_site_document_format(const boost::json::value& manifest);

}  // namespace nuvra::domain::live_artifacts
