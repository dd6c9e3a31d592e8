// Test support for files: read a whole file, write one with its folders, list a folder. Plain
// streams on purpose, so the storage code under test is never its own witness.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace nuvra::testing {

// The whole content of `path`, byte for byte; "" when it cannot be read.
std::string read_file(const std::filesystem::path& path);

// The whole content of `path`; nothing when it cannot be opened.
std::optional<std::string> read_file_if_present(const std::filesystem::path& path);

// Creates the parent folders of `path` and writes `bytes` over whatever file is there. A write
// that does not land fails the running test, so a case never runs on a setup it did not get.
void write_file(const std::filesystem::path& path, std::string_view bytes);

// The names of the entries directly in `folder`. Throws when it cannot be listed, which fails
// the running test.
std::set<std::string> names_in(const std::filesystem::path& folder);

// The permission bits of `path` itself (links not followed), as in "0600"; "missing" when
// there is nothing at `path`.
std::string permissions_of(const std::filesystem::path& path);

// `text` as the byte vector that file and asset contents travel in.
std::vector<std::uint8_t> bytes_of(std::string_view text);

}  // namespace nuvra::testing
