// What the board, previs and scene stores share about files and glTF JSON: the component-wise
// containment of canonical paths, the random part of temporary names, publishing a new file
// without replacing, little-endian words and the unsigned-integer reading of JSON members.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include <boost/json/fwd.hpp>

#include "utils/error.h"

namespace nuvra::domain::design_boards {

// True when `path` is `root` or lies below it, compared component by component.
bool path_inside(const std::filesystem::path& root, const std::filesystem::path& path);
// Six random ASCII letters and digits.
Result<std::string> random_name_suffix();

// `bytes` written to the new file `temporary`, flushed to the disk, then moved to `target`
// without replacing anything; the temporary is gone whenever the move did not happen. False
// when the name was taken meanwhile: the caller decides whether that file will do.
Result<bool> publish_new_file(const std::filesystem::path& temporary,
                              const std::filesystem::path& target, std::string_view bytes);

std::uint32_t read_le32(std::string_view bytes, std::size_t at);
// A JSON number written without fraction or exponent and not negative.
std::optional<std::uint64_t> json_unsigned(const boost::json::value* v);
// The member of an object; none for a missing member or a value that is not an object.
const boost::json::value* json_member(const boost::json::value& v, std::string_view key);

}  // namespace nuvra::domain::design_boards
