// ComfyUI jobs driven end to end against a loopback stand-in of ComfyUI's HTTP API, with real
// ffmpeg and ffprobe for the reference video and the finishing probe.
#include "commands/capability_runtime/media_provider_adapter/comfyui/comfyui_jobs.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <optional>
#include <thread>

#include <boost/json.hpp>

#include "commands/capability_runtime/media_provider_adapter/comfyui/comfyui_adapter.h"
#include "commands/capability_runtime/media_provider_adapter/comfyui/comfyui_graphs.h"
#include "commands/capability_runtime/media_provider_adapter/comfyui/fake_comfyui_test_server.h"
#include "platform/process.h"
#include "storage/app_database.h"
#include "storage/sqlite.h"
#include "storage_plane/roots.h"
#include "testing/files.h"
#include "testing/test_environment.h"
#include "utils/hash.h"
#include "utils/json_reader.h"
#include "utils/json_writer.h"
#include "utils/runtime.h"
#include "utils/text.h"

namespace nuvra::commands::capability_runtime::comfyui {
namespace {

namespace bj = boost::json;
namespace fs = std::filesystem;
using config::ComfyUiModelSpec;
using config::MediaProviderRoute;
using testing::FakeComfyUi;

// The explicit length of 16 is needed because the header holds zero bytes, at which a plain C
// string would end. The 8 signature bytes, 4 length bytes and "IHDR" let the code under test
// recognise a PNG, though nothing could decode the picture.
const std::string kPng = std::string("\x89PNG\r\n\x1a\n\0\0\0\rIHDR", 16) + "pixels";

// Puts the shared options in front of the caller's arguments, so the output path stays last.
// -nostdin keeps ffmpeg from waiting on the test's terminal, and -y lets it replace a file of the
// same name. A failed run is recorded with EXPECT, so the calling test goes on and fails again
// where it needs the clip.
std::string run_ffmpeg(const std::vector<std::string>& args) {
  platform::SpawnRequest request;
  request.program = "ffmpeg";
  request.args = {"-nostdin", "-hide_banner", "-v", "error", "-y"};
  request.args.insert(request.args.end(), args.begin(), args.end());
  auto run = platform::run_captured(request, std::chrono::seconds(60));
  // When the process could not be run there is no captured stderr, so the message comes from the
  // spawn error instead.
  EXPECT_TRUE(run && run->status.success()) << (run ? run->err : run.error().message);
  return run ? run->err : "";
}

// Binary mode keeps the bytes of a video as they are on platforms that translate line ends. A file
// that cannot be opened gives an empty string.
std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// GoogleTest builds a new fixture for each TEST_F, so each test gets its own ComfyUI fake with an
// empty request log and with prompt ids that count from "p-1". That is why the tests can name
// "p-1" or "p-2" before the submit that creates it.
class ComfyUiJobs : public nuvra::testing::TestEnvironment {
 protected:
  // The plain text-to-image route that the tests start from. It carries no API key, so a test that
  // expects an Authorization header has to set one.
  MediaProviderRoute sdxl_route() {
    MediaProviderRoute r;
    r.provider_id = "comfyui";
    r.base_url = fake_.base_url();
    r.model = "sd_xl_base_1.0.safetensors";
    r.size = "1024x1024";
    return r;
  }
  // The short wait keeps a job that is never finished from holding the test: it polls every 20 ms
  // and gives up after 3 seconds. The client request id matters beyond logging, since the tests
  // expect it as the prompt's client_id and as an input of the graph builder.
  ComfyUiJobInput job(const MediaProviderRoute& route) {
    ComfyUiJobInput in{.route = route};
    in.prompt = "a red fox";
    in.client_request_id = "mj-1";
    in.wait.deadline = std::chrono::milliseconds(3000);
    in.wait.interval = std::chrono::milliseconds(20);
    return in;
  }
  FakeComfyUi fake_;
};

TEST_F(ComfyUiJobs, AnImageJobIsSubmittedWaitedForAndItsOutputDownloaded) {
  const MediaProviderRoute route = sdxl_route();
  // Completes the prompt from a second thread, because the submit call below blocks until the
  // output is there. It looks for the prompt at most 200 times at 10 ms, about 2 seconds, which
  // stays under the job's own 3 second deadline.
  std::thread finisher([&] {
    for (int i = 0; i < 200 && fake_.prompts().empty(); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // The served type carries a charset parameter on purpose: the outcome must hold the bare
    // "image/png".
    fake_.finish("p-1", {"9", "Nuvra_00001_.png", kPng, "image/png; charset=binary"});
  });
  auto outcome = submit_comfyui_job(job(route));
  // Joined before the first ASSERT, which returns from the test on failure. Destroying a thread
  // that is still joinable would end the whole test program.
  finisher.join();
  ASSERT_TRUE(outcome) << outcome.error().message;
  EXPECT_EQ(outcome->outcome_class, ComfyUiOutcomeClass::kCompleted);
  EXPECT_EQ(outcome->remote_id, "p-1");
  EXPECT_EQ(outcome->remote_status, "completed");
  // A job that completed within the submit has nothing left to poll, so no address is given.
  EXPECT_FALSE(outcome->poll_url);
  ASSERT_TRUE(outcome->content);
  EXPECT_EQ(outcome->content->mime_type, "image/png");
  EXPECT_EQ(base64_decode(outcome->content->base64).value(), kPng);
  // Comparing the written text instead of single fields also catches an extra or renamed key in
  // what is stored about the job.
  EXPECT_EQ(
      json::write(outcome->provider_response),
      R"({"adapter":"comfyui","filename":"Nuvra_00001_.png","promptId":"p-1","status":"completed"})");
  // The graph sent is the SDXL graph for the job's seed, tagged with the job's id.
  const bj::value sent = fake_.prompts().at(0);
  EXPECT_EQ(sent.at("client_id"), "mj-1");
  // Building the graph a second time from the same route, prompt and id must give the same text,
  // so the seed has to follow from these inputs and not from chance.
  EXPECT_EQ(json::write(sent.at("prompt")),
            json::write(build_comfyui_prompt_graph(route, "a red fox", {}, "mj-1")));
  // Without this flag the check of the download address would pass silently if no /view request
  // had been made.
  bool viewed = false;
  for (const auto& r : fake_.requests()) {
    if (r.target.starts_with("/view")) {
      // The history entry has no subfolder here, yet the parameter is still sent, with an empty
      // value.
      EXPECT_EQ(r.target, "/view?filename=Nuvra_00001_.png&subfolder=&type=output");
      viewed = true;
    }
    // A route without an API key must send no Authorization header, on the submit, the polls and
    // the download alike.
    EXPECT_EQ(r.header("authorization"), "");
  }
  EXPECT_TRUE(viewed);
}

TEST_F(ComfyUiJobs, AReferenceImageIsUploadedIntoTheNuvraFolderAndWiredIn) {
  MediaProviderRoute route = sdxl_route();
  route.api_key = "secret-token";
  ComfyUiJobInput in = job(route);
  in.reference_images = {"data:image/png;base64," + base64_encode(kPng)};
  // The result is laid down before the submit, so the first look at the history finds it and no
  // helper thread is needed. The download claims to be text/plain while its bytes are a PNG; the
  // outcome must still say image/png.
  fake_.finish("p-1", {"9", "out.png", kPng, "text/plain"});
  auto outcome = submit_comfyui_job(in);
  ASSERT_TRUE(outcome) << outcome.error().message;
  EXPECT_EQ(outcome->content->mime_type, "image/png");
  ASSERT_EQ(fake_.uploads().size(), 1u);
  const std::string name = fake_.uploads()[0];
  // The name is generated, so the test can check just its prefix and extension and then has to
  // follow the actual name into the graph.
  EXPECT_TRUE(name.starts_with("image-ref-") && name.ends_with(".png")) << name;
  const bj::value graph = fake_.prompts().at(0).at("prompt");
  // The graph must refer to the upload together with its folder, since the file was stored under
  // "nuvra" in the server's input directory.
  EXPECT_EQ(std::string(graph.at("10").at("inputs").at("image").as_string()), "nuvra/" + name);
  // A denoise below 1 keeps part of the reference picture in the result; at 1.0 the sampler would
  // paint over it.
  EXPECT_EQ(graph.at("3").at("inputs").at("denoise"), 0.6);
  EXPECT_FALSE(graph.as_object().contains("5"));
  for (const auto& r : fake_.requests()) {
    EXPECT_EQ(r.header("authorization"), "Bearer secret-token") << r.target;
    if (r.target == "/upload/image") {
      // The pattern spans the end of the part's header, the blank line and the value, so it
      // matches only when the value belongs to that very field.
      EXPECT_NE(r.body.find("name=\"type\"\r\n\r\ninput\r\n"), std::string::npos);
      EXPECT_NE(r.body.find("name=\"subfolder\"\r\n\r\nnuvra\r\n"), std::string::npos);
      EXPECT_NE(r.body.find("Content-Type: image/png\r\n"), std::string::npos);
    }
  }
}

TEST_F(ComfyUiJobs, AnAddressOutsideThePolicyIsNeverContacted) {
  for (const std::string& base :
       {fake_.base_url() + "/api", "http://user:pw@" + fake_.base_url().substr(7),
        fake_.base_url() + "/?x=1", "ftp://" + fake_.base_url().substr(7)}) {
    MediaProviderRoute route = sdxl_route();
    route.base_url = base;
    auto outcome = submit_comfyui_job(job(route));
    ASSERT_FALSE(outcome) << base;
    EXPECT_EQ(outcome.error().code, "comfyui_address_not_allowed") << base;
  }
  // The first three addresses still lead to the running fake, so an empty request log shows that
  // the refusal comes before the connection and not from a failed one.
  EXPECT_TRUE(fake_.requests().empty());
}

TEST_F(ComfyUiJobs, FailuresFromHistoryAndTheServer) {
  const MediaProviderRoute route = sdxl_route();
  ComfyUiClient client = build_comfyui_client();
  // The failure is registered ahead of the submit that receives id "p-1". Its text is padded with
  // blanks and a newline, and the expected message below has them trimmed.
  fake_.fail_prompt("p-1", "  CUDA out of memory \n");
  // The fake takes an empty graph, and the status checks below look only at the prompt id, so no
  // real graph has to be built.
  auto submitted = submit_comfyui_prompt(client, route, bj::object(), "c");
  ASSERT_TRUE(submitted);
  auto failed = check_comfyui_prompt(client, route, "p-1");
  ASSERT_TRUE(failed);
  EXPECT_EQ(failed->outcome_class, ComfyUiOutcomeClass::kFailed);
  EXPECT_EQ(failed->message, "ComfyUI 生成失败：CUDA out of memory");
  // An id that is absent from the history counts as still running, not as failed: a queued prompt
  // looks just the same until it finishes. No message is set in that case.
  auto unknown = check_comfyui_prompt(client, route, "p-9");
  ASSERT_TRUE(unknown);
  EXPECT_EQ(unknown->outcome_class, ComfyUiOutcomeClass::kRunning);
  EXPECT_FALSE(unknown->message);
  // A video job takes only MP4 files: an image output with "completed" fails it.
  MediaProviderRoute video = route;
  // The check reads the expected kind of output from the route's model, so the same client can
  // judge one prompt as an image job and another as a video job.
  video.model = "video-upscale:2x.pth";
  ASSERT_TRUE(submit_comfyui_prompt(client, route, bj::object(), "c"));
  fake_.finish("p-2", {"7", "x.png", kPng, "image/png"});
  auto no_video = check_comfyui_prompt(client, video, "p-2");
  ASSERT_TRUE(no_video);
  EXPECT_EQ(no_video->message, "ComfyUI 完成了任务，但没有输出视频。");
  ASSERT_TRUE(submit_comfyui_prompt(client, route, bj::object(), "c"));
  // Name and served type both say MP4, but the seven bytes do not start like one, so the content
  // decides and the check ends in an error instead of an outcome.
  fake_.finish("p-3", {"7", "x.mp4", "1234567", "video/mp4"});
  EXPECT_EQ(check_comfyui_prompt(client, video, "p-3").error(),
            "ComfyUI 返回的视频格式错误、为空或过大。");
  // A declared length over the 64 MiB limit is refused before any of the body is read.
  nuvra::testing::FakeModelServer big;
  MediaProviderRoute big_route = route;
  big_route.base_url = fmt::format("http://127.0.0.1:{}", big.port());
  nuvra::testing::FakeModelReply history;
  history.content_type = "application/json";
  history.pieces = {
      R"({"p-1":{"outputs":{"9":{"images":[{"filename":"a.png","type":"output"}]}}}})"};
  big.push(history);
  nuvra::testing::FakeModelReply huge;
  huge.content_type = "image/png";
  // 64 MiB is 64 * 1024 * 1024 = 67108864 bytes, so the declared length is exactly one byte over
  // the limit.
  huge.headers = {{"Content-Length", "67108865"}};
  huge.pieces = {kPng};
  big.push(huge);
  EXPECT_EQ(check_comfyui_prompt(client, big_route, "p-1").error(),
            "ComfyUI 返回的图片格式错误、为空或过大。");
  // The prompt id becomes part of the request path, so one that contains ".." is turned down with
  // the invalid id message.
  EXPECT_EQ(check_comfyui_prompt(client, route, "../p").error(), "ComfyUI 返回了无效的任务编号。");
  // The fake's error text, "bad graph", has to reach the user's message, and the HTTP status has
  // to be kept in the error.
  fake_.refuse_next_prompt(400);
  auto refused = submit_comfyui_prompt(client, route, bj::object(), "c");
  EXPECT_EQ(refused.error(),
            comfyui_error("comfyui_prompt_rejected", "ComfyUI 拒绝了这次生成：bad graph", 400));
  // With the no-wait flag nothing is asked.
  const std::size_t before = fake_.requests().size();
  ComfyUiOutcome pending = await_comfyui_prompt(client, route, "p-7", true);
  EXPECT_EQ(fake_.requests().size(), before);
  EXPECT_EQ(pending.message, "ComfyUI 还在生成，完成后会自动取回。");
  // A pending prompt carries just enough to be found again, with no status and no file name.
  EXPECT_EQ(json::write(pending.provider_response), R"({"adapter":"comfyui","promptId":"p-7"})");
}

// The wait for a prompt runs as the shared runtime's blocking work: the program's stop ends it
// at once with the prompt left running (the job worker takes it up after the next start),
// instead of holding the exit for the wait's minutes.
TEST_F(ComfyUiJobs, TheRuntimesStopEndsTheWaitForAPromptAndLeavesItRunning) {
  // The wait depends on the shared runtime, so it has to be running before the waiter begins. It
  // is one object for the whole process, which is why the test starts it again after stopping it.
  runtime::Runtime::shared().start();
  const MediaProviderRoute route = sdxl_route();
  const ComfyUiClient client = build_comfyui_client();
  auto id = submit_comfyui_prompt(client, route, bj::object(), "c");
  ASSERT_TRUE(id);
  // The waiter writes the outcome first and sets this flag afterwards. The main thread watches the
  // flag, which is atomic, and reads the outcome only after the join.
  std::atomic<bool> returned = false;
  std::optional<ComfyUiOutcome> outcome;
  std::thread waiter([&] {
    // The 60 second deadline is far longer than the 5 seconds the test allows for the return
    // below, so an early return cannot be a plain timeout.
    outcome = await_comfyui_prompt(client, route, *id, false,
                                   {.deadline = std::chrono::seconds(60),
                                    .interval = std::chrono::milliseconds(20)});
    returned = true;
  });
  // Two further requests show that the waiter is inside its polling loop. Stopping the runtime
  // before that would test a wait that had not begun. The loop gives up after 1000 rounds of 5 ms.
  const std::size_t asked = fake_.requests().size();
  for (int i = 0; i < 1000 && fake_.requests().size() < asked + 2; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  runtime::Runtime::shared().stop();
  for (int i = 0; i < 1000 && !returned; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  // The flag is saved before the join. Joining waits for the thread however long it takes, so
  // reading the flag afterwards would give true even if the stop had been ignored.
  const bool returned_with_the_stop = returned;
  waiter.join();
  // Restarted ahead of the assertions, because a failing ASSERT returns at once and would leave
  // the shared runtime stopped for the tests that follow.
  runtime::Runtime::shared().start();
  EXPECT_TRUE(returned_with_the_stop);
  ASSERT_TRUE(outcome);
  EXPECT_EQ(outcome->outcome_class, ComfyUiOutcomeClass::kRunning);
  EXPECT_EQ(outcome->remote_id, *id);
}

TEST_F(ComfyUiJobs, ServerAnswersMappedToTheirErrors) {
  nuvra::testing::FakeModelServer server;
  MediaProviderRoute route = sdxl_route();
  route.base_url = fmt::format("http://127.0.0.1:{}", server.port());
  // A key made of blanks counts as no key: the first recorded request below must have an empty
  // Authorization header.
  route.api_key = "   ";
  ComfyUiClient client = build_comfyui_client();
  // Each push below is used up by the call that follows it, so the pairs of push and call must
  // stay together and in order.
  const auto reply = [](int status, std::string body, std::string type = "application/json") {
    nuvra::testing::FakeModelReply r;
    r.status = status;
    r.content_type = std::move(type);
    r.pieces = {std::move(body)};
    return r;
  };
  server.push(reply(401, "{}"));
  EXPECT_EQ(upload_comfyui_reference_image(client, route, kPng).error(),
            comfyui_error("comfyui_auth_required", kAuthRequired, 401));
  EXPECT_EQ(server.requests().at(0).header("authorization"), "");
  server.push(reply(404, "{}"));
  EXPECT_EQ(upload_comfyui_reference_image(client, route, kPng).error(),
            comfyui_error("comfyui_input_upload_failed",
                          "ComfyUI 素材上传失败（HTTP 404 Not Found）。", 404));
  // A 200 alone does not confirm an upload. This answer names another file than the one sent, and
  // the graph would then point at a picture that is not ours.
  server.push(reply(200, R"({"name":"other.png","subfolder":"nuvra","type":"input"})"));
  EXPECT_EQ(upload_comfyui_reference_image(client, route, kPng).error(),
            comfyui_error("provider_schema_invalid", "ComfyUI 没有确认输入素材已上传。", 200));
  // An HTML page holds no ComfyUI error text, so the message falls back to the bare status, while
  // the code stays that of a rejected prompt.
  server.push(reply(500, "<html>oops</html>", "text/html"));
  EXPECT_EQ(submit_comfyui_prompt(client, route, bj::object(), "c").error(),
            comfyui_error("comfyui_prompt_rejected",
                          "ComfyUI 拒绝了这次生成：ComfyUI 返回 HTTP 500。", 500));
  // The id is checked as soon as it is received, not just when it is used. An invalid id and a
  // missing one, as in the next answer, have different messages.
  server.push(reply(200, R"({"prompt_id":"a..b"})"));
  EXPECT_EQ(submit_comfyui_prompt(client, route, bj::object(), "c").error().message,
            "ComfyUI 返回了无效的任务编号。");
  server.push(reply(200, R"({"number":1})"));
  EXPECT_EQ(submit_comfyui_prompt(client, route, bj::object(), "c").error().message,
            "ComfyUI 没有返回任务编号。");
  // A server that takes the connection and never answers.
  nuvra::testing::FakeModelReply hold;
  // With hold set the connection stays open without an answer, which makes the client's own
  // timeout the only way out.
  hold.hold = true;
  hold.content_type = "";
  server.push(hold);
  // Lowered to 300 ms so that the test does not sit through the default timeout. The client is
  // changed in place, so the call after this one runs with the short limit too.
  client.request_timeout = std::chrono::milliseconds(300);
  EXPECT_EQ(submit_comfyui_prompt(client, route, bj::object(), "c").error(),
            comfyui_error("comfyui_unreachable",
                          fmt::format("ComfyUI（{}）没有及时响应。", route.base_url)));
  // Nothing is expected to listen on port 1, so the connection is refused. This must read
  // differently from the silent server above, since the user has to start ComfyUI or change how it
  // listens.
  route.base_url = "http://127.0.0.1:1";
  EXPECT_EQ(
      submit_comfyui_prompt(client, route, bj::object(), "c").error().message,
      "连不上 ComfyUI（http://127.0.0.1:1）。确认它已启动；在另一台电脑上运行时，启动参数要加 "
      "--listen。");
}

TEST_F(ComfyUiJobs, UserWorkflowCountsAndAChangedFile) {
  MediaProviderRoute route = sdxl_route();
  // The number in the model name is the count of reference images the workflow takes, and it
  // matches the two image slots set below.
  route.model = "workflow-image-2:portrait";
  config::UserWorkflow workflow;
  workflow.slug = "portrait";
  workflow.name = "Portrait";
  // A slot names a node id and the input of that node to fill. Here the prompt goes into "text" of
  // node 1 and the two pictures into "image" of nodes 2 and 3.
  workflow.slots.prompt = config::Slot{"1", "text"};
  workflow.slots.images = {{"2", "image"}, {"3", "image"}};
  workflow.slots.output = "9";
  const std::string graph =
      R"({"1":{"class_type":"T","inputs":{"text":""}},"2":{"class_type":"LoadImage","inputs":{"image":""}},"3":{"class_type":"LoadImage","inputs":{"image":""}}})";
  // The digest ties the route to the exact bytes of the imported graph and also gives the file its
  // name, so the text written further down must be this same string.
  workflow.digest = sha256_hex_of_bytes(graph);
  route.comfyui_model_spec = ComfyUiModelSpec{.kind = "user_workflow_v1", .workflow = workflow};
  ComfyUiJobInput in = job(route);
  const std::string image = "data:image/png;base64," + base64_encode(kPng);
  // One picture for two slots. The workflow file does not exist yet, so getting the count error
  // here shows that the count is judged before the file is read.
  in.reference_images = {image};
  EXPECT_EQ(submit_comfyui_job(in).error(),
            comfyui_error("comfyui_reference_image_required",
                          "这个工作流需要 2 张参考图，这次给了 1 张。"));
  // With the count right, the job now gets as far as the workflow file and reports it as missing
  // or changed.
  in.reference_images = {image, image};
  auto missing = submit_comfyui_job(in);
  EXPECT_EQ(missing.error().code, "comfyui_workflow_changed");
  EXPECT_EQ(missing.error().message,
            "找不到导入的工作流文件或它被改动过，请在设置 → 本地能力里重新导入。");
  nuvra::testing::write_file(
      storage_plane::state_dir() / "comfyui-workflows" / (workflow.digest + ".json"), graph);
  // The two refused jobs left no prompt behind, so the first accepted one still receives "p-1".
  // Node 9 is the output slot named above.
  fake_.finish("p-1", {"9", "w.png", kPng, "image/png"});
  auto done = submit_comfyui_job(in);
  ASSERT_TRUE(done) << done.error().message;
  const bj::value sent = fake_.prompts().at(0).at("prompt");
  EXPECT_EQ(sent.at("1").at("inputs").at("text"), "a red fox");
  // Node 3 is the second image slot, so this shows that the pictures are spread over the slots and
  // not just put into the first.
  EXPECT_TRUE(std::string(sent.at("3").at("inputs").at("image").as_string())
                  .starts_with("nuvra/image-ref-"));
  route.model = "workflow-image-0:text";
  config::UserWorkflow text_workflow = workflow;
  text_workflow.slug = "text";
  // With no image slots left, a reference picture has nowhere to go and must be refused rather
  // than silently dropped. The digest is unchanged, so the file written above still matches.
  text_workflow.slots.images.clear();
  route.comfyui_model_spec =
      ComfyUiModelSpec{.kind = "user_workflow_v1", .workflow = text_workflow};
  ComfyUiJobInput text_only = job(route);
  text_only.reference_images = {image};
  EXPECT_EQ(submit_comfyui_job(text_only).error().code, "reference_image_unsupported");
}

TEST_F(ComfyUiJobs, ReferenceVideoIsCutByFfmpegUploadedAndWiredIntoTheGraph) {
  const fs::path video = temp_path() / "ref.mp4";
  // A generated test pattern of 3 seconds at 30 frames per second, which spares the repository a
  // sample video.
  run_ffmpeg({"-f", "lavfi", "-i", "testsrc=size=320x180:rate=30:duration=3", "-c:v", "libx264",
              "-pix_fmt", "yuv420p", video.string()});
  const std::optional<double> duration = probe_reference_video_duration(video);
  ASSERT_TRUE(duration);
  EXPECT_NEAR(*duration, 3.0, 0.05);
  EXPECT_FALSE(probe_reference_video_duration(temp_path() / "missing.mp4"));

  // The values fit a clip at 24 frames per second: the speed factor is frames / 24 / seconds. For
  // 2 seconds, 56 / 24 / 2 = 1.1667 stretches the clip; for 10 seconds, 107 / 24 / 10 = 0.4458
  // squeezes it. A 3 second clip gets 73 frames, and 1.97 seconds is too short for a plan.
  const auto plan = plan_reference_clip(2.0);
  EXPECT_EQ(plan->frames, 56u);
  EXPECT_EQ(fmt::format("{:.12f}", plan->speed_factor), "1.166666666667");
  EXPECT_EQ(plan_reference_clip(10.0)->frames, 107u);
  EXPECT_EQ(fmt::format("{:.12f}", plan_reference_clip(10.0)->speed_factor), "0.445833333333");
  EXPECT_EQ(plan_reference_clip(3.0)->frames, 73u);
  EXPECT_FALSE(plan_reference_clip(1.97));

  MediaProviderRoute route = sdxl_route();
  route.model = "minimax-h3-r2v:minimax_h3_ref2va_pruned_int8_convrot.safetensors";
  ComfyUiModelSpec recipe{.kind = "minimax_h3_r2v_v1",
                          .diffusion_model = "minimax_h3_ref2va_pruned_int8_convrot.safetensors",
                          .text_encoder = "qwen3vl_32b_minimax_h3_nvfp4_awq.safetensors",
                          .vae = "minimax_h3_video_vae_int8_convrot.safetensors",
                          .audio_vae = "minimax_h3_audio_vae_fp32.safetensors"};
  route.comfyui_model_spec = recipe;
  ComfyUiJobInput in = job(route);
  // "@video1" is the user's way to refer to the first reference video. It must come out as the tag
  // the model reads.
  in.prompt = "a chase like @video1";
  // The video is given by its path alone, because ffmpeg cuts it from disk. The picture's path
  // points to no file the test made, so its bytes have to come from the data URL.
  in.media_assets = {ComfyUiMediaInput{.kind = "video",
                                       .role = "reference_video",
                                       .source_type = "path",
                                       .path = video.string()},
                     ComfyUiMediaInput{.kind = "image",
                                       .role = "reference_image",
                                       .source_type = "path",
                                       .path = "/x.png",
                                       .data_url = "data:image/png;base64," + base64_encode(kPng)}};
  auto outcome = submit_comfyui_job(in);
  ASSERT_TRUE(outcome) << outcome.error().message;
  // Reference jobs return at once; the poll of the stored job takes it from there.
  EXPECT_EQ(outcome->outcome_class, ComfyUiOutcomeClass::kRunning);
  EXPECT_EQ(outcome->message, "ComfyUI 还在生成，完成后会自动取回。");
  const bj::value graph = fake_.prompts().at(0).at("prompt");
  const bj::object& node5 = graph.at("5").at("inputs").as_object();
  // In ComfyUI's API format a link is the pair of source node id and output index, so the video
  // input reads output 0 of node 17 and the picture that of node 18.
  EXPECT_EQ(json::write(node5.at("ref_videos.ref_video_0")), R"(["17",0])");
  EXPECT_EQ(json::write(node5.at("ref_images.ref_image_0")), R"(["18",0])");
  // The prompt mentions the video but not the picture, so a sentence that introduces the picture
  // is put in front, while "@video1" is replaced where it stands.
  EXPECT_EQ(node5.at("prompt"),
            "Use <Picture 1> for the subject's appearance. a chase like <Video 1>");
  ASSERT_EQ(fake_.uploads().size(), 2u);
  EXPECT_TRUE(fake_.uploads()[0].starts_with("h3-video-ref-"));
  EXPECT_TRUE(fake_.uploads()[1].starts_with("h3-image-ref-"));
  // The uploaded clip holds the planned 73 frames.
  std::string clip;
  for (const auto& r : fake_.requests()) {
    if (r.target == "/upload/image" && r.body.find("h3-video-ref-") != std::string::npos) {
      // Takes the file out of the multipart body: the first blank line ends the headers of the
      // first part, and the next line break followed by two dashes begins the boundary. This
      // relies on the file being the first part of the form.
      const std::size_t start = r.body.find("\r\n\r\n") + 4;
      clip = r.body.substr(start, r.body.find("\r\n--", start) - start);
    }
  }
  const fs::path uploaded = temp_path() / "uploaded.mp4";
  nuvra::testing::write_file(uploaded, clip);
  // -count_frames makes ffprobe decode the stream and count, instead of trusting a number in the
  // container. The fields are printed in ffprobe's own order, so the width of 832 comes before the
  // 73 frames although the request lists them the other way round.
  platform::SpawnRequest probe{
      .program = "ffprobe",
      .args = {"-v", "error", "-count_frames", "-select_streams", "v:0", "-show_entries",
               "stream=nb_read_frames,width", "-of", "csv=p=0", uploaded.string()}};
  auto counted = platform::run_captured(probe, std::chrono::seconds(30));
  ASSERT_TRUE(counted);
  EXPECT_EQ(std::string(trim(counted->out)), "832,73");

  // A clip of under two seconds is refused before anything is uploaded.
  const fs::path short_clip = temp_path() / "short.mp4";
  run_ffmpeg({"-f", "lavfi", "-i", "testsrc=size=160x90:rate=24:duration=1.5", "-c:v", "libx264",
              "-pix_fmt", "yuv420p", short_clip.string()});
  // The same job is used again with only the video's path changed, so the length of the clip is
  // the sole cause of the refusal.
  in.media_assets[0].path = short_clip.string();
  // The successful job above has already uploaded two files, so the later comparison is with this
  // count and not with zero.
  const std::size_t uploads = fake_.uploads().size();
  EXPECT_EQ(submit_comfyui_job(in).error(),
            comfyui_error("comfyui_reference_video_invalid",
                          "无法准备参考视频。请选择能播放且至少 2 秒的本地 MP4 或 MOV。"));
  EXPECT_EQ(fake_.uploads().size(), uploads);
}

TEST_F(ComfyUiJobs, TheDurationProbeNeedsAVideoStream) {
  // Matroska keeps no stream duration: the container's is taken.
  const fs::path mkv = temp_path() / "clip.mkv";
  run_ffmpeg({"-f", "lavfi", "-i", "testsrc=size=160x90:rate=24:duration=2.5", "-c:v", "libx264",
              "-pix_fmt", "yuv420p", mkv.string()});
  const std::optional<double> duration = probe_reference_video_duration(mkv);
  ASSERT_TRUE(duration);
  EXPECT_NEAR(*duration, 2.5, 0.05);
  // Sound alone has no video stream, whatever its container says.
  const fs::path audio = temp_path() / "sound.mka";
  run_ffmpeg(
      {"-f", "lavfi", "-i", "sine=frequency=440:duration=3", "-c:a", "libopus", audio.string()});
  EXPECT_FALSE(probe_reference_video_duration(audio));
  // Outside the container whitelist: refused.
  const fs::path avi = temp_path() / "clip.avi";
  // This file holds a readable picture stream of 2.5 seconds, like the Matroska clip above that
  // passes, so its container must be what makes the probe refuse it.
  run_ffmpeg({"-f", "lavfi", "-i", "testsrc=size=160x90:rate=24:duration=2.5", avi.string()});
  EXPECT_FALSE(probe_reference_video_duration(avi));
}

TEST_F(ComfyUiJobs, FinishingChecksReadTheVideoWithFfprobe) {
  const fs::path video = temp_path() / "clip.mp4";
  // 10 seconds at 30 frames per second give the 300 frames quoted in the messages below. The
  // ultrafast preset just keeps the encoding short.
  run_ffmpeg({"-f", "lavfi", "-i", "testsrc=size=1280x720:rate=30:duration=10", "-c:v", "libx264",
              "-preset", "ultrafast", "-pix_fmt", "yuv420p", video.string()});
  const std::string data = "data:video/mp4;base64," + base64_encode(read_file(video));
  MediaProviderRoute route = sdxl_route();
  ComfyUiClient client = build_comfyui_client();
  const ComfyUiMediaInput asset{.kind = "video",
                                .role = std::nullopt,
                                .source_type = "path",
                                .path = video.string(),
                                .data_url = data,
                                .mime_type = "video/mp4"};
  // The model name is needed twice, in the route and as a parsed profile, and setting both here
  // keeps them in step. The parsed profile is dereferenced unchecked, so pass only names that
  // parse.
  const auto prepare = [&](std::string_view model, std::vector<ComfyUiMediaInput> assets) {
    route.model = std::string(model);
    return prepare_finishing_input(*config::parse_upscale_profile_id(model), route, {}, assets,
                                   client);
  };
  // The allowed length falls with the size of the enlarged frames. A 4x model makes 16 times the
  // pixels and a 2x model 4 times, so the same memory holds a quarter of the frames: 1 second here
  // against 7 below. Only the 4x text can suggest changing to a 2x model.
  EXPECT_EQ(
      prepare("video-upscale:4x-UltraSharp.pth", {asset}).error(),
      comfyui_error(
          "comfyui_finishing_video_too_long",
          "这段视频约 300 帧，处理时需要的内存太多。请先剪到 1 秒以内，或换用 2× 放大模型。"));
  EXPECT_EQ(prepare("video-upscale:RealESRGAN_x2plus.pth", {asset}).error().message,
            "这段视频约 300 帧，处理时需要的内存太多。请先剪到 7 秒以内。");
  EXPECT_EQ(prepare("interpolate:rife.pth", {}).error().code, "comfyui_finishing_video_required");
  // A copy of the valid asset with nothing but its type changed, so the type alone causes the
  // refusal.
  ComfyUiMediaInput avi = asset;
  avi.mime_type = "video/x-msvideo";
  EXPECT_EQ(prepare("interpolate:rife.pth", {avi}).error().code, "comfyui_finishing_video_invalid");
  const fs::path short_video = temp_path() / "short.mp4";
  run_ffmpeg({"-f", "lavfi", "-i", "testsrc=size=320x240:rate=30:duration=1", "-c:v", "libx264",
              "-pix_fmt", "yuv420p", short_video.string()});
  // Path and data URL are replaced together, so that the clip that is measured and the bytes that
  // are sent stay the same video.
  ComfyUiMediaInput small = asset;
  small.path = short_video.string();
  small.data_url = "data:video/mp4;base64," + base64_encode(read_file(short_video));
  auto graph = prepare("interpolate:rife.pth", {small});
  ASSERT_TRUE(graph) << graph.error().message;
  // The source runs at 30 frames per second and interpolation doubles them, so the output must
  // play at 60 to keep its length and speed.
  EXPECT_EQ(graph->at("6").at("inputs").at("fps"), 60.0);
  EXPECT_TRUE(fake_.uploads().back().starts_with("finish-source-"));
  EXPECT_TRUE(fake_.uploads().back().ends_with(".mp4"));
  // The clip that was just accepted, now with an AVI type, is refused with the full text for
  // unreadable videos.
  small.mime_type = "video/x-msvideo";
  EXPECT_EQ(prepare("interpolate:rife.pth", {small}).error(),
            comfyui_error("comfyui_finishing_video_invalid",
                          "无法读取这段视频。请选择能播放的 MP4、MOV 或 WebM。"));
  auto upscaled = prepare("video-upscale:RealESRGAN_x2plus.pth", {ComfyUiMediaInput(asset)});
  (void)upscaled;
  // An image model given no input asks for a picture, where the interpolation model above asked
  // for a video. The profile decides which of the two is missing.
  route.model = "upscale:4x.pth";
  EXPECT_EQ(prepare_finishing_input(*config::parse_upscale_profile_id("upscale:4x.pth"), route, {},
                                    {}, client)
                .error(),
            comfyui_error("comfyui_finishing_image_required", "放大需要连上一张图片。"));
  MediaProviderRoute unsafe = sdxl_route();
  // A model name that climbs to a parent directory must be turned down by the job entry itself
  // with the model error.
  unsafe.model = "upscale:../x.pth";
  EXPECT_EQ(submit_comfyui_job(job(unsafe)).error(),
            comfyui_error("comfyui_model_invalid", "这不是放大或补帧模型。"));
}

TEST_F(ComfyUiJobs, H3ImageInputsAreTypedByTheirBytes) {
  const MediaProviderRoute route = sdxl_route();
  ComfyUiClient client = build_comfyui_client();
  // These are the first bytes of a JPEG, while the data URL below calls it image/png. The upload
  // must go by the bytes, in the file extension as well as in the part's Content-Type.
  const std::string jpeg = std::string("\xff\xd8\xff\xe0", 4) + "jfif";
  ComfyUiMediaInput frame{.kind = "image",
                          .role = "first_frame",
                          .source_type = "path",
                          .data_url = "data:image/png;base64," + base64_encode(jpeg)};
  auto name = upload_h3_image_input(client, route, frame);
  ASSERT_TRUE(name) << name.error().message;
  EXPECT_TRUE(name->starts_with("nuvra/h3-first-frame-") && name->ends_with(".jpeg")) << *name;
  EXPECT_NE(fake_.requests().back().body.find("Content-Type: image/jpeg\r\n"), std::string::npos);
  // SVG is text and has none of the accepted image signatures, so it is refused even though its
  // declared type is an image type.
  frame.data_url = "data:image/svg+xml;base64," + base64_encode("<svg/>");
  EXPECT_EQ(upload_h3_image_input(client, route, frame).error().code,
            "comfyui_video_first_frame_invalid");
  // A plain file path in the place of the data URL is an error, and the path is not opened as a
  // fallback.
  frame.data_url = "/home/me/frame.png";
  EXPECT_EQ(upload_h3_image_input(client, route, frame).error().code,
            "comfyui_video_first_frame_invalid");
  // A picture without a role is treated as a reference image, so both rounds must give the same
  // error. "!!" is not valid base64.
  for (const std::optional<std::string>& role :
       {std::optional<std::string>("reference_image"), std::optional<std::string>()}) {
    ComfyUiMediaInput ref{.kind = "image",
                          .role = role,
                          .source_type = "path",
                          .data_url = "data:image/png;base64,!!"};
    EXPECT_EQ(upload_h3_image_input(client, route, ref).error(),
              comfyui_error(
                  "comfyui_video_reference_image_invalid",
                  "无法读取参考图片。请选择 PNG、JPEG、WebP、GIF、BMP 或 TIFF 格式的本地图片。"));
  }
  // This is how ffprobe reports what it does not know: "0/0" as average rate and "N/A" as
  // duration. The rate then comes from r_frame_rate, 25/1 = 25, and the duration from the
  // container's "4.5".
  const bj::value stream =
      json::parse(R"({"avg_frame_rate":"0/0","r_frame_rate":"25/1","duration":"N/A"})").value();
  EXPECT_EQ(frame_rate_or_r_frame_rate(stream), 25.0);
  EXPECT_EQ(format_duration_or(stream, json::parse(R"({"duration":"4.5"})").value()), 4.5);
  // ffprobe writes durations as text, so a duration given as a JSON number is not taken.
  EXPECT_FALSE(format_duration_or(stream, json::parse(R"({"duration":4.5})").value()));
}

TEST_F(ComfyUiJobs, FinishingLimitsByProbedFacts) {
  // A stand-in ffprobe answers with the facts of each case.
  const fs::path answer = temp_path() / "probe.json";
  // The script ignores its arguments and prints the answer file, so rewriting that file changes
  // what the next probe reports, without any real video being made.
  const fs::path script = temp_path() / "ffprobe";
  nuvra::testing::write_file(script, "#!/bin/sh\ncat '" + answer.string() + "'\n");
  // A newly written file is not executable, and without this permission the script could not be
  // run as a program.
  fs::permissions(script, fs::perms::owner_all);
  // This variable sets which ffprobe the finishing checks run, so it has to be in place before the
  // first case.
  env_.set("NUVRA_VIDEO_FFPROBE", script.string());
  struct Case {
    std::string model;
    int width, height;
    std::string rate, duration;
    std::string code, message;  // code "upload": every check passed
  };
  // The cases sit at the edges of the rules. A width of 1920 at height 1080 counts as 1080p
  // already, while 1918 may still be enlarged. 60 frames per second are too many to interpolate,
  // while 30.5, written without a slash, passes. 24 frames over 10 seconds give the 240 in the
  // message, and a width of 0 makes the probe unusable.
  const std::vector<Case> cases = {
      {"video-upscale:2x.pth", 1920, 1080, "24/1", "1", "comfyui_video_already_hd",
       "这段视频已经是 1080p 或更高，不需要再放大。"},
      {"video-upscale:2x.pth", 1918, 1080, "24/1", "1", "upload", ""},
      {"interpolate:rife.pth", 640, 360, "60/1", "1", "comfyui_video_already_smooth",
       "这段视频已经是每秒 60 帧，补帧用于每秒 30 帧及以下的视频。"},
      {"interpolate:rife.pth", 640, 360, "30.5", "1", "upload", ""},
      {"interpolate:rife.pth", 1920, 1080, "24/1", "10", "comfyui_finishing_video_too_long",
       "这段视频约 240 帧，处理时需要的内存太多。请先剪到 8 秒以内。"},
      {"interpolate:rife.pth", 0, 1080, "24/1", "1", "comfyui_finishing_video_invalid",
       "无法读取这段视频。请选择能播放的 MP4、MOV 或 WebM。"},
  };
  MediaProviderRoute route = sdxl_route();
  ComfyUiClient client = build_comfyui_client();
  for (const Case& c : cases) {
    // Doubled braces are how fmt writes a literal brace. The case's rate goes into both rate
    // fields, so it does not matter here which of them is read.
    nuvra::testing::write_file(
        answer,
        fmt::format(
            R"({{"streams":[{{"width":{},"height":{},"avg_frame_rate":"{}","r_frame_rate":"{}"}}],"format":{{"duration":"{}"}}}})",
            c.width, c.height, c.rate, c.rate, c.duration));
    route.model = c.model;
    // No file is needed at this path, since the script does not look at it, and the uploaded bytes
    // need not be a real video. The QuickTime type is what gives the upload its ".mov" extension.
    const ComfyUiMediaInput asset{.kind = "video",
                                  .source_type = "path",
                                  .path = "/v.mp4",
                                  .data_url = "data:video/mp4;base64," + base64_encode("video"),
                                  .mime_type = "video/quicktime"};
    auto graph = prepare_finishing_input(*config::parse_upscale_profile_id(c.model), route, {},
                                         {asset}, client);
    if (c.code == "upload") {
      ASSERT_TRUE(graph) << c.model << " " << graph.error().message;
      EXPECT_TRUE(fake_.uploads().back().ends_with(".mov"));
    } else {
      ASSERT_FALSE(graph) << c.model;
      EXPECT_EQ(graph.error(), comfyui_error(c.code, c.message)) << c.model;
    }
  }
}

TEST_F(ComfyUiJobs, CancelRemovesFromTheQueueAndInterruptsTheRunningPrompt) {
  const MediaProviderRoute route = sdxl_route();
  // Nothing was marked as running, so the cancel takes two requests: one to delete the id from the
  // queue, then a GET to see whether the prompt is already running. As it is not, no interrupt
  // follows.
  ComfyUiCancelResult waiting = cancel_comfyui_prompt(route, "p-4");
  EXPECT_TRUE(waiting.deleted);
  EXPECT_FALSE(waiting.interrupted);
  EXPECT_FALSE(waiting.error);
  EXPECT_EQ(waiting.endpoint, fake_.base_url() + "/queue");
  std::vector<nuvra::testing::RecordedModelRequest> sent = fake_.requests();
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0].body, R"({"delete":["p-4"]})");
  EXPECT_EQ(sent[1].method, "GET");

  // A prompt that has started is no longer waiting in the queue, so deleting it there does not
  // stop it and an interrupt has to follow.
  fake_.set_running("p-4");
  fake_.cancel_status(200);
  ComfyUiCancelResult running = cancel_comfyui_prompt(route, "p-4");
  EXPECT_TRUE(running.interrupted);
  sent = fake_.requests();
  EXPECT_EQ(sent.back().target, "/interrupt");
  // The interrupt names the prompt, so that it is aimed at this job and not at whatever else the
  // server may be running.
  EXPECT_EQ(sent.back().body, R"({"prompt_id":"p-4"})");

  // When the server answers with an error the cancel must stay unconfirmed, so that the caller
  // does not take the prompt for stopped.
  fake_.cancel_status(500);
  ComfyUiCancelResult refused = cancel_comfyui_prompt(route, "p-4");
  EXPECT_FALSE(refused.confirmed());
  EXPECT_EQ(refused.error, "ComfyUI 没有确认取消。");
  MediaProviderRoute public_route = route;
  // An address from the public range, which the address rule turns down. The attempted flag must
  // stay false, so the caller can tell a cancel that was not tried from one that failed.
  public_route.base_url = "http://203.0.113.9:8188";
  const std::size_t before = fake_.requests().size();
  ComfyUiCancelResult not_allowed = cancel_comfyui_prompt(public_route, "p-4");
  EXPECT_FALSE(not_allowed.attempted);
  EXPECT_EQ(not_allowed.error,
            "ComfyUI 只能连接这台电脑或私有网络里的地址；请在设置 → 本地能力里改地址。");
  EXPECT_EQ(fake_.requests().size(), before);
}

TEST_F(ComfyUiJobs, TheAdapterEntrySubmitsWithTheRequestsValuesAndPollsTheStoredPrompt) {
  const MediaProviderRoute route = sdxl_route();
  // These values come from the user's request. The seed must go into the graph as 12 instead of
  // one worked out from the job id, and the negative prompt must take the place of the default
  // text.
  config::GenerateMediaArtifactInput request;
  request.seed = 12;
  request.negative_prompt = "blurry";
  ComfyUiSubmission submission{.route = route, .request = request};
  submission.prompt = "a lake";
  submission.job_id = "mj-9";
  // The submission sets no wait of its own here, so the prompt has to be finished from a second
  // thread while the submit call waits for it.
  std::thread finisher([&] {
    for (int i = 0; i < 300 && fake_.prompts().empty(); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    fake_.finish("p-1", {"9", "lake.png", kPng, "image/png"});
  });
  auto outcome = submit_comfyui_media(submission);
  finisher.join();
  ASSERT_TRUE(outcome) << outcome.error().message;
  const bj::value graph = fake_.prompts().at(0).at("prompt");
  EXPECT_EQ(graph.at("3").at("inputs").at("seed"), 12);
  EXPECT_EQ(graph.at("7").at("inputs").at("text"), "blurry");
  EXPECT_EQ(fake_.prompts().at(0).at("client_id"), "mj-9");
  // Having recording data is not enough to make a submission a previs one; with this image route
  // the answer must be no.
  EXPECT_FALSE(is_comfyui_previs_submission(route, bj::value(bj::object{{"recording", 1}})));
  domain::workflow_capabilities::MediaJobRecord job;
  job.id = "mj-9";
  // The stored record holds just the remote id, and the poll must be able to fetch the result from
  // that without the original submission.
  job.remote_id = "p-1";
  // Registered before the database is opened, so that the media job tables are known by the time
  // the poll gets it.
  ASSERT_TRUE(domain::workflow_capabilities::register_media_job_migrations());
  auto db = storage::open_app_database();
  ASSERT_TRUE(db) << db.error().text();
  auto polled = poll_comfyui_media(*db, std::nullopt, job, route);
  ASSERT_TRUE(polled) << polled.error();
  EXPECT_EQ(polled->outcome_class, ComfyUiOutcomeClass::kCompleted);
  // A poll reports the history address it asked, unlike the submit call, which leaves this field
  // empty for a completed job.
  EXPECT_EQ(polled->poll_url, fake_.base_url() + "/history/p-1");
}

// An upload counts only when the server echoes the generated name into "nuvra" as an input;
// the answer's status is judged before its body.
TEST(ComfyUiUpload, OnlyAnExactEchoConfirmsTheFile) {
  // Marks where a scripted answer has to repeat the uploaded file's name. The name has a random
  // part, so it is not known until the request arrives.
  const std::string kName = "{name}";
  struct Case {
    std::string name;
    int status;
    std::string body;  // kName stands for the file name the request carried
    std::expected<void, ComfyUiError> want;
  };
  const auto unconfirmed = [](std::uint16_t status) {
    return std::unexpected(
        comfyui_error("provider_schema_invalid", "ComfyUI 没有确认输入素材已上传。", status));
  };
  // The first case shows that 201 is accepted like 200. The forbidden case has a perfect echo in
  // its body and must still fail, and 599 has no standard phrase, which shows what the message
  // says then.
  const std::vector<Case> cases = {
      {"exact echo", 201, R"({"name":"{name}","subfolder":"nuvra","type":"input"})", {}},
      {"other subfolder", 200, R"({"name":"{name}","subfolder":"","type":"input"})",
       unconfirmed(200)},
      {"other type", 200, R"({"name":"{name}","subfolder":"nuvra","type":"temp"})",
       unconfirmed(200)},
      {"name not a text", 200, R"({"name":1,"subfolder":"nuvra","type":"input"})",
       unconfirmed(200)},
      {"not json", 200, "stored", unconfirmed(200)},
      {"forbidden", 403, R"({"name":"{name}","subfolder":"nuvra","type":"input"})",
       std::unexpected(comfyui_error("comfyui_auth_required", kAuthRequired, 403))},
      {"no phrase", 599, "{}",
       std::unexpected(comfyui_error("comfyui_input_upload_failed",
                                     "ComfyUI 素材上传失败（HTTP 599 <unknown status code>）。",
                                     599))},
  };
  for (const Case& c : cases) {
    nuvra::testing::FakeModelServer server;
    // Answers from the request itself: it cuts the generated name out of the multipart header,
    // between the quotes after filename=, and puts it where the scripted body has the placeholder.
    // Bodies without a placeholder go out as they are.
    server.respond_with([&](const nuvra::testing::RecordedModelRequest& r) {
      const std::string key = "filename=\"";
      const std::size_t at = r.body.find(key) + key.size();
      const std::string sent = r.body.substr(at, r.body.find('"', at) - at);
      std::string body = c.body;
      if (const std::size_t hole = body.find(kName); hole != std::string::npos) {
        body.replace(hole, kName.size(), sent);
      }
      nuvra::testing::FakeModelReply reply;
      reply.status = c.status;
      reply.content_type = "application/json";
      reply.pieces = {body};
      return reply;
    });
    MediaProviderRoute route;
    route.provider_id = "comfyui";
    route.base_url = fmt::format("http://127.0.0.1:{}", server.port());
    auto uploaded =
        upload_comfyui_input(ComfyUiClient{}, route, kPng, "image/png", "h3-image-ref", "png");
    // An ASSERT, because the next line reads the first element, which would not exist if nothing
    // had been sent.
    ASSERT_EQ(server.requests().size(), 1u) << c.name;
    const nuvra::testing::RecordedModelRequest sent = server.requests()[0];
    EXPECT_EQ(sent.target, "/upload/image") << c.name;
    // The file part first, then "type" and "subfolder".
    const std::size_t file_at = sent.body.find("name=\"image\"; filename=\"h3-image-ref-");
    const std::size_t type_at = sent.body.find("name=\"type\"\r\n\r\ninput\r\n");
    const std::size_t folder_at = sent.body.find("name=\"subfolder\"\r\n\r\nnuvra\r\n");
    // find() gives npos, the largest possible value, for a missing part. So if the last position
    // is not npos and the order holds, the two earlier parts were found as well.
    EXPECT_TRUE(file_at < type_at && type_at < folder_at && folder_at != std::string::npos)
        << c.name;
    if (!c.want) {
      EXPECT_EQ(uploaded.error(), c.want.error()) << c.name;
      continue;
    }
    ASSERT_TRUE(uploaded) << c.name << ": " << uploaded.error().message;
    // "nuvra/h3-image-ref-" + 36 characters of a v4 UUID + ".png".
    EXPECT_TRUE(uploaded->starts_with("nuvra/h3-image-ref-") && uploaded->ends_with(".png"))
        << *uploaded;
    EXPECT_EQ(uploaded->size(), std::string("nuvra/h3-image-ref-").size() + 36 + 4) << *uploaded;
    // The prefix "nuvra/h3-image-ref-" is 19 characters long. In a UUID the version digit follows
    // 8 characters, a dash, 4 characters and another dash, which puts it at index 14.
    EXPECT_EQ(uploaded->at(19 + 14), '4') << *uploaded;
  }
  // A MIME type that does not parse is refused before anything is sent.
  nuvra::testing::FakeModelServer idle;
  MediaProviderRoute route;
  route.provider_id = "comfyui";
  route.base_url = fmt::format("http://127.0.0.1:{}", idle.port());
  EXPECT_EQ(upload_comfyui_input(ComfyUiClient{}, route, kPng, "not a type", "x", "png").error(),
            comfyui_error("comfyui_input_invalid", "无法读取 ComfyUI 输入素材。"));
  EXPECT_TRUE(idle.requests().empty());
}

// The search for a segment prompt whose answer was lost, against scripted queue and history
// answers: queue entries win over the history, and only well-formed matches count.
TEST(ComfyUiReceiptSearch, QueueThenHistoryByTheExactClientId) {
  constexpr std::string_view kClient = "mj-7-segment-2";
  // One queue entry in ComfyUI's form: number, prompt id, graph, extra data and output nodes. The
  // search has to take the id from the second place and the client id from the fourth.
  const auto entry = [](std::string_view id, std::string_view client) {
    return fmt::format(R"([0,"{}",{{}},{{"client_id":"{}"}},[]])", id, client);
  };
  std::string crowded_history = "{";
  // Fills the history with 32 entries, as many as the search asks for, for segments 3 to 34.
  // Segments 20 to 29 begin with the wanted "mj-7-segment-2", so comparing only the beginning
  // would find a wrong prompt.
  for (int i = 0; i < 32; ++i) {
    crowded_history +=
        fmt::format(R"({}"h{}":{{"prompt":{}}})", i == 0 ? "" : ",", i,
                    entry(fmt::format("h{}", i), fmt::format("mj-7-segment-{}", i + 3)));
  }
  crowded_history += "}";
  struct Case {
    std::string name;
    int queue_status;
    std::string queue;
    int history_status;
    std::string history;
    std::expected<std::optional<std::string>, std::string> expected;
    // Tells whether the history may be requested at all: a match in the queue, or a refused queue
    // request, must end the search after one request.
    bool history_asked;
  };
  // Not finding the prompt is a normal result, an empty optional, while a refused or unreadable
  // answer is an error. The two must stay apart, since an error does not mean that the prompt is
  // absent. A queue that is an empty array or has an object in place of a list counts as holding
  // no entries, and of two matches in the history the smaller key wins.
  const std::vector<Case> cases = {
      {"running beats history", 200,
       fmt::format(R"({{"queue_running":[{}],"queue_pending":[]}})", entry("q-1", kClient)), 200,
       fmt::format(R"({{"h-1":{{"prompt":{}}}}})", entry("h-1", kClient)), std::string("q-1"),
       false},
      {"pending after running", 200,
       fmt::format(R"({{"queue_running":{{}},"queue_pending":[{},{}]}})", entry("q-0", "other"),
                   entry("q-2", kClient)),
       200, "{}", std::string("q-2"), false},
      {"no pending list", 200, fmt::format(R"({{"queue_running":[{}]}})", entry("q-3", kClient)),
       200, "{}", std::string("q-3"), false},
      {"unsafe queue id falls to history", 200,
       fmt::format(R"({{"queue_running":[{}],"queue_pending":[]}})", entry("..", kClient)), 200,
       fmt::format(R"({{"h-2":{{"prompt":{}}}}})", entry("h-2", kClient)), std::string("h-2"),
       true},
      {"history in key order", 200, "[]", 200,
       fmt::format(R"({{"h-b":{{"prompt":{}}},"h-a":{{"prompt":{}}}}})", entry("h-b", kClient),
                   entry("h-a", kClient)),
       std::string("h-a"), true},
      {"letter case differs", 200,
       fmt::format(R"({{"queue_running":[{}]}})", entry("q-4", "MJ-7-segment-2")), 200, "{}",
       std::optional<std::string>(), true},
      {"a full history without it", 200, R"({"queue_running":[],"queue_pending":[]})", 200,
       crowded_history, std::optional<std::string>(), true},
      {"queue refused", 503, "{}", 200, "{}",
       std::unexpected(std::string("查询 ComfyUI 分段回执失败：HTTP 503。")), false},
      {"history refused", 200, "{}", 404, "{}",
       std::unexpected(std::string("查询 ComfyUI 分段回执失败：HTTP 404。")), true},
      {"history not json", 200, "{}", 200, "<html>",
       std::unexpected(std::string("无法解析 ComfyUI 分段回执。")), true},
  };
  for (const Case& c : cases) {
    // A new server for each case starts with an empty log, so the request counts below belong to
    // this case alone.
    nuvra::testing::FakeModelServer server;
    server.respond_with([&](const nuvra::testing::RecordedModelRequest& r) {
      nuvra::testing::FakeModelReply reply;
      reply.content_type = "application/json";
      // Both requests come to the same server, so the answer is picked by the path, and whatever
      // is not the queue gets the history answer.
      const bool queue = r.target == "/queue";
      reply.status = queue ? c.queue_status : c.history_status;
      reply.pieces = {queue ? c.queue : c.history};
      return reply;
    });
    MediaProviderRoute route;
    route.provider_id = "comfyui";
    route.base_url = fmt::format("http://127.0.0.1:{}", server.port());
    route.api_key = "comfy-key";
    EXPECT_EQ(find_previs_segment_prompt(ComfyUiClient{}, route, kClient), c.expected) << c.name;
    const std::vector<nuvra::testing::RecordedModelRequest> sent = server.requests();
    ASSERT_FALSE(sent.empty()) << c.name;
    EXPECT_EQ(sent[0].method, "GET") << c.name;
    EXPECT_EQ(sent[0].target, "/queue") << c.name;
    EXPECT_EQ(sent[0].header("Authorization"), "Bearer comfy-key") << c.name;
    // The size is asserted first, because the check after it reads the second request.
    ASSERT_EQ(sent.size(), c.history_asked ? 2u : 1u) << c.name;
    if (c.history_asked) {
      EXPECT_EQ(sent[1].target, "/history?max_items=32") << c.name;
    }
  }
  // Nobody listening: the client's own unreachable text.
  MediaProviderRoute closed;
  closed.provider_id = "comfyui";
  {
    // Leaving this block destroys the server and frees its port, so the address was real but
    // nobody answers there any more. The address is copied into the route before that happens.
    nuvra::testing::FakeModelServer gone;
    closed.base_url = fmt::format("http://127.0.0.1:{}", gone.port());
  }
  EXPECT_EQ(find_previs_segment_prompt(ComfyUiClient{}, closed, kClient),
            std::unexpected(fmt::format(
                "连不上 ComfyUI（{}）。确认它已启动；在另一台电脑上运行时，启动参数要加 --listen。",
                closed.base_url)));
}

}  // namespace
}  // namespace nuvra::commands::capability_runtime::comfyui
