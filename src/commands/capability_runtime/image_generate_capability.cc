// The "image.generate" connection action over the media job pipeline.
#include "commands/capability_runtime/image_generate_capability.h"

#include <filesystem>
#include <thread>

#include <boost/json.hpp>

#include "commands/capability_runtime/media_generation_submission.h"
#include "commands/capability_runtime/media_jobs_worker.h"
#include "domain/connectors/service/action_executor.h"
#include "domain/connectors/service/builtin_routes.h"
#include "platform/override.h"
#include "storage/app_database.h"
#include "storage/sqlite.h"
#include "utils/installed_hooks.h"
#include "utils/text.h"

namespace nuvra::commands::capability_runtime {
namespace {

namespace bj = boost::json;
namespace wc = domain::workflow_capabilities;
namespace svc = domain::connectors::service;

// A value that is no object, a missing key and a member that is no string all give the same empty
// result, so callers have one case to test.
std::optional<std::string> text_member(const bj::value& v, std::string_view key) {
  const bj::object* o = v.if_object();
  const bj::value* m = o ? o->if_contains(key) : nullptr;
  if (!m || !m->is_string()) return std::nullopt;
  return std::string(m->as_string());
}

struct ReadyFile {
  std::optional<std::string> uri;
  std::optional<std::string> path;
};

// Takes the storage JSON of a polled job; a record that is ready at once fills the same struct
// from its typed fields instead.
ReadyFile file_of(const bj::value& storage) {
  return {text_member(storage, "uri"), text_member(storage, "absolutePath")};
}

class MediaConnectionAdapters : public svc::ConnectionAdapters {
 public:
  svc::ExecutorOutcome run_image_generate_action(
      const domain::connectors::records::ResolvedConnectionRoute& route, const bj::value& input,
      const std::optional<std::string>& run_id, const std::optional<std::string>& role_id,
      const std::optional<std::string>& project_id) const override {
    // The model chosen for the connection is the route's model resource.
    std::optional<bj::value> selected;
    // A route without a model resource leaves this empty, and the capability then refuses with its
    // own message, so no check is needed here.
    if (route.resource && route.resource->kind == "model") selected = route.resource->metadata_json;
    // The braces fill the context in its field order: project, run, role. The parameters above
    // arrive as run, role, project and share one type, so a mix-up would still compile.
    auto done = run_image_generate_capability({project_id, run_id, role_id}, selected, input);
    if (!done) return std::unexpected(svc::plain_failure(done.error().text()));
    bj::object detail{{"executor", done->executor}};
    return svc::completed_result(route, done->summary, bj::value(std::move(done->output)),
                                 bj::value(std::move(detail)));
  }
};

}  // namespace

// Checks model and prompt first, so a bad request submits nothing. A record that comes back ready
// supplies the file itself; otherwise its media job is polled until it is ready, has failed or the
// attempts run out. Both ways end in the same check of the file on disk.
Result<ImageGenerationOutcome> run_image_generate_capability(
    const ImageGenerationContext& context, const std::optional<bj::value>& selected_model,
    const bj::value& input, const std::function<void(std::chrono::milliseconds)>& sleep) {
  if (!selected_model) return fail("image.generate requires a selected model");
  const auto model_id = text_member(*selected_model, "modelId");
  if (!model_id) return fail("selected image model has no modelId");
  const auto provider_id = text_member(*selected_model, "providerId");
  if (!provider_id) return fail("selected image model has no providerId");
  const bj::object* in = input.if_object();
  const bj::value* prompt_value = nullptr;
  // The presence of "prompt" decides, not its type: {"prompt":5,"task":"draw"} is refused, while
  // {"task":"draw"} uses the task. An input that is no object leaves the pointer null and fails
  // the next test.
  if (in)
    prompt_value = in->contains("prompt") ? in->if_contains("prompt") : in->if_contains("task");
  if (!prompt_value || !prompt_value->is_string() || is_blank(prompt_value->as_string()))
    return fail("image.generate requires a prompt");

  config::GenerateMediaArtifactInput request;
  request.capability_id = "image.generate";
  request.mode = "text_to_image";
  request.prompt = std::string(trim(std::string_view(prompt_value->as_string())));
  request.provider_id = provider_id;
  request.model_id = model_id;
  request.project_id = context.project_id;
  request.run_id = context.run_id;
  request.role_id = context.role_id;
  NUVRA_TRY_LET(wc::MediaArtifactRecord record, submit_media_generation(std::move(request)));

  ReadyFile file;
  // A record may be ready straight after submission; it is then used without looking for a job.
  if (record.status == "ready") {
    if (record.storage) file = {record.storage->uri, record.storage->absolute_path};
  } else {
    const auto job_id = text_member(record.metadata, "mediaJobId");
    if (!job_id) return fail("image generation returned no media job");
    bool ready = false;
    // The pause comes before each attempt but the first, so 120 attempts wait 119 times 5 seconds,
    // 595 in all, plus the time the polls take.
    for (int attempt = 0; attempt < kImageGenerateAttempts && !ready; ++attempt) {
      if (attempt > 0) {
        // The header's default is an empty function, and calling that would throw, hence the
        // fallback to a real sleep.
        if (sleep)
          sleep(kImageGenerateAttemptPause);
        else
          std::this_thread::sleep_for(kImageGenerateAttemptPause);
      }
      // One lifecycle poll under the job's lease; a job held elsewhere is only read back.
      NUVRA_TRY_LET(wc::MediaJobRecord job, poll_media_job_once(*job_id, false));
      // A status other than "ready" or "failed" just leads to the next attempt.
      if (job.status == "ready") {
        if (!job.storage) return fail("image job is ready without storage");
        file = file_of(*job.storage);
        ready = true;
      } else if (job.status == "failed") {
        // The message goes in as an argument, so braces inside it are not read as format fields.
        return fail("{}", job.error_message.value_or("image generation failed"));
      }
    }
    if (!ready) return fail("image generation did not produce a ready artifact within 10 minutes");
  }
  std::error_code ec;
  // The path is tested before it is dereferenced, and the error_code overloads keep a file system
  // error from throwing; a failed lookup counts as no file.
  if (!file.path || !std::filesystem::exists(*file.path, ec) ||
      std::filesystem::is_directory(*file.path, ec))
    return fail("image generation completed without a local image file");
  // A missing uri becomes a JSON null, so the key stays present in both places below.
  const bj::value uri = file.uri ? bj::value(*file.uri) : bj::value(nullptr);
  ImageGenerationOutcome out;
  // Boost.JSON turns a braced list into an object only if its elements are all pairs led by a
  // string; a stray element would make "mediaArtifact" an array.
  out.output = bj::object{{"artifactId", record.id},
                          {"artifactPath", *file.path},
                          {"artifactUri", uri},
                          {"mediaArtifact",
                           {{"id", record.id},
                            {"kind", "image"},
                            {"localPath", *file.path},
                            {"modelId", *model_id},
                            {"providerId", *provider_id},
                            {"uri", uri}}},
                          {"text", "Generated image artifact: " + record.id}};
  out.executor = bj::object{{"artifactId", record.id},
                            {"executor", "nuvra.media.image.generate"},
                            {"modelId", *model_id},
                            {"providerId", *provider_id}};
  return out;
}

void install_media_connection_adapters() {
  note_hook_installed("media_connection_adapters");
  // The slot keeps the bare address, so the object needs static lifetime. A second call stores the
  // same address again.
  static MediaConnectionAdapters adapters;
  platform::override_slot<svc::ConnectionAdapters>().store(&adapters);
}

}  // namespace nuvra::commands::capability_runtime
