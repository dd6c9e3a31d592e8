// The audio connectors of the catalog.
#include "domain/connectors/catalog/audio_adapter.h"

#include <fmt/core.h>

#include <cstdlib>
#include <boost/json.hpp>

#include "utils/record.h"
#include "utils/time.h"

namespace nuvra::domain::connectors::catalog {
namespace {

namespace bj = boost::json;
using adapters::audio::AudioProviderAdapter;
using audio_runtime::AudioRuntimeStage;

// Turns the audio providers' answers into catalog rows and connection test results.
// build_audio_connector_catalog walks the provider registry: the local runtime's rows are made
// anew on each call, while a cloud provider's rows are merged in from a table built once per
// process. Both paths get their rows from add_audio_provider, which takes the actions from
// audio_connector_actions and the profile from audio_profile. audio_connection_status answers for
// a single instance without building rows. AudioAdapter hands both results to the catalog.
bj::value optional_text(const std::optional<std::string>& v) {
  return v ? bj::value(*v) : bj::value(nullptr);
}
bj::value optional_number(const std::optional<std::uint64_t>& v) {
  return v ? bj::value(*v) : bj::value(nullptr);
}
bj::array texts(const std::vector<std::string>& list) {
  bj::array out;
  for (const std::string& s : list) out.emplace_back(s);
  return out;
}

// Having a local model catalog is the one test for the local runtime in this code. The labels, the
// live status reads and the choice between fresh and stored rows all hang on it.
bool is_local(const AudioProviderAdapter& a) { return a.has_local_model_catalog(); }

// Being configured wins for both kinds of provider; the kind matters only for the word used when
// it is not.
std::string availability(const AudioProviderAdapter& a, bool configured) {
  if (configured) return "configured";
  return is_local(a) ? "not-installed" : "not-configured";
}

// A null value means the provider gave no answer or, for the three runtime keys, that it is a
// cloud provider. Those keys are present in both cases.
bj::object audio_profile(const AudioProviderAdapter& a) {
  std::optional<audio_runtime::AudioRuntimeStatus> status;
  // Read once, so the stage and both backend modes below describe the same moment.
  if (is_local(a)) status = adapters::audio::local_runtime_status();
  bj::object p;
  p["providerKind"] = is_local(a) ? "local-runtime" : "cloud";
  p["runtimeStatus"] =
      status ? bj::value(audio_runtime::stage_label(status->stage)) : bj::value(nullptr);
  p["asrBackendMode"] = status ? optional_text(status->asr_backend_mode) : bj::value(nullptr);
  p["ttsBackendMode"] = status ? optional_text(status->tts_backend_mode) : bj::value(nullptr);
  p["defaultTranscribeModelId"] = optional_text(a.default_transcribe_model_id());
  p["availableTranscribeProviders"] = texts(a.transcribe_providers());
  p["availableTranscribeModelIds"] = texts(a.available_transcribe_model_ids());
  p["defaultTranscribeProvider"] = optional_text(a.default_transcribe_provider());
  p["defaultSynthesizeModelId"] = optional_text(a.default_synthesize_model_id());
  p["availableSynthesizeModelIds"] = texts(a.available_synthesize_model_ids());
  p["supportsStreaming"] = false;
  p["supportsVoiceClone"] = false;
  p["supportsEmotionDetection"] = a.supports_emotion_detection();
  p["supportsSegmentTimestamps"] = a.supports_segment_timestamps();
  p["supportsSubtitleExport"] = a.supports_subtitle_export();
  p["maxInputDurationSec"] = optional_number(a.max_input_duration_sec());
  p["maxInputBytes"] = optional_number(a.max_input_bytes());
  p["outputFormats"] = texts(a.output_formats());
  // The local runtime's own answers stand until its sidecar has reported models.
  if (is_local(a)) {
    // Has to run after the assignments above, since a summary overwrites three of the keys they
    // set; with no summary those values remain.
    if (auto summary = adapters::audio::summarize_model_capabilities(
            adapters::audio::provider_model_capability_map(a))) {
      p["supportsSegmentTimestamps"] = summary->supports_segment_timestamps;
      p["supportsSubtitleExport"] = summary->supports_subtitle_export;
      p["outputFormats"] = texts(summary->output_formats);
    }
  }
  // An empty summary leaves the key out altogether, so a reader has to check for "models" before
  // using it.
  if (bj::object models = adapters::audio::summarize_audio_models(a); !models.empty()) {
    p["models"] = std::move(models);
  }
  return p;
}

class AudioAdapter final : public ConnectorAdapter {
 public:
  std::string_view id() const override { return "audio"; }
  ConnectorCatalogContribution catalog(const ProjectionContext& context) const override {
    return build_audio_connector_catalog(context.config);
  }
  // The rows are each provider's constant tables and whether it is configured (the local
  // runtime and the managed cloud provider say so from live state), and the local runtime's
  // stage and backend modes.
  std::optional<std::string> catalog_cache_key(const ProjectionContext& context) const override {
    // One digit per provider in registry order, with the local runtime's state after its own
    // digit. An unconfigured local runtime that is not installed and has no backend modes adds
    // "0not-installed-", a NUL, "-" and another NUL.
    std::string key;
    for (const AudioProviderAdapter* a : adapters::audio::audio_provider_adapters()) {
      key += a->is_configured(context.config) ? '1' : '0';
      if (!is_local(*a)) continue;
      const audio_runtime::AudioRuntimeStatus status = adapters::audio::local_runtime_status();
      key += audio_runtime::stage_label(status.stage);
      // The sign keeps a missing mode ("-") apart from an empty one ("+") and from one that is
      // itself a hyphen ("+-"). The NUL ends the field, so the end of one mode cannot be read as
      // the start of the next.
      key += status.asr_backend_mode ? '+' + *status.asr_backend_mode : std::string("-");
      key += '\0';
      key += status.tts_backend_mode ? '+' + *status.tts_backend_mode : std::string("-");
      key += '\0';
    }
    return key;
  }
  // build_audio_connector_catalog receives the configuration and nothing else of the context.
  bool catalog_reads_registry() const override { return false; }
  std::optional<records::ConnectionTestResult> check_configuration(
      const ProjectionContext& context,
      const records::ConnectionInstance& instance) const override {
    return audio_connection_status(context.config, instance);
  }
};

}  // namespace

// The list depends on the provider alone, not on whether it is configured. The order is
// transcribe, synthesize, the two voice lookups, then the generation actions. A provider with no
// default transcribe model, such as azure_speech, starts with synthesize.
std::vector<ConnectorActionDescriptor> audio_connector_actions(const AudioProviderAdapter& a) {
  const std::string id(a.provider_id());
  std::vector<ConnectorActionDescriptor> out;
  // The default model id decides whether the action exists: without one it is left out. The voice
  // lookups further down have no such condition.
  if (a.default_transcribe_model_id()) {
    out.push_back(new_action_descriptor(id + ".audio-transcribe", "audio.transcribe",
                                        "Transcribe audio", "async-task", "asset-ref",
                                        "json+asset-ref", true));
  }
  if (a.default_synthesize_model_id()) {
    out.push_back(new_action_descriptor(id + ".audio-synthesize", "audio.synthesize",
                                        "Synthesize speech", "async-task", "json", "asset-ref",
                                        true));
  }
  out.push_back(new_action_descriptor(id + ".audio-list-voices", "audio.list_voices", "List voices",
                                      "sync", "json", "json", true));
  out.push_back(new_action_descriptor(id + ".audio-get-voice", "audio.get_voice", "Get voice",
                                      "sync", "json", "json", true));
  struct Generation {
    std::string_view capability, label, input;
  };
  // The order counts, because the loop takes rows from the front: elevenlabs gets the first two
  // and velkora_audio all four. A row inserted among the first two would change what elevenlabs
  // offers, and a fifth row stays unused until a count below is raised.
  constexpr Generation kGenerations[] = {{"audio.music", "Generate music", "json"},
                                         {"audio.sound_effects", "Generate sound effects", "json"},
                                         {"audio.voice_change", "Change voice", "asset-ref"},
                                         {"audio.dubbing", "Dub media", "asset-ref"}};
  const std::size_t generations = id == "velkora_audio" ? 4 : id == "elevenlabs" ? 2 : 0;
  for (std::size_t i = 0; i < generations; ++i) {
    // Copied because the capability itself must keep its dots. Only dots are replaced, so
    // "audio.sound_effects" gives the action id "elevenlabs.audio-sound_effects", underscore
    // included.
    std::string suffix(kGenerations[i].capability);
    for (char& c : suffix) {
      if (c == '.') c = '-';
    }
    out.push_back(new_action_descriptor(id + "." + suffix, kGenerations[i].capability,
                                        kGenerations[i].label, "async-task", kGenerations[i].input,
                                        "asset-ref", true));
  }
  return out;
}

namespace {

// One provider's definition, instance and resource as the catalog lists them.
void add_audio_provider(ConnectorCatalogContribution& out, const AudioProviderAdapter& provider,
                        bool configured) {
  const AudioProviderAdapter* a = &provider;
  const bool local = is_local(*a);
  const std::string id(a->provider_id());
  const std::string status = availability(*a, configured);
  const std::string source = local ? "local-runtime" : "app";
  const std::string domain = local ? "audio-runtime" : "audio-provider";
  std::vector<ConnectorActionDescriptor> actions = audio_connector_actions(*a);
  // Collected before actions is moved into the definition; the instance and resource rows both
  // carry this list.
  const std::vector<std::string> capability_ids = collect_distinct_action_values(actions);
  std::vector<ConnectorSurfaceRef> groups{
      new_app_connections_group("page", "App Connections", "appConnections"),
      new_app_connections_group("diagnostics", "Audio Runtime Diagnostics",
                                "audio-runtime-diagnostics")};
  std::vector<ConnectorLink> links{new_surface_link("Open App Connections", "appConnections")};
  // Taken before the call below, because the order in which arguments are evaluated is
  // unspecified: a size read next to std::move(actions) could be that of an emptied vector.
  const auto count = static_cast<std::uint32_t>(actions.size());
  ConnectorDefinition record = new_provider_catalog_record(
      id, a->display_name(), a->description(), "audio", source, status, a->auth_kind(),
      std::move(actions),
      {new_resource_kind(domain, local ? "Local audio runtime" : "Audio provider", 1)}, groups,
      links, ConnectorDefinitionStats{0, 0, count, std::nullopt}, a->tags(), a->setup_notes());
  // The instance id is "app:" plus the provider id, and the resource id below extends it, as in
  // "app:openai_audio:audio-provider:default". The resource also names the instance as its parent,
  // so the two prefixes have to change together.
  out.instances.push_back(
      new_connector_app_entry("app:" + id, id, "app", source, a->display_name(), status,
                              local ? "local-runtime" : "api-key", a->status_label(configured), 1,
                              capability_ids, groups, links,
                              bj::object{{"projectionManaged", true},
                                         {"adapterId", "audio"},
                                         {"providerId", id},
                                         {"audio", audio_profile(*a)}}));
  // supportsVoiceClone is fixed at false here as in the profile; the adapter's own answer travels
  // separately as providerSupportsVoiceClone.
  out.resources.push_back(new_connector_resource_entry(
      fmt::format("app:{}:{}:default", id, domain), "app:" + id, id, domain,
      fmt::format("{} default target", a->display_name()), status, capability_ids,
      fmt::format("audio/{}/default", id),
      bj::object{{"projectionManaged", true},
                 {"adapterId", "audio"},
                 {"providerId", id},
                 {"providerKind", local ? "local-runtime" : "cloud"},
                 {"domain", domain},
                 {"defaultTranscribeModelId", optional_text(a->default_transcribe_model_id())},
                 {"availableTranscribeProviders", texts(a->transcribe_providers())},
                 {"availableTranscribeModelIds", texts(a->available_transcribe_model_ids())},
                 {"defaultTranscribeProvider", optional_text(a->default_transcribe_provider())},
                 {"supportsSegmentTimestamps", a->supports_segment_timestamps()},
                 {"supportsSubtitleExport", a->supports_subtitle_export()},
                 {"defaultSynthesizeModelId", optional_text(a->default_synthesize_model_id())},
                 {"supportsVoiceClone", false},
                 {"providerSupportsVoiceClone", a->supports_voice_clone()}}));
  // With this push each of the three lists has grown by one, so the same position in them belongs
  // to the same provider.
  out.definitions.push_back(std::move(record));
}

// A cloud provider's rows come from its constant tables and whether it is configured, so
// each of the two forms is built once per process; the local runtime's rows read its state.
const ConnectorCatalogContribution& cloud_provider_rows(const AudioProviderAdapter& a,
                                                        bool configured) {
  // forms[0] holds the unconfigured rows and forms[1] the configured ones; the lookup at the end
  // picks by these positions.
  struct Rows {
    const AudioProviderAdapter* provider;
    ConnectorCatalogContribution forms[2];
  };
  // A local static is initialised once even when several threads arrive together. The vector is
  // never deleted, so the references returned from it stay valid until the process ends, static
  // destruction included.
  static const std::vector<Rows>* const built = [] {
    auto* rows = new std::vector<Rows>();
    for (const AudioProviderAdapter* p : adapters::audio::audio_provider_adapters()) {
      if (is_local(*p)) continue;
      Rows r{p, {}};
      // Both forms are made without asking the provider whether it is configured; the caller's
      // flag chooses between them later.
      add_audio_provider(r.forms[0], *p, false);
      add_audio_provider(r.forms[1], *p, true);
      rows->push_back(std::move(r));
    }
    return rows;
  }();
  for (const Rows& r : *built) {
    // Matched by address, so the argument has to be the registry's own adapter object. A copy of
    // it, or the local runtime, would run into the abort below.
    if (r.provider == &a) return r.forms[configured ? 1 : 0];
  }
  std::abort();  // every non-local provider of the fixed registry is in the table
}

}  // namespace

ConnectorCatalogContribution build_audio_connector_catalog(const bj::value& config) {
  ConnectorCatalogContribution out;
  for (const AudioProviderAdapter* a : adapters::audio::audio_provider_adapters()) {
    // Asked on each call, for cloud providers too: the stored rows are fixed, but which of the two
    // forms applies follows the configuration passed in.
    const bool configured = a->is_configured(config);
    if (is_local(*a)) {
      add_audio_provider(out, *a, configured);
      continue;
    }
    // The stored rows serve later calls as well; the const reference lets them be copied into out
    // but not moved from.
    merge_catalog_contribution(out, cloud_provider_rows(*a, configured));
  }
  return out;
}

std::optional<records::ConnectionTestResult> audio_connection_status(
    const bj::value& config, const records::ConnectionInstance& instance) {
  const AudioProviderAdapter* a =
      adapters::audio::find_audio_provider_adapter(instance.connector_id);
  if (a == nullptr) return std::nullopt;
  const bool configured = a->is_configured(config);
  const std::string name(a->display_name());
  // This holds for a cloud provider. The local branch replaces it with a test of the stage, so
  // there success and checks.configured can differ.
  bool ready = configured;
  std::string message;
  bj::value runtime = nullptr;
  if (is_local(*a)) {
    const audio_runtime::AudioRuntimeStatus status = adapters::audio::local_runtime_status();
    // A degraded runtime still passes; any stage other than these two, such as stopped, fails the
    // test.
    ready =
        status.stage == AudioRuntimeStage::kRunning || status.stage == AudioRuntimeStage::kDegraded;
    // The runtime's own message is preferred. An empty one counts as missing, so the text falls
    // back to the stage, as in "Local Audio Runtime runtime stage = stopped".
    message =
        status.message && !status.message->empty()
            ? fmt::format("{} — {}", name, *status.message)
            : fmt::format("{} runtime stage = {}", name, audio_runtime::stage_label(status.stage));
    runtime = audio_runtime_status_json(status);
  } else if (configured) {
    message = fmt::format("{} 已就绪。MVP 仅支持文件型 transcribe/synthesize。", name);
  } else {
    message = fmt::format(
        "{} 未配置 (appConnections.{}). 请在 App Connections 完成配置或安装本地运行时。", name,
        a->provider_id());
  }
  bj::array capabilities;
  for (const std::string& c : collect_distinct_action_values(audio_connector_actions(*a))) {
    capabilities.emplace_back(c);
  }
  bj::object details{{"connectorId", instance.connector_id},
                     {"instanceId", instance.id},
                     {"adapterId", "audio"},
                     {"providerId", a->provider_id()},
                     {"providerKind", is_local(*a) ? "local-runtime" : "cloud"},
                     {"checks", bj::object{{"configured", configured}}},
                     {"capabilities", std::move(capabilities)}};
  // Cloud results have no such key. For the local runtime it is present even when the status could
  // not be turned into JSON, and is then null.
  if (is_local(*a)) details["audioRuntime"] = std::move(runtime);
  return records::ConnectionTestResult{ready, std::move(message), now_rfc3339(),
                                       bj::value(std::move(details))};
}

// Goes through the runtime's own serialiser and parses the text back, so the object has the same
// fields as the serialised status. A failure in either step gives null, not an error.
bj::value audio_runtime_status_json(const audio_runtime::AudioRuntimeStatus& status) {
  auto text = audio_runtime::serialize_audio_runtime_status(status);
  if (!text) return nullptr;
  // With an error code, parse reports malformed text through ec instead of throwing.
  boost::system::error_code ec;
  bj::value parsed = bj::parse(*text, ec);
  return ec ? bj::value(nullptr) : parsed;
}

std::unique_ptr<ConnectorAdapter> make_audio_adapter() { return std::make_unique<AudioAdapter>(); }

}  // namespace nuvra::domain::connectors::catalog
