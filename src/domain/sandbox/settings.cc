/*
 * Reads, checks and writes the sandbox settings, and computes the digest of the hosts that
 * sandboxes may reach. Host text goes through validate_allowlist_host and normalize_user_host,
 * which reduce it to one spelling, and settings are valid only if their hosts already have that
 * spelling. Reading falls back to defaults when the file is absent, unreadable or invalid, whereas
 * writing reports each failure. An update combines the two: it normalizes the requested hosts,
 * keeps the stored storage folders, writes, and returns what a new read finds.
 */
#include "domain/sandbox/settings.h"

#include <arpa/inet.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstdlib>
#include <set>

#include <boost/json/parse.hpp>
#include <boost/json/value.hpp>

#include "storage/atomic_file.h"
#include "storage_plane/state_layout.h"
#include "utils/hash.h"
#include "utils/text.h"

namespace nuvra::sandbox {

namespace fs = std::filesystem;
namespace bj = boost::json;

namespace {

// This text must always parse as a BundledAllowlist, since shipped_allowlist() ends the process
// otherwise. Adding or removing a host changes egress_allowlist_digest; reordering them does not.
constexpr std::string_view kShippedAllowlist = R"({
  "schemaVersion": 1,
  "port": 443,
  "hosts": [
    "registry.npmjs.org",
    "registry.yarnpkg.com",
    "registry.npmmirror.com",
    "pypi.org",
    "files.pythonhosted.org",
    "crates.io",
    "index.crates.io",
    "static.crates.io",
    "proxy.golang.org",
    "sum.golang.org",
    "github.com",
    "codeload.github.com",
    "objects.githubusercontent.com",
    "gitlab.com",
    "bitbucket.org"
  ],
  "subdomainSuffixes": []
}
)";

// Matched as a whole name or as the ending after a dot. A name without a dot is refused earlier as
// invalid, so only "home.arpa" can match whole.
constexpr std::array<std::string_view, 7> kReservedNames = {
    "localhost", "local", "internal", "lan", "home.arpa", "test", "invalid"};

// Sixteen bytes hold either address form; the parsed value itself is not used.
bool is_ip_address(const std::string& text) {
  unsigned char buffer[16];
  return ::inet_pton(AF_INET, text.c_str(), buffer) == 1 ||
         ::inet_pton(AF_INET6, text.c_str(), buffer) == 1;
}

// Upper case is refused, so the caller must lower the text first.
bool valid_label(std::string_view label) {
  if (label.empty() || label.size() > 63) return false;
  if (label.front() == '-' || label.back() == '-') return false;
  return std::ranges::all_of(label, [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-';
  });
}

// Empty labels are kept so that valid_label can refuse them: "a..b" gives "a", "" and "b". The
// result has at least one label even for empty text, so back() can be used on it.
std::vector<std::string> split_labels(std::string_view host) {
  std::vector<std::string> labels;
  std::size_t start = 0;
  for (;;) {
    const std::size_t dot = host.find('.', start);
    labels.emplace_back(host.substr(start, dot == std::string_view::npos ? dot : dot - start));
    if (dot == std::string_view::npos) return labels;
    start = dot + 1;
  }
}

const char kInvalidMessage[] = "[sandbox_settings_invalid] ";

}  // namespace

// Returns the host in its one accepted spelling, or nothing: " GitHub.com. " becomes "github.com".
// A single label such as "localhost" passes here and is left to normalize_user_host.
std::optional<std::string> validate_allowlist_host(std::string_view text) {
  std::string_view trimmed = trim(text);
  while (!trimmed.empty() && trimmed.back() == '.') trimmed.remove_suffix(1);
  std::string host(trimmed);
  for (char& c : host)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  if (host.empty() || host.size() > 253) return std::nullopt;
  if (is_ip_address(host)) return std::nullopt;
  const auto labels = split_labels(host);
  if (!std::ranges::all_of(labels, valid_label)) return std::nullopt;
  // The last label needs a letter. This stops number-like names such as "1.2.3", which inet_pton
  // does not take as an address.
  if (!std::ranges::any_of(labels.back(), [](char c) { return c >= 'a' && c <= 'z'; }))
    return std::nullopt;
  return host;
}

std::expected<std::string, std::string_view> normalize_user_host(std::string_view text) {
  auto host = validate_allowlist_host(text);
  if (!host || host->find('.') == std::string::npos)
    return std::unexpected(std::string_view("sandbox_host_invalid"));
  for (std::string_view reserved : kReservedNames) {
    // The character before the ending must be a dot, so "app.internal" is private but
    // "app.myinternal" is not. The size comparison comes first so that the index cannot wrap below
    // zero.
    if (*host == reserved ||
        (host->size() > reserved.size() && host->ends_with(reserved) &&
         (*host)[host->size() - reserved.size() - 1] == '.'))
      return std::unexpected(std::string_view("sandbox_host_private"));
  }
  return std::move(*host);
}

std::string_view shipped_allowlist_document() { return kShippedAllowlist; }

// Parsed once, on the first call; the reference stays valid for later callers.
const BundledAllowlist& shipped_allowlist() {
  static const BundledAllowlist list = [] {
    auto read = from_json_text<BundledAllowlist>(kShippedAllowlist);
    if (!read) {
      std::fprintf(stderr, "the shipped allowlist parses: %s\n", read.error().text().c_str());
      std::abort();
    }
    return std::move(*read);
  }();
  return list;
}

std::string egress_allowlist_digest(const std::vector<std::string>& user_hosts) {
  const BundledAllowlist& shipped = shipped_allowlist();
  // The sets sort the hosts and drop duplicates, so the digest depends on which hosts are allowed
  // and not on their order, nor on whether a user host is also shipped. User hosts are taken as
  // given, so another spelling would change the digest.
  std::set<std::string> hosts(user_hosts.begin(), user_hosts.end());
  hosts.insert(shipped.hosts.begin(), shipped.hosts.end());
  const std::set<std::string> suffixes(shipped.subdomain_suffixes.begin(),
                                       shipped.subdomain_suffixes.end());
  std::string input("nuvra-sandbox-egress-allowlist-v1");
  // The zero byte is pushed separately because a string built from a literal stops at the first
  // one. Zero bytes divide the label, hosts and suffixes, and line ends divide the entries, so a
  // host cannot be taken for a suffix.
  input.push_back('\0');
  for (const auto& h : hosts) input.append(h).push_back('\n');
  input.push_back('\0');
  for (const auto& s : suffixes) input.append(s).push_back('\n');
  return "sha256:" + sha256_hex_of_bytes(input);
}

fs::path sandbox_settings_path() { return storage_plane::state_path("sandbox-settings.json"); }

std::optional<std::string> validate_sandbox_settings(const SandboxSettings& s) {
  const auto one_of = [](std::uint32_t v, std::initializer_list<std::uint32_t> allowed) {
    return std::ranges::find(allowed, v) != allowed.end();
  };
  if (!one_of(s.max_command_minutes, {10, 30, 60}))
    return "[sandbox_settings_invalid] maxCommandMinutes must be one of [10, 30, 60].";
  if (!one_of(s.desktop_idle_minutes, {15, 30, 60, 120}) ||
      !one_of(s.desktop_max_hours, {2, 4, 8, 12}))
    return "[sandbox_settings_invalid] desktopIdleMinutes must be one of [15, 30, 60, 120] and "
           "desktopMaxHours one of [2, 4, 8, 12].";
  if (s.user_hosts.size() > kMaxUserHosts)
    return "[sandbox_hosts_too_many] At most 50 hosts can be added.";
  for (const auto& entry : s.user_hosts) {
    auto normalized = normalize_user_host(entry);
    // The entry must already be normalized: "GitHub.com" is refused here although it normalizes
    // well. update_sandbox_settings normalizes before it writes.
    if (!normalized || *normalized != entry)
      return kInvalidMessage + entry + " is not a normalized host.";
  }
  // An absolute host path stands for an absolute Windows path here.
  const auto absolute = [](const std::string& p) { return fs::path(p).is_absolute(); };
  if ((s.storage_root && !absolute(*s.storage_root)) ||
      !std::ranges::all_of(s.previous_storage_roots, absolute) ||
      (s.previous_storage_root && !absolute(*s.previous_storage_root)))
    return "[sandbox_settings_invalid] storage folders must be absolute.";
  return std::nullopt;
}

SandboxSettings read_sandbox_settings(const fs::path& path) {
  auto text = storage::read_file_if_exists(path);
  // The first test covers a failed read, the second an absent file.
  if (!text || !*text) return {};
  auto parsed = from_json_text<SandboxSettings>(**text);
  if (!parsed || validate_sandbox_settings(*parsed)) return {};
  SandboxSettings settings = std::move(*parsed);
  // Moves the single earlier folder into the list, unless it is there already, so that later code
  // needs to look only at the list.
  if (settings.previous_storage_root) {
    std::string earlier = std::move(*settings.previous_storage_root);
    settings.previous_storage_root.reset();
    if (std::ranges::find(settings.previous_storage_roots, earlier) ==
        settings.previous_storage_roots.end())
      settings.previous_storage_roots.push_back(std::move(earlier));
  }
  settings.schema_version = 1;
  return settings;
}

SandboxSettings load_sandbox_settings() { return read_sandbox_settings(sandbox_settings_path()); }

// Works on a copy so that the caller's settings stay unchanged. The single earlier folder is
// dropped without being moved to the list; read_sandbox_settings has done that for settings it
// returned.
std::string sandbox_settings_text(const SandboxSettings& settings) {
  SandboxSettings copy = settings;
  copy.schema_version = 1;
  copy.previous_storage_root.reset();
  return to_json_text(copy, json::Style::kPretty);
}

Status write_sandbox_settings(const fs::path& path, const SandboxSettings& settings) {
  // Validation comes before any change on disk, so refused settings leave the existing file alone.
  if (auto message = validate_sandbox_settings(settings)) return fail(std::move(*message));
  const fs::path folder = path.parent_path();
  // A bare file name has no parent path and is refused.
  if (folder.empty()) return fail("[sandbox_settings_write_failed] no state directory");
  std::error_code ec;
  fs::create_directories(folder, ec);
  if (ec) return fail("[sandbox_settings_write_failed] " + ec.message());
  // A unique temporary name, flushed before the rename and the folder after it: two writers
  // never rename each other's half-written file, and a crash never leaves an empty one.
  if (auto written = storage::write_file_atomic(path, sandbox_settings_text(settings)); !written)
    return fail("[sandbox_settings_write_failed] " + written.error().text());
  return {};
}

Status save_sandbox_settings(const SandboxSettings& settings) {
  return write_sandbox_settings(sandbox_settings_path(), settings);
}

Result<SandboxSettings> update_sandbox_settings(const fs::path& path, SandboxSettings requested) {
  const SandboxSettings stored = read_sandbox_settings(path);
  std::vector<std::string> hosts;
  // The first bad host ends the update before anything is written, and its message quotes the host
  // as entered. Duplicates are dropped after normalizing, so "GitHub.com" and "github.com." count
  // once towards the host limit.
  for (const auto& entry : requested.user_hosts) {
    auto normalized = normalize_user_host(entry);
    if (!normalized)
      return fail("[" + std::string(normalized.error()) + "] " + std::string(trim(entry)));
    if (std::ranges::find(hosts, *normalized) == hosts.end()) hosts.push_back(std::move(*normalized));
  }
  requested.user_hosts = std::move(hosts);
  // Storage folders cannot be changed this way: whatever the request holds is replaced by the
  // stored values.
  requested.storage_root = stored.storage_root;
  requested.previous_storage_roots = stored.previous_storage_roots;
  requested.previous_storage_root.reset();
  NUVRA_TRY(write_sandbox_settings(path, requested));
  return read_sandbox_settings(path);
}

}  // namespace nuvra::sandbox
