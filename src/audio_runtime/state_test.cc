// The runtime state, its status JSON, the readiness rule, the prepare options and the
// sidecar's records.
#include <limits>

#include <gtest/gtest.h>

#include "audio_runtime/sidecar_api.h"
#include "audio_runtime/state.h"
#include "testing/record_cases.h"

namespace nuvra::audio_runtime {
namespace {

TEST(AudioRuntimeState, FreshStatusHasEveryKeyInOrder) {
  // A local runtime instead of the process-wide one, so nothing set by another test can show up in
  // the fresh status.
  LocalAudioRuntime runtime;
  AudioRuntimeStatus status = audio_runtime_status(runtime);
  // The real value comes from the clock; a fixed one makes the whole text comparable.
  status.updated_at = "T";
  // Comparing the complete text pins the key order and shows that empty optionals are written as
  // null instead of being left out.
  EXPECT_EQ(*serialize_audio_runtime_status(status),
            R"({"schemaVersion":1,"stage":"not-installed","status":"not-installed",)"
            R"("connectionId":"app:local_audio_runtime",)"
            R"("defaultTranscribeModelId":"sensevoice-small",)"
            R"("defaultSynthesizeModelId":"kokoro-82m-v1.1-zh","asrBackendMode":null,)"
            R"("ttsBackendMode":null,"asrProviders":null,"port":null,"pid":null,"checks":[],)"
            R"("message":null,"updatedAt":"T"})");
}

TEST(AudioRuntimeState, StageInvariantClearsEndpointOutsideLiveStages) {
  AudioRuntimeState state = new_audio_runtime_state();
  // Recorded while the stage is still not-installed. The setter accepts that, and the endpoint
  // survives because the next stage, degraded, is a live one.
  set_audio_runtime_endpoint(state, 4100, 77);
  state.model_capabilities.push_back({"m", {}});
  set_audio_runtime_stage(state, AudioRuntimeStage::kDegraded, "slow",
                          std::vector<AudioRuntimeCheck>{{"process", true, std::nullopt}});
  // Degraded counts as live, so the endpoint and the capabilities must both still be there.
  EXPECT_EQ(state.port, 4100);
  EXPECT_EQ(state.model_capabilities.size(), 1u);
  // No message keeps the old one; an empty list clears the checks.
  set_audio_runtime_stage(state, AudioRuntimeStage::kStopped, std::nullopt,
                          std::vector<AudioRuntimeCheck>{});
  EXPECT_EQ(state.message, "slow");
  EXPECT_TRUE(state.checks.empty());
  // Stopped is not live: port, pid and capabilities have to go in the same call, without the
  // caller asking for it.
  EXPECT_FALSE(state.port);
  EXPECT_FALSE(state.pid);
  EXPECT_TRUE(state.model_capabilities.empty());
}

// Builds an entry that is present, with an unknown digest unless one is given. The kind keeps its
// default for every id, which does no harm because the rule reads only the id and the three flags.
AudioRuntimeArtifact artifact(std::string id, bool ready = true,
                              std::optional<bool> sha = std::nullopt) {
  return AudioRuntimeArtifact{
      .id = std::move(id), .present = true, .ready = ready, .sha256_match = sha};
}

TEST(AudioRuntimeState, ExecutableRule) {
  struct Case {
    std::vector<AudioRuntimeArtifact> artifacts;
    bool executable;
  };
  // The first case has both models but neither venv nor sidecar. The third and fourth differ in
  // the whisper runner: with it whisper-small counts as recognition, without it the same model is
  // not enough.
  const std::vector<Case> cases = {
      {{artifact("sensevoice-small"), artifact("kokoro-82m-v1")}, false},
      {{artifact("python-venv"), artifact("sidecar"), artifact("sensevoice-small"),
        artifact("kokoro-82m-v1")},
       true},
      {{artifact("python-venv"), artifact("sidecar"), artifact("whisper-cpp-runner"),
        artifact("whisper-small"), artifact("cosyvoice2")},
       true},
      {{artifact("python-venv"), artifact("sidecar"), artifact("whisper-small"),
        artifact("cosyvoice2")},
       false},
      // A failed digest never counts; a later satisfying entry of the same id does.
      {{artifact("python-venv"), artifact("sidecar", true, false), artifact("sensevoice-small"),
        artifact("kokoro-82m-v1")},
       false},
      {{artifact("python-venv"), artifact("sidecar", false), artifact("sidecar", true, true),
        artifact("sensevoice-small"), artifact("kokoro-82m-v1.1-zh")},
       true},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    AudioRuntimeArtifactReport report;
    report.artifacts = cases[i].artifacts;
    // The index is printed on failure, since the cases carry no names.
    EXPECT_EQ(audio_runtime_artifacts_executable(report), cases[i].executable) << i;
  }
}

TEST(AudioRuntimeState, PrepareOptions) {
  // The unknown key "x" is ignored and the missing allowDownload reads as false, so a download has
  // to be asked for explicitly.
  auto options = read_audio_runtime_prepare_options(R"({"only":["sidecar"],"x":1})");
  ASSERT_TRUE(options);
  EXPECT_FALSE(options->allow_download);
  EXPECT_EQ(options->only, std::vector<std::string>{"sidecar"});
  // Two different values for one key must be an error; taking either the first or the last would
  // silently decide whether downloading is allowed.
  auto twice =
      read_audio_runtime_prepare_options(R"({"allowDownload":true,"allowDownload":false})");
  ASSERT_FALSE(twice);
  EXPECT_TRUE(twice.error().text().starts_with("duplicate field `allowDownload`"))
      << twice.error().text();
  // A single string is not accepted in place of a list.
  EXPECT_FALSE(read_audio_runtime_prepare_options(R"({"only":"sidecar"})"));
}

TEST(SidecarRecords, HealthAnswerRules) {
  auto health = read_sidecar_record<SidecarHealthResponse>(
      R"({"status":"running","asr_model_loaded":true,"tts_model_loaded":false,"asr_providers":[]})");
  ASSERT_TRUE(health);
  // A missing model_capabilities reads as an empty list, but an explicit null, tried next, makes
  // the answer unreadable.
  EXPECT_TRUE(health->model_capabilities.empty());
  ASSERT_TRUE(health->asr_providers);
  // An empty array is kept as a value, whereas the null further down reads as no value at all.
  // Code that tests the optional therefore sees these two answers differently.
  EXPECT_TRUE(health->asr_providers->is_array());
  EXPECT_FALSE(read_sidecar_record<SidecarHealthResponse>(
      R"({"status":"running","asr_model_loaded":true,"tts_model_loaded":true,"model_capabilities":null})"));
  auto null_providers = read_sidecar_record<SidecarHealthResponse>(
      R"({"status":"s","asr_model_loaded":true,"tts_model_loaded":true,"asr_providers":null})");
  ASSERT_TRUE(null_providers);
  EXPECT_FALSE(null_providers->asr_providers);
  // A second document after the first is refused: the text must hold exactly one value.
  EXPECT_FALSE(read_sidecar_record<SidecarHealthResponse>(
      R"({"status":"s","asr_model_loaded":true,"tts_model_loaded":true} {})"));
}

TEST(SidecarRecords, CapabilityRules) {
  // Parses only the synthesis part, so each rule can be tried without a whole health answer around
  // it.
  auto read = [](std::string_view synth) { return from_json_text<SynthesizeCapabilities>(synth); };
  auto any = read(R"({"outputFormats":["wav"],"languages":"any"})");
  ASSERT_TRUE(any);
  // The languages are either the word "any" or a list of strings, held in a variant. Another bare
  // string such as "zh" fits neither form and is refused below.
  EXPECT_TRUE(std::holds_alternative<AnyLanguage>(*any->languages));
  auto list = read(R"({"outputFormats":[],"languages":["zh","en"]})");
  ASSERT_TRUE(list);
  EXPECT_EQ(std::get<std::vector<std::string>>(*list->languages).size(), 2u);
  auto other = read(R"({"outputFormats":[],"languages":"zh"})");
  ASSERT_FALSE(other);
  EXPECT_TRUE(other.error().text().starts_with(
      "data did not match any variant of untagged enum AudioLanguages"))
      << other.error().text();
  // 4294967295 is the largest 32-bit unsigned value. One more, a negative number and a fraction
  // are each refused rather than wrapped or rounded.
  EXPECT_TRUE(read(R"({"outputFormats":[],"maxTextChars":4294967295})"));
  for (const char* bad : {"4294967296", "-1", "12.5"}) {
    EXPECT_FALSE(read(std::string(R"({"outputFormats":[],"maxTextChars":)") + bad + "}")) << bad;
  }
  auto speed = read(R"({"outputFormats":[],"speed":{"min":0.5,"max":2}})");
  ASSERT_TRUE(speed);
  EXPECT_FLOAT_EQ(speed->speed->max, 2.0f);
  // A speed range needs both ends; min alone is an error.
  EXPECT_FALSE(read(R"({"outputFormats":[],"speed":{"min":0.5}})"));
  // Written back with the omissions of the capability records.
  EXPECT_EQ(to_json_text(*any), R"({"outputFormats":["wav"],"languages":"any"})");
  auto transcribe = from_json_text<TranscribeCapabilities>(
      R"({"timestamps":"word","languageHint":true,"diarization":false})");
  ASSERT_TRUE(transcribe);
  // The input had no subtitleFormats, yet it is written back as an empty list: this list is not
  // among the omissions.
  EXPECT_EQ(
      to_json_text(*transcribe),
      R"({"timestamps":"word","languageHint":true,"diarization":false,"subtitleFormats":[]})");
  auto line = from_json_text<TranscribeCapabilities>(
      R"({"timestamps":"line","languageHint":true,"diarization":false})");
  ASSERT_FALSE(line);
  // The error text lists the accepted words, so adding a variant changes this expectation.
  EXPECT_TRUE(line.error().text().starts_with(
      "unknown variant `line`, expected one of `none`, `segment`, `word`"))
      << line.error().text();
  // JSON has no way to write infinity, so the number becomes null.
  SpeedRange endless{0.5f, std::numeric_limits<float>::infinity()};
  EXPECT_EQ(to_json_text(endless), R"({"min":0.5,"max":null})");
}

TEST(SidecarRecords, ModelCapabilityElements) {
  // Each row pairs an input with the error it should give, empty where it should be read. The key
  // must be spelled model_id: modelId beside it is ignored as unknown, and alone it leaves the
  // field missing. A record may also come as an array of its fields in order, and then the length
  // has to be exact.
  testing::expect_record_cases<SidecarModelCapabilities>({
      {R"({"model_id":"m","capabilities":{}})", ""},
      {R"({"model_id":"m","capabilities":{},"modelId":"x","extra":[1,{}]})", ""},
      {R"(["m",{}])", ""},
      {R"(["m",[null,null]])", ""},
      {R"({"modelId":"m","capabilities":{}})", "missing field `model_id`"},
      {R"({"model_id":"m"})", "missing field `capabilities`"},
      {R"({"model_id":"m","capabilities":null})",
       "invalid type: null, expected struct AudioModelCapabilities"},
      {R"({"model_id":null,"capabilities":{}})", "invalid type: null, expected a string"},
      {R"({"model_id":7,"capabilities":{}})", "invalid type: integer `7`, expected a string"},
      {R"({"model_id":"m","capabilities":"all"})",
       "invalid type: string \"all\", expected struct AudioModelCapabilities"},
      {R"(["m"])", "invalid length 1, expected struct SidecarModelCapabilities with 2 elements"},
      {R"(["m",{},1])", "invalid length 3, expected fewer elements in array",
       "trailing characters"},
  });
  // The closing brace is left off on purpose; each use below appends one more key and closes the
  // object itself.
  const std::string head = R"({"status":"running","asr_model_loaded":true,"tts_model_loaded":true)";
  auto health = read_sidecar_record<SidecarHealthResponse>(
      head + R"(,"model_capabilities":[{"model_id":"a","capabilities":{}},)"
             R"({"model_id":"a","capabilities":{"transcribe":{"timestamps":"word","languageHint":false,"diarization":true}}}]})");
  ASSERT_TRUE(health) << health.error().text();
  // Both elements carry the id "a" and both are kept in order, so code that looks up a model by id
  // must be ready for duplicates.
  ASSERT_EQ(health->model_capabilities.size(), 2u);
  EXPECT_FALSE(health->model_capabilities[0].capabilities.transcribe);
  ASSERT_TRUE(health->model_capabilities[1].capabilities.transcribe);
  EXPECT_TRUE(health->model_capabilities[1].capabilities.transcribe->diarization);
  auto empty = read_sidecar_record<SidecarHealthResponse>(head + R"(,"model_capabilities":[]})");
  ASSERT_TRUE(empty) << empty.error().text();
  EXPECT_TRUE(empty->model_capabilities.empty());
  // One unreadable element makes the whole answer unreadable; none is skipped.
  EXPECT_FALSE(read_sidecar_record<SidecarHealthResponse>(
      head + R"(,"model_capabilities":[{"model_id":"a","capabilities":{}},{"modelId":"b","capabilities":{}}]})"));
}

TEST(SidecarRecords, VoicesTranscribeAndRequests) {
  auto voices = read_sidecar_record<SidecarVoicesResponse>(
      R"({"voices":[{"voice_id":"v","display_name":"V","provider_voice_id":"p"}]})");
  ASSERT_TRUE(voices);
  // A missing flag reads as false, but null in its place is refused just below.
  EXPECT_FALSE(voices->voices[0].supports_clone_source);
  // Left out of the input, so it holds a JSON null rather than an empty object.
  EXPECT_TRUE(voices->voices[0].metadata.is_null());
  EXPECT_FALSE(read_sidecar_record<SidecarVoicesResponse>(
      R"({"voices":[{"voice_id":"v","display_name":"V","provider_voice_id":"p","supports_clone_source":null}]})"));
  // The duration_ms is missing, and that alone makes this reply unreadable; the next input adds it
  // and is read, with the unknown key "more" ignored.
  EXPECT_FALSE(read_sidecar_record<SidecarTranscribeResponse>(R"({"text":"t","model_id":"m"})"));
  auto transcribed = read_sidecar_record<SidecarTranscribeResponse>(
      R"({"text":"t","duration_ms":5,"model_id":"m","more":1})");
  ASSERT_TRUE(transcribed);
  EXPECT_TRUE(transcribed->segments.is_null());
  // A synthesis reply may leave its duration out; the transcription reply above may not.
  auto synthesized = read_sidecar_record<SidecarSynthesizeResponse>(
      R"({"output_path":"/o.wav","format":"wav","model_id":"m"})");
  ASSERT_TRUE(synthesized) << synthesized.error().text();
  EXPECT_FALSE(synthesized->duration_ms);
  auto timed = read_sidecar_record<SidecarSynthesizeResponse>(
      R"({"output_path":"/o.wav","duration_ms":1200,"format":"wav","model_id":"m"})");
  ASSERT_TRUE(timed);
  EXPECT_EQ(timed->duration_ms, std::optional<std::uint64_t>(1200));
  // Null is accepted for the duration here just like a missing key, while a reply without its
  // format is refused.
  EXPECT_TRUE(read_sidecar_record<SidecarSynthesizeResponse>(
      R"({"output_path":"/o.wav","duration_ms":null,"format":"wav","model_id":"m"})"));
  EXPECT_FALSE(read_sidecar_record<SidecarSynthesizeResponse>(
      R"({"output_path":"/o.wav","duration_ms":5,"model_id":"m"})"));
  // The options are a free JSON object that is written out unchanged under its own key, and the
  // keys of the request use underscores.
  SidecarSynthesizeRequest request{"hi", "v1", boost::json::object{{"speed", 1}}};
  EXPECT_EQ(to_json_text(request), R"({"text":"hi","voice_id":"v1","options":{"speed":1}})");
}

}  // namespace
}  // namespace nuvra::audio_runtime
