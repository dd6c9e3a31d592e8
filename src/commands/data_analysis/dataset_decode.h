// Comma- and tab-separated bytes as a table of text cells: the encoding chosen from the allowed
// candidates, strict records (every one as wide as the header), at most a row bound of rows.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

namespace nuvra::commands::data_analysis {

struct DecodedDataset {
  std::string encoding;  // "utf-8" or "gb18030"
  std::vector<std::string> columns;
  std::vector<std::vector<std::string>> rows;
  bool truncated = false;  // a record followed the last kept row
};

inline constexpr std::size_t kMaxDatasetColumns = 64;

// No type inference: every cell stays text. The error is a bare code, or
// "dataset_parse_failed: <why>".
std::expected<DecodedDataset, std::string> decode_delimited_dataset(
    std::string_view bytes, char delimiter, std::uint64_t row_bound,
    const std::vector<std::string>& encoding_candidates);

}  // namespace nuvra::commands::data_analysis
