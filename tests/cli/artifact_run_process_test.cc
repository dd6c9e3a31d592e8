// Artifact runs of `nuvra runtime serve --mode model` as a process against the fake model
// server: the notifications and result of a markdown run, and a worker killed at any moment
// of its runs never leaves a manifest that disagrees with its document.
#include <gtest/gtest.h>
#include <boost/json/value.hpp>

#include <signal.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <random>
#include <thread>

#include "child_process.h"
#include "testing/fake_model_server.h"
#include "testing/test_environment.h"
#include "utils/json_reader.h"
#include "utils/json_writer.h"

namespace {

namespace bj = boost::json;
namespace fs = std::filesystem;
using nuvra::testing::FakeModelReply;
using nuvra::testing::FakeModelServer;
using nuvra_cli_test::Child;

// Drives a real nuvra child over line-based JSON-RPC while its model calls go to a fake server
// inside the test. A test first queues or installs replies, then calls start() to launch and
// initialize a worker, and writes it the lines built by prompt(). The worker leaves its documents
// and manifests below staging_, and that folder is what the tests inspect.
class ArtifactWorkerTest : public nuvra::testing::TestEnvironment {
 protected:
  void SetUp() override {
    TestEnvironment::SetUp();
    project_ = temp_path() / "project";
    staging_ = temp_path() / "staging";
    fs::create_directories(project_);
    // The temporary stream closes at the end of the statement, so the text is on disk before a
    // worker starts.
    std::ofstream(project_ / "README.md") << "The project readme.";
  }

  static FakeModelReply answer(const std::string& content) {
    FakeModelReply reply;
    reply.content_type = "application/json";
    // string_text has to supply the quotes and escapes itself: the raw pieces around it hold none
    // for the content value.
    reply.pieces = {R"({"choices":[{"message":{"content":)" + nuvra::json::string_text(content) +
                    R"(},"finish_reason":"stop"}]})"};
    return reply;
  }

  std::unique_ptr<Child> start() {
    nuvra_cli_test::Env e;
    e.set = {{"NUVRA_RUNTIME_TEXT_MODEL_BASE_URL", server_.base_url()},
             {"NUVRA_RUNTIME_TEXT_MODEL_API_KEY", "test-key"},
             {"NUVRA_RUNTIME_TEXT_MODEL_MODEL", "fake-model"},
             {"NUVRA_RUNTIME_TEXT_MODEL_PROVIDER_ID", "fake"},
             {"NUVRA_RUNTIME_ARTIFACT_STAGING_DIR", staging_.string()}};
    // An inherited proxy could carry the model requests away from the fake server, and an
    // inherited key could take the place of the test's.
    e.unset = {"OPENAI_API_KEY", "HTTP_PROXY", "http_proxy", "ALL_PROXY", "all_proxy"};
    auto child =
        std::make_unique<Child>(std::vector<std::string>{"runtime", "serve", "--protocol", "acp",
                                                         "--stdio", "--mode", "model"},
                                e);
    EXPECT_TRUE(child->write(R"({"jsonrpc":"2.0","id":0,"method":"initialize"})"
                             "\n"));
    // Taking the initialize reply here keeps it out of the lines a test counts, and means the
    // worker is up before a test's kill delay begins.
    auto init = child->read_line();
    EXPECT_TRUE(init.has_value());
    return child;
  }

  std::string prompt(int id, const std::string& run_id, const std::string& kind) const {
    bj::object envelope{{"artifactIntent", bj::object{{"kind", kind}, {"title", "Weekly"}}},
                        {"run", bj::object{{"runId", run_id}}},
                        {"binding", bj::object{{"cwd", project_.string()}}}};
    bj::object params{{"sessionId", "s1"},
                      {"prompt", bj::array{bj::object{{"type", "text"}, {"text", "write it"}}}},
                      {"_meta", bj::object{{"nuvraRunEnvelope", std::move(envelope)}}}};
    return nuvra::json::write(bj::object{{"jsonrpc", "2.0"},
                                         {"id", id},
                                         {"method", "session/prompt"},
                                         {"params", std::move(params)}}) +
           "\n";
  }

  // Being a fixture member, the server outlives the children, which are locals of the test bodies.
  FakeModelServer server_;
  fs::path project_, staging_;
};

TEST_F(ArtifactWorkerTest, MarkdownRunAnswersWithItsManifest) {
  server_.push(answer("```markdown\n# Weekly\nDone.\n```"));
  auto child = start();
  ASSERT_TRUE(child->write(prompt(3, "run-md", "markdown")));
  std::vector<bj::value> lines;
  // Notifications carry no id, so the first line with one is the response; a timeout or end of
  // output also ends the loop.
  while (auto line = child->read_line()) {
    lines.push_back(*nuvra::json::parse(*line));
    if (lines.back().as_object().contains("id")) break;
  }
  // Eight notifications and the response. Stopping here on a mismatch also keeps lines.back() from
  // being used on an empty vector.
  ASSERT_EQ(lines.size(), 9u);
  const bj::value& result = lines.back().at("result");
  const fs::path dir = staging_ / "run-md";
  EXPECT_EQ(result.at("output").at("artifact").at("url").as_string(),
            "file://" + (dir / "manifest.json").string());
  std::ifstream doc(dir / "artifact.md");
  // The fence lines are gone from the saved document and the last line has gained its line break.
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(doc), {}), "# Weekly\nDone.\n");
  // Markdown with a capital letter is not an artifact run: an ordinary turn answers it.
  server_.push(answer("plain reply"));
  ASSERT_TRUE(child->write(prompt(4, "run-cap", "Markdown")));
  std::optional<bj::value> last;
  while (auto line = child->read_line()) {
    last = *nuvra::json::parse(*line);
    if (last->as_object().contains("id")) break;
  }
  ASSERT_TRUE(last);
  EXPECT_FALSE(fs::exists(staging_ / "run-cap"));
}

TEST_F(ArtifactWorkerTest, KilledWorkersLeaveOnlyConsistentManifests) {
  // The fixed seed repeats the same delays in each run, though scheduling still shifts where the
  // kill lands.
  std::mt19937 random(7);
  // Long answers of different lengths, so a manifest paired with another run's document shows.
  server_.respond_with([](const nuvra::testing::RecordedModelRequest&) {
    static std::atomic<int> counter{0};
    const int n = ++counter;
    // The count runs on across rounds: answer 1 has 20997 x's and answer 2 has 21994, so no two
    // documents share a size.
    return answer("# Report " + std::to_string(n) + "\n" + std::string(20000 + 997 * n, 'x'));
  });
  for (int round = 0; round < 30; ++round) {
    auto child = start();
    ASSERT_TRUE(child->write(
        prompt(10 + round, "crash-" + std::to_string(round), round % 2 ? "markdown" : "html")));
    // Waits 0 to 39999 microseconds. After the kill, finish() drains the pipes and reaps the
    // worker, so nothing is still writing when the folders are read.
    std::this_thread::sleep_for(std::chrono::microseconds(random() % 40000));
    ::kill(child->pid(), SIGKILL);
    (void)child->finish();
  }
  std::size_t manifests = 0;
  // The iterator throws when staging_ does not exist, so at least one run must have got as far as
  // creating it.
  for (const auto& dir : fs::directory_iterator(staging_)) {
    const fs::path manifest = dir.path() / "manifest.json";
    // A run killed before its manifest appeared is a valid outcome; only a manifest makes a
    // promise about a document.
    if (!fs::exists(manifest)) continue;
    ++manifests;
    std::ifstream in(manifest);
    const std::string text{std::istreambuf_iterator<char>(in), {}};
    auto parsed = nuvra::json::parse(text);
    ASSERT_TRUE(parsed.has_value()) << manifest;
    const fs::path document =
        dir.path() / std::string(parsed->at("content").at("path").as_string());
    ASSERT_TRUE(fs::exists(document)) << document;
    EXPECT_EQ(fs::file_size(document), parsed->at("content").at("bytes").to_number<std::uint64_t>())
        << document;
  }
  // Not a count goal: the kills must not all land before the first write.
  RecordProperty("manifests", static_cast<int>(manifests));
}

}  // namespace
