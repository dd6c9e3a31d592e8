// The version command and the compact banner.
#include "aux_bins/cli/version_command.h"

#include <cstdint>
#include <cstdlib>
#include <ostream>
#include <utility>

#include <boost/json/object.hpp>

namespace nuvra::aux_bins::cli {
namespace {

// The emblem and the product word in block letters: 9 rows within 72 columns.
constexpr std::string_view kCompactArtwork[] = {
    "",
    "   ▄▄▄▄▄▄▄",
    " ▄█▀     ▀█▄   █▄    █  █     █  █     █  █▀▀▀▀█▄     ▄█▄",
    "██   ▄█▄   ██  ██▄   █  █     █  █     █  █     █    █▀ ▀█",
    "██  █████  ██  █ ▀█▄ █  █     █  ▀█   █▀  █▄▄▄▄█▀   █▀   ▀█",
    "██   ▀█▀   ██  █   ▀██  █     █   █▄ ▄█   █   ▀█▄   █▀▀▀▀▀█",
    " ▀█▄     ▄█▀   █     █  ▀▄▄▄▄▄▀    ▀█▀    █     █  █▀     ▀█",
    "   ▀▀▀▀▀▀▀",
    "",
};

// The same, larger: 14 rows within 96 columns.
constexpr std::string_view kWideArtwork[] = {
    "     ▄▄▄▄▄▄▄▄▄",
    "   ▄██▀▀▀▀▀▀▀██▄",
    " ▄█▀           ▀█▄    ██▄      ██  ██       ██  ██       ██  ████████▄        ▄██▄",
    "██      ▄█▄      ██   ███▄     ██  ██       ██  ██       ██  ██      ▀█▄     ▄█▀▀█▄",
    "██     █████     ██   ██ ▀█▄   ██  ██       ██  ▀█▄     ▄█▀  ██       ██    ▄█▀  ▀█▄",
    "██    ███████    ██   ██   ▀█▄ ██  ██       ██   ██     ██   ██▄▄▄▄▄▄█▀    ▄█▀    ▀█▄",
    "██     █████     ██   ██     ▀███  ██       ██    █▄   ▄█    ██    ▀█▄     ██▄▄▄▄▄▄██",
    "██      ▀█▀      ██   ██       ██  ▀█▄     ▄█▀    ▀█▄ ▄█▀    ██      ▀█▄   ██▀▀▀▀▀▀██",
    " ▀█▄           ▄█▀    ██       ██    ▀▀▀▀▀▀▀        ▀█▀      ██        ██  ██      ██",
    "   ▀██▄▄▄▄▄▄▄██▀",
    "     ▀▀▀▀▀▀▀▀▀",
    "",
    "",
    "",
};

constexpr std::string_view kTagline = "agent-ready headless operations";
// Only the compact layout prints this line; the wide one has its box instead.
constexpr std::string_view kAudience = "For agents, CI, and remote servers";

// Wraps text in a terminal style and closes it with the caller's code: 0 ends all attributes, 39
// only the foreground colour, so bold pieces need 0. For example, 97, x and 39 give ESC[97m, x,
// ESC[39m.
std::string styled(std::string_view sgr, std::string_view text, std::string_view end) {
  return "\x1b[" + std::string(sgr) + "m" + std::string(text) + "\x1b[" + std::string(end) + "m";
}

// Counts UTF-8 code points by leaving out continuation bytes (10xxxxxx): ─ takes three bytes and
// counts as one. The result equals columns only for characters one cell wide.
std::size_t char_len(std::string_view text) {
  std::size_t n = 0;
  for (unsigned char c : text) n += (c & 0xC0) != 0x80;
  return n;
}

// A whole decimal number of at most 103 in COLUMNS ("+" allowed, no overflow).
bool narrow_terminal() {
  const char* env = std::getenv("COLUMNS");
  if (env == nullptr) return false;
  std::string_view text(env);
  if (text.starts_with('+')) text.remove_prefix(1);
  // An empty value and a lone + are treated like an unset variable, which leaves the wide layout
  // in place.
  if (text.empty()) return false;
  std::uint64_t n = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    // Tested before the multiplication, because n * 10 plus the digit would wrap around and a huge
    // number could then pass for a narrow width.
    if (n > (UINT64_MAX - static_cast<std::uint64_t>(c - '0')) / 10) return false;
    n = n * 10 + static_cast<std::uint64_t>(c - '0');
  }
  return n <= 103;
}

void print_wide(std::ostream& err, std::string_view version) {
  err << "\n";
  for (std::size_t i = 0; i < std::size(kWideArtwork); ++i) {
    const std::string_view colour = i < 2 ? "203" : i == 2 ? "209" : i < 5 ? "215" : "131";
    err << styled("1;38;5;" + std::string(colour), kWideArtwork[i], "0") << "\n";
  }
  err << "\n";
  std::string rule;
  // 96 cells between the corners, the width that the rows below must fill as well.
  for (int i = 0; i < 96; ++i) rule += "─";
  err << styled("38;5;131", "┌" + rule + "┐", "39") << "\n";
  // Kept in a named string because rows holds only views; a temporary would be gone before the
  // loop reads it.
  const std::string head = "nuvra v" + std::string(version);
  const std::pair<std::string_view, std::string_view> rows[] = {
      {head, kTagline},
      {"Surface", "Agent · CI · remote servers · desktop diagnostics"},
      {"Contract", "--json for automation · --no-input for headless runs"}};
  for (std::size_t i = 0; i < std::size(rows); ++i) {
    const auto& [label, value] = rows[i];
    // The label cell is at least 12 columns: a space and Contract make 9, padded to 11, then one
    // more space. The name row is longer (14 with v2.9.30, then 15), and the value is padded until
    // both reach 96. Lengths are taken before styling, since char_len would count the escape
    // codes. Nothing is cut, so a longer text would push the right border out.
    std::string cell = " " + std::string(label);
    while (char_len(cell) < 11) cell += ' ';
    cell += ' ';
    std::string rest(value);
    while (char_len(cell) + char_len(rest) < 96) rest += ' ';
    err << styled("38;5;131", "│", "39") << styled(i == 0 ? "1;38;5;203" : "1;38;5;215", cell, "0")
        << styled("97", rest, "39") << styled("38;5;131", "│", "39") << "\n";
  }
  err << styled("38;5;131", "└" + rule + "┘", "39") << "\n";
}

}  // namespace

void print_version_banner(std::ostream& err, std::string_view version, bool color) {
  // Without colour COLUMNS is not consulted at all.
  if (color && !narrow_terminal()) {
    print_wide(err, version);
    err.flush();
    return;
  }
  for (std::string_view row : kCompactArtwork) {
    err << (color ? styled("1;38;5;203", row, "0") : std::string(row)) << "\n";
  }
  err << "\n";
  if (color) {
    err << styled("1;38;5;203", "nuvra", "0") << " " << styled("2", version, "0") << "  "
        << styled("2", kTagline, "0") << "\n"
        << styled("90", kAudience, "39") << "\n";
  } else {
    // One space before the tagline here, two in the coloured line.
    err << "nuvra " << version << " " << kTagline << "\n" << kAudience << "\n";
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
  // The banner is flushed before the version line is written, so it comes first on a shared
  // terminal, while a pipe on standard output receives just that line.
  print_version_banner(*ctx.err, kCliVersion, ctx.color);
  *ctx.out << "nuvra " << kCliVersion << "\n" << std::flush;
  return 0;
}

}  // namespace nuvra::aux_bins::cli
