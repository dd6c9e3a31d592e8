// Speech providers from outside, through head-less nuvra_desktop and its test channel, against
// loopback stand-ins of OpenAI Audio, ElevenLabs and the Alibaba NLS gateway: a granted
// synthesis stores one checked file and one asset row per content, a refused format sends
// nothing, voices are stored once per connection, and assets and voices outlive a restart; no
// key reaches an answer; Velkora Audio through the signed-in account's managed gateway.
#include <gtest/gtest.h>

#include <signal.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include <boost/json.hpp>

#include "commands/cloud_account/cloud_account.h"
#include "domain/connectors/secret_vault/secret_vault.h"
#include "storage/app_database.h"
#include "storage_plane/data_dir.h"
#include "testing/desktop_channel_fixture.h"
#include "testing/fake_oauth_server.h"
#include "testing/files.h"
#include "testing/polling.h"
#include "utils/hash.h"

namespace nuvra {
namespace {

namespace bj = boost::json;
namespace fs = std::filesystem;
namespace ca = commands::cloud_account;
namespace sv = domain::connectors::secret_vault;

// The explicit count of 10 keeps the NUL bytes; built from the bare literal, the string would end
// after its fourth character. With the 64 filler bytes the body is 74 bytes long, starting like an
// MP3 file with an ID3 tag. Tests that need a real, measurable recording cannot use it.
const std::string kSpeechMp3 = std::string("ID3\x04\0\0\0\0\0\0", 10) + std::string(64, '\x42');
// Counted for the same reason: 16 header bytes plus 24 zeros make 40 bytes. It differs from
// kSpeechMp3 in both type and content, so it serves as the answer of the wrong kind and later as
// the second distinct audio asset.
const std::string kSpeechWav = std::string("RIFF\x24\0\0\0WAVEfmt ", 16) + std::string(24, '\0');
// The tests search serialized answers for these exact strings, so each must be distinctive enough
// not to turn up there by chance.
constexpr std::string_view kOpenAiKey = "sk-speech-desktop-31";
constexpr std::string_view kElevenKey = "xi-speech-desktop-32";

// Drives a real desktop process over its channel while fake_ plays the providers in the test
// process. A test usually starts the desktop, calls configure() to point the providers at fake_,
// grants a capability, routes a reply and executes a payload built by action(). Results are then
// checked from three sides: the answer, the requests fake_ recorded, and the database read through
// count(). Environment variables must be set before start_desktop(), because a process receives
// its environment when it starts.
class SpeechDesktopTest : public testing::DesktopChannelTest {
 protected:
  SpeechDesktopTest() : DesktopChannelTest(NUVRA_DESKTOP_PROGRAM) {}
  void SetUp() override {
    // The base set-up comes first, as the path below is built from temp_path().
    DesktopChannelTest::SetUp();
    // Points the probe at a file that no test here creates, so an ffprobe installed on the machine
    // cannot change an expected duration. The probing test replaces this value with its own
    // script.
    env_.set("NUVRA_VIDEO_FFPROBE", (temp_path() / "no-ffprobe").string());
  }
  // The test process uses the storage itself: count() opens the database and the Velkora test
  // saves an account. Its cached storage state and vault session are therefore reset after each
  // test, so that they do not carry over to the next one in the same process.
  void TearDown() override {
    DesktopChannelTest::TearDown();
    storage_plane::reset_caches_for_testing();
    sv::reset_connection_vault_session_for_testing();
  }
  // Ends the desktop and waits for its exit, so a following start_desktop() does not overlap with
  // the old process on the same data. Call it only while a desktop runs: with pid_ at -1, kill
  // would address every process the caller may signal.
  void stop() {
    ::kill(pid_, SIGTERM);
    (void)testing::wait_exit_code(pid_);
    // Once the child has been waited for, the system may give its number to another process, so
    // the old value must not be kept.
    pid_ = -1;
  }
  // One server stands in for three providers, so each base URL gets its own path prefix. A
  // synthesis at OpenAI arrives as /oa/v1/audio/speech and a voice list at ElevenLabs as
  // /xi/v1/voices, which lets routes and recorded requests be told apart. The desktop must already
  // be running, and grants for these three instances come after this call.
  void configure() {
    const std::string origin = fake_.origin();
    auto saved = call(
        0, "save_config",
        bj::object{
            {"config",
             bj::object{
                 {"appConnections",
                  bj::object{{"openai_audio",
                              bj::object{{"apiKey", kOpenAiKey}, {"baseUrl", origin + "/oa/v1"}}},
                             {"elevenlabs",
                              bj::object{{"apiKey", kElevenKey}, {"baseUrl", origin + "/xi/v1"}}},
                             {"alibaba_speech", bj::object{{"apiKey", "nls-desktop"},
                                                           {"appKey", "app-desktop"},
                                                           {"baseUrl", origin + "/nls"}}}}}}}});
    // A failed ASSERT returns from configure() only, not from the calling test, which then goes on
    // to its next step with the failure already recorded.
    ASSERT_TRUE(saved && saved->at("ok").as_bool()) << (saved ? bj::serialize(*saved) : "");
  }
  // The scope is the capability itself, so its id appears twice. The instance has to count as
  // configured by now; otherwise the desktop refuses the grant, as the local runtime and Velkora
  // tests show.
  void grant(const std::string& instance, const std::string& capability) {
    ok("connection_upsert_grant", bj::object{{"input", bj::object{{"instanceId", instance},
                                                                  {"capabilityId", capability},
                                                                  {"scopeKind", "capability"},
                                                                  {"scopeId", capability}}}});
  }
  // Wraps an input in the payload of connection_execute_capability, as an approved call from a
  // workflow. The key becomes the idempotency key and also names the approval: "s1" gives "ap-s1".
  // Use a new key for each call that should count as a separate one, even if its input is the
  // same.
  static bj::value action(const std::string& instance, const std::string& capability,
                          const std::string& key, bj::object input) {
    // The write intent is put into the input, so it travels inside inputJson and not beside it.
    // Read capabilities such as audio.list_voices are sent with it too.
    input["writeIntent"] =
        bj::object{{"reason", "r"},
                   {"confirmed", true},
                   {"riskAccepted", true},
                   {"approval", bj::object{{"status", "approved"}, {"id", "ap-" + key}}}};
    return bj::object{
        {"input", bj::object{{"capabilityId", capability},
                             {"targetInstanceId", instance},
                             {"inputJson", std::move(input)},
                             {"invocationContext",
                              bj::object{{"caller", "workflow"}, {"idempotencyKey", key}}}}}};
  }
  // Reads the database from the test process, not through the desktop, so it checks what was
  // really stored. A failure to open, prepare or step gives -1, which cannot equal an expected row
  // count and so fails the test instead of passing for an empty table.
  std::int64_t count(std::string_view sql) {
    auto c = storage::open_app_database();
    if (!c) return -1;
    auto s = c->prepare(sql);
    if (!s || !s->step()) return -1;
    return s->column_int64(0);
  }
  // Each test has its own server. route() and script() set the replies for a path, and
  // requests_to() returns what arrived there.
  testing::FakeOAuthServer fake_;
};

// The local runtime takes no credentials: it counts as configured only while its sidecar runs
// (or runs degraded), so a fresh data directory cannot grant it an active right yet.
TEST_F(SpeechDesktopTest, TheLocalRuntimeIsNotConfiguredBeforeItsSidecarRuns) {
  start_desktop();
  // The instance can be read even though it is not installed; only the grant further down is
  // refused.
  const bj::value local =
      ok("connection_get_instance", bj::object{{"instanceId", "app:local_audio_runtime"}});
  ASSERT_TRUE(local.is_object()) << bj::serialize(local);
  EXPECT_EQ(local.at("status"), "not-installed");
  // The whole message is compared, including the instance id at its end. It says that the
  // connection instance is not fully configured and cannot be given active permission.
  EXPECT_EQ(refused("connection_upsert_grant",
                    bj::object{{"input", bj::object{{"instanceId", "app:local_audio_runtime"},
                                                    {"capabilityId", "audio.transcribe"},
                                                    {"scopeKind", "capability"},
                                                    {"scopeId", "audio.transcribe"}}}}),
            "连接实例尚未配置完成，不能授予 active 权限: app:local_audio_runtime");
}

// The files of the local runtime are typed by the stored file's extension as written: flac and
// mp3 name their types, every other audio file (an upper-case MP3 or an ogg too) is wav.
TEST_F(SpeechDesktopTest, TheLocalRuntimeTypesItsAudioByTheExactExtension) {
  // Builds a runtime directory with just the two files this test supplies: an interpreter at
  // python/bin/python and the sidecar's sidecar/app.py.
  const fs::path runtime = temp_path() / "audio-runtime";
  const fs::path python = runtime / "python" / "bin" / "python";
  // The interpreter is a shell wrapper around the machine's python3. Because of exec, Python takes
  // over the shell's process, so a signal sent to the process the desktop started reaches the
  // sidecar itself.
  testing::write_file(python, "#!/bin/sh\nexec python3 \"$@\"\n");
  // A freshly written file is not executable, and the wrapper has to be.
  fs::permissions(python, fs::perms::owner_all);
  testing::write_file(
      runtime / "sidecar" / "app.py",
      testing::read_file(fs::path(NUVRA_AUDIO_TESTDATA_DIR) / "fixture_sidecar.py"));
  // Both variables are set before start_desktop(), so that the desktop and the sidecar it launches
  // can inherit them.
  env_.set("NUVRA_AUDIO_RUNTIME_DIR", runtime.string());
  env_.set("NUVRA_FIXTURE_SIDECAR_MODE", "healthy");
  start_desktop();
  // Restart also works as the first start. The stage must be "running" before the grant below,
  // since an instance whose sidecar is down does not count as configured.
  const bj::value restarted = ok("audio_runtime_restart", bj::object{});
  ASSERT_EQ(restarted.at("stage"), "running") << bj::serialize(restarted);
  grant("app:local_audio_runtime", "audio.synthesize");
  // One row per synthesis: the file name the fixture sidecar is asked to produce, and the type and
  // duration expected in the answer. speech.mp3 and speech.MP3 differ only in case, which shows
  // that the extension is compared exactly.
  struct Case {
    std::string file;
    std::string mime;
    bool omit_duration = false;  // the sidecar's reply leaves "duration_ms" out
    // Expected when the reply carries a duration. The row that omits it expects 0, so an unknown
    // duration still appears in the answer as a number and not as an absent field.
    std::uint64_t duration_ms = 1200;
  } cases[] = {{"speech.flac", "audio/flac"},
               {"speech.mp3", "audio/mpeg"},
               {"speech.MP3", "audio/wav"},
               {"speech.ogg", "audio/wav"},
               {"untimed.wav", "audio/wav", true, 0}};
  // Numbers the calls local-1 to local-5, giving each its own idempotency key.
  int n = 0;
  for (const Case& c : cases) {
    bj::object options{{"fixtureOutput", c.file}};
    if (c.omit_duration) options["fixtureOmitDuration"] = true;
    const bj::value spoken =
        ok("connection_execute_capability",
           action("app:local_audio_runtime", "audio.synthesize", "local-" + std::to_string(++n),
                  bj::object{{"text", "hello " + c.file}, {"options", std::move(options)}}));
    boost::system::error_code ec;
    // With an error code passed in, find_pointer returns null for an absent path instead of
    // throwing, so the assertion can print the whole answer.
    const bj::value* mime = spoken.find_pointer("/outputJson/asset/mimeType", ec);
    ASSERT_NE(mime, nullptr) << bj::serialize(spoken);
    EXPECT_EQ(*mime, bj::value(c.mime)) << c.file;
    const bj::value* duration = spoken.find_pointer("/outputJson/durationMs", ec);
    ASSERT_NE(duration, nullptr) << bj::serialize(spoken);
    // to_number accepts either integer kind of Boost.JSON. A small parsed number is held as
    // signed, while the expected value is unsigned.
    EXPECT_EQ(duration->to_number<std::uint64_t>(), c.duration_ms) << c.file;
  }
  (void)ok("audio_runtime_stop", bj::object{});
}

// An Azure voice model names the one language it speaks by its name's locale.
TEST_F(SpeechDesktopTest, AnAzureVoiceModelSpeaksTheLanguageOfItsName) {
  start_desktop();
  // Neither configure() nor a grant comes before this: the model list is part of the instance's
  // metadata and can be read without credentials.
  const bj::value azure =
      ok("connection_get_instance", bj::object{{"instanceId", "app:azure_speech"}});
  ASSERT_TRUE(azure.is_object()) << bj::serialize(azure);
  boost::system::error_code ec;
  // The model name is a key on the path. Its first two parts, zh-CN in zh-CN-XiaoxiaoNeural, are
  // the one language expected below.
  const bj::value* model =
      azure.find_pointer("/metadataJson/audio/models/zh-CN-XiaoxiaoNeural/synthesize", ec);
  ASSERT_NE(model, nullptr) << bj::serialize(azure);
  // Arrays are compared whole, so an added format or a changed order fails here as well.
  EXPECT_EQ(model->at("outputFormats"), (bj::array{"wav", "mp3", "ogg"}));
  EXPECT_EQ(model->at("languages"), (bj::array{"zh-CN"})) << bj::serialize(*model);
}

// The steps share one data directory, and the counts build on each other: one audio asset after
// the first synthesis, still one after the repeat and the two refusals, two after Alibaba's. A
// step added or moved in between changes the numbers expected later, including those after the
// restart.
TEST_F(SpeechDesktopTest, SynthesesVoicesAndARestart) {
  start_desktop();
  configure();
  grant("app:openai_audio", "audio.synthesize");
  fake_.route("/oa/v1/audio/speech", {200, "audio/mpeg", kSpeechMp3});
  const bj::value first =
      ok("connection_execute_capability", action("app:openai_audio", "audio.synthesize", "s1",
                                                 bj::object{{"text", "Hello"}, {"format", "mp3"}}));
  ASSERT_TRUE(first.is_object()) << bj::serialize(first);
  // This reference points into first and is used again for the comparison with second, so first
  // has to stay alive and unchanged.
  const bj::value& output = first.at("outputJson");
  ASSERT_TRUE(output.is_object()) << bj::serialize(first);
  const std::string path(output.at("outputPath").as_string());
  EXPECT_TRUE(std::filesystem::exists(path)) << path;
  // The key must reach the provider in the Authorization header, yet must not occur anywhere in
  // the answer given to the caller. Both halves are checked on this one request.
  const auto sent = fake_.requests_to("/oa/v1/audio/speech");
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].header("Authorization"), "Bearer " + std::string(kOpenAiKey));
  EXPECT_EQ(bj::serialize(first).find(kOpenAiKey), std::string::npos);

  // The same audio under another key: the same file and the same row.
  const bj::value second =
      ok("connection_execute_capability", action("app:openai_audio", "audio.synthesize", "s2",
                                                 bj::object{{"text", "Hello"}, {"format", "mp3"}}));
  ASSERT_TRUE(second.is_object()) << bj::serialize(second);
  // s2 is a new idempotency key, so this is not just the replay of call s1. The equal asset id
  // therefore shows that the stored content decides which row is used.
  EXPECT_EQ(second.at("outputJson").at("asset").at("id"), output.at("asset").at("id"));
  EXPECT_EQ(count("SELECT COUNT(*) FROM audio_assets WHERE kind = 'audio'"), 1);

  // A format the model cannot produce: refused before any request.
  const std::string ogg = refused("connection_execute_capability",
                                  action("app:openai_audio", "audio.synthesize", "s3",
                                         bj::object{{"text", "Hello"}, {"format", "ogg"}}));
  // The refusal has to name the rejected format, so the user can tell what to change.
  EXPECT_NE(ogg.find("ogg"), std::string::npos) << ogg;
  // An answer of the wrong kind: nothing is stored.
  fake_.script("/oa/v1/audio/speech", {200, "audio/wav", kSpeechWav});
  // The scripted WAV reply takes the place of the MP3 route set earlier. The new text "Other"
  // makes this a different request from the ones that succeeded.
  const std::string wrong = refused("connection_execute_capability",
                                    action("app:openai_audio", "audio.synthesize", "s4",
                                           bj::object{{"text", "Other"}, {"format", "mp3"}}));
  EXPECT_NE(wrong.find("not the requested mp3; nothing was saved"), std::string::npos) << wrong;
  // Still the one row of the first synthesis, so the rejected body left no asset behind.
  EXPECT_EQ(count("SELECT COUNT(*) FROM audio_assets WHERE kind = 'audio'"), 1);

  // ElevenLabs voices listed twice are stored once.
  grant("app:elevenlabs", "audio.list_voices");
  fake_.route("/xi/v1/voices",
              {200, "application/json",
               R"({"voices":[{"voice_id":"v-a","name":"Ava"},{"voice_id":"v-b","name":"Ben"}]})"});
  // Each listing reports both voices, but the table must hold 2 rows afterwards and not 4. The
  // keys l1 and l2 make them two separate calls.
  for (const char* key : {"l1", "l2"}) {
    const bj::value listed = ok("connection_execute_capability",
                                action("app:elevenlabs", "audio.list_voices", key, bj::object()));
    ASSERT_TRUE(listed.is_object()) << bj::serialize(listed);
    EXPECT_EQ(listed.at("outputJson").at("voiceCount"), 2) << bj::serialize(listed);
  }
  EXPECT_EQ(count("SELECT COUNT(*) FROM audio_voices WHERE connector_id = 'elevenlabs'"), 2);

  // Alibaba through its gateway.
  grant("app:alibaba_speech", "audio.synthesize");
  fake_.route("/nls/stream/v1/tts", {200, "audio/wav", kSpeechWav});
  // Only the text is given. The voice xiaoyun expected below is thus the one used when the caller
  // names none, and the WAV reply is accepted because no other format was asked for.
  const bj::value nls =
      ok("connection_execute_capability",
         action("app:alibaba_speech", "audio.synthesize", "a1", bj::object{{"text", "你好"}}));
  ASSERT_TRUE(nls.is_object()) << bj::serialize(nls);
  EXPECT_EQ(nls.at("outputJson").at("voiceId"), "xiaoyun");
  // The token is the apiKey that configure() saved for alibaba_speech. This gateway takes it in
  // its own header, not as a bearer token.
  EXPECT_EQ(fake_.requests_to("/nls/stream/v1/tts")[0].header("X-NLS-Token"), "nls-desktop");

  // A transcription with its SubRip and WebVTT files.
  grant("app:elevenlabs", "audio.transcribe");
  // The spacing entries carry no times, so cue times can come only from real words. "Hi" starts at
  // 0.0 and "there." ends at 0.9, which gives the first cue; "Bye." from 1.5 to 2.0 gives the
  // second, split off after the full stop.
  fake_.route("/xi/v1/speech-to-text",
              {200, "application/json",
               R"({"text":"Hi there. Bye.","audio_duration_secs":2.5,"words":[
                   {"text":"Hi","start":0.0,"end":0.3},{"text":" ","type":"spacing"},
                   {"text":"there.","start":0.4,"end":0.9},{"text":" ","type":"spacing"},
                   {"text":"Bye.","start":1.5,"end":2.0}]})"});
  const std::filesystem::path recording = temp_path() / "talk.mp3";
  // The temporary stream closes at the end of the statement, so the file is completely written
  // before the desktop reads it.
  std::ofstream(recording, std::ios::binary) << kSpeechMp3;
  const bj::value heard =
      ok("connection_execute_capability", action("app:elevenlabs", "audio.transcribe", "t1",
                                                 bj::object{{"inputPath", recording.string()}}));
  ASSERT_TRUE(heard.is_object()) << bj::serialize(heard);
  const bj::array& subtitles = heard.at("outputJson").at("subtitleAssets").as_array();
  ASSERT_EQ(subtitles.size(), 2u) << bj::serialize(heard);
  // Reads the stored file behind an asset, so the comparisons below check the bytes on disk and
  // not only the answer. Binary mode keeps line endings as they are.
  const auto text_of = [](const bj::value& asset) {
    std::ifstream in(std::string(asset.at("storagePath").as_string()), std::ios::binary);
    return std::string{std::istreambuf_iterator<char>(in), {}};
  };
  // SubRip comes first: numbered cues and a comma before the milliseconds. The WebVTT file after
  // it has a header line, no numbers and a point instead.
  EXPECT_EQ(text_of(subtitles[0]),
            "1\n00:00:00,000 --> 00:00:00,900\nHi there.\n\n"
            "2\n00:00:01,500 --> 00:00:02,000\nBye.\n\n");
  EXPECT_EQ(text_of(subtitles[1]),
            "WEBVTT\n\n00:00:00.000 --> 00:00:00.900\nHi there.\n\n"
            "00:00:01.500 --> 00:00:02.000\nBye.\n\n");
  // The length comes from the provider's 2.5 seconds, not from the end of the last word at 2.0.
  EXPECT_EQ(heard.at("outputJson").at("durationMs"), 2500);

  stop();
  start_desktop();
  // Two audio rows, the MP3 from OpenAI and the WAV from Alibaba. The subtitle files are assets
  // too, but the filter on kind leaves them out.
  EXPECT_EQ(count("SELECT COUNT(*) FROM audio_assets WHERE kind = 'audio'"), 2);
  EXPECT_EQ(count("SELECT COUNT(*) FROM audio_voices WHERE connector_id = 'elevenlabs'"), 2);
  EXPECT_TRUE(std::filesystem::exists(path));
  // configure() is not called again after the restart: this grant succeeds only because the saved
  // connection settings were kept.
  grant("app:elevenlabs", "audio.get_voice");
  // This id is neither of the stored voices v-a and v-b, and no reply set up in this test contains
  // the name Sarah, which the answer must still give.
  const bj::value voice =
      ok("connection_execute_capability", action("app:elevenlabs", "audio.get_voice", "g1",
                                                 bj::object{{"voiceId", "EXAVITQu4vr4xnSDxMaL"}}));
  ASSERT_TRUE(voice.is_object()) << bj::serialize(voice);
  EXPECT_EQ(voice.at("outputJson").at("displayName"), "Sarah") << bj::serialize(voice);
  EXPECT_EQ(bj::serialize(voice).find(kElevenKey), std::string::npos);
}

// A transcription whose provider reports no duration is measured with Debian's ffprobe, named by
// -i; a probe that does not answer within five seconds counts as no measurement.
TEST_F(SpeechDesktopTest, AnUnreportedDurationIsProbedWithinFiveSeconds) {
  // Receives the arguments of the latest probe, one per line; each run overwrites it.
  const std::filesystem::path log = temp_path() / "probe-args.txt";
  // A switch for the script: while this file does not exist the probe answers at once, and as soon
  // as it exists the probe sleeps first.
  const std::filesystem::path slow = temp_path() / "probe-slow";
  const std::filesystem::path probe = temp_path() / "ffprobe-recording";
  // Records its arguments, sleeps 30 seconds if the switch file exists, then hands over to the
  // real ffprobe. The test therefore needs /usr/bin/ffprobe on the machine.
  std::ofstream(probe) << "#!/bin/sh\nprintf '%s\\n' \"$@\" > '" << log.string() << "'\nif [ -e '"
                       << slow.string() << "' ]; then sleep 30; fi\n"
                       << "exec /usr/bin/ffprobe \"$@\"\n";
  std::filesystem::permissions(probe, std::filesystem::perms::owner_all);
  env_.set("NUVRA_VIDEO_FFPROBE", probe.string());
  // 1.5 seconds of 8 kHz 16-bit mono silence.
  const auto le = [](std::uint32_t v, int bytes) {
    std::string out;
    for (int i = 0; i < bytes; ++i) out += static_cast<char>((v >> (8 * i)) & 0xFF);
    return out;
  };
  // At 8000 samples of 2 bytes each per second, 24000 bytes last 24000 / 16000 = 1.5 seconds,
  // hence the 1500 ms expected below.
  const std::uint32_t data = 24000;
  // The header must be consistent, because a real ffprobe reads it. The RIFF size counts what
  // follows it: 4 bytes for WAVE, 24 for the fmt chunk and 8 for the data chunk's header make 36,
  // plus the samples.
  const std::string wav = "RIFF" + le(36 + data, 4) + "WAVEfmt " + le(16, 4) + le(1, 2) + le(1, 2) +
                          le(8000, 4) + le(16000, 4) + le(2, 2) + le(16, 2) + "data" + le(data, 4) +
                          std::string(data, '\0');
  const std::filesystem::path recording = temp_path() / "quiet.wav";
  std::ofstream(recording, std::ios::binary) << wav;

  start_desktop();
  configure();
  grant("app:elevenlabs", "audio.transcribe");
  // The reply has neither a duration nor word times, so the length can come only from the probe.
  fake_.route("/xi/v1/speech-to-text", {200, "application/json", R"({"text":"Quiet."})"});
  // Transcribes the same recording under the given key and returns the reported duration. It uses
  // EXPECT because a fatal ASSERT needs a function returning void. If the answer is not an object
  // it returns null, which also fails the caller's comparison.
  const auto heard = [&](const std::string& key) {
    const bj::value answer =
        ok("connection_execute_capability", action("app:elevenlabs", "audio.transcribe", key,
                                                   bj::object{{"inputPath", recording.string()}}));
    EXPECT_TRUE(answer.is_object()) << bj::serialize(answer);
    return answer.is_object() ? answer.at("outputJson").at("durationMs") : bj::value();
  };
  EXPECT_EQ(heard("p1"), 1500);
  std::ifstream logged(log);
  const std::string args{std::istreambuf_iterator<char>(logged), {}};
  // The path must stand on the line right after -i, so it is passed as the named input and not as
  // a bare argument. The leading line break means that -i is not the first argument.
  EXPECT_NE(args.find("\n-i\n" + recording.string() + "\n"), std::string::npos) << args;

  // An empty file is enough, since the script tests only whether it exists.
  std::ofstream(slow) << "";
  // The 30-second sleep outlasts the limit. The transcription still succeeds and reports 0, and
  // the 1500 measured for the same file under p1 is not reused.
  EXPECT_EQ(heard("p2"), 0);
}

// A workflow speech node runs on the planned connection route once approved, and its node keeps
// the stored speech as its artifact: the asset's file, type and the node's artifact contract.
TEST_F(SpeechDesktopTest, AWorkflowSpeechNodeKeepsItsAudioArtifact) {
  start_desktop();
  configure();
  grant("app:openai_audio", "audio.synthesize");
  fake_.route("/oa/v1/audio/speech", {200, "audio/mpeg", kSpeechMp3});
  // The input map takes its values from the run's input when the node runs. The connection is
  // chosen the same way, through instanceId, so the workflow itself names no provider.
  const bj::value node{{"id", "speak"},
                       {"type", "capability"},
                       {"name", "Speak"},
                       {"capabilityId", "audio.synthesize"},
                       {"policy", bj::object{{"requiresApproval", true}}},
                       {"metadata", bj::object{{"artifactContractId", "voice_over"}}},
                       {"inputMap", bj::object{{"text", "$.run.input.text"},
                                               {"format", "$.run.input.format"},
                                               {"instanceId", "$.run.input.instanceId"}}}};
  const bj::value created =
      ok("workflow_create",
         bj::object{{"payload", bj::object{{"name", "speak"}, {"nodes", bj::array{node}}}}});
  ASSERT_TRUE(created.is_object()) << bj::serialize(created);
  const bj::value started = ok(
      "workflow_run_start", bj::object{{"workflowId", created.at("id")},
                                       {"input", bj::object{{"text", "Hello"},
                                                            {"format", "mp3"},
                                                            {"instanceId", "app:openai_audio"}}}});
  ASSERT_TRUE(started.is_object()) << bj::serialize(started);
  const bj::value run = started.at("runId");
  bj::value detail;
  // The run must stop for approval by itself; no worker tick is sent yet. detail lives outside the
  // lambda so that the last polled state can be printed if the wait runs out.
  ASSERT_TRUE(testing::eventually([&] {
    detail = ok("workflow_run_get", bj::object{{"runId", run}});
    return detail.at("run").at("status") == "waiting_approval";
  })) << bj::serialize(detail);
  EXPECT_EQ(ok("workflow_approval_submit",
               bj::object{{"runId", run}, {"nodeId", "speak"}, {"decision", "approve"}}),
            true);
  // Each poll first lets the worker take a step and then reads the run. A failed run ends the wait
  // too, so the assertion after it can show the node's own output instead of a mere timeout.
  ASSERT_TRUE(testing::eventually([&] {
    (void)ok("workflow_run_worker_tick", bj::object{{"limit", 5}});
    detail = ok("workflow_run_get", bj::object{{"runId", run}});
    const auto status = detail.at("run").at("status");
    return status == "success" || status == "failed";
  })) << bj::serialize(detail);
  const bj::value& node_run = detail.at("nodeRuns").at(0);
  ASSERT_EQ(detail.at("run").at("status"), "success") << bj::serialize(node_run);
  // For a node that runs the capability directly, the asset lies under output.output. The bound
  // node in the next test has it under output.result.
  const bj::value& asset = node_run.at("output").at("output").at("asset");
  const bj::array& artifacts = node_run.at("artifacts").as_array();
  ASSERT_GE(artifacts.size(), 2u) << bj::serialize(node_run);
  // The order is fixed: the speech comes first, the record of the capability run second.
  const bj::value& speech = artifacts[0];
  EXPECT_EQ(speech.at("id"), asset.at("id"));
  EXPECT_EQ(speech.at("kind"), "audio");
  EXPECT_EQ(speech.at("name"), "Generated speech");
  EXPECT_EQ(speech.at("mimeType"), asset.at("mimeType"));
  EXPECT_EQ(speech.at("localPath"), asset.at("storagePath"));
  EXPECT_EQ(speech.at("preview").at("uri"), asset.at("storagePath"));
  EXPECT_EQ(speech.at("contractId"), "voice_over");
  EXPECT_TRUE(std::filesystem::exists(std::string(speech.at("localPath").as_string())));
  EXPECT_EQ(artifacts[1].at("kind"), "capabilityRun");
  // A write of a workflow node runs under the key every attempt of that node in this run shares.
  const std::string pair = bj::serialize(bj::array{run, "speak"});
  EXPECT_EQ(node_run.at("output").at("detail").at("actionRunner").at("idempotencyKey"),
            bj::value("workflow-write-" + sha256_hex_of_bytes(pair)))
      << bj::serialize(node_run.at("output").at("detail"));
}

// The same speech node bound to the granted operation of the connections' projection keeps the
// asset as its audio reference: its id, the stored file as address and path, type, digest, size.
TEST_F(SpeechDesktopTest, ABoundSpeechNodeKeepsItsAudioReference) {
  start_desktop();
  configure();
  grant("app:openai_audio", "audio.synthesize");
  fake_.route("/oa/v1/audio/speech", {200, "audio/mpeg", kSpeechMp3});
  // The projection lists connection capabilities in the form workflows can use. The entry wanted
  // is the one for this instance and this source capability.
  const bj::value projection =
      ok("connection_workflow_capability_projection_list_disabled", bj::object{});
  bj::object bound;
  for (const auto& e : projection.at("capabilities").as_array()) {
    if (e.at("instanceId") == "app:openai_audio" &&
        e.at("sourceCapabilityId") == "audio.synthesize") {
      bound = e.as_object();
    }
  }
  // An empty object means that no entry matched, for instance because the grant did not show up in
  // the projection.
  ASSERT_FALSE(bound.empty()) << bj::serialize(projection);
  // The node uses the mapped capability id and carries the whole projection entry in its metadata.
  // That entry names the instance, so neither the input map nor the run input has an instanceId.
  // The contract id is spelled artifact_contract_id here and must be picked up just like the
  // camel-case form in the previous test.
  const bj::value node{
      {"id", "speak"},
      {"type", "capability"},
      {"name", "Speak"},
      {"capabilityId", bound.at("mappedCapabilityId")},
      {"policy", bj::object{{"requiresApproval", true}}},
      {"metadata",
       bj::object{{"artifact_contract_id", "voice_over"}, {"connectionWorkflowProjection", bound}}},
      {"inputMap", bj::object{{"text", "$.run.input.text"}, {"format", "$.run.input.format"}}}};
  const bj::value created =
      ok("workflow_create",
         bj::object{{"payload", bj::object{{"name", "speak"}, {"nodes", bj::array{node}}}}});
  ASSERT_TRUE(created.is_object()) << bj::serialize(created);
  const bj::value started =
      ok("workflow_run_start",
         bj::object{{"workflowId", created.at("id")},
                    {"input", bj::object{{"text", "Hello"}, {"format", "mp3"}}}});
  ASSERT_TRUE(started.is_object()) << bj::serialize(started);
  const bj::value run = started.at("runId");
  bj::value detail;
  ASSERT_TRUE(testing::eventually([&] {
    detail = ok("workflow_run_get", bj::object{{"runId", run}});
    return detail.at("run").at("status") == "waiting_approval";
  })) << bj::serialize(detail);
  EXPECT_EQ(ok("workflow_approval_submit",
               bj::object{{"runId", run}, {"nodeId", "speak"}, {"decision", "approve"}}),
            true);
  ASSERT_TRUE(testing::eventually([&] {
    (void)ok("workflow_run_worker_tick", bj::object{{"limit", 5}});
    detail = ok("workflow_run_get", bj::object{{"runId", run}});
    const auto status = detail.at("run").at("status");
    return status == "success" || status == "failed";
  })) << bj::serialize(detail);
  const bj::value& node_run = detail.at("nodeRuns").at(0);
  ASSERT_EQ(detail.at("run").at("status"), "success") << bj::serialize(node_run);
  const bj::value& asset = node_run.at("output").at("result").at("asset");
  const bj::array& artifacts = node_run.at("artifacts").as_array();
  ASSERT_FALSE(artifacts.empty()) << bj::serialize(node_run);
  // The artifact is compared as a whole object, so an extra field fails as well. Unlike the
  // directly run node's artifact, this one gives its address as a top-level uri and adds digest
  // and size.
  EXPECT_EQ(artifacts[0], (bj::value{{"id", asset.at("id")},
                                     {"kind", "audio"},
                                     {"uri", asset.at("storagePath")},
                                     {"localPath", asset.at("storagePath")},
                                     {"mimeType", asset.at("mimeType")},
                                     {"sha256", asset.at("sha256")},
                                     {"bytes", asset.at("bytes")},
                                     {"contractId", "voice_over"}}))
      << bj::serialize(node_run);
}

// Velkora Audio speaks through the signed-in cloud account's managed gateway: signed out it is
// not configured and cannot be granted; signed in, its voices come from the gateway with the
// account's gateway token, and a workflow node's transcription through it keeps its transcripts.
TEST_F(SpeechDesktopTest, VelkoraTakesTheSignedInAccountsGateway) {
  start_desktop();
  EXPECT_EQ(refused("connection_upsert_grant",
                    bj::object{{"input", bj::object{{"instanceId", "app:velkora_audio"},
                                                    {"capabilityId", "audio.list_voices"},
                                                    {"scopeKind", "capability"},
                                                    {"scopeId", "audio.list_voices"}}}}),
            "连接实例尚未配置完成，不能授予 active 权限: app:velkora_audio");
  // The test process saves the account into the storage the desktop uses, while the desktop is
  // already running. The grant refused above must then succeed without a restart and without
  // configure().
  ca::CloudAccountSettings account;
  account.verified = true;
  account.account_id = "acct_1";
  // Built from the prefix that the account code itself defines, so the key keeps the expected form
  // if that prefix changes.
  account.api_key = std::string(ca::cloud_api_key_prefix()) + "-account";
  account.cloud_base_url = fake_.origin();
  account.has_gateway = true;
  // The /gw prefix separates gateway traffic from the account's own base URL on the same server.
  // The voice list is therefore expected at /gw/v1/media/audio-voices.
  account.gateway_base_url = fake_.origin() + "/gw";
  account.gateway_token = "gw-velkora-token";
  ASSERT_TRUE(ca::save_cloud_account_with_credentials(account));
  grant("app:velkora_audio", "audio.list_voices");
  fake_.route("/gw/v1/media/audio-voices",
              {200, "application/json", R"({"voices":[{"voiceId":"vk-1","name":"Mia"}]})"});
  const bj::value listed =
      ok("connection_execute_capability",
         action("app:velkora_audio", "audio.list_voices", "vk1", bj::object()));
  EXPECT_EQ(listed.at("status"), "completed") << bj::serialize(listed);
  // The stored id joins "voice", the connector and the provider's own voice id, so vk-1 becomes
  // voice_velkora_audio_vk-1.
  EXPECT_EQ(listed.at("outputJson").at("voices"),
            bj::parse(R"([{"id":"voice_velkora_audio_vk-1","name":"Mia","voiceId":"vk-1"}])"));
  const auto asked = fake_.requests_to("/gw/v1/media/audio-voices");
  ASSERT_EQ(asked.size(), 1u);
  // The gateway gets the gateway token, not the account's API key, and the token must not show up
  // in the answer.
  EXPECT_EQ(asked[0].header("authorization"), "Bearer gw-velkora-token");
  EXPECT_EQ(bj::serialize(listed).find("gw-velkora-token"), std::string::npos);
  EXPECT_EQ(count("SELECT COUNT(*) FROM audio_voices WHERE connector_id = 'velkora_audio'"), 1);

  // A workflow transcription whose punctuation pass changed the text keeps both transcripts:
  // the heard one and the edited draft, which the user still has to review.
  grant("app:velkora_audio", "audio.transcribe");
  // The two raw literals join into one JSON text. The edited text differs from the heard one in
  // its capital letter and full stop, which is what makes a second transcript worth keeping.
  fake_.route("/gw/v1/audio/transcriptions",
              {200, "application/json",
               R"({"text":"hello there","edited_transcript":{"kind":"transcript",)"
               R"("text":"Hello there."}})"});
  const std::filesystem::path recording = temp_path() / "talk.mp3";
  std::ofstream(recording, std::ios::binary) << kSpeechMp3;
  // The edit mode is mapped from the run input's "mode", set to punctuation when the run starts.
  // No contract id is given for this node.
  const bj::value node{{"id", "hear"},
                       {"type", "capability"},
                       {"name", "Hear"},
                       {"capabilityId", "audio.transcribe"},
                       {"policy", bj::object{{"requiresApproval", true}}},
                       {"inputMap", bj::object{{"inputPath", "$.run.input.inputPath"},
                                               {"instanceId", "$.run.input.instanceId"},
                                               {"transcriptEditMode", "$.run.input.mode"}}}};
  const bj::value created =
      ok("workflow_create",
         bj::object{{"payload", bj::object{{"name", "hear"}, {"nodes", bj::array{node}}}}});
  ASSERT_TRUE(created.is_object()) << bj::serialize(created);
  const bj::value started =
      ok("workflow_run_start", bj::object{{"workflowId", created.at("id")},
                                          {"input", bj::object{{"inputPath", recording.string()},
                                                               {"instanceId", "app:velkora_audio"},
                                                               {"mode", "punctuation"}}}});
  ASSERT_TRUE(started.is_object()) << bj::serialize(started);
  const bj::value run = started.at("runId");
  bj::value detail;
  ASSERT_TRUE(testing::eventually([&] {
    detail = ok("workflow_run_get", bj::object{{"runId", run}});
    return detail.at("run").at("status") == "waiting_approval";
  })) << bj::serialize(detail);
  EXPECT_EQ(ok("workflow_approval_submit",
               bj::object{{"runId", run}, {"nodeId", "hear"}, {"decision", "approve"}}),
            true);
  // As in the speech tests, the poll drives the worker and stops on either final state.
  ASSERT_TRUE(testing::eventually([&] {
    (void)ok("workflow_run_worker_tick", bj::object{{"limit", 5}});
    detail = ok("workflow_run_get", bj::object{{"runId", run}});
    const auto status = detail.at("run").at("status");
    return status == "success" || status == "failed";
  })) << bj::serialize(detail);
  const bj::value& node_run = detail.at("nodeRuns").at(0);
  ASSERT_EQ(detail.at("run").at("status"), "success") << bj::serialize(node_run);
  const bj::value& heard = node_run.at("output").at("output");
  const bj::array& artifacts = node_run.at("artifacts").as_array();
  // At least three artifacts, in fixed order: the heard transcript, the edited draft, then the
  // record of the capability run.
  ASSERT_GE(artifacts.size(), 3u) << bj::serialize(node_run);
  EXPECT_EQ(artifacts[0].at("name"), "Audio transcript");
  EXPECT_EQ(artifacts[0].at("localPath"), heard.at("transcriptAsset").at("storagePath"));
  EXPECT_EQ(artifacts[1].at("name"), "Transcript review draft (needs review)");
  EXPECT_EQ(artifacts[1].at("kind"), "transcript");
  EXPECT_EQ(artifacts[1].at("id"), heard.at("editedTranscriptAsset").at("id"));
  EXPECT_EQ(artifacts[1].at("localPath"), heard.at("editedTranscriptAsset").at("storagePath"));
  // Different ids show that the draft is an asset of its own and has not replaced the heard
  // transcript.
  EXPECT_NE(artifacts[1].at("id"), artifacts[0].at("id"));
  EXPECT_EQ(artifacts[2].at("kind"), "capabilityRun");
}

}  // namespace
}  // namespace nuvra
