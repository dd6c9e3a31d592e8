// The values a saved workbook (.xlsx) shows on one sheet, as a rectangular table of texts taken
// from the cached cell values; formulas are never evaluated. Also the package helpers the
// office package inspection shares: opening a package from bytes, reading one part within an
// unpacked-size budget, parsing a part as XML.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <pugixml.hpp>

#include "utils/error.h"
#include "utils/record.h"

typedef struct zip zip_t;

namespace nuvra::domain::chat_office {

inline constexpr std::uint64_t kSavedWorkbookBudget = 67'108'864;
inline constexpr std::uint64_t kMaxSavedRows = 100'000;
inline constexpr std::size_t kMaxSavedColumns = 128;

struct SavedSheet {
  std::string name;
  std::vector<std::vector<std::string>> rows;
  friend bool operator==(const SavedSheet&, const SavedSheet&) = default;
};
NUVRA_RECORD(SavedSheet, "SavedSheet", field("name", &T::name), field("rows", &T::rows))

// An open package over its own copy of the bytes.
class OfficePackage {
 public:
  ~OfficePackage();
  OfficePackage(const OfficePackage&) = delete;
  OfficePackage& operator=(const OfficePackage&) = delete;
  zip_t* archive() const { return archive_; }

 private:
  friend Result<std::unique_ptr<OfficePackage>> open_zip_package(std::string_view bytes);
  OfficePackage() = default;
  std::string bytes_;
  zip_t* archive_ = nullptr;
};

// The zip reader's own error text on failure.
Result<std::unique_ptr<OfficePackage>> open_zip_package(std::string_view bytes);
// "Failed to read Office archive: {cause}".
Result<std::unique_ptr<OfficePackage>> open_office_package(std::string_view bytes);
// None when the part does not exist; "Saved workbook exceeds unpacked export budget" past the
// budget, which shrinks by what is read.
Result<std::optional<std::string>> read_package_part_text(const OfficePackage& package,
                                                          std::string_view part,
                                                          std::uint64_t& budget);
// "Failed to parse {part} XML: {cause}".
Result<std::unique_ptr<pugi::xml_document>> parse_xml_document(std::string_view text,
                                                               std::string_view part);

std::vector<std::string> read_shared_strings(const pugi::xml_document& doc);
Result<std::string> saved_cell_text(const pugi::xml_node& cell,
                                    const std::vector<std::string>& shared);
// "A" is 0; none for an empty text or anything but letters.
std::optional<std::size_t> column_index_from_letters(std::string_view letters);
std::string resolve_sheet_part_path(std::string_view target);
// White space runs as one blank, the ends trimmed.
std::string normalize_whitespace(std::string_view text);

Result<SavedSheet> read_saved_workbook_sheet(std::string_view bytes,
                                             const std::optional<std::string>& sheet_name);

}  // namespace nuvra::domain::chat_office
