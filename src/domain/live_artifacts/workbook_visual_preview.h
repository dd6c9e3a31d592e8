// The pictures of a workbook package's sheets recorded in the package: a "visualPreview"
// object in data.json's "workbook" and in manifest.json's "preview", and the manifest's
// preview state moved to "visual_ready"; and the page pictures of a Word or Excel package.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include <boost/json/fwd.hpp>

#include "utils/error.h"

namespace nuvra::domain::live_artifacts {

// `description` is the renderer's {"sheets": [{"imagePath", "name", "index"?}]}. Every image
// must exist inside the package; all of it is checked before a file is read, so a bad
// description changes nothing. data.json is written first: when manifest.json then fails,
// data.json keeps the new object.
Status attach_workbook_visual_preview(const std::filesystem::path& package,
                                      const boost::json::value& description);

// The page pictures of a Word or Excel package (drawn from its PDF, both inside the package)
// recorded as a "pagePreview" object in manifest.json's "preview": {"schemaVersion",
// "pageCount", "pages": [{"page", "imagePath"}], "pdfPath"}, paths relative to the package.
Status attach_office_page_preview(const std::filesystem::path& package,
                                  const std::vector<std::filesystem::path>& pages,
                                  const std::filesystem::path& pdf);

// After a workbook package is built: its sheets drawn and attached. Neither step fails the
// caller; a failure becomes one warning and the structured preview stays.
void add_workbook_visual_preview(const std::filesystem::path& package,
                                 std::vector<std::string>& warnings);

}  // namespace nuvra::domain::live_artifacts
