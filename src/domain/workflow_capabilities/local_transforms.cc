// Built-in transforms, transform artifacts and the controlled JavaScript runner.
#include "domain/workflow_capabilities/local_transforms.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <thread>

#include <boost/json.hpp>

#include "domain/workflow/node_predicates.h"
#include "domain/workflow_capabilities/node_inputs.h"
#include "domain/workflow_expressions/data_transform.h"
#include "platform/process.h"
#include "runtime_payload/paths.h"
#include "storage/atomic_file.h"
#include "storage_plane/state_layout.h"
#include "utils/hash.h"
#include "utils/json_reader.h"
#include "utils/json_writer.h"
#include "utils/text.h"

namespace nuvra::domain::workflow_capabilities {
namespace {

namespace json = boost::json;
namespace fs = std::filesystem;
using SteadyClock = std::chrono::steady_clock;

// Counted in bytes of the source text, not characters. The check uses "greater than", so a source
// of exactly 65536 bytes still runs.
constexpr std::size_t kSourceLimit = 65536;
// 5 * 1024 * 1024 bytes. The same limit bounds three things in turn: the serialized input, the raw
// text read from the runner, and the result once it is serialized again.
constexpr std::size_t kDataLimit = 5242880;
// Matched as an exact substring anywhere in the source. A marker with other spacing does not
// count, and the script then runs without the library.
constexpr std::string_view kLuxonMarker = "/* nuvra:lib luxon */";
// The one id that takes the runner path in run_controlled_javascript. It also selects the
// artifact's schema version and the adapter name in the provenance.
constexpr std::string_view kJavaScript = "code.transform.javascript";

// Lets callers hold an engine reference without a null check. It fails rather than echoing the
// input, so a data.transform step cannot look as if its spec had been applied.
class UnwiredEngine : public DataTransformEngine {
 public:
  Result<json::value> apply_data_transform(const json::value&, const json::value&) const override {
    return fail("data transform engine is not installed");
  }
};

// Returns a copy and turns an absent member into JSON null, so the records built from it keep the
// key. Callers cannot tell an absent member from one that was null.
json::value member_or_null(const json::value& v, std::string_view key) {
  const auto* m = json_member(v, key);
  return m == nullptr ? json::value(nullptr) : *m;
}

// The configured transform spec, else the metadata's "transform" member.
std::optional<json::value> transform_spec(const workflow::WorkflowNode& node) {
  // The config wins over the metadata. The contract check, the transform itself and the artifact
  // record all read the spec through here, so they agree on which one is meant.
  if (node.config.transform) return node.config.transform;
  if (const auto* m = json_member(node.metadata, "transform")) return *m;
  return std::nullopt;
}

// strerror may reuse its buffer on a later call, so the text is copied into a string at once.
std::string errno_text(int e) { return std::strerror(e); }

// A started runner that is killed and reaped unless it was waited for.
struct RunnerGuard {
  std::unique_ptr<platform::ChildProcess> child;
  // Set only once try_wait has reported the end. Every earlier return from exchange_with_runner
  // leaves it false, which is what makes the destructor end the process.
  bool reaped = false;
  ~RunnerGuard() {
    // The kill has to come before the wait, because waiting on a runner that is still busy would
    // block for as long as its script goes on.
    if (child && !reaped) {
      (void)child->kill();
      (void)child->wait();
    }
  }
};

// Owns one descriptor, with -1 meaning none. reset() puts -1 back after closing, so the destructor
// cannot close the same number again after the process has reused it for something else. Keep a
// single Fd per descriptor.
struct Fd {
  int fd = -1;
  ~Fd() { reset(); }
  void reset() {
    if (fd >= 0) ::close(fd);
    fd = -1;
  }
};

// A pipe may take only part of the bytes, so the loop drops what was accepted and offers the rest.
// If 65536 of 100000 bytes go through, the next round starts with the remaining 34464.
Status write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      // An interrupted write that returns -1 has transferred nothing, so the same bytes are
      // offered again.
      if (errno == EINTR) continue;
      return fail(errno_text(errno));
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return ok();
}

// When too_large is set, out holds a cut-off reply, so the caller must test the flag before
// parsing. It is a flag and not an error so that the caller can word that failure itself.
struct RunnerExchange {
  std::string out;
  bool too_large = false;
};

// Runs the runner to its end under the supervisor deadline; errors are the failure messages.
Result<RunnerExchange> exchange_with_runner(const std::string& request, std::uint32_t limit_ms,
                                            std::stop_token stop) {
  // Writing to a pipe whose reader has gone raises SIGPIPE, which by default ends the whole
  // process. With the signal ignored, a runner that exits early shows up as an ordinary write
  // error in write_all.
  platform::ignore_broken_pipe_signal();
  int pipe_fds[2];
  // Close-on-exec keeps both ends out of other programs this process may start. A stray copy of
  // the write end would hold the pipe open and delay the end of output that the read loop waits
  // for.
  if (::pipe2(pipe_fds, O_CLOEXEC) != 0)
    return fail("controlled JavaScript runner unavailable: {}", errno_text(errno));
  Fd out_read{pipe_fds[0]};
  Fd out_write{pipe_fds[1]};

  platform::SpawnRequest spawn;
  spawn.program = controlled_javascript_node().string();
  // Node's permission model denies file system access and child processes unless flags grant them,
  // and none are granted here. The old-space heap is capped at 128 MiB. Passing the script through
  // --eval leaves stdin free for the request.
  spawn.args = {"--permission", "--max-old-space-size=128", "--input-type=module", "--eval",
                std::string(controlled_javascript_runner_script())};
  // The output goes to the pipe made above instead, so the loop below can stop reading as soon as
  // the size limit is passed.
  spawn.capture_output = false;
  spawn.stdout_fd = out_write.fd;
  spawn.stdin_pipe = true;
  auto started = platform::spawn_process(spawn);
  // The parent must drop its own write end, or read would never report the end of output after the
  // runner exits. It is closed before the start is checked, so both outcomes are covered.
  out_write.reset();
  if (!started) return fail("controlled JavaScript runner unavailable: {}", started.error().text());
  RunnerGuard guard{std::move(*started)};

  // The runner gets limit_ms as its own timeout, and the supervisor allows one second more for
  // starting up and replying: a limit of 10000 gives 11000 ms here. The clock is steady, so
  // changes to the system time do not move the deadline.
  const auto deadline = SteadyClock::now() + std::chrono::milliseconds(limit_ms + 1000);
  {
    // The Fd closes stdin when this block ends, which gives the runner the end of input after the
    // complete request.
    Fd in{guard.child->take_stdin()};
    if (in.fd < 0) return fail("controlled JavaScript runner stdin unavailable");
    if (auto s = write_all(in.fd, request); !s)
      return fail("controlled JavaScript input failed: {}", s.error().text());
  }

  RunnerExchange result;
  char buffer[65536];
  while (true) {
    if (stop.stop_requested()) return fail("controlled JavaScript runner failed: abandoned");
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - SteadyClock::now());
    if (left.count() <= 0) return fail("controlled JavaScript exceeded its supervisor timeout");
    // Only POLLIN is asked for, but poll reports a hang-up as well. The read that follows then
    // returns 0 and ends the loop.
    pollfd p{out_read.fd, POLLIN, 0};
    // Waits for at most 100 ms at a time so that a stop request is noticed soon, and for less when
    // the deadline is nearer: with 40 ms left it waits 40.
    const int ready = ::poll(&p, 1, static_cast<int>(std::min<long long>(left.count(), 100)));
    if (ready < 0) {
      if (errno == EINTR) continue;
      return fail("controlled JavaScript runner failed: {}", errno_text(errno));
    }
    // Nothing arrived in this slice, so go round again to check the stop request and the deadline.
    if (ready == 0) continue;
    const ssize_t n = ::read(out_read.fd, buffer, sizeof buffer);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail("controlled JavaScript runner failed: {}", errno_text(errno));
    }
    if (n == 0) break;
    result.out.append(buffer, static_cast<std::size_t>(n));
    // Checked after every chunk, so memory stays bounded: the text can pass the limit by at most
    // one buffer of 65536 bytes.
    if (result.out.size() > kDataLimit) {
      result.too_large = true;
      return result;  // the guard kills the runner
    }
  }
  // Output closed: the runner is ending; wait for it within what is left of the deadline.
  while (true) {
    // A closed stdout does not prove that the process has ended. Polling without blocking keeps
    // the deadline and the stop request in force for a runner that closes its output and lingers.
    auto done = guard.child->try_wait();
    if (!done) return fail("controlled JavaScript runner failed: {}", done.error().text());
    if (*done) {
      // Without this the guard would kill and wait for a process that has already been collected.
      guard.reaped = true;
      break;
    }
    // Tested after try_wait, so a runner that ended right at the deadline still counts as
    // finished.
    if (SteadyClock::now() >= deadline)
      return fail("controlled JavaScript exceeded its supervisor timeout");
    if (stop.stop_requested()) return fail("controlled JavaScript runner failed: abandoned");
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return result;
}

}  // namespace

// The local static is built on the first call, which C++ makes thread-safe, and lives until the
// program exits, so callers may keep the reference.
const DataTransformEngine& unwired_data_transform_engine() {
  static const UnwiredEngine engine;
  return engine;
}

// Keep this list in step with the branches of local_passthrough_result. An id added here without a
// branch there would succeed with its input echoed under "output".
bool is_local_passthrough_capability(std::string_view id) {
  return id == "data.batch" || id == "data.filter" || id == "http.respond" ||
         id == "data.aggregate" || id == "data.transform" || id == "document.transform" ||
         id == kJavaScript;
}

// Builds a section that depends on the capability, wraps it as a succeeded result and then adds
// the input's members. Only data.transform can fail, through a missing spec or an engine error.
Result<json::value> local_passthrough_result(const workflow::WorkflowNode& node,
                                             std::string_view capability_id,
                                             const json::value& input,
                                             const DataTransformEngine& engine) {
  // Used by data.batch and data.filter. "items" is preferred to "data", so {"items": [1], "data":
  // [2]} yields [1], and an input with neither yields null.
  json::value items = nullptr;
  if (const auto* i = json_member(input, "items")) {
    items = *i;
  } else if (const auto* d = json_member(input, "data")) {
    items = *d;
  }
  json::value section;
  if (capability_id == "data.batch") {
    // The whole items value becomes the one batch: [1, 2] gives batches [[1, 2]], and absent items
    // give [null].
    section =
        json::object{{"items", items}, {"batches", json::array{items}}, {"mode", "single_batch"}};
  } else if (capability_id == "data.filter") {
    section = json::object{{"items", items}, {"mode", "passthrough_filter"}};
  } else if (capability_id == "http.respond") {
    // Stays 200 unless a non-negative integer is found, so {"status_code": 404} gives 404 but the
    // string "404" gives 200. The second spelling is read only when "statusCode" is absent, not
    // when its value is unusable.
    std::int64_t code = 200;
    const json::value* status = json_member(input, "statusCode");
    if (status == nullptr) status = json_member(input, "status_code");
    if (status != nullptr) {
      if (status->is_int64() && status->get_int64() >= 0) code = status->get_int64();
      if (status->is_uint64()) code = static_cast<std::int64_t>(status->get_uint64());
    }
    const json::value* reply = json_member(input, "reply");
    // Without a "reply" member the whole input becomes the body.
    section = json::object{{"statusCode", code},
                           {"body", reply != nullptr ? *reply : input},
                           {"mode", "local_response_envelope"}};
  } else if (capability_id == "data.aggregate") {
    section = json::object{{"summary", input}, {"mode", "passthrough_aggregate"}};
  } else if (capability_id == "document.transform") {
    section = json::object{{"document", input}, {"mode", "passthrough_document_transform"}};
  } else if (capability_id == "data.transform") {
    const auto spec = transform_spec(node);
    if (!spec) return fail("data.transform requires a declared transform spec");
    // An engine failure returns from here, before the succeeded envelope is built.
    NUVRA_TRY_ASSIGN(section, engine.apply_data_transform(*spec, input));
  } else {
    // Any id without a branch above ends here. run_controlled_javascript handles the JavaScript id
    // itself and does not send it this way.
    section = json::object{{"output", input}};
  }
  json::value output = json::object{
      {"capabilityId", capability_id}, {"status", "succeeded"}, {"result", std::move(section)}};
  // Merged last, with the envelope as the base, so the input only fills in members that the
  // envelope lacks.
  return merge_missing_object_entries(std::move(output), input);
}

bool node_produces_artifact_contract(const workflow::WorkflowValidationServices& node_services,
                                     const workflow::WorkflowNode& node,
                                     std::string_view contract_id) {
  // Tried first and for any contract id. An agent-step node that names another contract is not
  // refused here but goes on to the fixed contracts below.
  if (workflow::node_requires_agent_step(node_services, node) &&
      workflow::node_artifact_contract_id(node) == contract_id)
    return true;
  const std::optional<std::string> capability = node_capability_id(node);
  if (contract_id == "personal_morning_brief") {
    // Comparing optionals makes a node without a capability id simply unequal, with no separate
    // check for an empty one.
    if (capability != std::optional<std::string>("chat.generate")) return false;
    const auto* brief = json_member(node.metadata, "personalBrief");
    if (brief == nullptr || !brief->is_object()) return false;
    const auto* goal = json_member(*brief, "goal");
    const auto* version = json_member(*brief, "schemaVersion");
    // Boost.JSON keeps signed and unsigned integers as different kinds, so both are tested. A
    // version written as 1.0 is a double and does not match.
    return goal != nullptr && goal->is_string() && goal->get_string() == "gmail_morning_brief" &&
           version != nullptr &&
           ((version->is_int64() && version->get_int64() == 1) ||
            (version->is_uint64() && version->get_uint64() == 1));
  }
  if (contract_id == "nuvra.data_transform.v1") {
    if (capability != std::optional<std::string>("data.transform")) return false;
    const auto spec = transform_spec(node);
    // The spec has to parse, not merely exist, so a node with a malformed spec does not count as
    // producing this contract.
    return spec && workflow_expressions::parse_data_transform_spec(*spec).has_value();
  }
  return false;
}

std::optional<json::value> write_transform_artifact(const workflow::WorkflowNode& node,
                                                    std::string_view run_id,
                                                    const json::value& output) {
  // The contract id is what asks for an artifact: a node without one, under either spelling, gets
  // none, and that is not an error.
  const auto contract =
      first_string_field(node.metadata, {"artifactContractId", "artifact_contract_id"});
  if (!contract) return std::nullopt;
  const std::string capability = node_capability_id(node).value_or("data.transform");
  const auto spec = transform_spec(node);
  const json::value revision = member_or_null(node.metadata, "codeRevision");
  // Makes the contract id fit for a file name. It steps by whole UTF-8 characters, so each
  // replaced character gives one underscore however many bytes it has: "report v1/é" becomes
  // "report_v1__". Dots are replaced too.
  std::string safe;
  for (std::size_t i = 0; i < contract->size();) {
    const std::size_t start = i;
    (void)next_utf8_scalar(*contract, i);
    // The length test comes first, so a byte from a multi-byte character is never judged as a
    // letter. The cast is needed because isalnum is undefined for negative char values.
    const char c = (*contract)[start];
    const bool keep =
        i - start == 1 && (std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '_');
    safe += keep ? c : '_';
  }
  // Built from run, node and contract alone, so writing the same node's artifact again within a
  // run leads to the same id and path.
  const std::string id = "artifact_" + std::string(run_id) + "_" + node.id + "_" + safe;
  const fs::path folder = storage_plane::workflow_artifacts_dir() / std::string(run_id) / node.id;
  std::error_code ec;
  // A folder that already exists is not an error. The error_code overload keeps file system
  // failures from being thrown, so they end in "no artifact" instead.
  fs::create_directories(folder, ec);
  if (ec) return std::nullopt;
  const fs::path file = folder / (id + ".txt");
  // The record is built only after the write has succeeded, so a returned record names a file that
  // was written.
  if (!storage::write_file_atomic(file, nuvra::json::write(output, nuvra::json::Style::kPretty)))
    return std::nullopt;
  const json::value spec_value = spec ? *spec : json::value(nullptr);
  const auto section = first_string_field(node.metadata, {"deliverySection", "delivery_section"});
  // Name, title and contract carry the contract id as declared; the cleaned form appears only in
  // the id and the path.
  return json::value(json::object{
      {"id", id},
      {"name", *contract},
      {"title", *contract},
      {"kind", "json"},
      {"mimeType", "application/json"},
      {"localPath", file.string()},
      {"absolutePath", file.string()},
      {"artifactContractId", *contract},
      {"deliverySection", section ? json::value(*section) : json::value(nullptr)},
      {"schemaVersion", capability == kJavaScript ? "nuvra.code_transform_artifact.v1"
                                                  : "nuvra.data_transform_artifact.v1"},
      {"metadata", json::object{{"capabilityId", capability},
                                {"transformSummary", spec_value},
                                {"codeRevision", revision}}},
      {"provenance", json::object{{"source", "workflow"},
                                  {"nodeId", node.id},
                                  {"transform", spec_value},
                                  {"codeRevision", revision}}}});
}

std::uint32_t controlled_javascript_runtime_limit(const json::value& spec) {
  const auto* m = json_member(spec, "maxRuntimeMs");
  std::optional<std::uint64_t> value;
  // Negative numbers, fractions and strings leave the value empty and so get the default below.
  if (m != nullptr && m->is_int64() && m->get_int64() >= 0) value = m->get_int64();
  if (m != nullptr && m->is_uint64()) value = m->get_uint64();
  if (!value) return 10000;
  // Clamped in 64 bits before narrowing, so a huge value cannot wrap round to a small one: 0 gives
  // 1, 2500 stays 2500, and 4294967297 gives 10000.
  return static_cast<std::uint32_t>(std::clamp<std::uint64_t>(*value, 1, 10000));
}

fs::path controlled_javascript_node() {
  std::error_code ec;
  // With the error_code overload, a path that cannot be examined counts as absent and the next
  // candidate is tried. The final "node" is not checked here, so its absence shows only when the
  // process is started.
  if (fs::path payload = runtime_payload::bundled_node_executable(); fs::exists(payload, ec))
    return payload;
#ifdef NUVRA_TOOLS_NODE
  if (fs::path tools = NUVRA_TOOLS_NODE; fs::exists(tools, ec)) return tools;
#endif
  return "node";
}

// Both kinds of capability first produce an output, then share the tail that writes the artifact
// and marks the run succeeded. The JavaScript path also records its progress, and records its own
// failures on the run before returning them.
std::expected<LocalCapabilitySuccess, CapabilityStepError> run_controlled_javascript(
    const CapabilityCallContext& ctx, const DataTransformEngine& engine) {
  const auto started = SteadyClock::now();
  const auto& node = ctx.node;
  json::value output;
  if (ctx.capability_id != kJavaScript) {
    auto result = local_passthrough_result(node, ctx.capability_id, ctx.input, engine);
    if (!result) return step_error("data_transform_failed", result.error().text());
    output = std::move(*result);
  } else {
    if (!node.config.code_transform)
      return step_error("code_transform_spec_required",
                        "controlled JavaScript transform spec is required");
    const json::value& spec = *node.config.code_transform;
    // Read before the checks below, since the progress, failure and success records all carry
    // them. A missing one is recorded as null.
    const json::value digest = member_or_null(spec, "sourceDigest");
    const json::value revision = member_or_null(spec, "revision");
    (void)move_capability_run(
        ctx,
        {.status = "running",
         .event_type = "workflow.node.progress",
         .event_message = "controlled JavaScript revision verified; executing bounded transform",
         .metadata_patch =
             json::object{{"phase", "execute"}, {"sourceDigest", digest}, {"revision", revision}},
         .event_payload = json::object{{"phase", "execute"}, {"nodeId", node.id}}});

    // Gathers the verification and execution steps in one lambda, so that each failure inside it
    // leaves by the same door and gets the same failed transition below.
    auto run = [&]() -> Result<json::value> {
      const json::value* source = json_member(spec, "source");
      if (source == nullptr || !source->is_string())
        return fail("controlled JavaScript source is required");
      const std::string_view text = source->get_string();
      if (text.size() > kSourceLimit) return fail("controlled JavaScript source exceeds 64 KB");
      if (!digest.is_string()) return fail("controlled JavaScript sourceDigest is required");
      // Validation pins digests as "sha256:<hex>"; the bare hex names the same digest.
      const std::string hex = sha256_hex_of_bytes(text);
      const std::string_view declared = digest.get_string();
      if (declared != hex && declared != "sha256:" + hex)
        return fail("controlled JavaScript source digest changed after review");
      // Measured on the serialized form because that is what travels to the runner, and checked
      // before a process is started.
      const std::string input_text = nuvra::json::write(ctx.input);
      if (input_text.size() > kDataLimit) return fail("controlled JavaScript input exceeds 5 MB");
      // The same number goes into the request as the runner's own timeout and to the supervisor,
      // which adds its margin to it.
      const std::uint32_t limit = controlled_javascript_runtime_limit(spec);
      json::object libraries;
      // The library text is sent only to scripts that carry the marker; the others get an empty
      // "libraries" object and a smaller request.
      if (text.find(kLuxonMarker) != std::string_view::npos)
        libraries["luxon"] = luxon_library_text();
      json::object request{{"source", text},
                           {"input", ctx.input},
                           {"timeoutMs", limit},
                           {"libraries", std::move(libraries)}};
      NUVRA_TRY_LET(auto exchange,
                    exchange_with_runner(nuvra::json::write(request), limit, ctx.stop));
      // Must come before parsing: a cut-off reply would most likely fail to parse and be reported
      // as invalid instead of too large.
      if (exchange.too_large) return fail("controlled JavaScript output exceeds 5 MB");
      auto reply = nuvra::json::parse(trim(exchange.out));
      if (!reply) return fail("controlled JavaScript returned an invalid bounded result");
      const json::value* okay = json_member(*reply, "ok");
      // Only a boolean true counts as success. A missing "ok", or the string "true", is a failure,
      // and the runner's message is used when it is a string.
      if (okay == nullptr || !okay->is_bool() || !okay->get_bool()) {
        const json::value* message = json_member(*reply, "message");
        if (message != nullptr && message->is_string())
          return fail(std::string(message->get_string()));
        return fail("controlled JavaScript execution failed");
      }
      // A reply with "ok" but no "result" succeeds with a null result.
      json::value result = member_or_null(*reply, "result");
      // Checked again because this program's writer need not spell the value in as many bytes as
      // the runner did.
      if (nuvra::json::write(result).size() > kDataLimit)
        return fail("controlled JavaScript result exceeds 5 MB");
      return result;
    };
    auto result = run();
    if (!result) {
      // Kept as a string because both the run record and the returned step error need it.
      const std::string message = result.error().text();
      (void)move_capability_run(
          ctx,
          {.status = "failed",
           .error_message = message,
           .event_type = "workflow.node.failed",
           .event_message = "controlled JavaScript transform failed verification",
           .output = json::object{{"capabilityId", ctx.capability_id},
                                  {"status", "failed"},
                                  {"errorCode", "CODE_TRANSFORM_FAILED"},
                                  {"evidence", json::object{{"sourceDigest", digest},
                                                            {"revision", revision},
                                                            {"verified", false}}}},
           .metadata_patch = json::object{{"phase", "verify"},
                                          {"sourceDigest", digest},
                                          {"revision", revision},
                                          {"verified", false}},
           .provenance_patch = json::object{{"adapter", "nuvra-controlled-javascript-transform"},
                                            {"sourceDigest", digest},
                                            {"revision", revision},
                                            {"verified", false}},
           .event_payload = json::object{
               {"phase", "verify"}, {"nodeId", node.id}, {"errorCode", "CODE_TRANSFORM_FAILED"}}});
      // The step error uses a lower-case code, while the recorded output and event carry
      // CODE_TRANSFORM_FAILED. Readers of either depend on its own spelling.
      return step_error("code_transform_failed", message);
    }
    (void)move_capability_run(
        ctx, {.status = "running",
              .event_type = "workflow.node.progress",
              .event_message = "controlled JavaScript output passed bounded verification",
              .metadata_patch = json::object{{"phase", "verify"},
                                             {"sourceDigest", digest},
                                             {"revision", revision},
                                             {"verified", true}},
              .event_payload =
                  json::object{{"phase", "verify"}, {"nodeId", node.id}, {"verified", true}}});
    // Counted from the entry of this function, so it covers the checks, the run updates and the
    // start of Node as well as the script.
    const auto duration =
        std::chrono::duration_cast<std::chrono::milliseconds>(SteadyClock::now() - started).count();
    output = json::object{{"capabilityId", ctx.capability_id},
                          {"status", "succeeded"},
                          {"result", std::move(*result)},
                          {"evidence", json::object{{"sourceDigest", digest},
                                                    {"revision", revision},
                                                    {"verified", true},
                                                    {"durationMs", duration},
                                                    {"network", "blocked"},
                                                    {"shell", "blocked"},
                                                    {"secretAccess", "blocked"},
                                                    {"fileSystem", "artifact_staging_only"}}}};
  }

  std::vector<json::value> artifacts;
  if (ctx.capability_id == "data.transform" || ctx.capability_id == kJavaScript) {
    // At most one artifact is added. When none can be written the step still succeeds, just
    // without it.
    if (auto artifact = write_transform_artifact(node, ctx.run.id, output))
      artifacts.push_back(std::move(*artifact));
  }
  // Looks up one evidence member of the output and gives null when there is none, so the metadata
  // below has the same keys for every capability.
  auto evidence = [&](std::string_view key) -> json::value {
    const json::value* e = json_member(output, "evidence");
    const json::value* v = e == nullptr ? nullptr : json_member(*e, key);
    return v == nullptr ? json::value(nullptr) : *v;
  };
  // The output is copied into the record because the return below still has to move it out.
  auto moved = move_capability_run(
      ctx,
      {.status = "succeeded",
       .event_type = "workflow.node.succeeded",
       .event_message = "workflow local imported capability node succeeded",
       .output = output,
       .metadata_patch = json::object{{"nodeId", node.id},
                                      {"capabilityFamily", ctx.capability_family},
                                      {"localImportedCapability", true},
                                      {"sourceDigest", evidence("sourceDigest")},
                                      {"revision", evidence("revision")},
                                      {"verified", evidence("verified")}},
       .provenance_patch = json::object{{"source", "workflow"},
                                        {"family", ctx.capability_family},
                                        {"adapter", ctx.capability_id == kJavaScript
                                                        ? "nuvra-controlled-javascript-transform"
                                                        : "nuvra-local-imported-capability"}},
       .event_payload = json::object{{"workflowRunId", ctx.run.id},
                                     {"nodeId", node.id},
                                     {"capabilityRunId", ctx.capability_run_id}}});
  // Unlike the progress updates, this transition is checked: a step is not reported as successful
  // when its run could not be marked so.
  if (!moved) return step_error("capability_run_transition_failed", moved.error().text());
  return LocalCapabilitySuccess{
      std::move(output), std::move(artifacts),
      "local capability " + ctx.capability_id + " completed with bounded verified output"};
}

}  // namespace nuvra::domain::workflow_capabilities
