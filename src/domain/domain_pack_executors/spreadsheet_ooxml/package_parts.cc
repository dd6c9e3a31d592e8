/*
 * Edits package parts held in memory and picks unused names for parts, relationships and output
 * files. The part functions search the list from the front and work on the XML as plain text, with
 * no parser. The path functions only probe the file system, except the last one, which claims a
 * name by creating a hard link and probes again if another writer took it first. The numbered
 * searches keep their position in a struct owned by the caller.
 */
#include "domain/domain_pack_executors/spreadsheet_ooxml/package_parts.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <array>
#include <system_error>

#include <fmt/core.h>

#include "utils/ids.h"
#include "utils/text.h"

namespace nuvra::domain::spreadsheet_ooxml {
namespace {

// The status call reports an error for a path that does not exist, so no error means something is
// there.
bool path_taken(const std::filesystem::path& path) {
  std::error_code error;
  // Any entry counts, a dangling link too, so a new file never lands through a link.
  (void)std::filesystem::symlink_status(path, error);
  return !error;
}

bool has_part(const PackagePartList& parts, std::string_view name) {
  return std::any_of(parts.begin(), parts.end(),
                     [&](const PackagePart& part) { return part.first == name; });
}

// Removes every "<element ...../>" span of the text that contains the needle.
std::string remove_empty_elements_naming(std::string text, std::string_view element,
                                         std::string_view needle) {
  // The trailing space keeps longer names out: "<Relationship " does not match the enclosing
  // "<Relationships" tag.
  const std::string opening = fmt::format("<{} ", element);
  std::size_t from = 0;
  while (true) {
    const std::size_t hit = text.find(opening, from);
    if (hit == std::string::npos) break;
    const std::size_t close = text.find("/>", hit);
    if (close == std::string::npos) break;
    const std::size_t end = close + 2;
    if (std::string_view(text).substr(hit, end - hit).find(needle) != std::string_view::npos) {
      // The search position stays put after an erase, because the following text has moved down
      // into the gap. With a kept element it moves past the end instead.
      text.erase(hit, end - hit);
    } else {
      from = end;
    }
  }
  return text;
}

}  // namespace

std::optional<std::filesystem::path> next_free_numbered_path(NumberedPathProbe& probe) {
  while (probe.next < probe.end) {
    // Advanced before the check, so a later call starts after this number even when the candidate
    // is returned and no file is created.
    const std::int32_t n = probe.next++;
    auto candidate = probe.folder / fmt::format("{}-{}{}", probe.stem, n, probe.extension);
    if (!path_taken(candidate)) return candidate;
  }
  return std::nullopt;
}

std::optional<std::string> next_free_drawing_relationship_id(NumberRange& range,
                                                             std::string_view relationships) {
  while (range.next < range.end) {
    const std::int32_t n = range.next++;
    std::string id = fmt::format("rIdNuvraDrawing{}", n);
    // The closing quote is part of the search, so an existing id ending in 10 does not make the id
    // ending in 1 look taken.
    if (relationships.find(fmt::format("Id=\"{}\"", id)) == std::string_view::npos) return id;
  }
  return std::nullopt;
}

void set_package_entry(PackagePartList& parts, std::string_view name, std::string bytes) {
  for (auto& part : parts) {
    if (part.first == name) {
      part.second = std::move(bytes);
      return;
    }
  }
  parts.emplace_back(std::string(name), std::move(bytes));
}

// Returns the lowest gap, not the highest number plus one: with only chart2.xml present the answer
// is 1. Callers must treat 10000 as no free number.
std::uint32_t next_part_number(const PackagePartList& parts, std::string_view prefix) {
  for (std::uint32_t n = 1; n <= 9999; ++n) {
    if (!has_part(parts, fmt::format("{}{}.xml", prefix, n))) return n;
  }
  return 10000;
}

bool remove_calc_chain(PackagePartList& parts) {
  const auto removed = std::erase_if(
      parts, [](const PackagePart& part) { return part.first == "xl/calcChain.xml"; });
  if (removed == 0) return false;
  struct Reference {
    std::string_view part;
    std::string_view element;
    std::string_view needle;
  };
  // The two files name the same part differently: the relationship target is relative to the xl
  // folder, while the content type override uses an absolute part name.
  constexpr std::array<Reference, 2> references = {{
      {"xl/_rels/workbook.xml.rels", "Relationship", "calcChain.xml"},
      {"[Content_Types].xml", "Override", "/xl/calcChain.xml"},
  }};
  for (const auto& reference : references) {
    auto text = chart_package_part_text(parts, reference.part);
    // A reference part that yields no text is skipped, so it is not created as a new entry.
    if (!text) continue;
    set_package_entry(parts, reference.part,
                      remove_empty_elements_naming(std::move(*text), reference.element,
                                                   reference.needle));
  }
  return true;
}

std::string set_full_calc_on_load(std::string_view workbook_xml) {
  std::string text(workbook_xml);
  const std::size_t calc = text.find("<calcPr");
  if (calc != std::string::npos) {
    const std::size_t close = text.find('>', calc);
    // An unfinished tag leaves the text unchanged.
    if (close == std::string::npos) return text;
    const std::string tag = text.substr(calc, close - calc);
    if (tag.find("fullCalcOnLoad=") == std::string::npos) {
      // Inserted right after the element name, so "<calcPr calcId=..." becomes "<calcPr
      // fullCalcOnLoad="1" calcId=...".
      text.insert(calc + std::string_view("<calcPr").size(), " fullCalcOnLoad=\"1\"");
      return text;
    }
    std::string updated = tag;
    replace_all(updated, "fullCalcOnLoad=\"0\"", "fullCalcOnLoad=\"1\"");
    replace_all(updated, "fullCalcOnLoad='0'", "fullCalcOnLoad='1'");
    // The tag text starts with "<calcPr" and was cut from the first place that occurs, so this
    // search finds the same position again.
    text.replace(text.find(tag), tag.size(), updated);
    return text;
  }
  // The workbook elements that follow calcPr in schema order.
  constexpr std::array<std::string_view, 10> followers = {
      "<oleSize",       "<customWorkbookViews", "<pivotCaches",     "<smartTagPr",
      "<smartTagTypes", "<webPublishing",       "<fileRecoveryPr",  "<webPublishObjects",
      "<extLst",        "</workbook>"};
  std::size_t at = std::string::npos;
  // npos is the largest size_t value, so followers that are absent never win the minimum. The
  // result is the earliest follower present, with the closing workbook tag as the last resort.
  for (auto follower : followers) at = std::min(at, text.find(follower));
  if (at == std::string::npos) return text;
  text.insert(at, "<calcPr fullCalcOnLoad=\"1\"/>");
  return text;
}

std::filesystem::path unique_output_path(const std::filesystem::path& folder,
                                         std::string_view name) {
  auto candidate = folder / std::filesystem::path(std::string(name));
  if (!path_taken(candidate)) return candidate;
  const std::filesystem::path file{std::string(name)};
  std::string stem = file.stem().string();
  // The stem is empty when the name is empty, for example; the folder itself then counts as taken
  // and the first numbered try is "output-2".
  if (stem.empty()) stem = "output";
  const std::string extension = file.extension().string();
  NumberedPathProbe probe{folder, stem, extension, 2, 10000};
  if (auto free = next_free_numbered_path(probe)) return *free;
  return folder / fmt::format("{}-{}{}", stem, new_uuid_v4(), extension);
}

OoxmlResult<std::filesystem::path> link_under_free_name(const std::filesystem::path& staged,
                                                        const std::filesystem::path& folder,
                                                        std::string_view name,
                                                        std::string_view error_code) {
  // Failure paths go through here so that the staged file is removed. An error from the removal is
  // ignored to keep the original message.
  const auto fail = [&](std::string message) {
    std::error_code ignored;
    std::filesystem::remove(staged, ignored);
    return std::unexpected(OoxmlError{std::string(error_code), std::move(message)});
  };
  for (int attempt = 0; attempt < 64; ++attempt) {
    const std::filesystem::path target = unique_output_path(folder, name);
    // link fails with EEXIST instead of replacing an existing entry, which makes probe and claim
    // safe against other writers. Both paths must be on one file system, since hard links cannot
    // cross.
    if (::link(staged.c_str(), target.c_str()) == 0) {
      std::error_code ignored;
      std::filesystem::remove(staged, ignored);
      return target;
    }
    // Only a lost race is worth another probe. Other errors end the call at once, and 64 lost
    // races end it too.
    if (errno != EEXIST)
      return fail(fmt::format("Failed to write {}: {}", target.string(), std::strerror(errno)));
  }
  return fail(fmt::format("No free output name for {} in {}.", name, folder.string()));
}

}  // namespace nuvra::domain::spreadsheet_ooxml
