// Media writing and local files on head-less nuvra_desktop: a brand direction and a product
// profile asked of two fake text models (the first answers prose, the second JSON), the product
// profile replies refused whole, a prompt polished by the first that answers usably, and local
// files copied, previewed and opened through the shell stand-in; a save-as killed midway.
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <boost/json.hpp>

#include "domain/company/default_workspace.h"
#include "platform/standin_root.h"
#include "storage/app_database.h"
#include "storage_plane/data_dir.h"
#include "testing/desktop_channel_fixture.h"
#include "testing/fake_model_server.h"
#include "testing/files.h"
#include "testing/polling.h"
#include "testing/processes.h"
#include "wiring/app_migrations.h"

namespace nuvra {
namespace {

namespace bj = boost::json;
namespace fs = std::filesystem;
using testing::FakeModelReply;
using testing::FakeModelServer;

// Each test gets its own pair of fake models and a desktop process started against them. A test
// queues replies with push, calls a command through ok or refused, then reads what the servers
// recorded. The process reads its settings when it starts, so tests that need other settings have
// to stop it and start it again.
class MediaWritingChannelTest : public testing::DesktopChannelTest {
 protected:
  MediaWritingChannelTest() : DesktopChannelTest(NUVRA_DESKTOP_PROGRAM) {}
  void SetUp() override {
    DesktopChannelTest::SetUp();
    // Must come before start_desktop, so that the process finds both fake servers in its config.
    // The order of the two arguments is the order in which the models are asked, and the last
    // argument is the key expected later as the second model's bearer token.
    testing::write_file(
        storage_plane::data_dir() / "state" / "runtime" / "nuvra-runtime-config.json",
        FakeModelServer::two_provider_config(first_, second_, "sk-second"));
    start_desktop();
  }
  // Takes the text of the first message in a recorded chat request. The at calls throw when the
  // body has another shape, so a malformed request fails the test instead of giving an empty
  // prompt.
  static std::string prompt_of(const testing::RecordedModelRequest& request) {
    return std::string(bj::parse(request.body).at("messages").at(0).at("content").as_string());
  }
  // As members they exist before SetUp runs, which needs them to write the config.
  FakeModelServer first_, second_;
};

TEST_F(MediaWritingChannelTest, BrandDirectionFromTheSecondModel) {
  // A successful HTTP reply without JSON counts as a failed answer, so the request goes on to the
  // second model.
  first_.push(FakeModelServer::chat_text("The brand feels warm."));
  // The words before the brace have to be skipped: the JSON object is looked for inside the reply,
  // which need not be JSON as a whole.
  second_.push(FakeModelServer::chat_text(
      R"(Here: {"tone":"warm, plain","audience":"home cooks","guidance":"- use green"})"));
  // The page text has a double space and a line break on purpose. The prompt check below expects
  // both collapsed to single spaces, giving "Teas for every day". No description or fonts are
  // given either.
  const bj::value result = ok("suggest_brand_direction",
                              bj::object{{"input", bj::object{{"website", "https://acme.example"},
                                                              {"title", "Acme"},
                                                              {"pageText", "Teas  for\nevery day"},
                                                              {"colors", bj::array{"#0a0", "#fff"}},
                                                              {"language", "English"}}}});
  // Whole-object equality also pins the origin: providerId and model must name the model whose
  // answer was used, not the first one asked.
  EXPECT_EQ(result, bj::parse(R"({"tone":"warm, plain","audience":"home cooks",)"
                              R"("guidance":"- use green","providerId":"second","model":"s-1"})"));
  // These counts are asserted, not just expected, because the lines below index the first request
  // of each server. They also show that neither model was asked twice.
  ASSERT_EQ(first_.requests().size(), 1u);
  ASSERT_EQ(second_.requests().size(), 1u);
  const std::string prompt = prompt_of(second_.requests()[0]);
  EXPECT_EQ(prompt, prompt_of(first_.requests()[0]));
  EXPECT_TRUE(prompt.starts_with("You help a designer fill in a brand kit."));
  // Missing fields keep their labels, so "Description: " and "Fonts: " end in a space with nothing
  // after them. The website text comes last in the prompt.
  EXPECT_TRUE(
      prompt.ends_with("Brand: Acme\nWebsite: https://acme.example\nDescription: \n"
                       "Colors: #0a0, #fff\nFonts: \n\nWebsite text:\nTeas for every day"));
  EXPECT_EQ(second_.requests()[0].target, "/v1/chat/completions");
  // The second provider must be called with its own key from the config.
  EXPECT_EQ(second_.requests()[0].header("authorization"), "Bearer sk-second");

  // Now both models fail, in different ways: prose from the first and an HTTP error from the
  // second. The refusal must list both reasons in the order asked, each marked provider/model,
  // with the 503 body "busy" quoted at the end.
  first_.push(FakeModelServer::chat_text("still prose"));
  second_.push(FakeModelReply{.status = 503, .content_type = "text/plain", .pieces = {"busy"}});
  EXPECT_EQ(
      refused("suggest_brand_direction",
              bj::object{
                  {"input", bj::object{{"website", "w"}, {"title", "Acme"}, {"language", "en"}}}}),
      "Could not suggest a brand direction: first/f-1: The model reply has no JSON object; "
      "second/s-1: Chat Completions 润色失败: HTTP 503 - busy");
}

// The prompt polish asks the same models in the same order; the first usable answer wins.
TEST_F(MediaWritingChannelTest, APromptIsPolishedByTheFirstModelThatAnswersUsably) {
  // Here the first model fails at HTTP level instead of by answering prose; either way the next
  // model gets its turn.
  first_.push(FakeModelReply{.status = 500, .content_type = "text/plain", .pieces = {"down"}});
  second_.push(FakeModelServer::chat_text(
      R"({"prompt":"a calm harbour at dawn, soft light","negativePrompt":"blur"})"));
  const bj::value polished =
      ok("polish_media_prompt", bj::object{{"input", bj::object{{"capabilityId", "image.generate"},
                                                                {"prompt", "harbour at dawn"}}}});
  EXPECT_EQ(polished.at("prompt"), "a calm harbour at dawn, soft light");
  EXPECT_EQ(polished.at("negativePrompt"), "blur");
  EXPECT_EQ(polished.at("providerId"), "second");
  EXPECT_EQ(polished.at("model"), "s-1");
  // The result carries the user's own wording next to the polished one, so a caller can still show
  // or restore it.
  EXPECT_EQ(polished.at("originalPrompt"), "harbour at dawn");
  ASSERT_EQ(second_.requests().size(), 1u);
  EXPECT_NE(prompt_of(second_.requests()[0]).find("harbour at dawn"), std::string::npos);
}

TEST_F(MediaWritingChannelTest, ProductProfileFromTheSecondModel) {
  first_.push(FakeModelServer::chat_text("A lovely kettle."));
  // Both items cite excerpt e1, whose text is "Boils 1.7 l fast". The first value stands in that
  // text word for word, while "Boils 2 l" does not. So one item is kept and droppedCount is 1: an
  // unsupported item is dropped without refusing the rest of the reply.
  second_.push(FakeModelServer::chat_text(
      R"({"items":[{"field":"sellingPoints","value":"Boils 1.7 l","excerptIds":["e1"]},)"
      R"({"field":"sellingPoints","value":"Boils 2 l","excerptIds":["e1"]}]})"));
  const bj::value input = bj::parse(
      R"({"website":"https://shop.example","title":"Kettle","language":"en",)"
      R"("sourceExcerpts":[{"id":"e1","sourceKind":"page","label":"Specs","text":"Boils 1.7 l fast"}]})");
  EXPECT_EQ(
      ok("suggest_product_profile", bj::object{{"input", input}}),
      bj::parse(R"({"items":[{"field":"sellingPoints","value":"Boils 1.7 l","excerptIds":["e1"]}],)"
                R"("droppedCount":1,"providerId":"second","model":"s-1"})"));
  // Fixes how an excerpt is shown to the model: its id in brackets, then source kind, label and
  // text. The id has to be there because replies cite it in excerptIds.
  EXPECT_TRUE(prompt_of(second_.requests()[0])
                  .ends_with("Source excerpts:\n[e1] page / Specs: Boils 1.7 l fast"));
  // Without source excerpts the command is refused with its own message, not the "Could not
  // suggest" list of model errors. No replies are queued for this call.
  EXPECT_EQ(
      refused("suggest_product_profile",
              bj::object{{"input", bj::parse(R"({"website":"w","title":"t","language":"en"})")}}),
      "Import a product page with source text before asking for a draft");
}

// The second model's reply as read for a product profile, one reply a row: the shape asked for
// in object or array form, and what is refused whole (the first model answers prose each time).
TEST_F(MediaWritingChannelTest, ProductProfileRepliesAreReadOnlyInTheShapeAskedFor) {
  const bj::value input = bj::parse(
      R"({"website":"https://shop.example","title":"Kettle","language":"en",)"
      R"("sourceExcerpts":[{"id":"e1","sourceKind":"page","label":"Specs","text":"Boils 1.7 l fast"}]})");
  // The first model answers prose in every row, so each refusal opens with the same text and the
  // rows differ only in what follows "second/s-1: ".
  const std::string refused_prefix =
      "Could not suggest a Product profile: first/f-1: The model reply has no JSON object; "
      "second/s-1: ";
  // The first two rows give the same item, once as an object and once as a positional array in the
  // order field, value, excerptIds. The others each break one rule: an unknown key outside or
  // inside an item, a missing key, a wrong type. An empty list is well-formed, so it gets a
  // different message.
  const struct {
    const char* reply;
    const char* error;  // null: read
  } cases[] = {
      {R"(Sure! {"items":[{"field":"category","value":"Kettles","excerptIds":["e1"]}]} Enjoy.)",
       nullptr},
      {R"({"items":[["category","Kettles",["e1"]]]})", nullptr},
      {R"({"items":[],"summary":"none"})",
       "The model reply is not valid suggestion JSON: unknown field `summary`, expected `items`"},
      {R"({"items":[{"field":"category","value":"Kettles","excerptIds":["e1"],"confidence":0.9}]})",
       "The model reply is not valid suggestion JSON: unknown field `confidence`, expected one of "
       "`field`, `value`, `excerptIds`"},
      {R"({"items":[{"field":"category","value":"Kettles"}]})",
       "The model reply is not valid suggestion JSON: missing field `excerptIds`"},
      {R"({"items":[{"field":"category","value":3,"excerptIds":["e1"]}]})",
       "The model reply is not valid suggestion JSON: invalid type: integer `3`, expected a "
       "string"},
      {R"({"items":[]})", "The model returned no Product profile candidates"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.reply);
    // Both replies are queued afresh in every row because both models are asked each time. A reply
    // left over, or one too few, would shift the answers of the following rows.
    first_.push(FakeModelServer::chat_text("A lovely kettle."));
    second_.push(FakeModelServer::chat_text(c.reply));
    if (c.error == nullptr) {
      EXPECT_EQ(ok("suggest_product_profile", bj::object{{"input", input}}).at("items"),
                bj::parse(R"([{"field":"category","value":"Kettles","excerptIds":["e1"]}])"));
    } else {
      const std::string error = refused("suggest_product_profile", bj::object{{"input", input}});
      // Only the start is compared, so detail after the listed message does not matter; the full
      // text is printed on failure.
      EXPECT_TRUE(error.starts_with(refused_prefix + c.error)) << error;
    }
  }
}

TEST_F(MediaWritingChannelTest, LocalFilesAreCopiedPreviewedAndOpened) {
  const fs::path folder = storage_plane::data_dir() / "deliverables";
  fs::create_directories(folder);
  testing::write_file(folder / "report.md", "# Report");
  const std::string report = (folder / "report.md").string();
  // The alias leads back to the report itself, so the copy below has the same file as source and
  // destination under two names. Comparing the path strings would not notice this.
  fs::create_symlink(folder / "report.md", folder / "alias.md");

  EXPECT_EQ(
      ok("copy_local_file_to_path",
         bj::object{{"sourcePath", report}, {"destinationPath", (folder / "alias.md").string()}}),
      bj::value(nullptr));
  // Proves that the copy onto the alias left the report's content in place; opening the
  // destination for writing first would have emptied the source.
  EXPECT_EQ(ok("read_local_text_preview", bj::object{{"path", report}}), bj::value("# Report"));
  // This test does not make the exports folder itself before asking for a copy into it.
  const fs::path copy = storage_plane::data_dir() / "exports" / "copy.md";
  ok("copy_local_file_to_path",
     bj::object{{"sourcePath", report}, {"destinationPath", copy.string()}});
  EXPECT_EQ(ok("read_local_text_preview", bj::object{{"path", copy.string()}}),
            bj::value("# Report"));
  // A relative destination is refused, since it would depend on the working directory of the
  // desktop process.
  EXPECT_EQ(refused("copy_local_file_to_path",
                    bj::object{{"sourcePath", report}, {"destinationPath", "exports/x.md"}}),
            "另存为目标路径必须是绝对路径");
  // A markdown file has no image preview, which is answered with null and not with an error.
  EXPECT_EQ(ok("read_local_image_preview_data_url", bj::object{{"path", report}}),
            bj::value(nullptr));
  EXPECT_EQ(ok("open_deliverable_file", bj::object{{"path", report}}), bj::value(nullptr));
  EXPECT_EQ(ok("reveal_local_path", bj::object{{"path", report}}), bj::value(nullptr));
  EXPECT_EQ(refused("open_local_path", bj::object{{"path", "relative"}}), "只支持打开本地绝对路径");
}

TEST_F(MediaWritingChannelTest, AKillDuringALargeSaveAsLeavesTheOldDestinationWhole) {
  const fs::path folder = storage_plane::data_dir() / "exports";
  fs::create_directories(folder);
  // 64u << 20 is 67,108,864 bytes, large enough that the copy takes a while and a kill has a
  // chance to land in the middle of it.
  const std::string large(64u << 20, 'n');
  testing::write_file(folder / "large.bin", large);
  const fs::path destination = folder / "kept.bin";
  // Wherever the kill lands, the destination is the old file or the whole new one.
  for (int delay_ms : {0, 3, 15, 60}) {
    SCOPED_TRACE(delay_ms);
    // Put back on every pass, because an earlier copy may have finished and replaced it.
    testing::write_file(destination, "old and whole");
    // Sent without waiting for an answer, since the process is killed before one can be relied on.
    // The ids run from 9000 to 9060 and differ between passes.
    ASSERT_TRUE(channel().send(bj::object{{"id", 9000 + delay_ms},
                                          {"window", "main"},
                                          {"command", "copy_local_file_to_path"},
                                          {"args",
                                           {{"sourcePath", (folder / "large.bin").string()},
                                            {"destinationPath", destination.string()}}}}));
    // The waits of 0, 3, 15 and 60 ms spread the kill over different stages of the copy. No
    // particular stage is needed, as the check below holds for any of them.
    std::this_thread::sleep_for(std::chrono::milliseconds(delay_ms));
    ::kill(pid_, SIGKILL);
    (void)testing::wait_exit_code(pid_);
    // The process has been waited for, so its number may be given to another one and must not be
    // signalled again.
    pid_ = -1;
    const std::string now = testing::read_file(destination);
    // A partial or empty destination matches neither side. Only the size is printed on failure, to
    // keep 64 MiB out of the log.
    EXPECT_TRUE(now == "old and whole" || now == large) << "size " << now.size();
    // The next pass needs a running desktop to copy with and to kill.
    start_desktop();
  }
}

TEST_F(MediaWritingChannelTest, ADeliverableOpensWithAListedProgram) {
  const fs::path folder = storage_plane::data_dir() / "deliverables";
  fs::create_directories(folder);
  testing::write_file(folder / "cut.mp4", "video");
  const std::string cut = (folder / "cut.mp4").string();
  const fs::path shell = platform::standin_root() / "shell";
  // Three handlers are registered for .mp4, two of them shown under the name VLC. The list
  // expected below has two entries: the later VLC is left out because a user could not tell it
  // from the first.
  testing::write_file(
      shell / "associations.json",
      R"({"handlers":{".mp4":[{"name":"/usr/bin/vlc","uiName":"VLC"},)"
      R"({"name":"/usr/bin/mpv","uiName":"mpv"},{"name":"/usr/bin/vlc2","uiName":"VLC"}]},)"
      R"("defaults":{".mp4":"/usr/bin/vlc"}})");
  EXPECT_EQ(ok("list_deliverable_open_apps", bj::object{{"path", cut}}),
            bj::parse(R"([{"appPath":"/usr/bin/vlc","name":"VLC","isDefault":true},)"
                      R"({"appPath":"/usr/bin/mpv","name":"mpv","isDefault":false}])"));
  EXPECT_EQ(
      ok("open_deliverable_file_with", bj::object{{"path", cut}, {"appPath", "/usr/bin/mpv"}}),
      bj::value(nullptr));
  const std::string opened = testing::read_file(shell / "opened.jsonl");
  EXPECT_NE(opened.find(R"("app":"/usr/bin/mpv")"), std::string::npos) << opened;
  // vlc2 is registered for .mp4 but was left out of the list, and opening with it is refused: only
  // a program that the list offers can be chosen.
  EXPECT_EQ(refused("open_deliverable_file_with",
                    bj::object{{"path", cut}, {"appPath", "/usr/bin/vlc2"}}),
            "这个应用不能打开这个文件");
  EXPECT_EQ(refused("list_deliverable_open_apps", bj::object{{"path", "file:///x.mp4"}}),
            "只能打开本机文件");
}

// Outside the tests' sinks the list is the desktop's own: the applications GIO recommends for
// the file's content type, the default one first, and opening starts the chosen application.
TEST_F(MediaWritingChannelTest, TheDesktopsApplicationsOpenADeliverable) {
  (void)testing::stop_program(pid_, std::chrono::seconds(10));
  // The desktop was stopped because changes to env_ reach only a process started afterwards.
  // Everything up to start_desktop below prepares that new environment.
  pid_ = -1;
  const fs::path data_home = temp_path() / "desktop-data";
  const fs::path config_home = temp_path() / "desktop-config";
  const fs::path opened = temp_path() / "opened.txt";
  // A globs2 line reads weight, type, pattern. This single entry makes .mp4 the only extension
  // with a known type in this data folder.
  testing::write_file(data_home / "mime" / "globs2", "50:video/mp4:*.mp4\n");
  for (const auto& [id, name] :
       {std::pair{"clip-player", "Clip Player"}, std::pair{"another-viewer", "Another Viewer"}}) {
    const fs::path script = temp_path() / "bin" / id;
    // Each script appends its own id and its first argument to opened.txt, so the file tells which
    // application ran and with which path.
    testing::write_file(
        script, "#!/bin/sh\necho \"" + std::string(id) + " $1\" >> '" + opened.string() + "'\n");
    fs::permissions(script, fs::perms::owner_all);
    // The %f in Exec is replaced by one file path, which the script sees as $1. MimeType ties the
    // application to the type declared in globs2.
    testing::write_file(data_home / "applications" / (std::string(id) + ".desktop"),
                        "[Desktop Entry]\nType=Application\nName=" + std::string(name) +
                            "\nExec=" + script.string() + " %f\nMimeType=video/mp4;\n");
  }
  // Names clip-player as the default, which should put it first in the list and set its isDefault
  // flag.
  testing::write_file(config_home / "mimeapps.list",
                      "[Default Applications]\nvideo/mp4=clip-player.desktop\n");
  // Installed as a package installs them: the folder's MIME cache made anew.
  const pid_t indexed = testing::spawn_program_logged_in(
      "/usr/bin/update-desktop-database", {(data_home / "applications").string()},
      (temp_path() / "update-desktop-database.log").string(), temp_path().string());
  // A failed index run stops the test here with the tool's log, instead of showing up later as a
  // puzzling empty list.
  ASSERT_EQ(testing::wait_exit_code(indexed), 0)
      << testing::read_file(temp_path() / "update-desktop-database.log");
  env_.unset("NUVRA_STANDIN_DESKTOP_SINKS");
  env_.set("XDG_DATA_HOME", data_home.string());
  // Points at a folder that is never made, so applications installed on the test machine cannot
  // get into the list.
  env_.set("XDG_DATA_DIRS", (temp_path() / "no-system-data").string());
  env_.set("XDG_CONFIG_HOME", config_home.string());
  start_desktop();

  const fs::path folder = storage_plane::data_dir() / "deliverables";
  fs::create_directories(folder);
  testing::write_file(folder / "cut.mp4", "video");
  // No type the desktop knows, so no application for it.
  testing::write_file(folder / "notes.md", "?");
  const std::string cut = (folder / "cut.mp4").string();
  EXPECT_EQ(ok("list_deliverable_open_apps", bj::object{{"path", cut}}),
            bj::parse(R"([{"appPath":"clip-player.desktop","name":"Clip Player","isDefault":true},)"
                      R"({"appPath":"another-viewer.desktop","name":"Another Viewer",)"
                      R"("isDefault":false}])"));
  // A file without any matching application gives an empty list, not a refusal.
  EXPECT_EQ(ok("list_deliverable_open_apps", bj::object{{"path", (folder / "notes.md").string()}}),
            bj::array());
  EXPECT_EQ(ok("open_deliverable_file_with",
               bj::object{{"path", cut}, {"appPath", "another-viewer.desktop"}}),
            bj::value(nullptr));
  // The application runs as a process of its own and may write after the command has answered, so
  // the file is polled. Comparing the whole content also shows that it ran once, with the path
  // intact, and that the default player did not run.
  EXPECT_TRUE(testing::eventually([&] {
    return testing::read_file_if_present(opened).value_or("") == "another-viewer " + cut + "\n";
  })) << testing::read_file_if_present(opened).value_or("<nothing opened>");
  // The id must match exactly; a difference in letter case alone is enough to be refused.
  EXPECT_EQ(refused("open_deliverable_file_with",
                    bj::object{{"path", cut}, {"appPath", "Another-Viewer.desktop"}}),
            "这个应用不能打开这个文件");
  EXPECT_FALSE(fs::exists(platform::standin_root() / "shell" / "opened.jsonl"));
}

TEST_F(MediaWritingChannelTest, PreviewsShowOnlyTextInsideTheAllowedRootsAndBounds) {
  const fs::path data = storage_plane::data_dir() / "notes";
  const fs::path projects = work_root() / "Projects";
  const fs::path outside = temp_path() / "outside";
  // 262144 bytes, or 256 KiB, is the largest .txt file shown; one byte more gives null.
  testing::write_file(data / "exact.txt", std::string(262144, 'a'));
  testing::write_file(data / "over.txt", std::string(262145, 'a'));
  // At 1 MiB this is four times the .txt bound and is still shown, so HTML has a larger limit. The
  // capital extension shows that the kind is found regardless of case.
  testing::write_file(data / "page.HTML", std::string(1 << 20, 'h'));
  // The bytes ff and fe are not valid UTF-8, and each becomes one U+FFFD in the preview. The
  // literal is split because the "e" of "end" would otherwise be read as another hex digit of the
  // escape.
  testing::write_file(data / "bad.txt",
                      "ok\xff\xfe"
                      "end");
  testing::write_file(outside / "exact.txt", "secret");
  // Inside a project folder only certain places are open: Artifacts in exactly this spelling, at
  // any depth below it, and .nuvra/artifacts/media directly under the project. The lower-case
  // folder, the same media path one level deeper and a loose notes.md are the near misses.
  testing::write_file(projects / "p1" / "Artifacts" / "deep" / "a.md", "artifact");
  testing::write_file(projects / "p1" / "artifacts" / "a.md", "lower");
  testing::write_file(projects / "p1" / ".nuvra" / "artifacts" / "media" / "m.txt", "media");
  testing::write_file(projects / "p1" / ".nuvra" / "x" / "artifacts" / "media" / "m.txt", "no");
  testing::write_file(projects / "p1" / "notes.md", "no");
  // The link lies inside an allowed root but its target does not, so the decision has to rest on
  // the resolved path.
  fs::create_symlink(outside / "exact.txt", data / "link-out.txt");
  // A directory named like a text file, to show that the extension alone does not make something
  // previewable.
  fs::create_directories(data / "folder.txt");

  struct Case {
    std::string path;
    bj::value preview;
  };
  const Case cases[] = {
      {(data / "exact.txt").string(), bj::value(std::string(262144, 'a'))},
      {(data / "over.txt").string(), nullptr},
      {(data / "page.HTML").string(), bj::value(std::string(1 << 20, 'h'))},
      {(data / "bad.txt").string(), bj::value("ok\uFFFD\uFFFDend")},
      {"  " + (data / "exact.txt").string() + "\n", bj::value(std::string(262144, 'a'))},
      {(data / "sub" / ".." / "over.txt").string(), nullptr},
      {(outside / "exact.txt").string(), nullptr},
      {(data / "link-out.txt").string(), nullptr},
      {(data / "folder.txt").string(), nullptr},
      {(data / "missing.txt").string(), nullptr},
      {"   ", nullptr},
      {"notes/exact.txt", nullptr},
      {(projects / "p1" / "Artifacts" / "deep" / "a.md").string(), bj::value("artifact")},
      {(projects / "p1" / "artifacts" / "a.md").string(), nullptr},
      {(projects / "p1" / ".nuvra" / "artifacts" / "media" / "m.txt").string(), bj::value("media")},
      {(projects / "p1" / ".nuvra" / "x" / "artifacts" / "media" / "m.txt").string(), nullptr},
      {(projects / "p1" / "notes.md").string(), nullptr},
  };
  for (const Case& c : cases) {
    // A path that may not be shown is answered with null through ok, never as a refusal, so the
    // caller does not learn why.
    const bj::value got = ok("read_local_text_preview", bj::object{{"path", c.path}});
    // Prints the length and not the text, as some previews run to a megabyte.
    EXPECT_EQ(got, c.preview) << c.path << " -> " << (got.is_string() ? got.as_string().size() : 0)
                              << " chars";
  }

  // A project's own folder is open to previews: a managed project without a stored root has
  // its default folder; an archived project's folder is not a project's any more.
  ASSERT_TRUE(wiring::register_all_app_migrations());
  // Projects are created under a company, so its id is needed first; the assert guards the at(0)
  // in the lambda below.
  const bj::value companies = ok("opc_company_list", bj::object{});
  ASSERT_TRUE(companies.is_array() && !companies.as_array().empty()) << bj::serialize(companies);
  // Creates a project through the channel, as the desktop's own window would, and returns its id
  // for the SQL below.
  const auto project_named = [&](const char* name) {
    return std::string(ok("opc_project_create",
                          bj::object{{"input", bj::object{{"companyId", companies.at(0).at("id")},
                                                          {"name", name}}}})
                           .at("id")
                           .as_string());
  };
  const std::string loose = project_named("Loose");
  const std::string gone = project_named("Gone");
  {
    // The rows are edited directly in the database to reach the wanted state. The block closes
    // this handle before the desktop is asked again.
    auto db = storage::open_app_database();
    ASSERT_TRUE(db) << db.error().text();
    ASSERT_TRUE(
        db->exec(fmt::format("UPDATE projects SET workspace_root = NULL, workspace_mode = "
                             "'managed', slug = 'loose-slug' WHERE id = '{}'",
                             loose)));
    // The same state as the first project except for archived_at, so the date alone explains a
    // different preview.
    ASSERT_TRUE(
        db->exec(fmt::format("UPDATE projects SET workspace_root = NULL, workspace_mode = "
                             "'managed', slug = 'gone-slug', archived_at = "
                             "'2025-01-01T00:00:00Z' WHERE id = '{}'",
                             gone)));
  }
  const struct {
    const char* slug;
    bj::value preview;
  } folders[] = {{"loose-slug", bj::value("loose notes")}, {"gone-slug", nullptr}};
  for (const auto& f : folders) {
    // A notes.md at the top of p1 gave null above, where no project was registered for the folder.
    // The same kind of file is readable here only through the project's row, found by way of its
    // slug.
    const fs::path notes = domain::company::default_project_workspace_dir(f.slug) / "notes.md";
    testing::write_file(notes, "loose notes");
    EXPECT_EQ(ok("read_local_text_preview", bj::object{{"path", notes.string()}}), f.preview)
        << notes;
  }

  // Deliverables: the URL test comes before any file check, then the file and its kind.
  testing::write_file(data / "report.PDF", "%PDF");
  testing::write_file(data / "data.xml", "<x/>");
  testing::write_file(data / "setup.EXE", "MZ");
  struct Refusal {
    std::string path;
    std::string error;
  };
  // The second row is an absolute path that merely contains "://", and it already counts as a URL.
  // Both data.xml and folder.txt exist: the first is refused for its kind, the second, with an
  // accepted extension, for not being a file.
  const Refusal refusals[] = {
      {"https://example.com/report.pdf", "只能打开本机文件"},
      {"/no/such/dir://x.pdf", "只能打开本机文件"},
      {"", "路径不能为空"},
      {"report.pdf", "只支持打开本地绝对路径"},
      {(data / "data.xml").string(), "这类文件不能直接打开: " + (data / "data.xml").string()},
      {(data / "folder.txt").string(), "不是文件: " + (data / "folder.txt").string()},
  };
  for (const Refusal& r : refusals)
    EXPECT_EQ(refused("open_deliverable_file", bj::object{{"path", r.path}}), r.error) << r.path;
  // Only the start is compared, because the text after the colon is the reason for the failed
  // lookup and may vary between systems.
  EXPECT_TRUE(refused("open_deliverable_file", bj::object{{"path", (data / "gone.pdf").string()}})
                  .starts_with("本地路径不存在或无法访问(" + (data / "gone.pdf").string() + "): "));
  EXPECT_EQ(ok("open_deliverable_file", bj::object{{"path", (data / "report.PDF").string()}}),
            nullptr);
  // A program is never started: it is shown in its folder instead.
  EXPECT_EQ(ok("open_local_path", bj::object{{"path", (data / "setup.EXE").string()}}), nullptr);
  const std::string opened =
      testing::read_file(platform::standin_root() / "shell" / "opened.jsonl");
  EXPECT_NE(opened.find("report.PDF"), std::string::npos) << opened;
  // Copying a folder, or onto itself, changes nothing.
  EXPECT_EQ(refused("copy_local_file_to_path",
                    bj::object{{"sourcePath", (data / "folder.txt").string()},
                               {"destinationPath", (data / "copy.txt").string()}}),
            "只支持另存为文件，当前路径不是文件: " + (data / "folder.txt").string());
  EXPECT_EQ(
      ok("copy_local_file_to_path", bj::object{{"sourcePath", (data / "bad.txt").string()},
                                               {"destinationPath", (data / "bad.txt").string()}}),
      nullptr);
  // Read straight from disk, since a preview would have replaced the two invalid bytes. They must
  // come through the copy onto itself unchanged.
  EXPECT_EQ(testing::read_file(data / "bad.txt"),
            "ok\xff\xfe"
            "end");
}

}  // namespace
}  // namespace nuvra
