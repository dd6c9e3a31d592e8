// An Office Open XML package built in memory: parts added in order, each a Deflate entry of one
// ZIP archive (libzip), and the common parts every package of the chat office writers carries.
#pragma once

#include <deque>
#include <string>
#include <string_view>

#include "utils/error.h"

typedef struct zip zip_t;
typedef struct zip_source zip_source_t;

namespace nuvra::domain::chat_office {

inline constexpr std::string_view kXmlDeclaration =
    "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>\n";
inline constexpr std::string_view kRelNs =
    "http://schemas.openxmlformats.org/officeDocument/2006/relationships";
inline constexpr std::string_view kPkgRelNs =
    "http://schemas.openxmlformats.org/package/2006/relationships";

class OoxmlPackage {
 public:
  // `kind` names the package in failure texts ("PPTX", "DOCX", "XLSX").
  explicit OoxmlPackage(std::string kind);
  ~OoxmlPackage();
  OoxmlPackage(const OoxmlPackage&) = delete;
  OoxmlPackage& operator=(const OoxmlPackage&) = delete;

  // "Failed to start {kind} entry {name}: {error}" / "Failed to write {kind} entry ...".
  Status add(std::string_view name, std::string bytes);
  // The archive's bytes; "Failed to finish {kind} package: {error}". The package is spent.
  Result<std::string> finish();

 private:
  std::string kind_;
  zip_source_t* target_ = nullptr;
  zip_t* archive_ = nullptr;
  std::string open_error_;
  std::deque<std::string> parts_;  // libzip reads each part's bytes when it closes
};

// "_rels/.rels": rId1 officeDocument to `main_part`, rId2 core and rId3 extended properties.
std::string package_relationships(std::string_view main_part);
// "docProps/app.xml" holding Application and whatever `extra` elements follow it.
std::string app_properties(std::string_view application, std::string_view extra = {});
// "docProps/core.xml": creator and last modifier "Nuvra", created and modified now.
std::string core_properties();

}  // namespace nuvra::domain::chat_office
