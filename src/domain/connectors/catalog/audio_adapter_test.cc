// The audio connectors of the catalog: seven with their availability, the action lists of
// each kind of provider, and the status texts of an audio connection.
#include "domain/connectors/catalog/audio_adapter.h"

#include <gtest/gtest.h>

#include <boost/json.hpp>

#include "audio_runtime/state.h"

namespace nuvra::domain::connectors::catalog {
namespace {

namespace bj = boost::json;

// Checks the audio connectors against the real provider registry and the process-wide local
// runtime. Tests that depend on the runtime first set it with local_stage, then build the catalog
// or ask for a connection status, and return it to not-installed when done. Rows are addressed by
// position: 0 is the local runtime, 1 Velkora, 2 OpenAI, 3 ElevenLabs and 4 Deepgram, so a new
// order in the registry breaks these tests.
std::vector<std::string> action_ids_of(std::string_view provider) {
  std::vector<std::string> out;
  // The lookup result is dereferenced straight away, so the name has to be one the registry knows.
  for (const auto& a :
       audio_connector_actions(*adapters::audio::find_audio_provider_adapter(provider))) {
    out.push_back(a.id);
  }
  return out;
}

// Replaces the whole state before setting the stage, so model capabilities or a message left by an
// earlier step are gone too. The lock is held over both writes and released on return.
void local_stage(audio_runtime::AudioRuntimeStage stage) {
  audio_runtime::LocalAudioRuntime& runtime = audio_runtime::local_audio_runtime();
  std::unique_lock lock(runtime.state_lock);
  runtime.state = audio_runtime::new_audio_runtime_state();
  audio_runtime::set_audio_runtime_stage(runtime.state, stage);
}

TEST(AudioCatalog, SevenConnectorsWithTheirAvailability) {
  // Set before the build, because the local row reads the stage at that moment.
  local_stage(audio_runtime::AudioRuntimeStage::kNotInstalled);
  ConnectorCatalogContribution c = build_audio_connector_catalog(bj::object());
  ASSERT_EQ(c.definitions.size(), 7u);
  ASSERT_EQ(c.instances.size(), 7u);
  ASSERT_EQ(c.resources.size(), 7u);
  EXPECT_EQ(c.definitions[0].id, "local_audio_runtime");
  EXPECT_EQ(c.definitions[0].status, "not-installed");
  EXPECT_EQ(c.definitions[0].source_kind, "local-runtime");
  // Starts at 1 because the local runtime at 0 has its own word, "not-installed".
  for (std::size_t i = 1; i < 7; ++i) EXPECT_EQ(c.definitions[i].status, "not-configured");
  EXPECT_EQ(c.resources[0].id, "app:local_audio_runtime:audio-runtime:default");
  EXPECT_EQ(c.resources[2].id, "app:openai_audio:audio-provider:default");
  EXPECT_EQ(c.instances[2].config_summary, "OpenAI Audio 未配置");
  EXPECT_EQ(c.instances[0].metadata_json.at("audio").at("runtimeStatus"), "not-installed");
  // A configured key makes the connector configured.
  c = build_audio_connector_catalog(bj::parse(R"({"appConnections":{"deepgram":{"apiKey":"k"}}})"));
  // Deepgram is at position 4. The first build used its unconfigured rows, so this also shows that
  // the stored configured form is chosen once a key is there.
  EXPECT_EQ(c.definitions[4].status, "configured");
  // The configuration is empty again; only the stage has changed, and that alone turns the local
  // row to "configured".
  local_stage(audio_runtime::AudioRuntimeStage::kRunning);
  EXPECT_EQ(build_audio_connector_catalog(bj::object()).definitions[0].status, "configured");
  local_stage(audio_runtime::AudioRuntimeStage::kNotInstalled);
}

TEST(AudioCatalog, ProfilesSummariseTheModels) {
  local_stage(audio_runtime::AudioRuntimeStage::kNotInstalled);
  ConnectorCatalogContribution c = build_audio_connector_catalog(bj::object());
  // Looks into c at the time of the call, so after c is reassigned below it returns the new rows.
  // References taken earlier, such as eleven, must not be used past that point.
  const auto profile = [&](std::size_t i) -> const bj::value& {
    return c.instances[i].metadata_json.at("audio");
  };
  // Velkora names no model capabilities; the local runtime has reported none yet.
  EXPECT_FALSE(profile(1).as_object().contains("models"));
  EXPECT_FALSE(profile(0).as_object().contains("models"));
  const bj::object& eleven = profile(3).at("models").as_object();
  ASSERT_EQ(eleven.size(), 6u);
  EXPECT_EQ(eleven.at("scribe_v2"),
            bj::parse(R"({"transcribe":{"timestamps":"word","languageHint":true,"languages":"any",
                "diarization":true,"subtitleFormats":["srt","vtt"]}})"));
  EXPECT_EQ(eleven.at("eleven_flash_v2_5").at("synthesize").at("maxTextChars"), 40000);
  EXPECT_EQ(eleven.at("eleven_flash_v2_5").at("synthesize").at("languages").as_array().size(), 32u);
  EXPECT_EQ(eleven.at("eleven_v4"), bj::parse(R"({"synthesize":{"outputFormats":["mp3","wav"]}})"));
  EXPECT_EQ(profile(6).at("models").as_object().size(), 1u);

  // Once the sidecar reported its models, the local profile follows them.
  {
    // The inner block releases the state lock before the catalog is rebuilt from that same state.
    audio_runtime::LocalAudioRuntime& runtime = audio_runtime::local_audio_runtime();
    std::unique_lock lock(runtime.state_lock);
    audio_runtime::SidecarModelCapabilities asr{"sensevoice-small", {}};
    // One model only transcribes and the other only synthesizes, so the summary has to combine
    // answers from both.
    asr.capabilities.transcribe = audio_runtime::TranscribeCapabilities{
        .timestamps = audio_runtime::TranscribeTimestampLevel::kSegment, .subtitle_formats = {"srt"}};
    audio_runtime::SidecarModelCapabilities tts{"kokoro-82m-v1.1-zh", {}};
    tts.capabilities.synthesize = audio_runtime::SynthesizeCapabilities{.output_formats = {"wav"}};
    runtime.state.model_capabilities = {tts, asr};
  }
  c = build_audio_connector_catalog(bj::object());
  const bj::value local = profile(0);
  // "wav" comes from the speech model and "srt" from the other model's subtitle formats; "json" is
  // set by neither. Arrays compare element by element, so the order is checked too.
  EXPECT_EQ(local.at("outputFormats"), bj::parse(R"(["wav","json","srt"])"));
  EXPECT_EQ(local.at("supportsSegmentTimestamps"), true);
  ASSERT_EQ(local.at("models").as_object().size(), 2u);
  // Ordered by model id.
  EXPECT_EQ(local.at("models").as_object().begin()->key(), "kokoro-82m-v1.1-zh");
  local_stage(audio_runtime::AudioRuntimeStage::kNotInstalled);
}

TEST(AudioCatalog, ActionsOfEachKindOfProvider) {
  EXPECT_EQ(
      action_ids_of("azure_speech"),
      (std::vector<std::string>{"azure_speech.audio-synthesize", "azure_speech.audio-list-voices",
                                "azure_speech.audio-get-voice"}));
  // Eight is transcribe, synthesize, two voice lookups and all four generation actions, with
  // dubbing last.
  const std::vector<std::string> velkora = action_ids_of("velkora_audio");
  ASSERT_EQ(velkora.size(), 8u);
  EXPECT_EQ(velkora.back(), "velkora_audio.audio-dubbing");
  EXPECT_EQ(audio_connector_actions(*adapters::audio::find_audio_provider_adapter("velkora_audio"))
                .back()
                .input_kind,
            "asset-ref");
  // Six is the same first four plus the first two generation actions, which therefore sit at
  // positions 4 and 5.
  const std::vector<std::string> eleven = action_ids_of("elevenlabs");
  ASSERT_EQ(eleven.size(), 6u);
  EXPECT_EQ(eleven[4], "elevenlabs.audio-music");
  EXPECT_EQ(eleven[5], "elevenlabs.audio-sound_effects");
}

TEST(AudioCatalog, ConnectionStatus) {
  // The provider is found by connector_id; the instance id is only repeated in the details.
  records::ConnectionInstance deepgram;
  deepgram.id = "app:deepgram";
  deepgram.connector_id = "deepgram";
  auto status = audio_connection_status(bj::object(), deepgram);
  ASSERT_TRUE(status);
  EXPECT_FALSE(status->success);
  EXPECT_EQ(
      status->message,
      "Deepgram 未配置 (appConnections.deepgram). 请在 App Connections 完成配置或安装本地运行时。");
  EXPECT_EQ(status->detail_json.at("checks").at("configured"), false);
  status = audio_connection_status(bj::parse(R"({"appConnections":{"deepgram":{"apiKey":"k"}}})"),
                                   deepgram);
  EXPECT_TRUE(status->success);
  EXPECT_EQ(status->message, "Deepgram 已就绪。MVP 仅支持文件型 transcribe/synthesize。");

  // local_stage leaves no runtime message behind, so the text checked below is the one built from
  // the stage.
  local_stage(audio_runtime::AudioRuntimeStage::kStopped);
  records::ConnectionInstance local;
  local.id = "app:local_audio_runtime";
  local.connector_id = "local_audio_runtime";
  status = audio_connection_status(bj::object(), local);
  ASSERT_TRUE(status);
  EXPECT_FALSE(status->success);
  EXPECT_EQ(status->message, "Local Audio Runtime runtime stage = stopped");
  EXPECT_EQ(status->detail_json.at("audioRuntime").at("stage"), "stopped");
  local_stage(audio_runtime::AudioRuntimeStage::kNotInstalled);

  // No audio provider has this id, so the answer is none at all, not a failed result.
  records::ConnectionInstance other;
  other.connector_id = "slack";
  EXPECT_FALSE(audio_connection_status(bj::object(), other));
}

}  // namespace
}  // namespace nuvra::domain::connectors::catalog
