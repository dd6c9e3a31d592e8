// Changes to a workbook's package part list and the free names its new parts and output
// files take: replace or add a part, number a new part, drop the calculation chain, ask for
// full recalculation on load, and probe for unused file names and relationship ids.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "domain/domain_pack_executors/spreadsheet_ooxml/ooxml_text.h"

namespace nuvra::domain::spreadsheet_ooxml {

// One search through "<stem>-<n><extension>" for n in [next, end); `next` advances, so a
// second call continues after the last number tried.
struct NumberedPathProbe {
  std::filesystem::path folder;
  std::string stem;
  std::string extension;  // with its leading dot, or empty
  std::int32_t next = 2;
  std::int32_t end = 10000;
};
// The first candidate the file system reports nothing for (a folder counts as taken).
std::optional<std::filesystem::path> next_free_numbered_path(NumberedPathProbe& probe);

struct NumberRange {
  std::int32_t next = 1;
  std::int32_t end = 10000;
};
// The first "rIdNuvraDrawing<n>" whose Id="..." attribute text the relationships lack.
std::optional<std::string> next_free_drawing_relationship_id(NumberRange& range,
                                                             std::string_view relationships);

// Replaces the first part of that name in place, or appends a new one.
void set_package_entry(PackagePartList& parts, std::string_view name, std::string bytes);
// The first n in 1..9999 with no part "<prefix><n>.xml"; 10000 when all are taken.
std::uint32_t next_part_number(const PackagePartList& parts, std::string_view prefix);
// Drops xl/calcChain.xml and, only when it was there, its relationship and override.
bool remove_calc_chain(PackagePartList& parts);
// xl/workbook.xml text asking for full calculation when the workbook is next opened.
std::string set_full_calc_on_load(std::string_view workbook_xml);
// folder/name when free, else the first free "<stem>-<n><ext>" (2..9999), else a UUID name.
// Probes only; the name is not reserved.
std::filesystem::path unique_output_path(const std::filesystem::path& folder,
                                         std::string_view name);

// Moves a finished hidden file to unique_output_path's first free name, never over an existing
// file (a hard link, then the staged name removed), so two writers that probed the same free
// name each end under their own. The staged file is gone afterwards either way.
OoxmlResult<std::filesystem::path> link_under_free_name(const std::filesystem::path& staged,
                                                        const std::filesystem::path& folder,
                                                        std::string_view name,
                                                        std::string_view error_code);

}  // namespace nuvra::domain::spreadsheet_ooxml

namespace nuvra::domain::spreadsheet_ooxml {

// Which error codes a package read or write fails with: "spreadsheet_edit_..." for the edit
// driver, "spreadsheet_chart_..." for the chart writer.
enum class PackageErrorForm { edit, chart };

// Every file entry of the workbook in archive order; directory entries are left out.
OoxmlResult<PackagePartList> read_package_entries(const std::filesystem::path& path,
                                                  PackageErrorForm form);
// The parts as a new archive (deflate level 6, stamped now), written to a hidden temporary
// file beside `path` and renamed over it, so a failed or killed write leaves no partial file.
OoxmlResult<void> write_package_entries(const PackagePartList& parts,
                                        const std::filesystem::path& path,
                                        PackageErrorForm form);

}  // namespace nuvra::domain::spreadsheet_ooxml
