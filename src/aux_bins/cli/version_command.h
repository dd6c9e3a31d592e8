// `nuvra version` and the product banner it writes to standard error for people.
#pragma once

#include <iosfwd>
#include <string_view>

#include "aux_bins/cli/output.h"

namespace nuvra::aux_bins::cli {

inline constexpr std::string_view kCliVersion = "2.9.30";

// The compact banner: artwork, an empty line, the name and version line and the tagline.
// The wide, COLUMNS-dependent layout of a colour terminal arrives with the terminal home.
void print_version_banner(std::ostream& err, std::string_view version, bool color);

// JSON {"version": ...}, or the banner on standard error and "nuvra <version>" on standard
// output. Always 0.
int print_version(const OutputContext& ctx);

}  // namespace nuvra::aux_bins::cli
