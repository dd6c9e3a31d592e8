// The Local Audio Runtime provider against a loopback stand-in of the speech sidecar: the
// model of a voice, status labels, the request sent, registered files, the duration check,
// subtitles, transcript and word alignment, and the sidecar client's failures.
#include "domain/connectors/adapters/audio/local_runtime.h"

#include <gtest/gtest.h>

#include <fstream>

#include <boost/json.hpp>

#include "audio_runtime/state.h"
#include "domain/connectors/adapters/audio/audio_dispatcher.h"
#include "testing/fake_oauth_server.h"
#include "testing/test_environment.h"
#include "utils/json_reader.h"
#include "wiring/app_migrations.h"

namespace nuvra::domain::connectors::adapters::audio {
namespace {

namespace bj = boost::json;
namespace fs = std::filesystem;
using audio_runtime::AudioRuntimeStage;

// Runs the local provider against a fake HTTP server that plays the sidecar. The fixture puts the
// process-wide runtime into a chosen stage with that server's port, and each test then scripts
// replies, calls the adapter and checks the answer together with the requests received. Files the
// sidecar would have written are created in the temp folder first, because registration needs them
// on disk. The last test goes through the dispatcher instead of calling the adapter directly.
const std::string kSidecarWav =
    std::string("RIFF\x24\0\0\0WAVEfmt ", 16) + std::string(20, '\0') + "local";

// Replaces the whole state under the exclusive lock, so nothing from an earlier stage survives.
// The fresh state has to come first, as it would wipe a stage or endpoint set before it. Passing
// nullopt leaves the runtime without a port, which the missing-port case relies on.
void put_local_runtime(AudioRuntimeStage stage, std::optional<std::uint16_t> port) {
  audio_runtime::LocalAudioRuntime& runtime = audio_runtime::local_audio_runtime();
  std::unique_lock lock(runtime.state_lock);
  runtime.state = audio_runtime::new_audio_runtime_state();
  audio_runtime::set_audio_runtime_stage(runtime.state, stage);
  if (port) audio_runtime::set_audio_runtime_endpoint(runtime.state, *port, 4242);
}

// Starts each test with migrations registered, the duration probe disabled and the runtime running
// on the fake server's port. The server is a member, so it exists before SetUp asks for its port.
class LocalRuntimeTest : public nuvra::testing::TestEnvironment {
 protected:
  void SetUp() override {
    TestEnvironment::SetUp();
    ASSERT_TRUE(wiring::register_all_app_migrations());
    // No probe program: the measured duration is 0 unless a test names one.
    env_.set("NUVRA_VIDEO_FFPROBE", (temp_path() / "no-ffprobe").string());
    put_local_runtime(AudioRuntimeStage::kRunning, sidecar_.port());
  }
  // The runtime state is shared by the whole process, so it is reset here to keep a dead server's
  // port from reaching the next test.
  void TearDown() override { put_local_runtime(AudioRuntimeStage::kNotInstalled, std::nullopt); }
  // Plays the sidecar's part by writing an output file and returning its path. Binary mode keeps
  // the bytes exact.
  fs::path written(std::string name, std::string bytes) {
    const fs::path p = temp_path() / "sidecar-out" / name;
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << bytes;
    return p;
  }
  Result<bj::value> run(std::string capability, const std::string& input) {
    // `capability` is moved from here, so the choice below reads action.capability_id. Whatever is
    // not "audio.synthesize" goes to transcribe.
    const AudioActionRequest action{std::move(capability), "local_audio_runtime",
                                    "app:local_audio_runtime", "", ""};
    // Dereferenced without a check, so the input of a test must be valid JSON.
    const bj::value in = *json::parse(input);
    return action.capability_id == "audio.synthesize"
               ? local_runtime_adapter().synthesize(bj::object(), action, in)
               : local_runtime_adapter().transcribe(bj::object(), action, in);
  }
  nuvra::testing::FakeOAuthServer sidecar_;
};

TEST_F(LocalRuntimeTest, VoicesModelsAndLabels) {
  const AudioProviderAdapter& a = local_runtime_adapter();
  struct Case {
    const char* input;
    std::optional<std::string> model;
  } cases[] = {
      {R"({"voiceId":"kokoro-zh:zf_001"})", "kokoro-82m-v1.1-zh"},
      {R"({"voiceId":"kokoro:af_bella"})", "kokoro-82m-v1"},
      {R"({"voice_id":"af_sarah"})", "kokoro-82m-v1"},
      {R"({"voiceId":"Kokoro:x"})", std::nullopt},
      {R"({"voiceId":"alloy"})", std::nullopt},
      {R"({"voiceId":"cosyvoice2/default"})", "cosyvoice2"},
      {R"({"voiceId":"macos-say/Tingting"})", "macos-say"},
      {R"({})", "kokoro-82m-v1.1-zh"},
  };
  // The mapping depends on the input alone, so one runtime stage is enough for the whole table.
  // "Kokoro:x" pins the case-sensitive prefix, and {} the default voice.
  for (const Case& c : cases) EXPECT_EQ(a.synthesize_model_for(*json::parse(c.input)), c.model);
  // A port is set on purpose: the refusal must come from the stage, not from a missing endpoint.
  put_local_runtime(AudioRuntimeStage::kReady, sidecar_.port());
  EXPECT_EQ(a.status_label(false), "模型已就绪，等待 Start");
  EXPECT_FALSE(a.is_configured(bj::object()));
  EXPECT_EQ(run("audio.synthesize", R"({"text":"hi"})").error().text(),
            "Local Audio Runtime 当前状态为 ready，请先启动 sidecar");
  put_local_runtime(AudioRuntimeStage::kNotInstalled, std::nullopt);
  EXPECT_EQ(a.status_label(true), "Sidecar 未启动");
  EXPECT_EQ(a.status_label(false), "Sidecar 未安装，请点击 Connect 下载模型");
  // Running without a port still shows the running label, but a call fails on the port check.
  put_local_runtime(AudioRuntimeStage::kRunning, std::nullopt);
  EXPECT_EQ(a.status_label(true), "sensevoice-small + kokoro-82m-v1.1-zh (running)");
  EXPECT_EQ(run("audio.transcribe", R"({"path":"/x.wav"})").error().text(),
            "Local Audio Runtime 缺少 sidecar port");
}

TEST_F(LocalRuntimeTest, SynthesisSendsRegistersAndKeepsTheReportedDuration) {
  // kSidecarWav gives its header an explicit length of 16, because the literal contains zero bytes
  // and would otherwise end at the first of them, after 5 bytes.
  const fs::path out = written("speech.wav", kSidecarWav);
  sidecar_.route("/synthesize",
                 {200, "application/json",
                  R"({"output_path":")" + out.string() +
                      R"(","duration_ms":10000,"format":"wav","model_id":"kokoro"})"});
  // A degraded sidecar must still accept work, so the whole exchange runs in that stage.
  put_local_runtime(AudioRuntimeStage::kDegraded, sidecar_.port());
  // Three rules in one input: the blank text gives way to "input", the top-level format beats
  // options.format and is trimmed, and the unrelated "speed" option passes through.
  auto done = run(
      "audio.synthesize",
      R"({"text":"   ","input":"hello","format":" WAV ","options":{"format":"mp3","speed":1}})");
  ASSERT_TRUE(done) << done.error().text();
  const auto sent = sidecar_.requests_to("/synthesize");
  ASSERT_EQ(sent.size(), 1u);
  // Both sides are parsed before they are compared, so the order of keys in the body does not
  // matter.
  EXPECT_EQ(*json::parse(sent[0].body),
            *json::parse(R"({"text":"hello","voice_id":"kokoro-zh:zf_088",)"
                         R"("options":{"format":"WAV","speed":1}})"));
  // No probe is available, so the measured value is 0 and the reported 10000 is kept without a
  // diagnostic.
  EXPECT_EQ(done->at("durationMs"), 10000);
  EXPECT_FALSE(done->as_object().contains("capabilityDiagnostics"));
  EXPECT_EQ(done->at("asset").at("kind"), "audio");
  EXPECT_EQ(done->at("asset").at("metadataJson").at("voiceId"), "kokoro-zh:zf_088");
  EXPECT_EQ(done->at("modelId"), "kokoro");
  // The stored copy is in the project's audio folder, not where the sidecar wrote it.
  EXPECT_NE(done->at("outputPath").as_string(), out.string());
  EXPECT_EQ(run("audio.synthesize", R"({"text":"hi","format":"MP3"})").error().text(),
            "Local voice cannot produce MP3 audio; choose one of: wav");
  // Still the one request from before: the MP3 call was turned down before any exchange.
  EXPECT_EQ(sidecar_.requests_to("/synthesize").size(), 1u);
}

TEST_F(LocalRuntimeTest, ADurationFarFromTheMeasuredOneIsCorrected) {
  // A probe that measures 11 s.
  const fs::path probe = temp_path() / "ffprobe";
  // The temporary stream closes at the end of this statement, so the script is complete before it
  // is made executable and run. It prints seconds, and 11.000 becomes 11000 ms.
  std::ofstream(probe) << "#!/bin/sh\necho 11.000\n";
  fs::permissions(probe, fs::perms::owner_all);
  // Replaces the missing program named in SetUp; it has to be set before the call that probes.
  env_.set("NUVRA_VIDEO_FFPROBE", probe.string());
  const fs::path out = written("long.wav", kSidecarWav);
  sidecar_.route("/synthesize",
                 {200, "application/json",
                  R"({"output_path":")" + out.string() +
                      R"(","duration_ms":10000,"format":"wav","model_id":"kokoro"})"});
  auto done = run("audio.synthesize", R"({"text":"hello"})");
  ASSERT_TRUE(done) << done.error().text();
  // The reported 10000 is 1000 ms off the measurement, so the measured value wins and exactly one
  // diagnostic is attached.
  EXPECT_EQ(done->at("durationMs"), 11000);
  ASSERT_EQ(done->at("capabilityDiagnostics").as_array().size(), 1u);
  EXPECT_EQ(done->at("capabilityDiagnostics").at(0).at("kind"), "durationCorrected");
}

TEST_F(LocalRuntimeTest, TranscriptionRegistersEverySidecarFile) {
  const fs::path srt = written("t.srt", "1\n00:00:00,000 --> 00:00:01,000\nhi\n");
  const fs::path vtt = written("t.vtt", "WEBVTT\n\n00:00.000 --> 00:01.000\nhi\n");
  const fs::path txt = written("t.txt", std::string(600, 'w'));
  // The reply leaves out provider_id, language and the engine diagnostics, so the checks below
  // also cover their fallbacks.
  sidecar_.route("/transcribe", {200, "application/json",
                                 R"({"text":")" + std::string(600, 'w') +
                                     R"(","duration_ms":1500,)"
                                     R"("model_id":"sensevoice-small","srt_path":")" +
                                     srt.string() + R"(","vtt_path":")" + vtt.string() +
                                     R"(","transcript_path":")" + txt.string() +
                                     R"(","segments":[{"words":[{"w":"a"},{"w":"b"}]}]})"});
  // "language" is given twice to show that the options win, and "mode" is null to show that an
  // explicit null is still forwarded.
  auto done =
      run("audio.transcribe",
          R"({"path":"/in/a.wav","language":"zh","mode":null,"options":{"language":"en"}})");
  ASSERT_TRUE(done) << done.error().text();
  const bj::value sent = *json::parse(sidecar_.requests_to("/transcribe")[0].body);
  EXPECT_EQ(sent.at("input_path"), "/in/a.wav");
  EXPECT_EQ(sent.at("options").at("language"), "en");
  EXPECT_TRUE(sent.at("options").at("mode").is_null());
  ASSERT_EQ(done->at("subtitleAssets").as_array().size(), 2u);
  EXPECT_EQ(done->at("subtitleAssets").at(0).at("mimeType"), "application/x-subrip");
  EXPECT_EQ(done->at("subtitleAssets").at(1).at("mimeType"), "text/vtt");
  const bj::value& transcript = done->at("transcriptAsset");
  EXPECT_EQ(transcript.at("mimeType"), "text/plain");
  // The text has 600 characters, of which the preview keeps 500.
  EXPECT_EQ(transcript.at("metadataJson").at("preview").as_string().size(), 500u);
  EXPECT_EQ(transcript.at("metadataJson").at("providerId"), "sensevoice_small");
  // Words inside the segments are enough to produce an alignment asset, although these carry no
  // times.
  EXPECT_FALSE(done->at("wordAlignmentAsset").is_null());
  EXPECT_TRUE(done->at("engineDiagnostics").is_null());
  EXPECT_TRUE(done->at("language").is_null());

  // Without files: no subtitles, no transcript.
  sidecar_.route("/transcribe",
                 {200, "application/json",
                  R"({"text":"x","duration_ms":1,"model_id":"m","provider_id":"whisper_cpp"})"});
  auto bare = run("audio.transcribe", R"({"inputPath":"/in/b.wav"})");
  ASSERT_TRUE(bare) << bare.error().text();
  EXPECT_TRUE(bare->at("subtitleAssets").as_array().empty());
  EXPECT_TRUE(bare->at("transcriptAsset").is_null());
  // A provider named in the reply takes precedence over the sensevoice_small fallback.
  EXPECT_EQ(bare->at("providerId"), "whisper_cpp");
}

TEST_F(LocalRuntimeTest, SidecarClientFailures) {
  sidecar_.script("/synthesize", {500, "application/json", R"({"error":"boom"})"});
  EXPECT_TRUE(
      run("audio.synthesize", R"({"text":"hi"})")
          .error()
          .text()
          .starts_with("本地 synthesize 返回错误: HTTP status 500 for url (http://127.0.0.1:"));
  // The reply has status 200 but lacks model_id, so it fails in parsing, and the error has to name
  // the missing field.
  sidecar_.script("/synthesize", {200, "application/json",
                                  R"({"output_path":"/x","duration_ms":1,"format":"wav"})"});
  const std::string missing = run("audio.synthesize", R"({"text":"hi"})").error().text();
  EXPECT_TRUE(missing.starts_with("解析本地 synthesize 响应失败: ")) << missing;
  EXPECT_NE(missing.find("model_id"), std::string::npos) << missing;
  // Nothing listening: a refused connection at once.
  std::uint16_t closed = 0;
  {
    // Lives only inside this block: its port is taken while it runs, and closing it leaves a port
    // nobody listens on.
    nuvra::testing::FakeOAuthServer gone;
    closed = gone.port();
  }
  put_local_runtime(AudioRuntimeStage::kRunning, closed);
  EXPECT_TRUE(run("audio.transcribe", R"({"path":"/x.wav"})")
                  .error()
                  .text()
                  .starts_with("调用本地 transcribe 失败: "));
}

// Through the dispatcher, a local transcription carries its completion signal.
TEST_F(LocalRuntimeTest, ThroughTheDispatcher) {
  const fs::path txt = written("d.txt", "hello");
  sidecar_.route("/transcribe",
                 {200, "application/json",
                  R"({"text":"hello","duration_ms":800,"model_id":"sensevoice-small",)"
                  R"("transcript_path":")" +
                      txt.string() + R"("})"});
  const AudioActionRequest action{"audio.transcribe", "local_audio_runtime",
                                  "app:local_audio_runtime", "", ""};
  auto out = dispatch_audio_capability(action, bj::object(),
                                       *json::parse(R"({"path":"/in/d.wav"})"), "inv-2");
  ASSERT_TRUE(out) << out.error().text();
  // The dispatcher returns the signal in `metadata`, apart from the adapter's own answer in
  // `output`.
  EXPECT_FALSE(out->metadata.at("nuvraCompletionSignal").is_null());
  EXPECT_EQ(out->output.at("transcriptAsset").at("kind"), "transcript");
}

}  // namespace
}  // namespace nuvra::domain::connectors::adapters::audio
