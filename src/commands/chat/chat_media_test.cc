// Files a chat stores beside its runs: the run's analysis location, web images fetched from a
// loopback server, and sound tracks that the real ffmpeg takes out of a clip it made itself.
#include "commands/chat/chat_media.h"

#include <fstream>
#include <thread>

#include <gtest/gtest.h>
#include <boost/json.hpp>

#include "platform/process.h"
#include "testing/commands/command_cases.h"
#include "testing/fake_model_server.h"
#include "utils/hash.h"
#include "utils/json_reader.h"
#include "wiring/app_migrations.h"

namespace nuvra::commands::chat {
namespace {

namespace fs = std::filesystem;
namespace bj = boost::json;
using nuvra::testing::FakeModelReply;
using nuvra::testing::FakeModelServer;

// Just the eight signature bytes and some text: enough for the type check of a web fetch, but
// without the header that holds a picture's width and height. Frame tests use png_of instead.
const std::string kPng = std::string("\x89PNG\r\n\x1a\n", 8) + "pixels";

// Gives each test a migrated database with thread "s1" and run "r1", since an image fetch resolves
// the run's location before it touches the network.
class ChatMediaTest : public nuvra::testing::CommandTest {
 protected:
  // The migrations must be registered before the first command that opens the database, so
  // thread_and_run comes last.
  void SetUp() override {
    CommandTest::SetUp();
    // The loopback server stands for a public host under this name only.
    env_.set("NUVRA_WEB_MEDIA_TEST_PUBLIC_HOSTS", "media.test");
    ASSERT_TRUE(wiring::register_all_app_migrations());
    thread_and_run("s1", "r1");
  }
  static std::string public_url(const FakeModelServer& server) {
    return "http://media.test:" + std::to_string(server.port());
  }
  // The thread is upserted, so calling this again with "s1" adds a further run to the same thread
  // instead of failing on a duplicate.
  void thread_and_run(const std::string& thread, const std::string& run) {
    auto t = call("upsert_chat_thread", R"({"input":{"threadId":")" + thread +
                                            R"(","sourceSessionKey":")" + thread +
                                            R"(","source":"chat_v2","title":"Media test",)"
                                            R"("pinned":false,"status":"active"}})");
    ASSERT_TRUE(t.ok) << t.error();
    auto r = call("start_chat_run", R"({"input":{"runId":")" + run + R"(","threadId":")" + thread +
                                        R"(","source":"chat_v2","runtimeFamily":"nuvra",)"
                                        R"("runtimeBackend":"local","state":"in_progress"}})");
    ASSERT_TRUE(r.ok) << r.error();
  }
  // The blanks around the session id are deliberate: each fetch through this helper also proves
  // that the command trims it before the lookup.
  nuvra::testing::CommandOutcome fetch(const std::string& url) {
    bj::object input{{"sessionId", " s1 "}, {"runId", "r1"}, {"url", url}};
    return call("page_fetch_web_image", bj::serialize(bj::object{{"input", input}}));
  }
};

TEST_F(ChatMediaTest, TheAnalysisLocationLiesInTheRunsSessionFolder) {
  auto location = resolve_chat_run_analysis_location("s1", "r1");
  ASSERT_TRUE(location) << location.error().text();
  EXPECT_EQ(location->analysis_folder.filename(), "r1");
  EXPECT_EQ(location->analysis_folder.parent_path().filename(), "analysis");
  // Walks back up "<project>/Chat/<session>/analysis/r1": two steps reach the session, one more
  // "Chat", and another the project folder.
  const fs::path session = location->analysis_folder.parent_path().parent_path();
  EXPECT_EQ(session.parent_path().filename(), "Chat");
  EXPECT_EQ(location->project_folder, session.parent_path().parent_path());
  EXPECT_TRUE(location->project_id.has_value());
  EXPECT_FALSE(location->workspace_root.empty());
  EXPECT_FALSE(fs::exists(location->analysis_folder)) << "nothing is created";
}

// Two kinds of refusal are told apart by their texts: a run that does not belong to the thread is
// stopped by the chat store, while a run that is stored but whose id cannot name a folder is
// stopped by the location code.
TEST_F(ChatMediaTest, TheAnalysisLocationRefusesForeignRunsAndEscapingIds) {
  thread_and_run("s2", "r2");
  // 129 characters are one more than the limit, and the dot in "r.1" is outside the allowed set.
  // Both runs must really be stored, or the store's refusal would come first and hide the id
  // check.
  thread_and_run("s1", std::string(129, 'a'));
  thread_and_run("s1", "r.1");
  struct Case {
    std::string thread, run, error;
  } cases[] = {
      {"s1", "r2", "model_input_journal_failed: controlled input unavailable"},
      {"s1", "missing", "model_input_journal_failed: controlled input unavailable"},
      {"s1", std::string(129, 'a'), "analysis_run_location_failed"},
      {"s1", "r.1", "analysis_run_location_failed"},
  };
  for (const auto& c : cases) {
    auto location = resolve_chat_run_analysis_location(c.thread, c.run);
    ASSERT_FALSE(location) << c.run;
    EXPECT_EQ(location.error().text(), c.error) << c.run;
  }
}

TEST_F(ChatMediaTest, WebImagesAreStoredUnderTheProjectsArtifactsFolder) {
  struct Case {
    std::string content_type, body, mime;
  } cases[] = {
      {"image/png", kPng, "image/png"},
      {"image/jpeg", "\xff\xd8\xff\xe0jpeg", "image/jpeg"},
      {"image/webp", "RIFF\x10\0\0\0WEBPVP8 ", "image/webp"},
      {"image/gif", "GIF89a....", "image/gif"},
      // A type that says nothing: the first bytes tell.
      {"application/octet-stream", "\xff\xd8\xff\xdbraw", "image/jpeg"},
  };
  FakeModelServer server;
  // Resolved once up front, as the project folder is the same for each case and serves as the
  // expected base of the stored path.
  const auto location = resolve_chat_run_analysis_location("s1", "r1");
  ASSERT_TRUE(location);
  for (const auto& c : cases) {
    server.push(FakeModelReply{.content_type = c.content_type, .pieces = {c.body}});
    auto out = fetch(public_url(server) + "/image");
    ASSERT_TRUE(out.ok) << out.error();
    auto v = json::parse(out.json);
    ASSERT_TRUE(v);
    const auto& o = v->as_object();
    // Exactly path, mimeType and bytes: a field added to the result record has to be added here on
    // purpose.
    ASSERT_EQ(o.size(), 3u);
    EXPECT_EQ(o.at("mimeType").as_string(), c.mime);
    EXPECT_EQ(o.at("bytes").to_number<std::uint64_t>(), c.body.size());
    const fs::path path(std::string(o.at("path").as_string()));
    EXPECT_EQ(path.parent_path(), location->project_folder / "Artifacts" / "web");
    std::ifstream in(path, std::ios::binary);
    // Reads the file back in binary to show that the body was stored byte for byte, not converted.
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), c.body);
  }
}

// Covers both sources of refusal: what the server answers, and addresses turned down before a
// request is made. The expected texts carry the "page_web_image" prefix that the command puts in
// place of the helper's own.
TEST_F(ChatMediaTest, WebImageRefusals) {
  FakeModelServer server;
  struct Case {
    FakeModelReply reply;
    std::string error;
  } cases[] = {
      {{.content_type = "text/html; charset=utf-8", .pieces = {"<html></html>"}},
       "page_web_image_not_media: the address is a web page; pass the file's own address"},
      {{.content_type = "", .pieces = {"<!DOCTYPE html><p>x"}},
       "page_web_image_not_media: the address is a web page; pass the file's own address"},
      {{.content_type = "application/pdf", .pieces = {"%PDF-1.4"}},
       "page_web_image_unsupported_type: the address is not a PNG, JPEG, WebP or GIF image"},
      {{.status = 404, .content_type = "image/png", .pieces = {kPng}},
       "page_web_image_fetch_failed: the server answered 404"},
  };
  for (const auto& c : cases) {
    server.push(c.reply);
    auto out = fetch(public_url(server) + "/x");
    ASSERT_FALSE(out.ok) << c.error;
    EXPECT_EQ(out.error(), c.error);
  }
  // The server's own loopback address is never fetched, nor a private one.
  const auto before = server.requests().size();
  for (const std::string host : {"127.0.0.1", "localhost", "192.168.1.1"}) {
    EXPECT_EQ(fetch("http://" + host + ":" + std::to_string(server.port()) + "/x").error(),
              "page_web_image_private_address")
        << host;
  }
  EXPECT_EQ(server.requests().size(), before);
  EXPECT_EQ(fetch("file:///etc/passwd").error(),
            "page_web_image_invalid_url: only http and https addresses can be fetched");
  auto missing = call("page_fetch_web_image", R"({"input":{"sessionId":"s1","runId":"r1"}})");
  ASSERT_FALSE(missing.ok);
  EXPECT_NE(missing.error().find("missing field `url`"), std::string::npos) << missing.error();
  // The input may also be an array in field order: session, run, url. The run "nope" is unknown,
  // so the location lookup fails and the address is not requested.
  auto foreign =
      call("page_fetch_web_image", R"({"input":["s1","nope",")" + public_url(server) + R"(/x"]})");
  EXPECT_EQ(foreign.error(), "model_input_journal_failed: controlled input unavailable");
}

TEST_F(ChatMediaTest, AnImageOfTwelveMegabytesIsKeptOneByteMoreIsRemoved) {
  FakeModelServer server;
  // The signature and text take 14 bytes, so 12582898 bytes of filler bring the body to exactly
  // 12582912.
  const std::string exact = kPng + std::string(kMaxPageWebImageBytes - kPng.size(), 'x');
  server.push(FakeModelReply{.content_type = "image/png", .pieces = {exact}});
  auto kept = fetch(public_url(server) + "/a");
  ASSERT_TRUE(kept.ok) << kept.error();
  EXPECT_NE(kept.json.find("\"bytes\":12582912"), std::string::npos);

  // One byte over the limit, from the same server and into the same folder, so the count below
  // shows whether the refused file was removed.
  server.push(FakeModelReply{.content_type = "image/png", .pieces = {exact + "y"}});
  auto refused = fetch(public_url(server) + "/b");
  EXPECT_EQ(refused.error(), "page_web_image_too_large: images in a page are limited to 12 MB");
  const auto location = resolve_chat_run_analysis_location("s1", "r1");
  std::size_t files = 0;
  for (const auto& e : fs::directory_iterator(location->project_folder / "Artifacts" / "web")) {
    (void)e;
    ++files;
  }
  EXPECT_EQ(files, 1u) << "only the kept image remains, no partial file";
}

// Needs neither thread nor run: the command takes a bare path, so the base fixture's folders are
// enough.
class AudioTrackTest : public nuvra::testing::CommandTest {
 protected:
  // Has ffmpeg build a 0.4 second clip from generated sources, a 440 Hz tone and a black 32x32
  // picture, so no media file has to be kept with the tests. A failed run is reported with
  // ffmpeg's own error output.
  fs::path make_clip(const std::string& name) {
    const fs::path clip = temp_path() / name;
    fs::create_directories(clip.parent_path());
    auto run = platform::run_captured({.program = "ffmpeg",
                                       .args = {"-nostdin", "-loglevel", "error", "-y", "-f",
                                                "lavfi", "-i", "sine=frequency=440:duration=0.4",
                                                "-f", "lavfi", "-i", "color=c=black:s=32x32:d=0.4",
                                                "-shortest", "-pix_fmt", "yuv420p", clip.string()}},
                                      std::chrono::minutes(2));
    EXPECT_TRUE(run && run->status.success()) << (run ? run->err : run.error().message);
    return clip;
  }
  nuvra::testing::CommandOutcome extract(const fs::path& path) {
    return call("audio_extract_track", bj::serialize(bj::object{{"path", path.string()}}));
  }
};

TEST_F(AudioTrackTest, FfmpegWritesAMonoSixteenKilohertzTrackIntoTheCacheFolder) {
  // The upper-case extension is part of the test: it must be accepted like ".mp4".
  const fs::path clip = make_clip("clip.MP4");
  auto first = extract(clip);
  ASSERT_TRUE(first.ok) << first.error();
  const fs::path wav(std::string(json::parse(first.json)->as_string()));
  EXPECT_EQ(wav.filename(), "audio.wav");
  EXPECT_EQ(wav.parent_path().parent_path(), data_dir() / "temp" / "audio-tracks");
  // The folder name is the first 24 hex digits of the key's hash, so its length is fixed whatever
  // the path.
  EXPECT_EQ(wav.parent_path().filename().string().size(), 24u);
  std::ifstream in(wav, std::ios::binary);
  // 44 bytes hold a plain WAV header: the RIFF part, a 16 byte format chunk and the head of the
  // data chunk. The offsets below count from its start.
  std::string header(44, '\0');
  in.read(header.data(), 44);
  ASSERT_EQ(header.substr(0, 4), "RIFF");
  EXPECT_EQ(header.substr(8, 4), "WAVE");
  // WAV numbers are little-endian. The inner cast to unsigned char keeps bytes from 0x80 up from
  // being sign-extended, and the shift binds tighter than the "|".
  auto u16 = [&](std::size_t at) {
    return static_cast<unsigned>(static_cast<unsigned char>(header[at])) |
           static_cast<unsigned>(static_cast<unsigned char>(header[at + 1])) << 8;
  };
  // Low half first: 16000 is 0x3E80, stored as 80 3E 00 00, so the halves are 0x3E80 and 0.
  auto u32 = [&](std::size_t at) { return u16(at) | u16(at + 2) << 16; };
  EXPECT_EQ(u16(20), 1u);  // PCM
  EXPECT_EQ(u16(22), 1u);  // mono
  EXPECT_EQ(u32(24), 16000u);
  EXPECT_EQ(u16(34), 16u);

  EXPECT_EQ(extract(clip).json, first.json) << "an unchanged video maps to the same folder";
  // Moves only the modification time. Path and content stay the same, so a different answer must
  // come from the time in the cache key.
  fs::last_write_time(clip, fs::last_write_time(clip) + std::chrono::seconds(5));
  auto touched = extract(clip);
  ASSERT_TRUE(touched.ok) << touched.error();
  EXPECT_NE(touched.json, first.json);
}

TEST_F(AudioTrackTest, RefusalsNameThePathOrTheCause) {
  const fs::path folder = temp_path() / "folder.mp4";
  // A folder with a video extension gets past the name check and so reaches the test for a regular
  // file.
  fs::create_directories(folder);
  const fs::path text = temp_path() / "notes.txt";
  std::ofstream(text) << "x";
  const fs::path broken = temp_path() / "broken.mkv";
  // Passes the command's own checks by name and file type, so the failure has to come from ffmpeg
  // itself.
  std::ofstream(broken) << "not a video";
  const std::string refused = "audio_extract_track takes the absolute path of a video file";
  struct Case {
    std::string path, error;
  } cases[] = {
      {"clip.mp4", refused},
      {text.string(), refused},
      {(temp_path() / "missing.webm").string(),
       (temp_path() / "missing.webm").string() + " is not there"},
      {folder.string(), folder.string() + " is not a file"},
  };
  for (const auto& c : cases) {
    auto out = call("audio_extract_track", bj::serialize(bj::object{{"path", c.path}}));
    EXPECT_EQ(out.error(), c.error) << c.path;
  }
  auto bad = extract(broken);
  EXPECT_TRUE(bad.error().starts_with(
      "could not take the sound out of the video: ffmpeg audio extraction failed: "))
      << bad.error();
  // Points the helper at a program that does not exist. The same broken file now gives
  // "unavailable" instead of "failed", which keeps a missing tool apart from a bad video.
  env_.set("NUVRA_VIDEO_FFMPEG", (temp_path() / "no-ffmpeg").string());
  auto unavailable = extract(broken);
  EXPECT_TRUE(unavailable.error().starts_with(
      "could not take the sound out of the video: ffmpeg audio extraction unavailable: "))
      << unavailable.error();
}

}  // namespace
}  // namespace nuvra::commands::chat

namespace nuvra::commands::chat {
namespace {

// Builds the start of a PNG: signature, chunk length 13, "IHDR", width and height, then five zero
// bytes for the rest of the header data. That makes 29 bytes plus pad; checksum and picture data
// are left out, as the frame check accepts the file without them.
std::string png_of(std::uint32_t width, std::uint32_t height, std::size_t pad = 0) {
  // PNG numbers are big-endian: 640 becomes 00 00 02 80.
  auto be = [](std::uint32_t v) {
    return std::string{static_cast<char>(v >> 24), static_cast<char>(v >> 16),
                       static_cast<char>(v >> 8), static_cast<char>(v)};
  };
  return std::string("\x89PNG\r\n\x1a\n", 8) + be(13) + "IHDR" + be(width) + be(height) +
         std::string(5 + pad, '\0');
}

class KeepFrameTest : public nuvra::testing::CommandTest {
 protected:
  // A session has two places: the mailbox inside the workspace, which must exist for the session
  // to be accepted, and the frame folder under the app's runtime state, where frames are read
  // from. Both are made here so that a test can spoil one at a time.
  void SetUp() override {
    CommandTest::SetUp();
    workspace_ = temp_path() / "ws";
    fs::create_directories(workspace_ / ".nuvra" / "vm-desktop" / kSession);
    frames_ = data_dir() / "state" / "runtime" / "vm-desktop" / kSession;
    fs::create_directories(frames_ / "browser-captures");
  }
  void write(const fs::path& p, std::string_view bytes) {
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary | std::ios::trunc) << bytes;
  }
  // The session and workspace can be replaced while the frame path stays, which lets a test pair a
  // good frame with a wrong session.
  nuvra::testing::CommandOutcome keep(const std::string& frame,
                                      const std::string& session = kSession,
                                      std::optional<fs::path> workspace = std::nullopt) {
    bj::object input{{"workspaceRoot", workspace.value_or(workspace_).string()},
                     {"session", session},
                     {"framePath", frame}};
    return call("sandbox_desktop_keep_frame", bj::serialize(bj::object{{"input", input}}));
  }
  static constexpr const char* kSession = "desk-0001";
  fs::path workspace_;
  fs::path frames_;
};

TEST_F(KeepFrameTest, AFrameIsCopiedIntoTheWorkspaceUnderATimeStampedName) {
  const std::string png = png_of(640, 480, 100);
  write(frames_ / "frame-1.png", png);
  // 8192 is the largest side accepted; the refusal test uses 8193 for the other side of that
  // limit.
  write(frames_ / "browser-captures" / "cap_2.png", png_of(1, 8192));
  auto kept = keep((frames_ / "frame-1.png").string());
  ASSERT_TRUE(kept.ok) << kept.error();
  const fs::path path(std::string(json::parse(kept.json)->as_string()));
  EXPECT_EQ(path.parent_path(), workspace_ / "Artifacts" / "vm-screenshots");
  const std::string name = path.filename().string();
  // The time in the name varies from run to run, so only its length is compared, against a sample
  // of the same shape.
  ASSERT_EQ(name.size(), std::string("vm-20261227-210000-abcdef01.png").size()) << name;
  EXPECT_TRUE(name.starts_with("vm-"));
  // The digits come from the hash of the content, not from the frame's name, so they can be worked
  // out here.
  EXPECT_TRUE(name.ends_with("-" + sha256_hex_bytes(png).substr(0, 8) + ".png")) << name;
  std::ifstream in(path, std::ios::binary);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), png);
  auto capture = keep((frames_ / "browser-captures" / "cap_2.png").string());
  EXPECT_TRUE(capture.ok) << capture.error();
}

TEST_F(KeepFrameTest, RefusalsAnswerTheirBareCodes) {
  write(frames_ / "ok.png", png_of(10, 10));
  // A proper frame of another session. It is reached below both directly and through "..", and
  // must be refused each way because it lies outside the folder of the session asked for.
  write(data_dir() / "state" / "runtime" / "vm-desktop" / "desk-0002" / "other.png",
        png_of(10, 10));
  fs::create_directories(workspace_ / ".nuvra" / "vm-desktop" / "desk-0002");
  write(frames_ / "wide.png", png_of(8193, 10));
  write(frames_ / "empty-height.png", png_of(10, 0));
  write(frames_ / "notpng.png", std::string(40, 'x'));
  // Height occupies bytes 20 to 23 counted from zero, so keeping 23 bytes cuts off its last byte.
  write(frames_ / "short.png", png_of(10, 10).substr(0, 23));
  // The padding alone equals the size limit, so the 29 bytes before and around it push the file
  // over.
  write(frames_ / "big.png", png_of(10, 10, kMaxKeptFrameBytes));
  write(temp_path() / "outside.png", png_of(10, 10));
  // A second name for the same file is refused like a symbolic link. From here on ok.png has two
  // names too, so the cases that still use it expect an earlier check to answer.
  fs::create_hard_link(frames_ / "ok.png", frames_ / "hard.png");
  fs::create_symlink(temp_path() / "outside.png", frames_ / "link.png");
  const std::string invalid = "sandbox_desktop_frame_invalid";
  struct Case {
    std::string frame, session, error;
  } cases[] = {
      {(frames_ / "wide.png").string(), kSession, invalid},
      {(frames_ / "empty-height.png").string(), kSession, invalid},
      {(frames_ / "notpng.png").string(), kSession, invalid},
      {(frames_ / "short.png").string(), kSession, invalid},
      {(frames_ / "big.png").string(), kSession, invalid},
      {(frames_ / "hard.png").string(), kSession, invalid},
      {(frames_ / "link.png").string(), kSession, invalid},
      {(frames_ / "ok.jpg").string(), kSession, invalid},
      {(frames_ / "o k.png").string(), kSession, invalid},
      {(frames_ / ".." / "desk-0002" / "other.png").string(), kSession, invalid},
      {(frames_.parent_path() / "desk-0002" / "other.png").string(), kSession, invalid},
      {(temp_path() / "outside.png").string(), kSession, invalid},
      {(frames_ / "gone" / "x.png").string(), kSession, "sandbox_desktop_frame_missing"},
      {(frames_ / "ok.png").string(), "desk-0003", "sandbox_desktop_mailbox_missing"},
      {(frames_ / "ok.png").string(), "Desk-0001", "sandbox_desktop_session_invalid"},
      {(frames_ / "ok.png").string(), "short", "sandbox_desktop_session_invalid"},
  };
  fs::create_directories(workspace_ / ".nuvra" / "vm-desktop" / "desk-0003");
  // Leaves the session's name well formed but without a mailbox folder, which must read as
  // missing, not as invalid.
  fs::remove(workspace_ / ".nuvra" / "vm-desktop" / "desk-0003");
  for (const auto& c : cases) {
    EXPECT_EQ(keep(c.frame, c.session).error(), c.error) << c.frame << " " << c.session;
  }
  EXPECT_EQ(keep((frames_ / "ok.png").string(), kSession, fs::path("relative")).error(),
            "sandbox_desktop_workspace_invalid");
  // A session whose mailbox exists but whose frames never arrived.
  fs::create_directories(workspace_ / ".nuvra" / "vm-desktop" / "desk-0004");
  EXPECT_EQ(keep((frames_ / "ok.png").string(), "desk-0004").error(),
            "sandbox_desktop_frame_missing");
  // Runs after all the refusals above, so one look shows that none of them got as far as making
  // the keep folder.
  EXPECT_FALSE(fs::exists(workspace_ / "Artifacts")) << "nothing is written on a refusal";

  // A plain file now stands where the first keep folder belongs, so lstat finds it and the folder
  // check refuses it.
  write(workspace_ / "Artifacts", "a file");
  // A new frame with a single name: ok.png shares its file with hard.png and would be refused
  // before the keep folder is looked at.
  write(frames_ / "single.png", png_of(10, 10));
  EXPECT_EQ(keep((frames_ / "single.png").string()).error(), "sandbox_desktop_keep_folder_invalid");
}

TEST_F(KeepFrameTest, ALinkedMailboxFolderIsRefused) {
  const fs::path elsewhere = temp_path() / "elsewhere";
  fs::create_directories(elsewhere / "vm-desktop" / kSession);
  // The real folder from SetUp has to go before a link can take its name. The link's target holds
  // a matching mailbox, so the path still resolves and the link itself is the ground for refusal.
  fs::remove_all(workspace_ / ".nuvra");
  fs::create_directory_symlink(elsewhere, workspace_ / ".nuvra");
  write(frames_ / "ok.png", png_of(10, 10));
  EXPECT_EQ(keep((frames_ / "ok.png").string()).error(), "sandbox_desktop_mailbox_invalid");
}

}  // namespace
}  // namespace nuvra::commands::chat
