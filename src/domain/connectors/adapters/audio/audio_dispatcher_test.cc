// The audio dispatcher: its refusals before any provider runs, the frame's default answers,
// stored voices of another connection, and the local runtime's voice listing and lookup
// against a loopback sidecar.
#include "domain/connectors/adapters/audio/audio_dispatcher.h"

#include <cstdlib>

#include <gtest/gtest.h>

#include <boost/json.hpp>

#include "audio_runtime/state.h"
#include "testing/fake_oauth_server.h"
#include "testing/test_environment.h"
#include "utils/json_reader.h"
#include "wiring/app_migrations.h"

namespace nuvra::domain::connectors::adapters::audio {
namespace {

namespace bj = boost::json;
using audio_runtime::AudioRuntimeStage;

// Drives the dispatcher from outside and compares exact error texts and JSON answers. The local
// runtime is simulated in two halves: its stage and port are written straight into the
// process-wide state, and a loopback server plays the sidecar that the port leads to. Because that
// state outlives a test, the fixture resets it afterwards. The other tests check the provider
// registry, during process exit too, and the lookup of settings and credentials.
AudioActionRequest audio_action(std::string capability, std::string connector,
                                std::string connection = "app:x") {
  return {std::move(capability), std::move(connector), std::move(connection), "", ""};
}

// Each call starts from a new state, so a port set earlier does not linger: passing no port really
// gives a stage without an endpoint. The lock is held until the function returns, as the state is
// shared with the code under test.
void set_local_runtime(AudioRuntimeStage stage, std::optional<std::uint16_t> port) {
  audio_runtime::LocalAudioRuntime& runtime = audio_runtime::local_audio_runtime();
  std::unique_lock lock(runtime.state_lock);
  runtime.state = audio_runtime::new_audio_runtime_state();
  audio_runtime::set_audio_runtime_stage(runtime.state, stage);
  if (port) audio_runtime::set_audio_runtime_endpoint(runtime.state, *port, 4242);
}

class AudioDispatcherTest : public nuvra::testing::TestEnvironment {
 protected:
  void SetUp() override {
    TestEnvironment::SetUp();
    ASSERT_TRUE(wiring::register_all_app_migrations());
  }
  // The refusal test expects "not-installed", so a stage left behind by another test in the same
  // process would change its answer.
  void TearDown() override { set_local_runtime(AudioRuntimeStage::kNotInstalled, std::nullopt); }
  Result<AudioDispatchResult> dispatch(const AudioActionRequest& action, const char* input = "{}") {
    // The parse result is dereferenced without a check, so the input must be valid JSON. The
    // default "{}" is an object that names no voice and no text.
    return dispatch_audio_capability(action, bj::object(), *json::parse(input), "inv-1");
  }
  nuvra::testing::FakeOAuthServer sidecar_;
};

// The first two cases differ from valid names only in letter case, which shows that connector and
// capability ids are compared exactly. The last two separate the local paths: get_voice complains
// about the missing reference before it looks at the runtime, while list_voices needs no input and
// stops at the stage.
TEST_F(AudioDispatcherTest, RefusalsAndDefaultAnswers) {
  struct Case {
    AudioActionRequest action;
    const char* error;
  } cases[] = {
      {audio_action("audio.synthesize", "OpenAI_audio"), "暂未注册 audio provider: OpenAI_audio"},
      {audio_action("audio.Transcribe", "openai_audio"),
       "audio dispatcher 不支持 capability audio.Transcribe"},
      {audio_action("audio.music", "deepgram"), "Deepgram 不支持 audio.music"},
      {audio_action("audio.dubbing", "elevenlabs"), "请输入声音描述"},
      {audio_action("audio.get_voice", "local_audio_runtime"),
       "audio.get_voice 需要 voiceRef / voiceId / providerVoiceId"},
      {audio_action("audio.list_voices", "local_audio_runtime"),
       "Local Audio Runtime 当前状态为 not-installed，请先启动 sidecar"},
  };
  for (const Case& c : cases) {
    auto out = dispatch(c.action);
    ASSERT_FALSE(out) << c.error;
    EXPECT_EQ(out.error().text(), c.error);
  }
  EXPECT_FALSE(find_audio_provider_adapter("Deepgram"));
  std::vector<std::string_view> ids;
  for (const AudioProviderAdapter* a : audio_provider_adapters()) ids.push_back(a->provider_id());
  // The comparison covers the order of the registry as well as its members, so a new provider has
  // to be added here at its place.
  EXPECT_EQ(ids, (std::vector<std::string_view>{"local_audio_runtime", "velkora_audio",
                                                "openai_audio", "elevenlabs", "deepgram",
                                                "azure_speech", "alibaba_speech"}));
  EXPECT_EQ(find_audio_provider_adapter("azure_speech")->status_label(false),
            "Azure Speech 未配置");
}

// Work on other threads may still look providers up while the process runs its exit handlers;
// a handler registered before the registry's first use runs after anything the registry itself
// registered, so it sees what such a thread would.
TEST(AudioProviderRegistry, IsStillThereWhileTheProcessExits) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");  // a fresh process: nothing looked up yet
  // The handler is registered before the first lookup, and exit handlers run in reverse order, so
  // it runs last. The lookup after it makes the registry register whatever it needs in between.
  EXPECT_EXIT(
      {
        std::atexit([] {
          std::size_t found = 0;
          for (const AudioProviderAdapter* a : audio_provider_adapters()) found += a != nullptr;
          // The handler ends the process itself, so its verdict becomes the exit code: 0 when
          // seven adapters and "deepgram" are found, 3 otherwise.
          std::_Exit(found == 7 && find_audio_provider_adapter("deepgram") ? 0 : 3);
        });
        (void)find_audio_provider_adapter("openai_audio");
        std::exit(0);
      },
      ::testing::ExitedWithCode(0), "");
}

TEST_F(AudioDispatcherTest, SettingsAndCredentialLookups) {
  // For azure_speech the first entry is no object and is passed over, so the one under
  // "connections" is taken. Its blank apiKey does not count, and the token " t-1 " is trimmed to
  // "t-1".
  const bj::value config = *json::parse(
      R"({"appConnections":{"azure_speech":"not an object"},
          "connections":{"azure_speech":{"apiKey":"   ","token":" t-1 "}},
          "models":{"providers":{"azure_speech":{"apiKey":"m"},"elevenlabs":{"apiKey":"e"}}}})");
  const bj::object* azure = audio_provider_settings(config, "azure_speech", false);
  ASSERT_TRUE(azure);
  EXPECT_EQ(audio_provider_credential(*azure), "t-1");
  // Elevenlabs has an entry only under models.providers, so it is found when the last argument is
  // true and not when it is false.
  EXPECT_FALSE(audio_provider_settings(config, "elevenlabs", false));
  const bj::object* eleven = audio_provider_settings(config, "elevenlabs", true);
  ASSERT_TRUE(eleven);
  EXPECT_EQ(audio_provider_credential(*eleven), "e");
}

TEST_F(AudioDispatcherTest, AStoredVoiceOfAnotherConnectionIsNeverSent) {
  // The voice is stored for "app:other", while the request below comes from "app:mine".
  auto stored = audio_assets::upsert_audio_voice(
      audio_assets::ready_voice_upsert("openai_audio", "app:other", "alloy", "Alloy", "cloud"));
  ASSERT_TRUE(stored) << stored.error().text();
  auto out = dispatch(audio_action("audio.synthesize", "openai_audio", "app:mine"),
                      (R"({"text":"hi","voiceRef":")" + stored->id + R"("})").c_str());
  // The expected text is the resolver's own refusal, which is returned before the guard and the
  // adapter are called; no provider credentials are needed for this test.
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().text(), "[audio_voice_not_dispatched] 声音 " + stored->id +
                                    " 不属于当前 audio connection app:mine");
  // Of its own connection, the stored ids replace the reference; a voice that is not stored
  // passes unchanged.
  auto own = resolve_stored_voice_for_synthesize(
      *json::parse(R"({"voiceRef":")" + stored->id + R"("})"), "app:other");
  ASSERT_TRUE(own);
  EXPECT_EQ(own->at("voiceId"), "alloy");
  EXPECT_EQ(own->at("providerVoiceId"), "alloy");
  const bj::value plain = *json::parse(R"({"voiceId":"nova"})");
  EXPECT_EQ(*resolve_stored_voice_for_synthesize(plain, "app:mine"), plain);
}

TEST_F(AudioDispatcherTest, LocalVoicesComeFromTheSidecarAndAreStoredOnce) {
  // The two voices cover both ends of the format: the first fills every field, the second leaves
  // out language, gender and both support flags and has null metadata, which registration must
  // turn into an object.
  sidecar_.route("/voices", {200, "application/json",
                             R"({"voices":[
        {"voice_id":"kokoro-zh:zf_088","display_name":"Xiaoxiao","language":"zh",
         "provider_voice_id":"zf_088","supports_clone_source":false,
         "supports_emotion_style":true,"gender_hint":"female","metadata":{"engine":"kokoro"}},
        {"voice_id":"af_sarah","display_name":"Sarah","provider_voice_id":"af_sarah",
         "metadata":null}]})"});
  // The port is valid here, so the refusal can only come from the stage.
  set_local_runtime(AudioRuntimeStage::kStopped, sidecar_.port());
  EXPECT_EQ(dispatch(audio_action("audio.list_voices", "local_audio_runtime")).error().text(),
            "Local Audio Runtime 当前状态为 stopped，请先启动 sidecar");
  set_local_runtime(AudioRuntimeStage::kRunning, sidecar_.port());
  const AudioActionRequest list =
      audio_action("audio.list_voices", "local_audio_runtime", "app:local_audio_runtime");
  // The second round registers the same two voices again. The row count after the loop shows that
  // this updated the rows and did not add to them.
  for (int round = 0; round < 2; ++round) {
    auto out = dispatch(list);
    ASSERT_TRUE(out) << out.error().text();
    EXPECT_EQ(out->summary, "audio.list_voices completed via local_audio_runtime");
    EXPECT_EQ(out->output.at("voiceCount"), 2);
    const bj::value& first = out->output.at("voices").at(0);
    // The sidecar's voice_id is stored as the provider voice id, since that is what the sidecar
    // knows the voice by; its own provider_voice_id survives only in the metadata, next to the
    // "engine" key it sent.
    EXPECT_EQ(first.at("providerVoiceId"), "kokoro-zh:zf_088");
    EXPECT_EQ(first.at("metadataJson").at("sidecarProviderVoiceId"), "zf_088");
    EXPECT_EQ(first.at("metadataJson").at("engine"), "kokoro");
    EXPECT_TRUE(out->metadata.at("nuvraCompletionSignal").is_null());
  }
  auto rows = audio_assets::list_audio_voices({});
  ASSERT_TRUE(rows);
  EXPECT_EQ(rows->size(), 2u);
  // A stored voice is answered without asking the sidecar; an unknown one after asking it.
  const std::size_t asked = sidecar_.requests_to("/voices").size();
  // This action uses the default connection "app:x" although the voice was stored for another. The
  // lookup does not compare connections; only synthesis does.
  auto found = dispatch(audio_action("audio.get_voice", "local_audio_runtime"),
                        (R"({"voiceRef":")" + (*rows)[0].id + R"("})").c_str());
  ASSERT_TRUE(found) << found.error().text();
  EXPECT_EQ(found->output.at("id"), bj::value((*rows)[0].id));
  EXPECT_EQ(sidecar_.requests_to("/voices").size(), asked);
  auto by_provider_id =
      dispatch(audio_action("audio.get_voice", "local_audio_runtime", "app:local_audio_runtime"),
               R"({"providerVoiceId":"af_sarah"})");
  ASSERT_TRUE(by_provider_id) << by_provider_id.error().text();
  EXPECT_EQ(by_provider_id->output.at("displayName"), "Sarah");
  // "zz" is neither stored nor offered, so the whole sidecar list is registered and searched
  // before the failure. That happens under "app:x", after the rows were counted.
  EXPECT_EQ(dispatch(audio_action("audio.get_voice", "local_audio_runtime"), R"({"voiceId":"zz"})")
                .error()
                .text(),
            "未找到本地 voice: zz");
  // A sidecar that refuses, and one that answers something else.
  sidecar_.script("/voices", {503, "application/json", "{}"});
  EXPECT_EQ(dispatch(list).error().text(), "sidecar voices 返回错误: 503 Service Unavailable");
  sidecar_.script("/voices", {200, "application/json", R"({"voices":"none"})"});
  // Only the prefix is compared, because the rest is the JSON reader's own message.
  EXPECT_TRUE(dispatch(list).error().text().starts_with("解析 sidecar voices 响应失败: "));
  // Running without a port passes the stage check and fails in the fetch, which no other case here
  // reaches.
  set_local_runtime(AudioRuntimeStage::kRunning, std::nullopt);
  EXPECT_EQ(dispatch(list).error().text(), "Local Audio Runtime 缺少 sidecar port");
}

}  // namespace
}  // namespace nuvra::domain::connectors::adapters::audio
