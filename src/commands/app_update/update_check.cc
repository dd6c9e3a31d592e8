/*
 * Asks the update endpoints whether a newer version exists and turns the answer into the update
 * info that callers show, plus a pending update when an installer can fetch it. A check first
 * settles the kind of copy: one managed by the store returns without a request, a portable one
 * reads a small release manifest, and an installed one reads the updater manifest. Endpoints are
 * tried in turn with the global channel first, and a mirror's answer counts only under stricter
 * rules. A second group fetches the release document and accepts its announcement only when it
 * matches the pending update's identity.
 */
#include "commands/app_update/update_check.h"

#include <algorithm>
#include <cctype>
#include <cstdlib>

#include <boost/json.hpp>
#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>

#include "domain/install_settings/install_settings.h"
#include "storage_plane/data_dir.h"
#include "storage_plane/package_identity.h"
#include "utils/cloud_deployment.h"
#include "utils/http_client/http_client.h"
#include "utils/json_members.h"
#include "utils/json_reader.h"
#include "utils/logging.h"
#include "utils/product_version.h"
#include "utils/record.h"
#include "utils/semver.h"
#include "utils/text.h"

namespace nuvra::commands::app_update {
namespace bj = boost::json;
namespace hc = utils::http_client;
namespace dau = domain::app_update;

namespace {

// The system and processor are fixed here and not detected; they choose the manifest entry and the
// portable manifest's name.
constexpr std::string_view kOsName = "windows";
constexpr std::string_view kArchName = "x86_64";
// The installer kind of this build's installed copy.
constexpr std::string_view kInstallerKind = "nsis";
// 1 MiB, the limit for both kinds of update manifest.
constexpr std::size_t kMaxManifestBytes = 1 << 20;
constexpr std::size_t kMaxReleaseDocumentBytes = 65536;

std::string base_from_env(const char* name, std::string_view fallback) {
  const char* value = std::getenv(name);
  std::string base =
      value != nullptr && !trim(value).empty() ? std::string(trim(value)) : std::string(fallback);
  while (!base.empty() && base.back() == '/') base.pop_back();
  return base;
}

// "scheme://host:port" of a URL in lower case, empty when it does not parse.
std::string origin_of(std::string_view url) {
  auto parsed = boost::urls::parse_absolute_uri(url);
  if (!parsed) return {};
  std::string out = ascii_lowercase(parsed->scheme()) + "://" + ascii_lowercase(parsed->host());
  // The port is kept as written, so an address that spells out its default port has a different
  // origin from one that leaves it out.
  if (parsed->has_port()) out += ":" + std::string(parsed->port());
  return out;
}

// Moves the global channel to the front and keeps the order of the rest: mirror, global becomes
// global, mirror. A mirror is therefore asked only after the global channel gave no usable answer.
std::vector<std::string> global_first(std::vector<std::string> urls, const UpdateHosts& hosts) {
  std::stable_partition(urls.begin(), urls.end(),
                        [&](const std::string& u) { return is_global_channel(u, hosts); });
  return urls;
}

// A missing member and one of another type look the same to the caller; where that matters, the
// caller tests for presence itself.
std::optional<std::string> text_member(const bj::object& o, std::string_view key) {
  const bj::value* v = o.if_contains(key);
  if (v == nullptr || !v->is_string()) return std::nullopt;
  return std::string(v->get_string());
}

// Empty parts are kept: "en-" gives "en" and an empty part, and empty text gives one empty part.
// The language tag test relies on this to refuse stray hyphens.
std::vector<std::string_view> split_at(std::string_view s, char sep) {
  std::vector<std::string_view> out;
  while (true) {
    const std::size_t at = s.find(sep);
    // With no separator left, the position is npos and substr takes all the remaining text.
    out.push_back(s.substr(0, at));
    if (at == std::string_view::npos) return out;
    s.remove_prefix(at + 1);
  }
}

// Accepts tags such as "en" or "zh-Hans-CN": first two or three letters, then parts of two to
// eight letters or digits. "e", "en-" and "en-x" are refused.
bool is_language_tag(std::string_view key) {
  if (key.empty() || key.size() > 20) return false;
  bool first = true;
  for (std::string_view part : split_at(key, '-')) {
    // True for an empty part as well, so the length limits below have to refuse it.
    const bool letters =
        std::all_of(part.begin(), part.end(), [](unsigned char c) { return std::isalpha(c) != 0; });
    const bool alnum =
        std::all_of(part.begin(), part.end(), [](unsigned char c) { return std::isalnum(c) != 0; });
    if (first ? !(letters && part.size() >= 2 && part.size() <= 3)
              : !(alnum && part.size() >= 2 && part.size() <= 8)) {
      return false;
    }
    first = false;
  }
  return true;
}

// Pads to two digits, 7 to "07"; meant for values from 0 to 99.
std::string two(int v) { return v < 10 ? "0" + std::to_string(v) : std::to_string(v); }

// The store package is tested first, so a copy that is both packaged and portable counts as
// packaged. Only a copy that is neither may install updates.
SelfUpdateRestriction restriction_for(bool packaged, bool portable) {
  if (packaged) return {false, false, std::string(kStoreHint)};
  if (portable) return {true, false, std::string(kPortableHint)};
  return {false, true, std::nullopt};
}

hc::HttpRequest update_request(std::string url, std::chrono::seconds timeout) {
  hc::HttpRequest request;
  request.url = std::move(url);
  request.timeout = timeout;
  request.connect_timeout = std::chrono::seconds(15);
  request.user_agent = "nuvra-updater/" + std::string(kProductVersion);
  // Without a usable proxy setting both proxy members keep their defaults.
  if (auto proxy = updater_proxy_url()) {
    request.http_proxy = *proxy;
    request.https_proxy = *proxy;
  }
  return request;
}

// Goes through the endpoints until one gives an answer that counts. Transport failures, bad
// statuses, unreadable manifests and mirror answers that do not count all lead to the next
// endpoint.
Result<UpdateCheckOutcome> installed_copy_check(std::string_view running,
                                                const std::optional<AppSelfUpdateInfo>& previous,
                                                const UpdateHosts& hosts, bool mainland) {
  const SelfUpdateRestriction restriction = self_update_restriction();
  for (const std::string& url :
       global_first(update_manifest_urls(kOsName, mainland, hosts), hosts)) {
    const bool global = is_global_channel(url, hosts);
    hc::HttpRequest request = update_request(url, std::chrono::seconds(15));
    request.headers.emplace_back("Accept", "application/json");
    const hc::HttpReply reply = hc::fetch(request, kMaxManifestBytes);
    // An endpoint that fails is only the next one's turn; a check that no endpoint answers is
    // a failed check, kept as "checkError" in the state. A machine offline or behind a proxy
    // meets these at every start, so they are logged, not warned.
    if (reply.failure) {
      NUVRA_LOG_INFO(kLogTarget, "[AppUpdate] update endpoint {} failed: {}", url,
                     reply.failure->message);
      continue;
    }
    std::optional<PendingUpdate> pending;
    // Status 204 means the endpoint has no update and sends no body, so there is nothing to read
    // and pending stays empty.
    if (reply.status != 204) {
      // A body cut at the size limit is refused like a bad status, since its JSON would be
      // incomplete.
      if (reply.status < 200 || reply.status > 299 || reply.body_truncated) {
        NUVRA_LOG_INFO(kLogTarget, "[AppUpdate] update endpoint {} answered {}", url,
                       hc::http_status_text(reply.status));
        continue;
      }
      auto read = read_updater_manifest(reply.body, running);
      if (!read) {
        NUVRA_LOG_INFO(kLogTarget, "[AppUpdate] update manifest of {} refused: {}", url,
                       read.error().text());
        continue;
      }
      pending = std::move(*read);
    }
    // Built anew for each endpoint, so nothing of a refused answer stays in the next one.
    AppSelfUpdateInfo info = restricted_update_info(running, restriction);
    info.configured = true;
    if (!pending) {
      // A mirror that knows no update is not trusted over the global channel.
      if (!global) continue;
      info.update_source = "global";
      return UpdateCheckOutcome{std::move(info), std::nullopt};
    }
    info.update_available = true;
    info.latest_version = pending->version;
    info.download_url = pending->download_url;
    info.release_notes = pending->notes;
    if (pending->date) info.release_date = render_release_date(*pending->date);
    info.update_source = global ? "global" : "cn";
    // The manifest is parsed a second time because the pending update carries only the plain
    // notes. Localized notes that break the rules are left out and do not fail the check.
    if (auto raw = json::parse(pending->raw_manifest); raw && raw->is_object()) {
      if (auto notes = normalize_localized_notes(raw->get_object().if_contains("notes_localized")))
        info.release_notes_localized = std::move(*notes);
    }
    if (!global && !accept_mirror_result(info, previous)) continue;
    return UpdateCheckOutcome{std::move(info), std::move(pending)};
  }
  // Reached also when endpoints did answer but no answer counted, for example when the global
  // channel failed and the mirror knew of no update.
  return fail("{}", kAllEndpointsUnreachable);
}

// Never fails as a call: trouble is told in the info's error member, with the portable restriction
// filled in so that the caller still knows the kind of copy.
AppSelfUpdateInfo portable_check(std::string_view running,
                                 const std::optional<AppSelfUpdateInfo>& previous,
                                 const UpdateHosts& hosts, bool mainland) {
  AppSelfUpdateInfo failed = restricted_update_info(running, restriction_for(false, true));
  const auto name = portable_manifest_name(kOsName, kArchName);
  if (!name) {
    failed.error = "Portable update check failed: unsupported platform or architecture.";
    return failed;
  }
  std::vector<std::string> urls;
  // The mirror is offered only with the mainland hint, and global_first still puts it second.
  if (mainland) urls.push_back(hosts.cn + "/portable/" + *name);
  urls.push_back(hosts.global + "/portable/" + *name);
  for (const std::string& url : global_first(urls, hosts)) {
    hc::HttpRequest request = update_request(url, std::chrono::seconds(15));
    const hc::HttpReply reply = hc::fetch(request, kMaxManifestBytes);
    if (reply.failure) {
      NUVRA_LOG_WARN(kLogTarget, "Failed to request portable update endpoint: {}",
                     reply.failure->message);
      continue;
    }
    if (reply.status < 200 || reply.status > 299) {
      NUVRA_LOG_WARN(kLogTarget, "Portable update endpoint returned non-success status: {}",
                     hc::http_status_text(reply.status));
      continue;
    }
    auto manifest = from_json_text<PortableReleaseManifest>(reply.body);
    if (!manifest) {
      NUVRA_LOG_WARN(kLogTarget, "Failed to parse portable update manifest: {}",
                     manifest.error().text());
      continue;
    }
    // An empty result means this manifest does not count, and the next endpoint is asked.
    if (auto info = portable_update_info(url, running, *manifest, previous, hosts)) return *info;
  }
  failed.error = std::string(kAllEndpointsUnreachable);
  return failed;
}

}  // namespace

// Fills in what is known before a request is made. The configured flag is left to the caller, so
// the failed results built from this keep its default.
AppSelfUpdateInfo restricted_update_info(std::string_view running, const SelfUpdateRestriction& r) {
  AppSelfUpdateInfo info;
  info.current_version = std::string(running);
  info.portable_mode = r.portable_mode;
  info.install_supported = r.install_supported;
  info.action_hint = r.action_hint;
  return info;
}

UpdateHosts update_hosts() {
  return {base_from_env("NUVRA_ENDPOINT_UPDATE_GLOBAL", "https://download.nuvra.app"),
          base_from_env("NUVRA_ENDPOINT_UPDATE_CN", "https://download.nuvra.cn"),
          base_from_env("NUVRA_ENDPOINT_NUVRA_CLOUD", cloud_origin())};
}

// The empty test matters: without it, two addresses that both fail to parse would have equal
// origins. Paths play no part, so every manifest under the global host belongs to the channel.
bool is_global_channel(std::string_view url, const UpdateHosts& hosts) {
  const std::string origin = origin_of(url);
  return !origin.empty() && origin == origin_of(hosts.global);
}

SelfUpdateRestriction self_update_restriction() {
  auto packaged = storage_plane::windows_package_identity();
  // When the package identity cannot be read, the copy counts as not packaged.
  return restriction_for(packaged && *packaged, storage_plane::portable_root().has_value());
}

// Made without any request: the store does the updating, so the info names the store and a hint
// but no version and no download.
AppSelfUpdateInfo store_managed_update_info(std::string_view running_version, bool macos) {
  AppSelfUpdateInfo info;
  info.configured = true;
  info.current_version = std::string(running_version);
  info.update_source = macos ? "mac_app_store" : "microsoft_store";
  info.action_hint =
      macos ? std::string("Open the Mac App Store to update Nuvra.") : std::string(kStoreHint);
  return info;
}

// Only the Windows manifest has a mirror; for Linux and macOS the mainland hint changes nothing.
std::vector<std::string> update_manifest_urls(std::string_view os_name, bool mainland,
                                              const UpdateHosts& hosts) {
  if (os_name == "linux") return {hosts.global + "/desktop/update/linux-beta/latest.json"};
  if (os_name == "macos") return {hosts.global + "/desktop/update/macos/latest.json"};
  if (mainland) {
    return {hosts.cn + "/desktop/update/latest.json", hosts.global + "/desktop/update/latest.json"};
  }
  return {hosts.global + "/desktop/update/latest.json"};
}

// "windows" with "x86_64" gives "latest-windows-x64.json". 64-bit ARM is known for macOS only, so
// the same processor name with "windows" gives no name.
std::optional<std::string> portable_manifest_name(std::string_view os_name,
                                                  std::string_view arch_name) {
  std::string arch;
  if (arch_name == "x86_64") arch = "x64";
  if (arch_name == "aarch64" && os_name == "macos") arch = "arm64";
  if (arch.empty() || (os_name != "windows" && os_name != "linux" && os_name != "macos")) {
    return std::nullopt;
  }
  return "latest-" + std::string(os_name) + "-" + arch + ".json";
}

std::optional<std::string> updater_proxy_url() {
  const auto settings = domain::install_settings::load_install_proxy_settings();
  // The HTTPS proxy wins whenever it is set. If it is then blank or not an absolute URI the result
  // is no proxy; the general one is not tried in its place.
  const std::optional<std::string>& chosen =
      settings.https_proxy ? settings.https_proxy : settings.proxy;
  if (!chosen) return std::nullopt;
  const std::string value(trim(*chosen));
  if (value.empty() || !boost::urls::parse_absolute_uri(value)) return std::nullopt;
  return value;
}

// All or nothing: one bad tag, one value that is not text or one text out of range drops the whole
// map.
std::optional<std::map<std::string, std::string>> normalize_localized_notes(
    const bj::value* value) {
  if (value == nullptr || !value->is_object()) return std::nullopt;
  const bj::object& o = value->get_object();
  if (o.empty() || o.size() > 16) return std::nullopt;
  std::map<std::string, std::string> out;
  std::size_t total = 0;
  for (const auto& [key, text] : o) {
    if (!is_language_tag(key) || !text.is_string()) return std::nullopt;
    const std::string_view trimmed = trim(std::string_view(text.get_string()));
    if (trimmed.empty() || trimmed.size() > 12000) return std::nullopt;
    // Sizes are bytes after trimming. Four texts of 12,000 reach 48,000 and pass; a fifth of even
    // one byte is over.
    total += trimmed.size();
    if (total > 48000) return std::nullopt;
    out[std::string(key)] = std::string(trimmed);
  }
  return out;
}

bool accept_mirror_result(const AppSelfUpdateInfo& next,
                          const std::optional<AppSelfUpdateInfo>& previous) {
  if (!previous || !previous->update_available || !previous->latest_version ||
      !next.latest_version) {
    return true;
  }
  return !is_newer_version(*previous->latest_version, *next.latest_version);
}

std::optional<std::string> render_release_date(std::string_view text) {
  // YYYY-MM-DDTHH:MM:SS[.frac](Z|+HH:MM|-HH:MM)
  const auto digits = [&](std::size_t at, std::size_t n) -> std::optional<int> {
    // Running past the end is no number, so the offset digits can be asked for without a length
    // test first.
    if (at + n > text.size()) return std::nullopt;
    int v = 0;
    for (std::size_t i = at; i < at + n; ++i) {
      if (!std::isdigit(static_cast<unsigned char>(text[i]))) return std::nullopt;
      v = v * 10 + (text[i] - '0');
    }
    return v;
  };
  // Twenty characters is the shortest form, 19 for date and time and one for Z. Testing this first
  // keeps the fixed positions below, and the one read at 19, inside the text.
  if (text.size() < 20 || text[4] != '-' || text[7] != '-' ||
      (text[10] != 'T' && text[10] != 't' && text[10] != ' ') || text[13] != ':' ||
      text[16] != ':') {
    return std::nullopt;
  }
  auto year = digits(0, 4), month = digits(5, 2), day = digits(8, 2), hour = digits(11, 2),
       minute = digits(14, 2), second = digits(17, 2);
  // Second 60 is let through for a leap second.
  if (!year || !month || !day || !hour || !minute || !second || *month < 1 || *month > 12 ||
      *day < 1 || *day > 31 || *hour > 23 || *minute > 59 || *second > 60) {
    return std::nullopt;
  }
  std::size_t at = 19;
  std::string fraction;
  if (text[at] == '.') {
    ++at;
    while (at < text.size() && std::isdigit(static_cast<unsigned char>(text[at]))) {
      fraction.push_back(text[at++]);
    }
    // A point needs one to nine digits after it, down to nanoseconds.
    if (fraction.empty() || fraction.size() > 9) return std::nullopt;
  }
  while (!fraction.empty() && fraction.back() == '0') fraction.pop_back();
  // The output has a fraction in every case, so a whole second ends in ".0".
  if (fraction.empty()) fraction = "0";
  std::string offset;
  // What is left must be exactly the offset; any text after it is refused.
  const std::string_view rest = text.substr(at);
  if (rest == "Z" || rest == "z") {
    offset = "+00:00:00";
  } else if (rest.size() == 6 && (rest[0] == '+' || rest[0] == '-') && rest[3] == ':') {
    auto oh = digits(at + 1, 2), om = digits(at + 4, 2);
    if (!oh || !om || *oh > 23 || *om > 59) return std::nullopt;
    offset = std::string(1, rest[0]) + two(*oh) + ":" + two(*om) + ":00";
  } else {
    return std::nullopt;
  }
  return std::to_string(*year) + "-" + two(*month) + "-" + two(*day) + " " + std::to_string(*hour) +
         ":" + two(*minute) + ":" + two(*second) + "." + fraction + " " + offset;
}

// Gathers what a release document must agree with. The target becomes system and processor,
// "windows-x86_64", the key used in the document's platforms.
ReleaseIdentity release_identity(const PendingUpdate& pending) {
  std::string url = pending.download_url;
  if (auto parsed = boost::urls::parse_absolute_uri(url)) {
    // Brings scheme and host to one letter case, because the package address test compares them as
    // written. The path stays as it is; an address that does not parse is passed on unchanged.
    boost::urls::url normal(*parsed);
    normal.normalize_scheme();
    normal.normalize_authority();
    url = std::string(normal.buffer());
  }
  return ReleaseIdentity{pending.version, pending.current_version,
                         pending.target + "-" + std::string(kArchName), url, pending.signature};
}

// Has three results: an error for a manifest that breaks the rules, an empty optional when its
// version is not newer than the running one, and otherwise the pending update.
Result<std::optional<PendingUpdate>> read_updater_manifest(std::string_view body,
                                                           std::string_view running) {
  NUVRA_TRY_LET(bj::value doc, json::parse(body));
  if (!doc.is_object()) return fail("the update manifest is not an object");
  const bj::object& o = doc.get_object();
  auto version = text_member(o, "version");
  if (!version || !is_semantic_version(*version)) {
    return fail("the update manifest has no semantic version");
  }
  auto date = text_member(o, "pub_date");
  // A missing date is fine, but one that is present must be a readable text; the contains test
  // tells the two apart.
  if (o.contains("pub_date") && (!date || !render_release_date(*date))) {
    return fail("the update manifest's pub_date is not an RFC 3339 date-time");
  }
  const bj::value* platforms = o.if_contains("platforms");
  if (platforms != nullptr && !platforms->is_object()) {
    return fail("the update manifest's platforms is not an object");
  }
  if (platforms != nullptr) {
    // Every entry is checked, not just this system's, so one incomplete entry for another platform
    // refuses the manifest. The reads of url and signature further down depend on this check.
    for (const auto& [key, entry] : platforms->get_object()) {
      if (!entry.is_object() || !text_member(entry.get_object(), "url") ||
          !text_member(entry.get_object(), "signature")) {
        return fail("the update manifest's platform entry {} lacks url or signature",
                    std::string_view(key));
      }
    }
  } else if (!text_member(o, "url") || !text_member(o, "signature")) {
    return fail("the update manifest has neither platforms nor url and signature");
  }
  // Comes after the checks, so a broken manifest is an error even when it offers nothing new.
  if (!is_newer_version(*version, running)) return std::optional<PendingUpdate>();
  const bj::object* entry = &o;
  if (platforms != nullptr) {
    const std::string base = std::string(kOsName) + "-" + std::string(kArchName);
    // The entry for the installer kind, "windows-x86_64-nsis", goes before the general
    // "windows-x86_64".
    const bj::value* found =
        platforms->get_object().if_contains(base + "-" + std::string(kInstallerKind));
    if (found == nullptr) found = platforms->get_object().if_contains(base);
    if (found == nullptr) return fail("the update manifest has no entry for {}", base);
    entry = &found->get_object();
  }
  PendingUpdate pending;
  pending.current_version = std::string(running);
  pending.version = *version;
  pending.date = date;
  pending.download_url = *text_member(*entry, "url");
  pending.signature = *text_member(*entry, "signature");
  pending.notes = text_member(o, "notes");
  // Kept whole, because the caller reads the localized notes from it.
  pending.raw_manifest = std::string(body);
  pending.target = std::string(kOsName);
  pending.proxy = updater_proxy_url();
  return std::optional<PendingUpdate>(std::move(pending));
}

// Turns a portable manifest into update info, or gives nothing when the next endpoint should be
// asked. The global channel may also report that there is no update; a mirror may not.
std::optional<AppSelfUpdateInfo> portable_update_info(
    const std::string& manifest_url, std::string_view running,
    const PortableReleaseManifest& manifest, const std::optional<AppSelfUpdateInfo>& previous,
    const UpdateHosts& hosts) {
  const bool global = is_global_channel(manifest_url, hosts);
  const bool newer = is_newer_version(manifest.version, running);
  if (!is_semantic_version(manifest.version)) return std::nullopt;
  // From the global channel a version that is not newer goes on and yields an info without an
  // available update.
  if (!global && !newer) return std::nullopt;
  auto parsed = boost::urls::parse_absolute_uri(manifest_url);
  if (!parsed) return std::nullopt;
  boost::urls::url download(*parsed);
  // A view that edits the download address in place. The package lies beside its manifest, so the
  // last segment is exchanged for the file name: /portable/latest-windows-x64.json with file
  // "a.zip" becomes /portable/a.zip.
  auto segments = download.segments();
  // An address ending in a slash has an empty last segment, which must go before the real one can
  // be replaced.
  if (!segments.empty() && segments.back().empty()) segments.pop_back();
  if (!segments.empty()) segments.pop_back();
  segments.push_back(manifest.file);
  AppSelfUpdateInfo info = restricted_update_info(running, restriction_for(false, true));
  info.configured = true;
  info.update_available = newer;
  info.latest_version = std::string(trim(manifest.version));
  info.download_url = std::string(download.buffer());
  info.release_notes = manifest.notes;
  // Localized notes that do not parse or break the limits are left out; the offer stands without
  // them.
  if (manifest.notes_localized) {
    if (auto raw = json::parse(manifest.notes_localized->text)) {
      if (auto notes = normalize_localized_notes(&*raw)) info.release_notes_localized = *notes;
    }
  }
  info.release_date = manifest.pub_date;
  info.update_source = global ? "global" : "cn";
  // The comparison needs the offered version in the info, so it follows the filling in.
  if (!global && !accept_mirror_result(info, previous)) return std::nullopt;
  return info;
}

// The order matters: the store test returns before settings are loaded or a request is made, and
// the proxy settings reach the environment before either kind of check uses the network. Only an
// installed copy can return a pending update.
Result<UpdateCheckOutcome> check_app_update(std::string_view running,
                                            const std::optional<AppSelfUpdateInfo>& previous) {
  auto packaged = storage_plane::windows_package_identity();
  if (packaged && *packaged) {
    return UpdateCheckOutcome{store_managed_update_info(running, false), std::nullopt};
  }
  const auto settings = domain::install_settings::load_install_proxy_settings();
  domain::install_settings::apply_proxy_environment(settings);
  // Without a region hint only the global channel is asked.
  const bool mainland = settings.region_hint_mainland_china.value_or(false);
  const UpdateHosts hosts = update_hosts();
  if (storage_plane::portable_root()) {
    return UpdateCheckOutcome{portable_check(running, previous, hosts, mainland), std::nullopt};
  }
  return installed_copy_check(running, previous, hosts, mainland);
}

// Accepts a plain https address on the global or mirror host whose path lies in the folder of this
// version. A port, user name, query or fragment refuses it.
bool is_release_package_url(std::string_view url, std::string_view version, std::string_view target,
                            const UpdateHosts& hosts) {
  auto parsed = boost::urls::parse_absolute_uri(url);
  if (!parsed || parsed->scheme() != "https" || parsed->has_port() || parsed->has_userinfo() ||
      parsed->has_query() || parsed->has_fragment()) {
    return false;
  }
  const auto host_of_base = [](const std::string& base) -> std::string {
    auto b = boost::urls::parse_absolute_uri(base);
    return b ? std::string(b->host()) : std::string();
  };
  const std::string host(parsed->host());
  if (host != host_of_base(hosts.global) && host != host_of_base(hosts.cn)) return false;
  // For 3.0.0 the path must begin with /desktop/update/3.0.0/. The closing slash keeps 3.0.0-beta
  // from passing as 3.0.0.
  const std::string prefix = "/desktop/update/" +
                             std::string(target == "linux-x86_64" ? "linux-beta/" : "") +
                             std::string(version) + "/";
  return std::string_view(parsed->path()).starts_with(prefix);
}

// Returns the announcement only if the document describes the very release that is pending: same
// version, signature and package path. Any mismatch gives an empty result without a reason. With
// document_text given, the announcement is read from that text and not from the parsed value.
std::optional<dau::AppSelfUpdateAnnouncement> validate_release_announcement(
    const bj::value& document, const ReleaseIdentity& identity, const UpdateHosts& hosts,
    std::optional<std::string_view> document_text) {
  if (!document.is_object()) return std::nullopt;
  const bj::object& d = document.get_object();
  const bj::value* schema = d.if_contains("schemaVersion");
  // Boost.JSON can hold a whole number as signed or unsigned, so both are accepted; 1.0 is a
  // double and is refused.
  if (schema == nullptr || !((schema->is_uint64() && schema->get_uint64() == 1) ||
                             (schema->is_int64() && schema->get_int64() == 1))) {
    return std::nullopt;
  }
  const bj::value* release = d.if_contains("release");
  const bj::value* announcement = d.if_contains("announcement");
  if (release == nullptr || announcement == nullptr || !release->is_object() ||
      !announcement->is_object()) {
    return std::nullopt;
  }
  const bj::object& r = release->get_object();
  const bj::object& a = announcement->get_object();
  // A missing version is an empty optional, which equals no text, so absence is refused by the
  // same comparison.
  if (text_member(r, "version") != identity.version ||
      text_member(a, "version") != identity.version) {
    return std::nullopt;
  }
  const auto sha = text_member(r, "manifestSha256");
  // A SHA-256 in hex has 64 digits. The two values are compared as text, so a difference in letter
  // case is a mismatch.
  if (!sha || sha->size() != 64 ||
      !std::all_of(sha->begin(), sha->end(),
                   [](unsigned char c) { return std::isxdigit(c) != 0; }) ||
      text_member(a, "manifestSha256") != sha) {
    return std::nullopt;
  }
  const bj::value* platforms = r.if_contains("platforms");
  if (platforms == nullptr || !platforms->is_object()) return std::nullopt;
  const bj::value* entry = platforms->get_object().if_contains(identity.target);
  if (entry == nullptr || !entry->is_object()) return std::nullopt;
  const bj::value* updater = entry->get_object().if_contains("updater");
  if (updater == nullptr || !updater->is_object()) return std::nullopt;
  const auto signature = text_member(updater->get_object(), "signature");
  const auto url = text_member(updater->get_object(), "url");
  if (signature != identity.signature || !url) return std::nullopt;
  // Both addresses are tested, and the path comparison below relies on it: it reads the parse
  // results without checking them again.
  if (!is_release_package_url(*url, identity.version, identity.target, hosts) ||
      !is_release_package_url(identity.url, identity.version, identity.target, hosts)) {
    return std::nullopt;
  }
  // Only the paths must agree, so the document may name one host while the pending update came
  // from the other.
  if (boost::urls::parse_absolute_uri(*url)->path() !=
      boost::urls::parse_absolute_uri(identity.url)->path()) {
    return std::nullopt;
  }
  std::optional<std::string_view> announcement_text;
  if (document_text) {
    announcement_text = json::member_text(*document_text, "announcement");
    if (!announcement_text) return std::nullopt;
  }
  // The typed read and the length limits come last, after the release is known to match.
  auto read = announcement_text ? from_json_text<dau::AppSelfUpdateAnnouncement>(*announcement_text)
                                : from_json_value<dau::AppSelfUpdateAnnouncement>(*announcement);
  if (!read || !dau::announcement_within_limits(*read)) return std::nullopt;
  return *read;
}

// Every failure gives an empty result. The wait is 5 s, against 15 s for the manifests.
std::optional<std::string> fetch_release_document() {
  hc::HttpRequest request = update_request(update_hosts().cloud + "/api/desktop/releases/current",
                                           std::chrono::seconds(5));
  // One byte more than the limit is asked for, so a document of exactly 65,536 bytes passes and a
  // longer one shows itself.
  const hc::HttpReply reply = hc::fetch(request, kMaxReleaseDocumentBytes + 1);
  if (reply.failure || reply.status < 200 || reply.status > 299) return std::nullopt;
  if (auto length = reply.header("content-length")) {
    // The limit has five digits, so more than six characters is refused unread, which also keeps
    // the conversion from overflowing. Text that is no number reads as 0 and leaves the decision
    // to the size of the body below.
    if (trim(*length).size() > 6 ||
        std::strtoull(std::string(trim(*length)).c_str(), nullptr, 10) > kMaxReleaseDocumentBytes) {
      return std::nullopt;
    }
  }
  if (reply.body_truncated || reply.body.size() > kMaxReleaseDocumentBytes) return std::nullopt;
  return reply.body;
}

}  // namespace nuvra::commands::app_update
