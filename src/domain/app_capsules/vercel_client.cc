/*
 * Turns a capsule's manifest into a finished Vercel deployment in a fixed order: token, team,
 * source package, digests, create, upload, second create, polling. deploy_app_capsule_to_vercel
 * drives these steps, and the first one that fails ends the run with its message. A VercelSession
 * carries the token, team and base address into the requests, while the upload workers share one
 * UploadState. The JSON helpers read replies leniently, so a missing or mistyped member counts as
 * absent and the caller picks the fallback. The dry run shares the project naming but sends
 * nothing.
 */
#include "domain/app_capsules/vercel_client.h"

#include <openssl/evp.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <exception>
#include <mutex>
#include <thread>

#include <boost/json.hpp>

#include "domain/app_capsules/detection.h"
#include "domain/app_capsules/provider_tokens.h"
#include "utils/http_client/http_client.h"
#include "utils/text.h"

namespace nuvra::domain::app_capsules {
namespace {

namespace bj = boost::json;
namespace fs = std::filesystem;
namespace http = utils::http_client;

// Applies to one request, such as a single file's upload, not to the deployment as a whole.
constexpr auto kRequestTimeout = std::chrono::seconds(120);
constexpr std::size_t kUploadWorkers = 6;
constexpr auto kPollPause = std::chrono::seconds(3);
// Together with the pause this bounds the wait: for a deployment not yet ready when created, 200
// requests have 199 pauses of three seconds between them, 597 seconds of sleep plus the requests'
// own time.
constexpr int kMaxStatusRequests = 200;
// A deployment that is ready but still lacks its alias is asked about at most ten more times,
// about 30 seconds of pauses. After that it is returned as it stands, not failed.
constexpr int kMaxAliasWaits = 10;
// Limits the reason or detail quoted from a reply; the fixed wording around it is not counted.
constexpr std::size_t kDetailChars = 300;

// A blank input counts as not given, and the spaces around a real one are dropped: " team_1 "
// becomes "team_1".
std::optional<std::string> given(const std::optional<std::string>& text) {
  return trimmed_non_blank_owned(text ? std::optional<std::string_view>(*text) : std::nullopt);
}

// Two digits for each byte, high half first, so 0x0a gives "0a". The letters must stay lower-case
// because file_digest_in_list compares digests exactly.
std::string hex_of(const unsigned char* bytes, unsigned int n) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(n * 2);
  for (unsigned int i = 0; i < n; ++i) {
    out.push_back(kHex[bytes[i] >> 4]);
    out.push_back(kHex[bytes[i] & 15]);
  }
  return out;
}

// The buffer has room for the largest digest; SHA-1 fills 20 bytes of it, which become 40
// characters.
std::string sha1_hex(std::string_view bytes) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  EVP_Digest(bytes.data(), bytes.size(), digest, &n, EVP_sha1(), nullptr);
  return hex_of(digest, n);
}

// The pointer returned points into `v`, so it must not outlive it. Null covers a value that is no
// object, an absent key and a member of another type alike.
const bj::object* object_at(const bj::value& v, std::string_view key) {
  const bj::object* o = v.if_object();
  if (o == nullptr) return nullptr;
  const bj::value* m = o->if_contains(key);
  return m ? m->if_object() : nullptr;
}

// Accepts a null object so that lookups can be chained without a check between them. A blank text
// counts as absent, which lets callers fall back to another source.
std::optional<std::string> text_member(const bj::object* o, std::string_view key) {
  if (o == nullptr) return std::nullopt;
  const bj::value* m = o->if_contains(key);
  if (m == nullptr || !m->is_string()) return std::nullopt;
  return trimmed_non_blank_owned(std::string_view(m->get_string()));
}
std::optional<std::string> text_member(const bj::value& v, std::string_view key) {
  return text_member(v.if_object(), key);
}

// Changes only a to z and leaves other bytes alone, whatever the locale, so a state sent as
// "canceled" matches "CANCELED".
std::string upper_ascii(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return out;
}

// The first of "readyState", "state", "status" that is a text; none when empty.
std::optional<std::string> deployment_state(const bj::value& v) {
  const bj::object* o = v.if_object();
  if (o == nullptr) return std::nullopt;
  for (std::string_view key : {"readyState", "state", "status"}) {
    const bj::value* m = o->if_contains(key);
    if (m == nullptr || !m->is_string()) continue;
    std::string state = upper_ascii(trim(std::string_view(m->get_string())));
    // A blank text ends the search instead of moving on: with "readyState" blank and "status" set
    // to "READY" there is no state.
    if (state.empty()) return std::nullopt;
    return state;
  }
  return std::nullopt;
}

// An absent state compares unequal to every literal, so such a deployment is neither ready nor
// failed and the polling goes on.
bool is_ready(const bj::value& v) { return deployment_state(v) == "READY"; }
bool is_failed(const bj::value& v) {
  const auto s = deployment_state(v);
  return s == "ERROR" || s == "CANCELED";
}

// True only for a production deployment whose "aliasAssigned" is literally false. When that member
// is absent or not a boolean, nothing is pending and the wait ends.
bool alias_pending(const bj::value& v) {
  const bj::object* o = v.if_object();
  if (o == nullptr) return false;
  const bj::value* target = o->if_contains("target");
  if (target == nullptr || !target->is_string() || target->get_string() != "production") {
    return false;
  }
  // With an alias error already reported there is no assignment left to wait for.
  if (const bj::value* e = o->if_contains("aliasError"); e && !e->is_null()) return false;
  const bj::value* assigned = o->if_contains("aliasAssigned");
  return assigned && assigned->is_bool() && !assigned->get_bool();
}

// Dots at the end of the reason are removed because the format adds its own, so "Build failed."
// does not end in two. Without an error message the state serves as the reason.
std::string build_failure(const bj::value& v) {
  std::string reason;
  if (auto message = text_member(v, "errorMessage")) {
    reason = std::string(truncate_chars(*message, kDetailChars));
  } else {
    reason = "the deployment ended as " + deployment_state(v).value_or("unknown");
  }
  while (reason.ends_with('.')) reason.pop_back();
  std::string log;
  if (auto inspector = text_member(v, "inspectorUrl")) log = " Build log: " + *inspector;
  return fmt::format("[vercel_build_failed] Vercel could not build this app: {}.{}", reason, log);
}

// Copies a fixed set of members and drops the rest, nulls included, so the stored response does
// not grow with whatever else Vercel sends. A value that is no object gives an empty object, not
// null.
bj::value deployment_summary(const bj::value& v) {
  bj::object out;
  const bj::object* o = v.if_object();
  if (o == nullptr) return out;
  // Byte-wise key order, as every object this client writes.
  for (std::string_view key :
       {"alias", "createdAt", "id", "inspectorUrl", "projectId", "readyState", "target", "url"}) {
    if (const bj::value* m = o->if_contains(key); m && !m->is_null()) out[key] = *m;
  }
  return out;
}

// Begins with "?", so it has to come first in the query; further parameters are joined with "&".
std::string team_query(std::string_view team) { return "?teamId=" + form_encode(team); }

// The requests for create, upload and status are built through request(), which gives each the
// bearer header and the timeout. Callers add only the content headers and the body.
struct VercelSession {
  std::string token;
  std::string team;
  std::string base;

  http::HttpRequest request(std::string method, std::string url) const {
    http::HttpRequest r{.method = std::move(method), .url = std::move(url)};
    r.timeout = kRequestTimeout;
    r.headers.emplace_back("Authorization", "Bearer " + token);
    return r;
  }
};

// The created deployment, or the digests Vercel still lacks (none: every file).
struct CreateAnswer {
  // When this is set, `deployment` is still null and must not be read.
  bool missing_files = false;
  std::optional<std::vector<std::string>> missing;
  bj::value deployment;
};

// A "missing_files" refusal comes back as a successful answer, since the caller can act on it by
// uploading and creating again. Other refusals become a failure.
Result<CreateAnswer> create_deployment(const VercelSession& s, const std::string& body) {
  std::string url = s.base + "/v13/deployments" + team_query(s.team);
  // The team query already holds a "?", so the address ends as
  // "?teamId=team_1&skipAutoDetectionConfirmation=1".
  url += url.find('?') == std::string::npos ? "?" : "&";
  url += "skipAutoDetectionConfirmation=1";
  http::HttpRequest r = s.request("POST", std::move(url));
  r.headers.emplace_back("Content-Type", "application/json");
  r.body = body;
  const http::HttpReply reply = http::fetch(r);
  if (reply.failure) {
    if (reply.status == 0)
      return fail("Vercel deployment request failed: {}", reply.failure->message);
    return fail("Vercel deployment response failed: {}", reply.failure->message);
  }
  // Parsed before the status is looked at because both outcomes need the JSON. A parse error
  // matters by itself only for a 2xx reply; a refusal with an unreadable body still gets the
  // message for its status.
  boost::system::error_code ec;
  bj::value parsed = bj::parse(reply.body, ec);
  if (reply.status < 200 || reply.status > 299) {
    if (!ec) {
      boost::system::error_code pe;
      const bj::value* code = parsed.find_pointer("/error/code", pe);
      if (code && code->is_string() && code->get_string() == "missing_files") {
        CreateAnswer answer;
        answer.missing_files = true;
        const bj::value* list = parsed.find_pointer("/error/missing", pe);
        // `missing` is filled only from a non-empty array made up of texts. One entry of another
        // type discards the whole list, and the caller then uploads every file instead of a
        // partial selection.
        if (list && list->is_array() && !list->get_array().empty()) {
          std::vector<std::string> digests;
          bool texts = true;
          for (const bj::value& d : list->get_array()) {
            if (!d.is_string()) {
              texts = false;
              break;
            }
            digests.emplace_back(d.get_string());
          }
          if (texts) answer.missing = std::move(digests);
        }
        return answer;
      }
    }
    return fail(vercel_api_error(reply.status, reply.body));
  }
  if (ec) return fail("Vercel deployment JSON invalid: {}", ec.message());
  return CreateAnswer{.deployment = std::move(parsed)};
}

}  // namespace

// The unnamed namespace is closed around this function because the header declares it for use
// outside this translation unit.
bool file_digest_in_list(const VercelUploadFile& file, const std::vector<std::string>& digests) {
  return std::find(digests.begin(), digests.end(), file.sha) != digests.end();
}

namespace {

// Reads the file again instead of keeping the bytes from fingerprinting, so during the upload each
// worker holds one file's content and not the whole package.
Status upload_vercel_file(const VercelSession& s, const std::string& address,
                          const VercelUploadFile& file) {
  auto bytes = read_deploy_file(file.absolute_path);
  if (!bytes) return fail("Could not read {}: {}", file.relative_path, bytes.error().text());
  http::HttpRequest r = s.request("POST", address);
  r.headers.emplace_back("Content-Type", "application/octet-stream");
  r.headers.emplace_back("x-vercel-digest", file.sha);
  r.body = std::move(*bytes);
  const http::HttpReply reply = http::fetch(r);
  if (reply.failure && reply.status == 0) {
    return fail("Uploading {} to Vercel failed: {}", file.relative_path, reply.failure->message);
  }
  // The status decides from here on. A failure that still carries a 2xx status counts as uploaded,
  // since the reply's body is not needed, and with an error status the body of a failed reply is
  // left out of the message.
  if (reply.status >= 200 && reply.status <= 299) return {};
  return fail(vercel_api_error(reply.status, reply.failure ? std::string() : reply.body));
}

// `files` is set before the workers start and only read by them, and `next` is atomic, so neither
// needs the mutex. `error` and `broken` are guarded by it while workers run.
struct UploadState {
  const std::vector<const VercelUploadFile*>* files = nullptr;
  std::atomic<std::size_t> next{0};
  std::mutex mutex;
  std::optional<std::string> error;
  bool broken = false;
};

// Each worker takes files until none are left or one worker has failed. Uploads already under way
// at that moment still finish; only new ones are held back.
void run_vercel_upload_worker(UploadState& state, const VercelSession& s,
                              const std::string& address) {
  try {
    for (;;) {
      {
        // The lock is dropped before the upload begins, otherwise the workers would send their
        // files one after another.
        std::lock_guard lock(state.mutex);
        if (state.error || state.broken) return;
      }
      // Hands every worker a different index. The counter runs past the end, as each worker needs
      // one index too many to learn it is done: three files and three workers leave it at 6.
      const std::size_t i = state.next.fetch_add(1);
      if (i >= state.files->size()) return;
      Status sent = upload_vercel_file(s, address, *(*state.files)[i]);
      if (!sent) {
        std::lock_guard lock(state.mutex);
        // Several uploads can fail at about the same time; the first to be recorded is the one
        // reported.
        if (!state.error) state.error = sent.error().text();
        return;
      }
    }
  } catch (...) {
    // An exception leaving a thread's function would terminate the process, so it is turned into a
    // flag. Any lock taken inside the try block has been released by unwinding before this one is
    // taken.
    std::lock_guard lock(state.mutex);
    state.broken = true;
  }
}

// Without a list every file is uploaded. When no file matches the list this succeeds without a
// request, and the second create then shows whether Vercel is satisfied.
Status upload_missing(const VercelSession& s, const std::vector<VercelUploadFile>& files,
                      const std::optional<std::vector<std::string>>& missing) {
  // Holds pointers into `files`, which must stay unchanged until the workers have been joined.
  std::vector<const VercelUploadFile*> todo;
  for (const auto& f : files) {
    if (!missing || file_digest_in_list(f, *missing)) {
      todo.push_back(&f);
    }
  }
  if (todo.empty()) return {};
  const std::string address = s.base + "/v2/files" + team_query(s.team);
  UploadState state;
  state.files = &todo;
  {
    std::vector<std::jthread> workers;
    // Two files start two workers, twenty start six.
    const std::size_t n = std::min(todo.size(), kUploadWorkers);
    for (std::size_t i = 0; i < n; ++i) {
      workers.emplace_back([&] { run_vercel_upload_worker(state, s, address); });
    }
  }
  // A real error text is preferred to this general one when both were recorded.
  if (state.broken && !state.error) return fail("Vercel file upload stopped unexpectedly.");
  if (state.error) return fail(*state.error);
  return {};
}

// Judges the created deployment first, then each status reply, by the same checks at the top of
// the loop. One that is already ready with no alias pending returns without any request.
Result<bj::value> wait_for_deployment(const VercelSession& s, const std::string& id,
                                      const bj::value& created) {
  const std::string address = s.base + "/v13/deployments/" + id + team_query(s.team);
  const bool created_ready = is_ready(created);
  bj::value current = created;
  int alias_waits = 0;
  for (int n = 0;;) {
    if (is_failed(current)) return fail(build_failure(current));
    if (is_ready(current)) {
      // Once the alias waits are used up the deployment is returned ready but with its alias still
      // unassigned.
      if (!alias_pending(current) || alias_waits >= kMaxAliasWaits) return current;
      ++alias_waits;
    }
    // The first status request goes out at once while the build is still running. If the
    // deployment was created ready, only its alias is awaited, and asking again immediately would
    // gain little, so the pause comes first.
    if (n > 0 || created_ready) deploy_sleep(kPollPause);
    const http::HttpReply reply = http::fetch(s.request("GET", address));
    ++n;
    if (reply.failure) {
      if (reply.status == 0) {
        return fail("Vercel deployment status request failed: {}", reply.failure->message);
      }
      return fail("Vercel deployment status response failed: {}", reply.failure->message);
    }
    if (reply.status < 200 || reply.status > 299) {
      return fail(vercel_api_error(reply.status, reply.body));
    }
    boost::system::error_code ec;
    current = bj::parse(reply.body, ec);
    if (ec) return fail("Vercel deployment status JSON invalid: {}", ec.message());
    // The checks from the loop's top are repeated because no further round follows. A build that
    // finishes on the last request still succeeds, here even with its alias pending, and only an
    // unfinished one times out.
    if (n == kMaxStatusRequests) {
      if (is_failed(current)) return fail(build_failure(current));
      if (is_ready(current)) return current;
      std::string message = fmt::format(
          "[vercel_deployment_timeout] Vercel is still building this deployment (state {}).",
          deployment_state(current).value_or("unknown"));
      if (auto inspector = text_member(current, "inspectorUrl")) {
        message += " Follow it at " + *inspector;
      }
      return fail(std::move(message));
    }
  }
}

// The framework of what the deployment uploads: the source as its kind and path name it.
std::optional<std::string> framework_preset(const AppCapsuleManifest& m) {
  const AppCapsuleRuntimeDetectInput detect{m.source_path, std::nullopt, m.source_kind};
  const auto detection =
      build_app_capsule_runtime_detection(detect, scan_app_capsule_source(m.source_path));
  if (!detection.recipe.framework) return std::nullopt;
  const std::string f = ascii_lowercase(trim(*detection.recipe.framework));
  // Three spellings collapse into the one name sent to Vercel. A framework outside this short list
  // gives none, which the create request writes as null.
  if (f == "next" || f == "nextjs" || f == "next.js") return "nextjs";
  if (f == "vite" || f == "astro") return f;
  return std::nullopt;
}

// The error-code overload makes a path that cannot be examined count as no file instead of
// throwing.
bool is_file(const std::optional<std::string>& path) {
  std::error_code ec;
  return path && fs::is_regular_file(*path, ec);
}

// The first usable source wins: a source directory, the local preview, the source HTML, then a
// single source file. A path that is set but does not exist is passed over, so a vanished
// directory falls back to the preview.
Result<SourcePackage> vercel_source_package(const AppCapsuleManifest& m) {
  std::error_code ec;
  if (m.source_path && fs::is_directory(*m.source_path, ec)) {
    return collect_app_source_package(*m.source_path, kStandardSourcePackageLimits,
                                      ".vercelignore");
  }
  if (is_file(m.local_preview_path)) {
    return single_file_source_package(*m.local_preview_path, "index.html");
  }
  if (is_file(m.source_html_path))
    return single_file_source_package(*m.source_html_path, "index.html");
  if (is_file(m.source_path)) {
    // The name goes into the JSON body, whose text must be UTF-8; a file name that is not gets
    // replaced.
    const std::string name = fs::path(*m.source_path).filename().string();
    return single_file_source_package(*m.source_path, is_valid_utf8(name) ? name : "index.html");
  }
  return fail("Vercel deployment needs a local preview file or source directory.");
}

}  // namespace

std::string vercel_api_base_url() {
  // Callers append paths that start with "/", so a trailing slash left here would double it.
  std::string base = deploy_env_text("VERCEL_API_BASE_URL").value_or("https://api.vercel.com");
  while (base.ends_with('/')) base.pop_back();
  return base;
}

// Works on bytes, so a letter outside ASCII acts as a separator however many bytes it has: "Café
// au" becomes "caf-au".
std::string deploy_name_slug(std::string_view text, std::size_t max_chars) {
  std::string slug;
  for (char c : text) {
    if (c >= 'A' && c <= 'Z') {
      slug.push_back(static_cast<char>(c - 'A' + 'a'));
    } else if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) {
      slug.push_back(c);
    } else if (!slug.ends_with('-')) {
      slug.push_back('-');
    }
  }
  auto trim_dashes = [](std::string& s) {
    const auto first = s.find_first_not_of('-');
    if (first == std::string::npos) {
      s.clear();
      return;
    }
    s = s.substr(first, s.find_last_not_of('-') - first + 1);
  };
  trim_dashes(slug);
  // The slug is plain ASCII by now, so the cut cannot split a character. It can leave a dash at
  // the end, as "ab-cd" cut to 3 gives "ab-", hence the second trim.
  if (slug.size() > max_chars) slug.resize(max_chars);
  trim_dashes(slug);
  return slug;
}

// Records are read from the last to the first, so a capsule with a new title keeps the project
// name it was last published under. Then come the title, the given project id and finally the
// capsule id, each skipped when its slug is empty.
std::string vercel_project_name_for(const AppCapsuleManifest& manifest,
                                    const std::vector<DeliveryRecord>& records,
                                    const AppCapsulePublishProviderApiInput& input) {
  constexpr std::size_t kNameChars = 52;
  for (auto r = records.rbegin(); r != records.rend(); ++r) {
    if (r->provider_id != "vercel" || r->status != "published" || !r->repository_ref) continue;
    if (auto name = text_member(*r->repository_ref, "projectName")) {
      std::string slug = deploy_name_slug(*name, kNameChars);
      if (!slug.empty()) return slug;
    }
  }
  if (std::string slug = deploy_name_slug(manifest.title, kNameChars); !slug.empty()) return slug;
  if (auto project = given(input.provider_project_id)) {
    if (std::string slug = deploy_name_slug(*project, kNameChars); !slug.empty()) return slug;
  }
  // Cutting to 12 characters can end on a dash, which the second slug pass removes.
  // "cap_0123456789abcdef" gives "nuvra-app-cap-01234567".
  std::string id = deploy_name_slug(manifest.capsule_id, kNameChars).substr(0, 12);
  return "nuvra-app-" + deploy_name_slug(id, 12);
}

// The status picks the coded text, and Vercel's own message is added only if the body is JSON with
// a non-blank "message" under "error".
std::string vercel_api_error(long status, std::string_view body) {
  std::string message;
  switch (status) {
    case 401:
      message =
          "[vercel_auth_required] Vercel authorization is no longer valid. Refresh or reconnect "
          "Vercel before publishing.";
      break;
    case 402:
      message =
          "[vercel_plan_limit] This Vercel team has reached a plan limit or needs a payment "
          "method.";
      break;
    case 403:
      message =
          "[vercel_project_create_forbidden] Vercel does not allow this account to create "
          "projects in the selected team.";
      break;
    case 404:
      message =
          "[vercel_team_not_found] Vercel could not find the selected team for this account. "
          "Choose the team again and retry.";
      break;
    case 429:
      message =
          "[vercel_rate_limited] Vercel is limiting requests from this account. Wait a few "
          "minutes and publish again.";
      break;
    default:
      message = fmt::format(
          "[vercel_deployment_request_failed] Vercel rejected the deployment request (HTTP {}).",
          status);
  }
  boost::system::error_code ec;
  const bj::value parsed = bj::parse(body, ec);
  if (ec) return message;
  const bj::object* error = object_at(parsed, "error");
  if (error == nullptr) return message;
  if (auto text = text_member(error, "message")) {
    std::string detail = *text;
    if (const bj::value* code = error->if_contains("code");
        code && code->is_string() && !code->get_string().empty()) {
      detail += fmt::format(" ({})", std::string_view(code->get_string()));
    }
    // The cut is made after the code has been added, so a very long message pushes the code out.
    message += " Vercel: " + std::string(truncate_chars(detail, kDetailChars));
  }
  return message;
}

Result<std::string> read_deploy_file(const fs::path& file) {
  std::FILE* f = std::fopen(file.c_str(), "rb");
  if (f == nullptr) return fail("{}", std::strerror(errno));
  std::string bytes;
  char buffer[65536];
  for (;;) {
    const std::size_t n = std::fread(buffer, 1, sizeof buffer, f);
    bytes.append(buffer, n);
    // A short read means either the end of the file or an error; ferror tells them apart below.
    if (n < sizeof buffer) break;
  }
  const bool bad = std::ferror(f) != 0;
  // Saved before fclose, which may overwrite errno.
  const int saved = errno;
  std::fclose(f);
  if (bad) return fail("{}", std::strerror(saved));
  return bytes;
}

Result<std::vector<VercelUploadFile>> fingerprint_deploy_files(
    const std::vector<SourcePackageFile>& files) {
  std::vector<VercelUploadFile> out;
  out.reserve(files.size());
  for (const auto& f : files) {
    auto bytes = read_deploy_file(f.absolute_path);
    if (!bytes) return fail("Could not read {}: {}", f.relative_path, bytes.error().text());
    // The size comes from the bytes just hashed, not from the file system, so digest and size
    // describe the same content.
    out.push_back({f.relative_path, f.absolute_path, sha1_hex(*bytes), bytes->size()});
  }
  return out;
}

// Reads no source files and needs neither a token nor a team. The ready state is fixed, and the
// deployment and inspector addresses stay unset.
VercelDeploymentOutcome vercel_dry_run_outcome(const AppCapsuleManifest& manifest,
                                               const std::vector<DeliveryRecord>& records,
                                               const AppCapsulePublishProviderApiInput& input) {
  VercelDeploymentOutcome o;
  o.project_name = vercel_project_name_for(manifest, records, input);
  o.public_url = fmt::format("https://{}.{}", o.project_name, kVercelDeploymentDomain);
  o.deployment_id = "dry-run-" + manifest.capsule_id;
  o.project_id = given(input.provider_project_id);
  o.team_id = given(input.provider_team_id);
  o.ready_state = "READY";
  o.response = bj::object{{"mode", "local_dry_run"}, {"readyState", "READY"}};
  return o;
}

Result<VercelDeploymentOutcome> deploy_app_capsule_to_vercel(
    const AppCapsuleManifest& manifest, const std::vector<DeliveryRecord>& records,
    const AppCapsulePublishProviderApiInput& input) {
  VercelSession s;
  // A connection named by the caller comes first, then the environment, then the default
  // connection. If the named one cannot be resolved the deployment fails; it does not go on to
  // another account's token.
  if (auto instance = given(input.connection_instance_id)) {
    NUVRA_TRY_ASSIGN(s.token, resolve_vercel_connection_token(*instance));
  } else if (auto env = deploy_env_text("VERCEL_TOKEN")) {
    s.token = *env;
  } else {
    NUVRA_TRY_ASSIGN(s.token, resolve_vercel_connection_token("app:vercel"));
  }
  const auto team = given(input.provider_team_id);
  if (!team) {
    return fail(
        "[vercel_team_required] Choose the Vercel team that should own this deployment before "
        "publishing.");
  }
  s.team = *team;
  s.base = vercel_api_base_url();
  NUVRA_TRY_LET(SourcePackage package, vercel_source_package(manifest));
  if (package.files.empty()) return fail("Vercel deployment has no source files to upload.");
  NUVRA_TRY_LET(std::vector<VercelUploadFile> files, fingerprint_deploy_files(package.files));
  const std::string name = vercel_project_name_for(manifest, records, input);
  const auto framework = framework_preset(manifest);
  const auto project = given(input.provider_project_id);

  // Keys in byte-wise order.
  bj::object body;
  bj::array list;
  list.reserve(files.size());
  for (const auto& f : files) {
    list.push_back(bj::object{{"file", f.relative_path}, {"sha", f.sha}, {"size", f.size_bytes}});
  }
  body["files"] = std::move(list);
  body["meta"] = bj::object{{"nuvraCapsuleId", manifest.capsule_id},
                            {"nuvraSourceKind", manifest.source_kind}};
  body["name"] = name;
  // Added only when given, and at this point because "project" sorts before "projectSettings".
  if (project) body["project"] = *project;
  body["projectSettings"] =
      bj::object{{"framework", framework ? bj::value(*framework) : bj::value(nullptr)}};
  // The default matters later too: only a production deployment waits for its alias and takes its
  // public address from one.
  body["target"] = given(input.target).value_or("production");
  // Serialized once so that both creates send the same bytes, with the digests the uploads are
  // labelled with.
  const std::string text = bj::serialize(body);

  NUVRA_TRY_LET(CreateAnswer answer, create_deployment(s, text));
  if (answer.missing_files) {
    NUVRA_TRY(upload_missing(s, files, answer.missing));
    NUVRA_TRY_ASSIGN(answer, create_deployment(s, text));
    // There is no third attempt: a create that still lacks files ends the deployment instead of
    // looping.
    if (answer.missing_files) {
      return fail(
          "[vercel_deployment_request_failed] Vercel still reports missing files after the "
          "upload. Try publishing again.");
    }
  }
  // Refers into `answer`, which must not be assigned again after this.
  const bj::value& created = answer.deployment;
  const auto url = text_member(created, "url");
  if (!url) return fail("Vercel deployment response did not include url.");
  const std::string deployment_url = ensure_https_url(*url);
  const auto id = text_member(created, "id");
  // Without an id there is no status to ask for, so the created deployment stands as the final
  // one.
  bj::value final_object = created;
  if (id) {
    NUVRA_TRY_ASSIGN(final_object, wait_for_deployment(s, *id, created));
  }

  VercelDeploymentOutcome o;
  o.ready_state = deployment_state(final_object);
  if (!o.ready_state) o.ready_state = deployment_state(created);
  o.public_url = deployment_url;
  // Any alias under the Vercel domain is preferred, even when listed later: "shop.example.com"
  // followed by "my-app.vercel.app" gives the second. Without one the first alias is used.
  if (text_member(final_object, "target") == "production") {
    const bj::object* fo = final_object.if_object();
    const bj::value* alias = fo ? fo->if_contains("alias") : nullptr;
    if (alias && alias->is_array() && !alias->get_array().empty()) {
      std::vector<std::string_view> names;
      for (const bj::value& a : alias->get_array()) {
        if (a.is_string()) names.emplace_back(a.get_string());
      }
      // If any entry is not a text the list is ignored and the deployment's own address is kept.
      if (names.size() == alias->get_array().size()) {
        std::string_view chosen = names.front();
        // The leading dot keeps a name that merely ends in the same letters, such as
        // "notvercel.app", from matching.
        const std::string suffix = "." + std::string(kVercelDeploymentDomain);
        for (std::string_view n : names) {
          if (n.ends_with(suffix)) {
            chosen = n;
            break;
          }
        }
        o.public_url = ensure_https_url(chosen);
      }
    }
  }
  o.deployment_url = deployment_url;
  o.deployment_id = id;
  o.inspector_url = text_member(final_object, "inspectorUrl");
  // Status replies may leave out what the create reply already held, so the earlier value fills
  // the gap.
  if (!o.inspector_url) o.inspector_url = text_member(created, "inspectorUrl");
  o.project_id = text_member(created, "projectId");
  if (!o.project_id) o.project_id = project;
  o.project_name = name;
  o.team_id = s.team;
  o.response = deployment_summary(final_object);
  return o;
}

}  // namespace nuvra::domain::app_capsules
