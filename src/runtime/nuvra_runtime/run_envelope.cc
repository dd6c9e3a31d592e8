// Readers of the run envelope and adapter environment, and the session binding files.
#include "runtime/nuvra_runtime/run_envelope.h"

#include <unistd.h>

#include <fstream>
#include <sstream>
#include <system_error>

#include <fmt/core.h>
#include <boost/json/array.hpp>

#include "storage/atomic_file.h"
#include "storage_plane/roots.h"
#include "utils/json_reader.h"
#include "utils/json_writer.h"
#include "utils/text.h"
#include "utils/time.h"

namespace nuvra::runtime::nuvra_runtime {
namespace {

namespace bj = boost::json;
namespace fs = std::filesystem;

// Reads optional settings out of request params and keeps small files that bind a session id. The
// environment readers step from the params to the metadata block, then to `adapterEnvironment`,
// then to one member; a missing or wrongly typed step gives nullopt or false instead of an error.
// Tool descriptors, sent inline or listed in a manifest file, both pass through project_tool. The
// binding functions share query_engine_binding_path, which checks the id before it becomes a file
// name, and a restore succeeds only after a binding has been written.
constexpr std::size_t kMaxQueryEngineTools = 32;

// `_meta` when the params have it (whatever its type), else `metadata`; only an object counts.
const bj::object* metadata_block(const bj::value& params) {
  if (!params.is_object()) return nullptr;
  const bj::object& obj = params.as_object();
  const bj::value* block = obj.if_contains("_meta");
  if (block == nullptr) block = obj.if_contains("metadata");
  return block != nullptr && block->is_object() ? &block->as_object() : nullptr;
}

// The result points into `params`, so it is valid only while they live. An environment that is not
// an object reads like an absent one.
const bj::object* adapter_environment(const bj::value& params) {
  const bj::object* block = metadata_block(params);
  if (block == nullptr) return nullptr;
  const bj::value* env = block->if_contains("adapterEnvironment");
  return env != nullptr && env->is_object() ? &env->as_object() : nullptr;
}

bool is_text(const bj::object& obj, std::string_view key, std::string_view text) {
  const bj::value* v = obj.if_contains(key);
  return v != nullptr && v->is_string() && v->as_string() == text;
}

// Presence decides, not usefulness: the first key found wins even when its value is blank or of
// the wrong type, and later keys are then not consulted.
const bj::value* first_present(const bj::object& obj,
                               std::initializer_list<std::string_view> keys) {
  for (std::string_view key : keys) {
    if (const bj::value* v = obj.if_contains(key)) return v;
  }
  return nullptr;
}

std::vector<ProjectedTool> project_all(const bj::array& descriptors, std::size_t limit) {
  std::vector<ProjectedTool> tools;
  // The limit counts descriptors looked at, not tools kept. With a limit of 32 and five unusable
  // entries among the first 32, the result has 27 tools and the 33rd descriptor is not tried.
  for (std::size_t i = 0; i < descriptors.size() && i < limit; ++i) {
    if (auto tool = project_tool(descriptors[i])) tools.push_back(std::move(*tool));
  }
  return tools;
}

// Loads the tools from a manifest on disk. `toolCount` only opens the gate and is not compared
// with what the file holds; every failure on the way gives nullopt.
std::optional<ToolProjection> manifest_tools(const bj::object& skills) {
  const bj::value* count = skills.if_contains("toolCount");
  if (count == nullptr) return std::nullopt;
  // An integer may be held as signed or unsigned, so both are tested. A fraction or a numeric
  // string does not count as positive.
  const bool positive = (count->is_uint64() && count->as_uint64() > 0) ||
                        (count->is_int64() && count->as_int64() > 0);
  if (!positive) return std::nullopt;
  const bj::value* path = first_present(skills, {"toolManifestPath", "manifestPath"});
  if (path == nullptr || !path->is_string() || is_blank(path->as_string())) return std::nullopt;
  std::ifstream in(fs::path(std::string(trim(path->as_string()))), std::ios::binary);
  if (!in) return std::nullopt;
  std::stringstream text;
  text << in.rdbuf();
  auto doc = json::parse(text.str());
  if (!doc || !doc->is_object()) return std::nullopt;
  const bj::value* tools = doc->as_object().if_contains("tools");
  if (tools == nullptr || !tools->is_array()) return std::nullopt;
  ToolProjection projection;
  // The limit is the array's own size, so the cap of 32 for inline tools does not apply to a
  // manifest.
  projection.tools = project_all(tools->as_array(), tools->as_array().size());
  // An empty result must not be returned as a projection, because a present but empty one is how
  // read_tool_projection expresses closed admission.
  if (projection.tools.empty()) return std::nullopt;
  return projection;
}

bool valid_session_id(std::string_view id) {
  // The prefix is 13 characters long, so the bare prefix passes and up to 115 more may follow.
  if (id.size() < 13 || id.size() > 128 || !id.starts_with("nuvra-native-")) return false;
  for (const char c : id) {
    // The set has no dot or slash, so an accepted id stays a single path component in "<id>.json".
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                    c == '-' || c == '_';
    if (!ok) return false;
  }
  return true;
}

// Gives texts such as "Permission denied (os error 13)".
std::string system_error_text(const std::error_code& ec) {
  return fmt::format("{} (os error {})", ec.message(), ec.value());
}

}  // namespace

std::optional<bj::value> get_run_envelope(const bj::value& params) {
  const bj::object* block = metadata_block(params);
  if (block == nullptr) return std::nullopt;
  const bj::value* envelope = block->if_contains("nuvraRunEnvelope");
  if (envelope == nullptr) return std::nullopt;
  return *envelope;
}

bool has_run_envelope(const bj::value& params) {
  const bj::object* block = metadata_block(params);
  return block != nullptr && block->contains("nuvraRunEnvelope");
}

std::optional<ProjectedTool> project_tool(const bj::value& descriptor) {
  if (!descriptor.is_object()) return std::nullopt;
  const bj::object& obj = descriptor.as_object();
  // The id is the one required member; without a usable string here the descriptor is dropped
  // rather than reported.
  const bj::value* id = first_present(obj, {"capability_id", "capabilityId", "id"});
  if (id == nullptr || !id->is_string()) return std::nullopt;
  ProjectedTool tool;
  tool.id = std::string(trim(id->as_string()));
  if (tool.id.empty()) return std::nullopt;
  // The default title stands in for a missing or non-string title only. A blank string is trimmed
  // and stays empty.
  const bj::value* title = obj.if_contains("title");
  tool.title =
      std::string(trim(title != nullptr && title->is_string() ? std::string_view(title->as_string())
                                                              : std::string_view("Nuvra tool")));
  if (const bj::value* d = obj.if_contains("description"); d != nullptr && d->is_string()) {
    tool.description = std::string(trim(d->as_string()));
  }
  const bj::value* schema = first_present(obj, {"inputSchema", "input_schema"});
  // A schema that is not an object is replaced by an open one that accepts arbitrary properties,
  // so the tool can still be offered.
  if (schema != nullptr && schema->is_object()) {
    tool.input_schema = schema->as_object();
  } else {
    tool.input_schema["type"] = "object";
    tool.input_schema["additionalProperties"] = true;
  }
  return tool;
}

// Inline `queryEngineTools` come before `skills`. An inline block without a `tools` array falls
// through to the manifest, and its `toolChoice` is then lost because manifest_tools starts a new
// projection.
std::optional<ToolProjection> read_tool_projection(const bj::value& params) {
  const bj::object* env = adapter_environment(params);
  if (env == nullptr) return std::nullopt;
  if (const bj::value* qe = env->if_contains("queryEngineTools");
      qe != nullptr && qe->is_object()) {
    const bj::object& tools_config = qe->as_object();
    ToolProjection projection;
    // Present but empty: the caller learns that no tools are admitted, which differs from nullopt,
    // where nothing was said about tools.
    if (is_text(tools_config, "toolAdmission", "closed")) return projection;
    projection.tool_choice_required = is_text(tools_config, "toolChoice", "required");
    if (const bj::value* tools = tools_config.if_contains("tools");
        tools != nullptr && tools->is_array()) {
      projection.tools = project_all(tools->as_array(), kMaxQueryEngineTools);
      // Returned even when every descriptor was dropped; `skills` is not a fallback for a bad
      // inline list.
      return projection;
    }
  }
  if (const bj::value* skills = env->if_contains("skills");
      skills != nullptr && skills->is_object()) {
    return manifest_tools(skills->as_object());
  }
  return std::nullopt;
}

// True only when JSON output, closed admission and an explicitly empty `tools` array come
// together; leaving `tools` out gives false.
bool closed_json_step(const bj::value& params) {
  const bj::object* env = adapter_environment(params);
  if (env == nullptr || !is_text(*env, "modelResponseFormat", "json_object")) return false;
  const bj::value* qe = env->if_contains("queryEngineTools");
  if (qe == nullptr || !qe->is_object() || !is_text(qe->as_object(), "toolAdmission", "closed")) {
    return false;
  }
  const bj::value* tools = qe->as_object().if_contains("tools");
  return tools != nullptr && tools->is_array() && tools->as_array().empty();
}

std::optional<std::uint64_t> role_meeting_output_limit(const bj::value& params) {
  const bj::object* env = adapter_environment(params);
  if (env == nullptr) return std::nullopt;
  const bj::value* child = env->if_contains("roleMeetingChildOutput");
  if (child == nullptr || !child->is_object() ||
      !is_text(child->as_object(), "responseFormat", "json_object")) {
    return std::nullopt;
  }
  const bj::value* max = child->as_object().if_contains("maxOutputTokens");
  std::optional<std::uint64_t> given;
  if (max != nullptr && max->is_uint64()) given = max->as_uint64();
  if (max != nullptr && max->is_int64() && max->as_int64() >= 0) {
    given = static_cast<std::uint64_t>(max->as_int64());
  }
  // A negative, fractional or non-numeric limit leaves `given` empty and gets the default. So -5
  // gives 3072, while 100 is raised to 256 and 100000 is lowered to 8192.
  if (!given) return 3072;
  return std::clamp<std::uint64_t>(*given, 256, 8192);
}

std::optional<bj::object> model_request_passthrough(const bj::value& params) {
  const bj::object* env = adapter_environment(params);
  if (env == nullptr) return std::nullopt;
  const bj::value* request = env->if_contains("modelRequest");
  if (request == nullptr || !request->is_object()) return std::nullopt;
  // Only the type of `messages` is checked; an empty array passes, and the other members are
  // copied unchecked.
  const bj::value* messages = request->as_object().if_contains("messages");
  if (messages == nullptr || !messages->is_array()) return std::nullopt;
  return request->as_object();
}

bool wants_runtime_fixture(const bj::value& params) {
  const bj::object* env = adapter_environment(params);
  if (env == nullptr) return false;
  const bj::value* fixture = env->if_contains("runtimeFixture");
  // Any value but null asks for the fixture, even `false`.
  return fixture != nullptr && !fixture->is_null();
}

// Takes the envelope itself, not the params. The id is returned untrimmed and may be empty.
std::optional<std::string> run_envelope_run_id(const bj::value& envelope) {
  if (!envelope.is_object()) return std::nullopt;
  const bj::value* run = envelope.as_object().if_contains("run");
  if (run == nullptr || !run->is_object()) return std::nullopt;
  const bj::value* id = run->as_object().if_contains("runId");
  if (id == nullptr || !id->is_string()) return std::nullopt;
  return std::string(id->as_string());
}

Result<fs::path> query_engine_binding_path(std::string_view session_id) {
  const std::string_view id = trim(session_id);
  if (!valid_session_id(id)) {
    return fail("Nuvra Runtime received an invalid QueryEngine session id.");
  }
  return runtime_state_dir() / "query-engine-sessions" / fmt::format("{}.json", id);
}

Status write_query_engine_binding(std::string_view session_id) {
  NUVRA_TRY_LET(const fs::path path, query_engine_binding_path(session_id));
  if (!path.has_parent_path()) return fail("Nuvra Runtime session binding path has no parent.");
  std::error_code ec;
  // An existing directory is not an error here, so repeated writes get past this step.
  fs::create_directories(path.parent_path(), ec);
  if (ec) {
    return fail("Nuvra Runtime could not create its QueryEngine session directory: {}",
                system_error_text(ec));
  }
  bj::object redaction;
  redaction["rawPromptIncluded"] = false;
  redaction["rawAdapterPayloadIncluded"] = false;
  redaction["secretsIncluded"] = false;
  bj::object binding;
  binding["schemaVersion"] = 1;
  binding["owner"] = "nuvra-runtime-query-engine";
  binding["sessionId"] = session_id;
  binding["createdAt"] = format_rfc3339(now());
  binding["redaction"] = std::move(redaction);
  const std::string bytes = json::write(bj::value(std::move(binding)), json::Style::kPretty);
  const fs::path temporary = storage::unused_temporary_beside(path);
  if (auto written = storage::write_file_synced(temporary, bytes); !written) {
    return fail("Nuvra Runtime could not write its session binding: {}", written.error());
  }
  // The bytes are complete in a neighbouring file before this step, and a POSIX rename within one
  // directory replaces the target atomically, so a reader sees the old binding or the new one, not
  // half of one.
  fs::rename(temporary, path, ec);
  if (ec) {
    return fail("Nuvra Runtime could not commit its session binding: {}", system_error_text(ec));
  }
  return ok();
}

Result<bj::object> restore_query_engine_binding(std::string_view session_id) {
  NUVRA_TRY_LET(const fs::path path, query_engine_binding_path(session_id));
  auto text = storage::read_file_if_exists(path);
  // A read error and an absent file give the same message, which tells the user to start again.
  if (!text || !text->has_value()) {
    return fail(
        "Nuvra Runtime cannot restore this QueryEngine session. Retry the Chat run to start a "
        "new model conversation.");
  }
  auto doc = json::parse(**text);
  if (!doc) return fail("Nuvra Runtime QueryEngine session binding is invalid.");
  const std::string_view id = trim(session_id);
  // A document that parses but is not an object ends in the mismatch error below, not in the
  // "invalid" one.
  const bj::value* stored = doc->is_object() ? doc->as_object().if_contains("sessionId") : nullptr;
  if (stored == nullptr || !stored->is_string() || stored->as_string() != id) {
    return fail("Nuvra Runtime QueryEngine session binding does not match the requested session.");
  }
  bj::object result;
  result["sessionId"] = id;
  result["restored"] = true;
  result["stateSource"] = "durable_query_engine_session_binding";
  return result;
}

}  // namespace nuvra::runtime::nuvra_runtime
