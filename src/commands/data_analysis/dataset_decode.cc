#include "commands/data_analysis/dataset_decode.h"

#include <iconv.h>

#include <algorithm>
#include <cerrno>
#include <optional>

#include <fmt/format.h>

#include "utils/text.h"

namespace nuvra::commands::data_analysis {
namespace {

using Failure = std::unexpected<std::string>;

// GB18030 to UTF-8; none when any sequence is malformed or cut off.
std::optional<std::string> decode_gb18030(std::string_view bytes) {
  iconv_t cd = iconv_open("UTF-8", "GB18030");
  if (cd == reinterpret_cast<iconv_t>(-1)) return std::nullopt;
  std::string out;
  out.resize(bytes.size() * 4 + 4);
  char* in = const_cast<char*>(bytes.data());
  std::size_t in_left = bytes.size();
  char* to = out.data();
  std::size_t to_left = out.size();
  const std::size_t done = iconv(cd, &in, &in_left, &to, &to_left);
  iconv_close(cd);
  if (done == static_cast<std::size_t>(-1) || in_left != 0) return std::nullopt;
  out.resize(out.size() - to_left);
  return out;
}

// Records of RFC 4180 text: quoted fields with doubled quotes, LF, CR LF or CR line ends. A
// quote that does not open a field is an ordinary character (5" screen), and text after a
// closing quote belongs to the same field, as common readers take it; only an unclosed quote
// and a record of another width than the header are faults.
class RecordReader {
 public:
  RecordReader(std::string_view text, char delimiter) : text_(text), delimiter_(delimiter) {}

  // The next record, none at the end of the text, or why it cannot be read.
  std::expected<std::optional<std::vector<std::string>>, std::string> next() {
    // Empty lines hold no record.
    while (at_ < text_.size() && (text_[at_] == '\n' || text_[at_] == '\r')) ++at_;
    if (at_ >= text_.size()) return std::optional<std::vector<std::string>>();
    const std::size_t line = ++line_;
    std::vector<std::string> fields;
    std::string field;
    while (true) {
      if (at_ < text_.size() && text_[at_] == '"') {
        ++at_;
        while (true) {
          if (at_ >= text_.size())
            return std::unexpected(fmt::format("record {}: a quoted field is not closed", line));
          const char c = text_[at_++];
          if (c != '"') {
            field += c;
            continue;
          }
          if (at_ < text_.size() && text_[at_] == '"') {
            field += '"';
            ++at_;
            continue;
          }
          break;
        }
      }
      while (at_ < text_.size() && text_[at_] != delimiter_ && text_[at_] != '\n' &&
             text_[at_] != '\r')
        field += text_[at_++];
      fields.push_back(std::move(field));
      field.clear();
      if (at_ >= text_.size()) break;
      const char end = text_[at_++];
      if (end == delimiter_) continue;
      if (end == '\r' && at_ < text_.size() && text_[at_] == '\n') ++at_;
      break;
    }
    if (width_ && fields.size() != *width_)
      return std::unexpected(fmt::format("record {} has {} fields, but the header has {}", line,
                                         fields.size(), *width_));
    if (!width_) width_ = fields.size();
    return std::optional(std::move(fields));
  }

 private:
  std::string_view text_;
  char delimiter_;
  std::size_t at_ = 0;
  std::size_t line_ = 0;
  std::optional<std::size_t> width_;
};

}  // namespace

std::expected<DecodedDataset, std::string> decode_delimited_dataset(
    std::string_view bytes, char delimiter, std::uint64_t row_bound,
    const std::vector<std::string>& encoding_candidates) {
  static const std::vector<std::string> kDefaults{"utf-8", "gb18030"};
  const std::vector<std::string>& candidates =
      encoding_candidates.empty() ? kDefaults : encoding_candidates;
  const auto listed = [&](std::string_view name) {
    return std::ranges::find(candidates, name) != candidates.end();
  };

  DecodedDataset out;
  std::string text;
  if (listed("utf-8") && is_valid_utf8(bytes)) {
    text = std::string(bytes);
    out.encoding = "utf-8";
  } else {
    std::optional<std::string> decoded = listed("gb18030") ? decode_gb18030(bytes) : std::nullopt;
    if (!decoded) return Failure("dataset_encoding_unsupported");
    text = std::move(*decoded);
    out.encoding = "gb18030";
  }
  std::string_view view = text;
  if (view.starts_with("\xEF\xBB\xBF")) view.remove_prefix(3);

  RecordReader reader(view, delimiter);
  auto header = reader.next();
  if (!header) return Failure("dataset_parse_failed: " + header.error());
  if (!*header || (*header)->empty() || (*header)->size() > kMaxDatasetColumns ||
      std::ranges::any_of(**header, [](const std::string& name) { return name.empty(); }))
    return Failure("dataset_columns_invalid");
  out.columns = std::move(**header);
  if (row_bound == 0) return Failure("dataset_row_limit_invalid");

  while (true) {
    auto record = reader.next();
    if (!record) return Failure("dataset_parse_failed: " + record.error());
    if (!*record) break;
    if (out.rows.size() >= row_bound) {
      out.truncated = true;
      break;
    }
    out.rows.push_back(std::move(**record));
  }
  return out;
}

}  // namespace nuvra::commands::data_analysis
