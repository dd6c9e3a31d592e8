/*
 * Publishes a capsule's source folder to Railway by one of two routes and turns the answer into a
 * common result. The API route packs the sources into an in-memory archive, settles on a project,
 * environment and service, uploads, finds a public domain and polls until the deployment succeeds
 * or fails. The command-line route runs the Railway tool in the folder, picks a deployment id and
 * address out of its printed text, and polls if it got an id. State passes between the steps as
 * arguments and return values, so their order is set by the two publishing functions. Failures
 * travel back as Result errors, some starting with a bracketed code such as
 * [railway_auth_required].
 */
#include "domain/app_capsules/railway_client.h"

#include <archive.h>
#include <archive_entry.h>

#include <boost/json.hpp>
#include <boost/url/parse.hpp>

#include "domain/app_capsules/delivery_plan.h"
#include "domain/app_capsules/detection.h"
#include "platform/process.h"
#include "utils/http_client/http_client.h"
#include "utils/text.h"
#include "utils/json_helpers.h"

namespace nuvra::domain::app_capsules {
namespace {

namespace bj = boost::json;
namespace fs = std::filesystem;
namespace http = utils::http_client;

// Caps text taken from Railway's answers before it goes into an error message.
constexpr std::size_t kDetailChars = 300;
// Shared by the real deployment name and the dry-run slug, so both obey the same length limit.
constexpr std::size_t kNameChars = 48;

constexpr std::string_view kWorkspacesQuery =
    "query NuvraRailwayWorkspaces { me { workspaces { id name } } }";
constexpr std::string_view kProjectTokenQuery =
    "query NuvraRailwayProjectToken { projectToken { project { id } environment { id } } }";
constexpr std::string_view kCreateProject =
    "mutation NuvraRailwayProjectCreate($name: String, $workspaceId: String) { "
    "projectCreate(input: { name: $name, workspaceId: $workspaceId }) { id name environments { "
    "edges { node { id name } } } } }";
constexpr std::string_view kCreateService =
    "mutation NuvraRailwayServiceCreate($name: String, $projectId: String!, $environmentId: "
    "String) { serviceCreate(input: { name: $name, projectId: $projectId, environmentId: "
    "$environmentId }) { id name } }";
constexpr std::string_view kDomainsQuery =
    "query NuvraRailwayDomains($projectId: String!, $environmentId: String!, $serviceId: "
    "String!) { domains(projectId: $projectId, environmentId: $environmentId, serviceId: "
    "$serviceId) { serviceDomains { domain } customDomains { domain } } }";
constexpr std::string_view kCreateDomain =
    "mutation NuvraRailwayServiceDomainCreate($input: ServiceDomainCreateInput!) { "
    "serviceDomainCreate(input: $input) { id domain } }";
// Must keep asking for status, because wait_for_railway_deployment reads /data/deployment/status
// and treats an answer without it as not ready yet.
constexpr std::string_view kDeploymentQuery =
    "query NuvraRailwayDeployment($id: String!) { deployment(id: $id) { id status staticUrl url "
    "} }";
// Also asks for serviceId and environmentId, which railway_publish_result_from_json reads from the
// deployment object. projectId is not requested, so for this answer the project comes from the
// publish input.
constexpr std::string_view kLiveDeploymentQuery =
    "query NuvraRailwayDeployment($id: String!) { deployment(id: $id) { id status url staticUrl "
    "serviceId environmentId } }";
constexpr std::string_view kNotFoundUpload =
    "[railway_upload_rejected] Railway could not find the project or environment for this app.";

// Puts an optional input field through the same trimming as metadata_string, so both sources
// follow one rule for blank text.
std::optional<std::string> given(const std::optional<std::string>& text) {
  return trimmed_non_blank_owned(text ? std::optional<std::string_view>(*text) : std::nullopt);
}

std::string lower_ascii(std::string_view text) { return ascii_lowercase(text); }
// Changes the bytes a to z and leaves the rest alone, so UTF-8 text passes through intact and the
// result does not depend on the locale.
std::string upper_ascii(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return out;
}

// Strips the listed characters from both ends and keeps those inside. A word made up entirely of
// them gives an empty view. The result points into the caller's text.
std::string_view trim_chars(std::string_view word, std::string_view chars) {
  const auto first = word.find_first_not_of(chars);
  if (first == std::string_view::npos) return {};
  return word.substr(first, word.find_last_not_of(chars) - first + 1);
}

// Splits on runs of ASCII whitespace, so no empty words appear. The views point into text, which
// must outlive them; the callers here copy what they keep.
std::vector<std::string_view> words_of(std::string_view text) {
  std::vector<std::string_view> out;
  std::size_t i = 0;
  auto space = [](char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
  };
  while (i < text.size()) {
    while (i < text.size() && space(text[i])) ++i;
    const std::size_t start = i;
    while (i < text.size() && !space(text[i])) ++i;
    if (i > start) out.push_back(text.substr(start, i - start));
  }
  return out;
}

// Takes the word after the first one that contains "deployment" in any letter case. "Deployment:
// abc123," splits into two words and gives abc123 once the trailing comma is trimmed. The bound i
// + 1 means a match on the last word finds nothing, since no id can follow it.
std::optional<std::string> deployment_id_in_output(std::string_view out) {
  const auto words = words_of(out);
  for (std::size_t i = 0; i + 1 < words.size(); ++i) {
    if (lower_ascii(trim_chars(words[i], "=:")).find("deployment") == std::string::npos) continue;
    const std::string_view id = trim_chars(words[i + 1], "\"',:");
    // A next word of nothing but quotes, commas or colons ends the search; later mentions of a
    // deployment are not tried.
    if (id.empty()) return std::nullopt;
    return std::string(id);
  }
  return std::nullopt;
}

// The short key wins over the prefixed one when the metadata holds both; metadata_environment_id
// follows the same order.
std::optional<std::string> metadata_service_id(const AppCapsulePublishProviderApiInput& input) {
  if (auto s = metadata_string(input, "serviceId")) return s;
  return metadata_string(input, "railwayServiceId");
}
std::optional<std::string> metadata_environment_id(const AppCapsulePublishProviderApiInput& input) {
  if (auto e = metadata_string(input, "environmentId")) return e;
  return metadata_string(input, "railwayEnvironmentId");
}

// Recovers the service id when the target has none, as happens if create_railway_service failed.
// In a path ending "/service/abc/logs?x=1", the search lands on "/service/", skips its 9
// characters and cuts at the next separator, giving abc.
std::optional<std::string> service_id_in_logs_url(const std::optional<std::string>& logs) {
  if (!logs) return std::nullopt;
  const auto at = logs->find("/service/");
  if (at == std::string::npos) return std::nullopt;
  std::string_view rest = std::string_view(*logs).substr(at + 9);
  rest = rest.substr(0, rest.find_first_of("/?&#"));
  return trimmed_non_blank_owned(rest);
}

// " Railway: {message}" from a JSON body, else empty.
std::string with_railway_detail(std::string_view body) {
  // The error-code form of parse keeps a body that is not JSON, such as an HTML error page, from
  // throwing; the caller's message then simply has no added detail.
  boost::system::error_code ec;
  const bj::value parsed = bj::parse(body, ec);
  if (ec) return {};
  auto message = json_string_at(parsed, "/message");
  if (!message) return {};
  return " Railway: " + std::string(truncate_chars(*message, kDetailChars));
}

// A failed request and an answer without an id both become none rather than an error. Publishing
// goes on without a service: the upload sends an empty serviceId, and the id is looked for in the
// logs URL afterwards.
std::optional<std::string> create_railway_service(const RailwayAccessToken& token,
                                                  std::string_view name,
                                                  std::string_view project_id,
                                                  std::string_view environment_id) {
  auto created = railway_graphql_call(
      token, kCreateService,
      bj::object{{"name", name}, {"projectId", project_id}, {"environmentId", environment_id}});
  if (!created) return std::nullopt;
  return json_string_at(*created, "/data/serviceCreate/id");
}

// Creates a project, picks its environment and tries to add a service. The steps are not undone on
// failure, so an error after the projectCreate call leaves the new project on Railway.
Result<RailwayDeployTarget> create_railway_project(const RailwayAccessToken& token,
                                                   const AppCapsulePublishProviderApiInput& input,
                                                   std::string_view name) {
  // A team id from the input settles the workspace without a lookup. Otherwise an account token
  // asks for the list: one entry is used, several stop the publish so the user can choose, and an
  // empty or absent list sends a null workspaceId.
  std::optional<std::string> workspace = given(input.provider_team_id);
  if (!workspace && token.kind == "account") {
    NUVRA_TRY_LET(bj::value answer, railway_graphql_call(token, kWorkspacesQuery, bj::object{}));
    boost::system::error_code ec;
    const bj::value* list = answer.find_pointer("/data/me/workspaces", ec);
    if (list && list->is_array()) {
      const bj::array& all = list->get_array();
      if (all.size() == 1) {
        workspace = json_string_at(all[0], "/id");
      } else if (all.size() > 1) {
        std::string names;
        for (const bj::value& w : all) {
          if (!names.empty()) names += ", ";
          // A workspace without a name is listed by its id, so the user still sees something to
          // tell it apart by.
          names += json_string_at(w, "/name").value_or(json_string_at(w, "/id").value_or(""));
        }
        return fail("[railway_workspace_required] Choose the Railway workspace for this app: {}.",
                    names);
      }
    }
  }
  NUVRA_TRY_LET(
      bj::value answer,
      railway_graphql_call(token, kCreateProject,
                           bj::object{{"name", name}, {"workspaceId", text_or_null(workspace)}}));
  boost::system::error_code ec;
  const bj::value* project = answer.find_pointer("/data/projectCreate", ec);
  if (project == nullptr || project->is_null())
    return fail("Railway did not return the new project.");
  const auto project_id = json_string_at(*project, "/id");
  if (!project_id) return fail("Railway did not return the new project's id.");
  // The environment named "production" is preferred, wherever it stands in the list. If there is
  // none, or it has no id, the first environment is taken; a project with no usable environment id
  // is an error because the upload path needs one.
  std::optional<std::string> environment;
  if (const bj::value* edges = project->find_pointer("/environments/edges", ec);
      edges && edges->is_array()) {
    for (const bj::value& edge : edges->get_array()) {
      if (json_string_at(edge, "/node/name") == "production") {
        environment = json_string_at(edge, "/node/id");
        break;
      }
    }
    if (!environment && !edges->get_array().empty()) {
      environment = json_string_at(edges->get_array()[0], "/node/id");
    }
  }
  if (!environment) return fail("The new Railway project has no environment to deploy to.");
  RailwayDeployTarget target;
  target.project_id = *project_id;
  target.environment_id = *environment;
  // from_saved_record stays false here, which keeps the deploy function from creating yet another
  // project if the upload to this one is not found.
  target.service_id = create_railway_service(token, name, *project_id, *environment);
  return target;
}

// Looks for an existing domain before creating one, so publishing again keeps the address the
// service already has. A generated service domain is preferred to a custom one.
Result<std::string> ensure_railway_public_domain(const RailwayAccessToken& token,
                                                 const RailwayDeployTarget& target,
                                                 const std::optional<std::string>& service_id) {
  if (!service_id) {
    return fail(
        "Railway deployed the app but did not say which service it created, so Nuvra could not "
        "give it a public address. Open the project on Railway and generate a domain.");
  }
  auto domains = railway_graphql_call(token, kDomainsQuery,
                                      bj::object{{"projectId", target.project_id},
                                                 {"environmentId", target.environment_id},
                                                 {"serviceId", *service_id}});
  // A failed lookup is not reported; control falls through to creating a domain, and only that
  // request's failure reaches the caller.
  if (domains) {
    if (auto d = json_string_at(*domains, "/data/domains/serviceDomains/0/domain")) return *d;
    if (auto d = json_string_at(*domains, "/data/domains/customDomains/0/domain")) return *d;
  }
  NUVRA_TRY_LET(bj::value created,
                railway_graphql_call(
                    token, kCreateDomain,
                    bj::object{{"input", bj::object{{"serviceId", *service_id},
                                                    {"environmentId", target.environment_id}}}}));
  if (auto d = json_string_at(created, "/data/serviceDomainCreate/domain")) return *d;
  return fail("Railway did not return a public domain for this service.");
}

// Polls up to 300 times with a 3 second pause before each attempt but the first, so the pauses add
// up to 299 x 3 = 897 seconds, with request time on top. A failed request ends the wait at once
// instead of using up an attempt.
Result<bj::value> wait_for_railway_deployment(const RailwayAccessToken& token,
                                              const RailwayUploadResult& upload) {
  const std::string log = upload.logs_url ? " Build log: " + *upload.logs_url : std::string();
  std::string last = "unknown";
  for (int attempt = 0; attempt < 300; ++attempt) {
    if (attempt > 0) deploy_sleep(std::chrono::seconds(3));
    NUVRA_TRY_LET(bj::value answer, railway_graphql_call(token, kDeploymentQuery,
                                                         bj::object{{"id", upload.deployment_id}}));
    boost::system::error_code ec;
    const bj::value* status = answer.find_pointer("/data/deployment/status", ec);
    // An answer without a string status counts as an attempt but leaves last unchanged, so the
    // timeout message names the last state that was really seen.
    if (status == nullptr || !status->is_string()) continue;
    const std::string state = upper_ascii(std::string_view(status->get_string()));
    if (state == "SUCCESS") return answer;
    // These states end the wait at once as failures. Any state outside the two checks, for example
    // BUILDING, is taken as still in progress, so a new final state must be added here or it will
    // run into the timeout.
    if (state == "FAILED" || state == "CRASHED" || state == "REMOVED" || state == "SKIPPED") {
      return fail("[railway_deployment_failed] Railway could not start this app (deployment {}).{}",
                  lower_ascii(state), log);
    }
    last = state;
  }
  return fail("[railway_deployment_timeout] Railway is still deploying this app (state {}).{}",
              lower_ascii(last), log);
}

// Write callback for libarchive, whose client data is the output string. Returning n reports the
// whole block as consumed; a smaller number would make the library offer the rest again.
la_ssize_t append_to_string(struct archive*, void* out, const void* data, size_t n) {
  static_cast<std::string*>(out)->append(static_cast<const char*>(data), n);
  return static_cast<la_ssize_t>(n);
}

}  // namespace

// Reads one text value from the top level of the metadata. Missing metadata, a non-object root, an
// absent key and a non-string value all give none, so callers can chain fallbacks without checking
// the shape first.
std::optional<std::string> metadata_string(const AppCapsulePublishProviderApiInput& input,
                                           std::string_view key) {
  if (!input.metadata_json) return std::nullopt;
  const bj::object* o = input.metadata_json->if_object();
  if (o == nullptr) return std::nullopt;
  const bj::value* m = o->if_contains(key);
  if (m == nullptr || !m->is_string()) return std::nullopt;
  return trimmed_non_blank_owned(std::string_view(m->get_string()));
}

// The dedicated input field comes first, then the metadata keys, with the short name ahead of the
// prefixed one.
std::optional<std::string> railway_project_id_for(const AppCapsulePublishProviderApiInput& input) {
  if (auto p = given(input.provider_project_id)) return p;
  if (auto p = metadata_string(input, "projectId")) return p;
  return metadata_string(input, "railwayProjectId");
}

// Replaces each non-overlapping occurrence of the token, copying the text between matches
// unchanged.
std::string redact_token(std::string_view text, std::string_view token) {
  const std::string_view t = trim(token);
  // Returning early for a blank token is required: an empty one would match without moving from
  // forward, and the loop would never end.
  if (t.empty()) return std::string(text);
  std::string out;
  std::size_t from = 0;
  for (std::size_t at; (at = text.find(token, from)) != std::string_view::npos;) {
    out.append(text.substr(from, at - from));
    out += "[redacted]";
    from = at + token.size();
  }
  out.append(text.substr(from));
  return out;
}

// Returns the first word that contains the public app domain, after removing the quotes, brackets
// and commas that printed text tends to put around it. Generated addresses match too, because
// their sub-domain ends in the same text.
std::optional<std::string> railway_url_in_text(std::string_view text) {
  for (std::string_view word : words_of(text)) {
    const std::string_view w = trim_chars(word, "\"'(),");
    if (w.find(kRailwayPublicAppDomain) != std::string_view::npos) return ensure_https_url(w);
  }
  return std::nullopt;
}

// Accepts either a GraphQL answer, whose fields sit under /data/deployment, or a plain object
// holding them at the top level. The URL is the one required field: without it the result is none,
// and other missing fields fall back to the publish input or stay empty.
std::optional<RailwayPublishResult> railway_publish_result_from_json(
    const bj::value& value, const AppCapsulePublishProviderApiInput& input) {
  boost::system::error_code ec;
  const bj::value* found = value.find_pointer("/data/deployment", ec);
  const bj::value& d = found ? *found : value;
  // The deployment object is searched before the whole value, so its own address wins over one
  // found elsewhere in the answer. The caller's externalUrl is the last resort.
  std::optional<std::string> url = railway_public_url_in_json(d);
  if (!url) url = railway_public_url_in_json(value);
  if (!url) url = metadata_string(input, "externalUrl");
  if (!url) return std::nullopt;
  RailwayPublishResult r;
  r.url = *url;
  r.deployment_id = json_string_at(d, "/id");
  if (!r.deployment_id) r.deployment_id = json_string_at(value, "/deploymentId");
  if (!r.deployment_id) r.deployment_id = metadata_string(input, "deploymentId");
  r.project_id = json_string_at(d, "/projectId");
  if (!r.project_id) r.project_id = railway_project_id_for(input);
  r.service_id = json_string_at(d, "/serviceId");
  if (!r.service_id) r.service_id = metadata_service_id(input);
  r.environment_id = json_string_at(d, "/environmentId");
  if (!r.environment_id) r.environment_id = metadata_environment_id(input);
  r.domain = url_host(r.url);
  // State and raw are taken from the whole value, not from d, so the full answer is kept with the
  // result.
  r.status = railway_deployment_state(value);
  r.raw = value;
  return r;
}

// Builds a result locally, without any request. The name comes from the serviceName metadata, then
// the input's target, then the capsule title. "My App!" first becomes "my-app-" and, once the
// outer dashes are trimmed, "my-app", which then forms the host and the deployment id
// "dry-run-my-app".
RailwayPublishResult railway_dry_run_result(const AppCapsuleManifest& manifest,
                                            const AppCapsulePublishProviderApiInput& input) {
  std::string name =
      metadata_string(input, "serviceName").value_or(given(input.target).value_or(manifest.title));
  // Each character other than an ASCII letter or digit becomes its own "-".
  std::string slug;
  // The loop header has no step: next_utf8_scalar moves i past the character it reads. A
  // multi-byte letter therefore gives one dash, not one for each byte.
  for (std::size_t i = 0; i < name.size();) {
    const char32_t c = next_utf8_scalar(name, i);
    if (c < 128 && ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'))) {
      slug.push_back(static_cast<char>(c));
    } else if (c >= 'A' && c <= 'Z') {
      slug.push_back(static_cast<char>(c - 'A' + 'a'));
    } else {
      slug.push_back('-');
    }
  }
  slug = std::string(trim_chars(slug, "-"));
  // The slug is pure ASCII by now, so cutting at 48 bytes cannot split a character.
  if (slug.size() > kNameChars) slug.resize(kNameChars);
  RailwayPublishResult r;
  r.url = fmt::format("https://{}.{}", slug, kRailwayGeneratedServiceDomain);
  r.deployment_id = "dry-run-" + slug;
  r.project_id = railway_project_id_for(input);
  r.service_id = metadata_service_id(input);
  r.environment_id = metadata_environment_id(input);
  r.domain = fmt::format("{}.{}", slug, kRailwayGeneratedServiceDomain);
  r.status = "SUCCESS";
  // The mode field marks the stored answer as a local run, since the status alone reads like a
  // real success.
  r.raw = bj::object{{"mode", "local_dry_run"}, {"status", "SUCCESS"}};
  return r;
}

// Used by the command-line route when a deployment id is known. It makes up to 60 attempts with 2
// second pauses, so the pauses add up to 59 x 2 = 118 seconds. It returns the whole answer, from
// which the caller then reads the URL and ids.
Result<bj::value> wait_railway_deployment_live(const RailwayAccessToken& token,
                                               std::string_view deployment_id) {
  std::string last = "unknown";
  for (int attempt = 0; attempt < 60; ++attempt) {
    if (attempt > 0) deploy_sleep(std::chrono::seconds(2));
    NUVRA_TRY_LET(bj::value answer, railway_graphql_request(token, kLiveDeploymentQuery,
                                                            bj::object{{"id", deployment_id}}));
    const auto state = railway_deployment_state(answer);
    // An answer with no recognisable state uses up an attempt and is asked for again.
    if (!state) continue;
    if (*state == "DEPLOYED" || *state == "SUCCESS" || *state == "READY") return answer;
    if (*state == "FAILED" || *state == "CRASHED" || *state == "REMOVED" || *state == "CANCELED" ||
        *state == "ERROR") {
      return fail("Railway deployment failed before it became live: {}", *state);
    }
    last = *state;
  }
  return fail("Railway deployment did not become live in time; last state was {}.", last);
}

// Runs the Railway tool in the capsule's folder and pieces the result together from its text, the
// publish input and, when an id is known, a GraphQL lookup.
Result<RailwayPublishResult> publish_railway_cli(const AppCapsuleManifest& manifest,
                                                 const AppCapsulePublishProviderApiInput& input) {
  // When this variable is set, its JSON stands in for the whole run: the function returns before
  // it looks for a source folder, a token or the tool. The JSON must still yield a URL, from
  // itself or from externalUrl in the metadata.
  if (const char* mock = railway_text_env("NUVRA_RAILWAY_CLI_MOCK_JSON")) {
    boost::system::error_code ec;
    const bj::value parsed = bj::parse(mock, ec);
    if (ec) return fail("Railway mock JSON invalid: {}", ec.message());
    if (auto r = railway_publish_result_from_json(parsed, input)) return *r;
    return fail("Railway mock JSON did not include a public url.");
  }
  const auto folder = capsule_source_directory(manifest);
  if (!folder) return fail("Railway publish needs a source directory.");
  NUVRA_TRY_LET(RailwayAccessToken token, resolve_railway_access_token());
  if (!railway_cli_available()) {
    return fail("Railway CLI is not available. Install Railway CLI before publishing.");
  }
  const auto project = railway_project_id_for(input);
  const auto service = metadata_service_id(input);
  const auto environment = metadata_environment_id(input);
  platform::SpawnRequest request;
  request.program = railway_cli_path();
  // With --detach the tool returns without staying for the deployment to finish, which is why a
  // known deployment id is polled further down.
  request.args = {"up", "--ci", "--detach"};
  request.cwd = *folder;
  request.env[token.cli_variable] = token.token;
  // The tool reads two token variables. The one not chosen is entered with no value, so this
  // request supplies a single credential: with RAILWAY_TOKEN in use, RAILWAY_API_TOKEN is the one
  // left without a value.
  request.env[token.cli_variable == "RAILWAY_TOKEN" ? "RAILWAY_API_TOKEN" : "RAILWAY_TOKEN"] =
      std::nullopt;
  if (project) request.env["RAILWAY_PROJECT_ID"] = *project;
  if (service) request.env["RAILWAY_SERVICE_ID"] = *service;
  if (environment) request.env["RAILWAY_ENVIRONMENT_ID"] = *environment;
  auto run = platform::run_captured(request, std::nullopt);
  if (!run) {
    return fail("Railway CLI publish failed to start: {}",
                redact_token(run.error().message, token.token));
  }
  // Redaction comes before any use of the text, because it goes into error messages, the id and
  // URL searches and the stored raw answer. New uses should read out and err, not the captured
  // streams.
  const std::string out = redact_token(utf8_lossy(run->out), token.token);
  const std::string err = redact_token(utf8_lossy(run->err), token.token);
  if (!run->status.success()) return fail("Railway CLI publish failed: {} {}", out, err);
  // An id or URL given in the metadata wins over one found in the output. The id is looked for in
  // standard output alone, the address in standard output and then the error stream.
  std::optional<std::string> deployment = metadata_string(input, "deploymentId");
  if (!deployment) deployment = deployment_id_in_output(out);
  std::optional<std::string> address = metadata_string(input, "externalUrl");
  if (!address) address = railway_url_in_text(out);
  if (!address) address = railway_url_in_text(err);
  bj::value json;
  // Without an id there is nothing to poll, so the tool's successful exit is taken as SUCCESS and
  // its redacted output becomes the raw answer. With an id, a failed or timed-out wait fails the
  // publish even if an address was already found.
  if (!deployment) {
    json = bj::object{
        {"mode", "railway_cli"}, {"status", "SUCCESS"}, {"stderr", err}, {"stdout", out}};
  } else {
    NUVRA_TRY_ASSIGN(json, wait_railway_deployment_live(token, *deployment));
  }
  if (auto r = railway_publish_result_from_json(json, input)) {
    if (!r->deployment_id) r->deployment_id = deployment;
    return *r;
  }
  // Reached when the JSON gave no URL but the tool's output did. The ids are then the ones sent to
  // the tool, not values read back from Railway.
  if (address) {
    RailwayPublishResult r;
    r.url = *address;
    r.deployment_id = deployment;
    r.project_id = project;
    r.service_id = service;
    r.environment_id = environment;
    r.domain = url_host(*address);
    r.status = "SUCCESS";
    r.raw = std::move(json);
    return r;
  }
  return fail("Railway CLI completed but Nuvra could not resolve a public Railway URL.");
}

// Moves the fields that the common outcome has no place for, such as domain, service and
// environment, into raw next to the original response. Missing ones are written as null, so the
// keys are always present.
ProviderPublishOutcome railway_publish_outcome(const RailwayPublishResult& result) {
  ProviderPublishOutcome o;
  o.url = result.url;
  o.deployment_id = result.deployment_id;
  o.project_id = result.project_id;
  o.status = result.status;
  o.raw = bj::object{{"domain", text_or_null(result.domain)},
                     {"environmentId", text_or_null(result.environment_id)},
                     {"executor", "railway_api"},
                     {"response", result.raw},
                     {"serviceId", text_or_null(result.service_id)}};
  return o;
}

// Same shape as the Railway version: the shared fields are copied across, and the Vercel-specific
// ones go into raw.
ProviderPublishOutcome vercel_publish_outcome(const VercelDeploymentOutcome& outcome) {
  ProviderPublishOutcome o;
  o.url = outcome.public_url;
  o.deployment_id = outcome.deployment_id;
  o.project_id = outcome.project_id;
  o.status = outcome.ready_state;
  o.raw = bj::object{{"deploymentUrl", text_or_null(outcome.deployment_url)},
                     {"inspectorUrl", text_or_null(outcome.inspector_url)},
                     {"projectName", outcome.project_name},
                     {"response", outcome.response},
                     {"teamId", text_or_null(outcome.team_id)}};
  return o;
}

// Wraps railway_graphql_request to give its failures a stable code. The error text is lowercased
// and searched for known phrases, so "HTTP 401" and "Not Authorized" both ask the user to
// reconnect; other text is passed on, cut to 300 characters.
Result<bj::value> railway_graphql_call(const RailwayAccessToken& token, std::string_view document,
                                       const bj::value& variables) {
  auto answer = railway_graphql_request(token, document, variables);
  if (answer) return answer;
  const std::string& text = answer.error().text();
  const std::string lower = lower_ascii(text);
  for (std::string_view mark :
       {"not authorized", "unauthorized", "http 401", "http 403", "token not found"}) {
    if (lower.find(mark) != std::string::npos) {
      return fail(
          "[railway_auth_required] Railway did not accept this token. Reconnect Railway in App "
          "Connections with an account or workspace token.");
    }
  }
  return fail("[railway_request_failed] {}", truncate_chars(text, kDetailChars));
}

// Walks the records from the end, so the last suitable one wins. Records of other providers,
// unpublished ones, dry runs and those lacking a project or environment id are passed over. A
// missing service id is allowed.
std::optional<RailwayDeployTarget> saved_railway_target(
    const std::vector<DeliveryRecord>& records) {
  for (auto r = records.rbegin(); r != records.rend(); ++r) {
    if (r->provider_id != "railway" || r->status != "published" || !r->repository_ref) continue;
    const bj::value& ref = *r->repository_ref;
    if (const bj::object* o = ref.if_object()) {
      const bj::value* dry = o->if_contains("dryRun");
      if (dry && dry->is_bool() && dry->get_bool()) continue;
    }
    auto project = json_string_at(ref, "/projectId");
    auto environment = json_string_at(ref, "/environmentId");
    if (!project || !environment) continue;
    // The final true sets from_saved_record, which lets the deploy function replace the project if
    // the upload finds it gone.
    return RailwayDeployTarget{*project, *environment, json_string_at(ref, "/serviceId"), true};
  }
  return std::nullopt;
}

// Trailing slashes go first, since the suffix test needs the text to end exactly in "/graphql/v2",
// which is 11 characters long. A base of X followed by "/graphql/v2/" thus becomes X.
std::string railway_upload_base() {
  std::string base = railway_graphql_endpoint();
  while (base.ends_with('/')) base.pop_back();
  while (base.ends_with("/graphql/v2")) base.resize(base.size() - 11);
  return base;
}

// Sends the archive in a single POST and sorts the reply by HTTP status. The optional inside the
// Result keeps not found apart from failure: an empty value tells the caller that the target no
// longer fits, while other refusals are errors.
Result<std::optional<RailwayUploadResult>> upload_railway_source_archive(
    const RailwayAccessToken& token, const RailwayDeployTarget& target,
    const std::string& archive) {
  const std::string address =
      fmt::format("{}/project/{}/environment/{}/up?serviceId={}", railway_upload_base(),
                  form_encode(target.project_id), form_encode(target.environment_id),
                  form_encode(target.service_id.value_or("")));
  // Checks the assembled address before sending, so a malformed endpoint setting gives a clear
  // message instead of a transport failure.
  if (auto parsed = boost::urls::parse_absolute_uri(address); !parsed) {
    return fail("Railway upload address is invalid: {}", parsed.error().message());
  }
  http::HttpRequest request{.method = "POST", .url = address};
  // Ten minutes, because the request carries the whole source archive.
  request.timeout = std::chrono::seconds(600);
  request.headers.emplace_back("Content-Type", "application/gzip");
  request.headers.push_back(railway_authorization_header(token));
  request.body = archive;
  const http::HttpReply reply = http::fetch(request);
  // Status 0 means that no HTTP answer arrived. If the transfer failed after a status was
  // received, the status still decides the outcome, and the body is treated as empty; a 2xx reply
  // then ends as invalid JSON.
  if (reply.failure && reply.status == 0)
    return fail("Railway upload failed: {}", reply.failure->message);
  const long status = reply.status;
  const std::string body = reply.failure ? std::string() : reply.body;
  if (status >= 200 && status <= 299) {
    boost::system::error_code ec;
    const bj::value parsed = bj::parse(body, ec);
    if (ec) return fail("Railway upload JSON invalid: {}", ec.message());
    auto deployment = json_string_at(parsed, "/deploymentId");
    if (!deployment) return fail("Railway accepted the upload but returned no deployment.");
    return std::optional<RailwayUploadResult>(
        RailwayUploadResult{*deployment, json_string_at(parsed, "/logsUrl"),
                            json_string_at(parsed, "/deploymentDomain")});
  }
  if (status == 401 || status == 403) {
    return fail(
        "[railway_auth_required] Railway did not accept this token for the upload. Reconnect "
        "Railway in App Connections.");
  }
  // Not an error yet: deploy_app_capsule_to_railway may create a new project and upload again.
  if (status == 404) return std::optional<RailwayUploadResult>();
  if (status == 413) {
    return fail(
        "[source_package_too_large] Railway refused the upload as too large. Add build output "
        "and data folders to .gitignore or .railwayignore.");
  }
  return fail("[railway_upload_rejected] Railway rejected the upload (HTTP {}).{}", status,
              with_railway_detail(body));
}

// Packs the files into a string in memory. A file that cannot be read, or any libarchive result
// other than ARCHIVE_OK, warnings included, ends the packing with an error, so a partial archive
// is never returned.
Result<std::string> railway_source_archive(const SourcePackage& package) {
  std::string out;
  struct archive* a = archive_write_new();
  if (a == nullptr) return fail("Could not compress the source archive: out of memory");
  // Frees the writer on each return path. It is declared after out and so destroyed before it,
  // which matters because the callback holds a pointer to that string.
  struct Closer {
    struct archive* a;
    ~Closer() { archive_write_free(a); }
  } closer{a};
  // Restricted pax writes plain tar headers where they suffice and adds extended ones where they
  // do not, for example for very long paths.
  archive_write_set_format_pax_restricted(a);
  archive_write_add_filter_gzip(a);
  archive_write_set_filter_option(a, "gzip", "compression-level", "6");
  // Every byte goes out as it is written: no padding to a block size.
  archive_write_set_bytes_in_last_block(a, 1);
  if (archive_write_open2(a, &out, nullptr, append_to_string, nullptr, nullptr) != ARCHIVE_OK) {
    return fail("Could not compress the source archive: {}", archive_error_string(a));
  }
  struct archive_entry* entry = archive_entry_new();
  struct EntryFree {
    struct archive_entry* e;
    ~EntryFree() { archive_entry_free(e); }
  } entry_free{entry};
  for (const SourcePackageFile& f : package.files) {
    auto bytes = read_deploy_file(f.absolute_path);
    if (!bytes) return fail("Could not pack {}: {}", f.relative_path, bytes.error().text());
    // One entry object serves the whole loop; clearing it stops fields of the previous file from
    // carrying over.
    archive_entry_clear(entry);
    archive_entry_set_pathname_utf8(entry, f.relative_path.c_str());
    archive_entry_set_filetype(entry, AE_IFREG);
    // Every file gets mode 0644, so an executable bit on disk is not carried into the upload.
    archive_entry_set_perm(entry, 0644);
    // The size must be set before the header is written, since the tar header holds it and
    // libarchive limits the entry's data to it.
    archive_entry_set_size(entry, static_cast<la_int64_t>(bytes->size()));
    if (archive_write_header(a, entry) != ARCHIVE_OK ||
        (!bytes->empty() && archive_write_data(a, bytes->data(), bytes->size()) !=
                                static_cast<la_ssize_t>(bytes->size()))) {
      return fail("Could not pack {}: {}", f.relative_path, archive_error_string(a));
    }
  }
  // Closing writes the end of the tar and the gzip trailer into out. It has to happen before the
  // return: leaving it to the destructor would hand back a truncated archive.
  if (archive_write_close(a) != ARCHIVE_OK) {
    return fail("Could not finish the source archive: {}", archive_error_string(a));
  }
  return out;
}

// The whole API route. Folder, token and archive are dealt with before anything is created on
// Railway, so an empty or unreadable source folder leaves no new project behind.
Result<RailwayPublishResult> deploy_app_capsule_to_railway(
    const AppCapsuleManifest& manifest, const std::vector<DeliveryRecord>& records,
    const AppCapsulePublishProviderApiInput& input) {
  const auto folder = capsule_source_directory(manifest);
  std::error_code ec;
  if (!folder || !fs::is_directory(*folder, ec)) {
    return fail("Railway publish needs the app's source folder.");
  }
  auto resolved = resolve_railway_access_token();
  if (!resolved) {
    return fail("[railway_auth_required] Connect Railway in App Connections before publishing. {}",
                resolved.error().text());
  }
  const RailwayAccessToken& token = *resolved;
  NUVRA_TRY_LET(
      SourcePackage package,
      collect_app_source_package(*folder, kStandardSourcePackageLimits, ".railwayignore"));
  if (package.files.empty()) return fail("Railway publish found no source files to upload.");
  NUVRA_TRY_LET(std::string archive, railway_source_archive(package));
  // A title that leaves nothing usable in the slug still needs a name for the project and service,
  // hence the fixed fallback.
  std::string name = deploy_name_slug(manifest.title, kNameChars);
  if (name.empty()) name = "nuvra-app";

  RailwayDeployTarget target;
  // A project token is bound to one project and environment, so Railway is asked which they are
  // and saved records cannot override them. The saved service id is reused if its record names
  // that same project; otherwise a new service is created.
  if (token.kind == "project") {
    NUVRA_TRY_LET(bj::value answer, railway_graphql_call(token, kProjectTokenQuery, bj::object{}));
    const auto project = json_string_at(answer, "/data/projectToken/project/id");
    if (!project) return fail("Railway did not say which project this token belongs to.");
    const auto environment = json_string_at(answer, "/data/projectToken/environment/id");
    if (!environment) return fail("Railway did not say which environment this token belongs to.");
    target.project_id = *project;
    target.environment_id = *environment;
    const auto saved = saved_railway_target(records);
    if (saved && saved->project_id == *project && saved->service_id) {
      target.service_id = saved->service_id;
    } else {
      target.service_id = create_railway_service(token, name, *project, *environment);
    }
  } else if (auto saved = saved_railway_target(records)) {
    target = *saved;
  } else {
    NUVRA_TRY_ASSIGN(target, create_railway_project(token, input, name));
  }

  NUVRA_TRY_LET(auto upload, upload_railway_source_archive(token, target, archive));
  // A saved project may have been deleted since the last publish. In that case a new project is
  // created and the same archive sent once more; the new target is not marked as saved, so there
  // is no third attempt. Targets from a project token or a fresh project go straight to the
  // not-found error.
  if (!upload && target.from_saved_record) {
    NUVRA_TRY_ASSIGN(target, create_railway_project(token, input, name));
    NUVRA_TRY_ASSIGN(upload, upload_railway_source_archive(token, target, archive));
  }
  if (!upload) return fail(std::string(kNotFoundUpload));
  std::optional<std::string> service = target.service_id;
  if (!service) service = service_id_in_logs_url(upload->logs_url);
  std::string domain;
  // A domain in the upload reply saves the lookup. Otherwise one is found or created before the
  // wait starts, so a missing service id is reported without polling the deployment first.
  if (upload->deployment_domain) {
    domain = *upload->deployment_domain;
  } else {
    NUVRA_TRY_ASSIGN(domain, ensure_railway_public_domain(token, target, service));
  }
  NUVRA_TRY_LET(bj::value last, wait_for_railway_deployment(token, *upload));
  RailwayPublishResult r;
  r.url = ensure_https_url(domain);
  r.deployment_id = upload->deployment_id;
  r.project_id = target.project_id;
  r.service_id = service;
  r.environment_id = target.environment_id;
  r.domain = url_host(r.url);
  r.status = json_string_at(last, "/data/deployment/status");
  // Keeps just the log address and final status, not the whole GraphQL answer.
  r.raw =
      bj::object{{"logsUrl", text_or_null(upload->logs_url)}, {"status", text_or_null(r.status)}};
  return r;
}

}  // namespace nuvra::domain::app_capsules
