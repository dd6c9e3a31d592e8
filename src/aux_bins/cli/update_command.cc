// Update check: endpoints of the global host first, then the others; the first manifest that
// is accepted ends the check. Failing endpoints are warnings, never a failed command.
#include "aux_bins/cli/update_command.h"

#include <algorithm>
#include <cstdlib>
#include <ostream>

#include <boost/json/object.hpp>

#include "aux_bins/cli/support_routines.h"
#include "aux_bins/cli/version_command.h"
#include "storage_plane/data_dir.h"
#include "storage_plane/package_identity.h"
#include "utils/http_client/http_client.h"
#include "utils/json_reader.h"
#include "utils/logging.h"
#include "utils/semver.h"
#include "utils/text.h"

#ifndef NUVRA_UPDATE_GLOBAL_HOST
#define NUVRA_UPDATE_GLOBAL_HOST "download.nuvra.app"
#endif

namespace nuvra::aux_bins::cli {
namespace bj = boost::json;
namespace hc = utils::http_client;

namespace {

constexpr std::string_view kLogTarget = "nuvra::commands::app_update";
constexpr std::string_view kStoreHint =
    "Updates are managed by Microsoft Store. Open Microsoft Store > Library > Get updates.";
constexpr std::string_view kPortableHint =
    "Portable mode detected. Download the latest Nuvra portable package and replace the current "
    "folder.";
// Shared by the portable and the installed check, for when the loop ends without an accepted
// manifest.
constexpr std::string_view kUnreachable =
    "Update check failed: all update endpoints were unreachable. Configure HTTP/HTTPS proxy and "
    "try again.";

// The pieces are views into `s`, so its text must outlive them. Empty pieces are kept: "a,,b"
// gives "a", "" and "b", and an empty input gives one empty piece. Callers drop the blanks
// themselves.
std::vector<std::string_view> split(std::string_view s, char sep) {
  std::vector<std::string_view> out;
  std::size_t start = 0;
  while (true) {
    const std::size_t at = s.find(sep, start);
    out.push_back(s.substr(start, at == std::string_view::npos ? at : at - start));
    if (at == std::string_view::npos) return out;
    start = at + 1;
  }
}

// Reduces a URL to the host for comparison: "u@Host:8443/a" after the scheme becomes "host".
// Without "://" the text is read from its start.
std::string host_of(std::string_view url) {
  std::size_t start = url.find("://");
  start = start == std::string_view::npos ? 0 : start + 3;
  std::string_view rest = url.substr(start);
  // The path, query and fragment must go first; otherwise an "@" or ":" inside them would be taken
  // for the end of the user part or the start of the port.
  rest = rest.substr(0, rest.find_first_of("/?#"));
  if (const std::size_t at = rest.rfind('@'); at != std::string_view::npos)
    rest.remove_prefix(at + 1);
  // A bracketed IPv6 host is full of colons, so it is cut after "]" and not at the first ":". If
  // "]" is absent, npos + 1 wraps to 0 and the host is empty.
  if (!rest.empty() && rest.front() == '[') return std::string(rest.substr(0, rest.find(']') + 1));
  return ascii_lowercase(rest.substr(0, rest.find(':')));
}

// Works on its own copy, so the caller's list keeps its order. The partition is stable: b,
// global1, c, global2 becomes global1, global2, b, c, which keeps the configured order within both
// groups.
std::vector<std::string> global_first(std::vector<std::string> endpoints, std::string_view host) {
  std::stable_partition(endpoints.begin(), endpoints.end(),
                        [&](const std::string& e) { return host_of(e) == host; });
  return endpoints;
}

// A value of another type counts as missing, so a manifest with a numeric "version" is treated
// like one without it.
std::optional<std::string> text_member(const bj::object& o, std::string_view key) {
  const bj::value* v = o.if_contains(key);
  if (v == nullptr || !v->is_string()) return std::nullopt;
  return std::string(v->get_string());
}

// Entries that are not text are dropped one by one. An object without any text entry gives an
// empty map, while a missing or non-object member gives no map.
std::optional<std::map<std::string, std::string>> localized(const bj::object& o) {
  const bj::value* v = o.if_contains("notes_localized");
  if (v == nullptr || !v->is_object()) return std::nullopt;
  std::map<std::string, std::string> out;
  for (const auto& [k, text] : v->get_object()) {
    if (text.is_string()) out[std::string(k)] = std::string(text.get_string());
  }
  return out;
}

// Fills in what is known without a manifest, for successful and failed checks alike. `configured`
// and `update_source` are not set here; callers add them only once a manifest is accepted, so a
// failed record carries no source.
AppSelfUpdateInfo base_record(std::string_view current, const UpdateInstallSupport& support) {
  AppSelfUpdateInfo info;
  info.current_version = std::string(current);
  info.portable_mode = support.portable_mode;
  info.install_supported = support.install_supported;
  info.action_hint = support.hint;
  return info;
}

// A JSON object manifest from a 2xx answer, else the warning that passes over the endpoint.
std::optional<bj::object> fetch_manifest(const UpdateFetch& fetch, const std::string& url,
                                         bool portable) {
  // The message is passed as an argument and not as the format, so braces in error text are not
  // read as placeholders.
  const auto warn = [](std::string message) { NUVRA_LOG_WARN(kLogTarget, "{}", message); };
  const std::string prefix = portable ? "Portable update endpoint" : "Update endpoint";
  const UpdateFetchReply reply = fetch(url);
  // Without an HTTP answer there is no status worth judging, so this comes before the range check.
  if (reply.failure) {
    warn((portable ? "Failed to request portable update endpoint: "
                   : "Failed to request update endpoint: ") +
         *reply.failure);
    return std::nullopt;
  }
  // Both ends are included. A redirect status that reaches this point also passes over the
  // endpoint.
  if (reply.status < 200 || reply.status > 299) {
    warn(prefix + " returned non-success status: " + std::to_string(reply.status));
    return std::nullopt;
  }
  auto parsed = json::parse(reply.body);
  // Valid JSON of another kind, such as an array, is rejected as well. The parser's error text may
  // be read only when parsing failed, hence the test inside the message.
  if (!parsed || !parsed->is_object()) {
    warn((portable ? "Failed to parse portable update manifest: "
                   : "Failed to parse update response: ") +
         (parsed ? std::string("not an object") : parsed.error().text()));
    return std::nullopt;
  }
  return parsed->get_object();
}

}  // namespace

std::string_view update_global_host() { return NUVRA_UPDATE_GLOBAL_HOST; }

// Answers without contacting any endpoint. run_update_command looks for this exact `update_source`
// text to choose its output, so the two must change together.
AppSelfUpdateInfo store_update_info(std::string_view current_version) {
  AppSelfUpdateInfo info;
  info.configured = true;
  info.current_version = std::string(current_version);
  info.update_source = "microsoft_store";
  info.action_hint = std::string(kStoreHint);
  return info;
}

// The values are portable mode, install supported and hint. Package identity is tested first, so a
// packaged app counts as a Store install even if a portable root exists. If the identity lookup
// fails, the app is treated as not packaged.
UpdateInstallSupport update_install_support() {
  auto packaged = storage_plane::windows_package_identity();
  if (packaged && *packaged) return {false, false, std::string(kStoreHint)};
  if (storage_plane::portable_root()) return {true, false, std::string(kPortableHint)};
  return {false, true, std::nullopt};
}

// The environment variable replaces the built-in list and does not add to it. Blanks around
// entries are trimmed and empty entries dropped: " a , ,b" gives "a" and "b".
std::vector<std::string> update_channel_endpoints() {
  if (const char* listed = std::getenv("NUVRA_UPDATE_ENDPOINTS")) {
    std::vector<std::string> out;
    for (std::string_view part : split(listed, ',')) {
      if (!trim(part).empty()) out.emplace_back(trim(part));
    }
    return out;
  }
  return {"https://" + std::string(update_global_host()) + "/nuvra/releases/latest.json",
          "https://download.nuvra.cn/nuvra/releases/latest.json"};
}

// Reads the same variable as update_channel_endpoints, so when it is set, portable and installed
// copies ask the same endpoints.
std::optional<std::vector<std::string>> portable_update_endpoints() {
  // The portable package is built for one platform and architecture.
  if (const char* listed = std::getenv("NUVRA_UPDATE_ENDPOINTS")) {
    std::vector<std::string> out;
    for (std::string_view part : split(listed, ',')) {
      if (!trim(part).empty()) out.emplace_back(trim(part));
    }
    return out;
  }
  return std::vector<std::string>{
      "https://" + std::string(update_global_host()) + "/nuvra/portable/windows-x86_64.json",
      "https://download.nuvra.cn/nuvra/portable/windows-x86_64.json"};
}

// Problems are reported in the `error` field of the record. All network access goes through
// `fetch`, so the choice of endpoint and manifest can be run with made-up replies.
AppSelfUpdateInfo check_app_update(const UpdateCheckSetup& setup, const UpdateFetch& fetch,
                                   std::string_view current) {
  if (setup.packaged) return store_update_info(current);
  const UpdateInstallSupport& support = setup.support;
  if (support.portable_mode) {
    AppSelfUpdateInfo failed = base_record(current, support);
    // No list at all means there is no portable package for this system, which has its own
    // message. An empty list is different and runs through the loop below.
    if (!setup.portable_endpoints) {
      failed.error = "Portable update check failed: unsupported platform or architecture.";
      return failed;
    }
    for (const std::string& url : global_first(*setup.portable_endpoints, setup.global_host)) {
      auto manifest = fetch_manifest(fetch, url, true);
      if (!manifest) continue;
      auto version = text_member(*manifest, "version");
      // The test for a missing version must come first, as the second part dereferences it.
      if (!version || !is_semantic_version(*version)) {
        NUVRA_LOG_WARN(kLogTarget, "Failed to parse portable update manifest: {}",
                       "version is missing or invalid");
        continue;
      }
      AppSelfUpdateInfo info = base_record(current, support);
      info.configured = true;
      // A portable manifest is accepted whether or not it is newer. One with the same version ends
      // the check with `update_available` false.
      info.update_available = is_newer_version(*version, current);
      info.latest_version = *version;
      info.release_notes = text_member(*manifest, "notes");
      info.release_date = text_member(*manifest, "pub_date");
      info.release_notes_localized = localized(*manifest);
      // Set only for portable copies, whose user replaces the folder by hand.
      info.download_url = text_member(*manifest, "url");
      // Every host other than the global one is labelled "cn", including hosts that come from the
      // environment variable.
      info.update_source = host_of(url) == setup.global_host ? "global" : "cn";
      return info;
    }
    failed.error = std::string(kUnreachable);
    return failed;
  }
  for (const std::string& url : global_first(setup.endpoints, setup.global_host)) {
    const std::string channel = host_of(url) == setup.global_host ? "global" : "cn";
    auto manifest = fetch_manifest(fetch, url, false);
    if (!manifest) continue;
    auto version = text_member(*manifest, "version");
    if (!version || !is_semantic_version(*version)) continue;
    const bool newer = is_newer_version(*version, current);
    // A manifest from a non-global host ends the check only if it is newer. With 1.2.0 installed,
    // a "cn" manifest for 1.2.0 is passed over, while the same manifest from the global host is
    // accepted and reports that the app is up to date.
    if (channel == "cn" && !newer) continue;
    AppSelfUpdateInfo info = base_record(current, support);
    info.configured = true;
    info.update_available = newer;
    info.latest_version = *version;
    info.release_notes = text_member(*manifest, "notes");
    info.release_date = text_member(*manifest, "pub_date");
    info.release_notes_localized = localized(*manifest);
    info.update_source = channel;
    return info;
  }
  AppSelfUpdateInfo failed = base_record(current, support);
  failed.error = std::string(kUnreachable);
  return failed;
}

Result<AppSelfUpdateInfo> check_cli_app_update() {
  UpdateCheckSetup setup;
  auto packaged = storage_plane::windows_package_identity();
  // The first test covers a failed lookup, the second its value. update_install_support makes the
  // same test, so `packaged` and `support` follow the same rule.
  setup.packaged = packaged && *packaged;
  setup.support = update_install_support();
  setup.endpoints = update_channel_endpoints();
  setup.portable_endpoints = portable_update_endpoints();
  setup.global_host = std::string(update_global_host());
  // Done before `fetch` can be called, as the lambda below uses the client.
  hc::initialize_http_client();
  const UpdateFetch fetch = [](const std::string& url) {
    hc::HttpRequest request;
    request.url = url;
    // The limit applies to each request, and endpoints are tried one after another, so several
    // dead endpoints add up their waits.
    request.timeout = std::chrono::seconds(15);
    request.user_agent = "nuvra/" + std::string(kCliVersion);
    // A manifest is small; more than this is not one.
    const hc::HttpReply reply = hc::fetch(request, 1 << 20);
    UpdateFetchReply out;
    out.status = reply.status;
    out.body = reply.body;
    if (reply.failure) out.failure = reply.failure->message;
    return out;
  };
  return check_app_update(setup, fetch, kCliVersion);
}

// Returns 0 even when no endpoint gave a manifest: the reason is then in the record and is printed
// as a normal line. In JSON mode no spinner is created, and only the record goes to the output.
int run_update_command(const OutputContext& ctx) {
  if (ctx.json) {
    auto info = check_cli_app_update();
    if (!info) return report_cli_error(ctx, "command_failed", info.error().text());
    *ctx.out << pretty_json_line(to_json_value(*info)) << std::flush;
    return 0;
  }
  // Declared outside the block so that it outlives the spinner; this first value is replaced by
  // the check.
  Result<AppSelfUpdateInfo> info = fail("update check did not run");
  {
    // The spinner writes to the error stream and is destroyed at the end of the block, before the
    // result is printed.
    auto spinner = new_progress_spinner(*ctx.err, "Checking for updates...", ctx.color);
    if (!spinner) return report_cli_error(ctx, "command_failed", spinner.error().text());
    info = check_cli_app_update();
  }
  if (!info) return report_cli_error(ctx, "command_failed", info.error().text());
  std::ostream& out = *ctx.out;
  print_banner_title(out, "App Update", ctx.color);
  out << "\n";
  print_field_row(out, "current", info->current_version, ctx.color);
  // Tested before `update_available`, which store_update_info does not set. In the other order a
  // Store copy would be reported as up to date, though nothing was checked.
  if (info->update_source == "microsoft_store") {
    print_field_row(out, "updates", info->action_hint.value_or("Managed by Microsoft Store"),
                    ctx.color);
  } else if (!info->update_available) {
    if (info->error) {
      // The text may contain parts that came from outside. It is cleaned before the colour codes
      // are added, so that they are not affected.
      const std::string line = sanitize_terminal_text(*info->error);
      out << "  " << (ctx.color ? "\x1b[33m" + line + "\x1b[0m" : line) << "\n";
    } else if (ctx.color) {
      out << "  \x1b[32m✓\x1b[0m \x1b[32mAlready up to date\x1b[0m\n";
    } else {
      out << "  + Already up to date\n";
    }
  } else {
    if (info->latest_version) {
      print_field_row(out, "latest", *info->latest_version + " (update available)", ctx.color);
    }
    if (info->release_notes) print_field_row(out, "notes", *info->release_notes, ctx.color);
  }
  // Missing after a failed check, because no endpoint was accepted as the source.
  if (info->update_source) print_field_row(out, "source", *info->update_source, ctx.color);
  out << std::flush;
  return 0;
}

}  // namespace nuvra::aux_bins::cli
