// The version command and the compact banner.
#include "aux_bins/cli/version_command.h"

#include <ostream>

#include <boost/json/object.hpp>

namespace nuvra::aux_bins::cli {
namespace {

constexpr std::string_view kArtwork[] = {
    "   ▄▄▄▄▄▄▄",
    " ▄█▀     ▀█▄   █▄    █  █     █  █     █  █▀▀▀▀█▄     ▄█▄",
    "██   ▄█▄   ██  ██▄   █  █     █  █     █  █     █    █▀ ▀█",
    "██  █████  ██  █ ▀█▄ █  █     █  ▀█   █▀  █▄▄▄▄█▀   █▀   ▀█",
    "██   ▀█▀   ██  █   ▀██  █     █   █▄ ▄█   █   ▀█▄   █▀▀▀▀▀█",
    " ▀█▄     ▄█▀   █     █  ▀▄▄▄▄▄▀    ▀█▀    █     █  █▀     ▀█",
    "   ▀▀▀▀▀▀▀",
};

std::string styled(std::string_view sgr, std::string_view text, std::string_view end) {
  return "\x1b[" + std::string(sgr) + "m" + std::string(text) + "\x1b[" + std::string(end) + "m";
}

}  // namespace

void print_version_banner(std::ostream& err, std::string_view version, bool color) {
  for (std::string_view row : kArtwork) {
    err << (color ? styled("1;38;5;203", row, "0") : std::string(row)) << "\n";
  }
  err << "\n";
  if (color) {
    err << styled("1;38;5;203", "nuvra", "0") << " " << styled("2", version, "0") << "  "
        << styled("2", "agent-ready headless operations", "0") << "\n"
        << styled("90", "For agents, CI, and remote servers", "39") << "\n";
  } else {
    err << "nuvra " << version << " agent-ready headless operations\n"
        << "For agents, CI, and remote servers\n";
  }
  err.flush();
}

int print_version(const OutputContext& ctx) {
  if (ctx.json) {
    boost::json::object doc;
    doc["version"] = kCliVersion;
    *ctx.out << pretty_json_line(doc) << std::flush;
    return 0;
  }
  print_version_banner(*ctx.err, kCliVersion, ctx.color);
  *ctx.out << "nuvra " << kCliVersion << "\n" << std::flush;
  return 0;
}

}  // namespace nuvra::aux_bins::cli
