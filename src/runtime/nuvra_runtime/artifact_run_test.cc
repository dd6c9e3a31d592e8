// Artifact runs: delivery checks, folder names, the project context and prompt, staging with its
// manifest, and whole runs against the fake model server.
#include "runtime/nuvra_runtime/artifact_run.h"

#include <gtest/gtest.h>

#include <fstream>

#include "runtime/nuvra_runtime/output_lines.h"
#include "testing/fake_model_server.h"
#include "testing/test_environment.h"
#include "utils/json_reader.h"
#include "utils/json_writer.h"

namespace nuvra::runtime::nuvra_runtime {
namespace {

namespace bj = boost::json;
namespace fs = std::filesystem;
using testing::FakeModelReply;
using testing::FakeModelServer;

// Text that doesn't parse is reported as a test failure with the text itself, and the caller goes
// on with a null value.
bj::value js(std::string_view text) {
  auto v = json::parse(text);
  EXPECT_TRUE(v.has_value()) << text;
  return v ? *v : bj::value();
}

// The stream is a temporary, so it is flushed and closed when the statement ends and the next line
// of a test can read the file. Binary mode keeps newlines and invalid UTF-8 bytes as given.
void write_file(const fs::path& p, std::string_view bytes) {
  std::ofstream(p, std::ios::binary) << bytes;
}

// A file that can't be opened reads as an empty string, so a missing document shows up as a failed
// comparison.
std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

// Runs one table through prepare_artifact_content for both kinds, comparing the delivered bytes
// exactly, or the refusal text when nothing may be delivered.
TEST(ArtifactDeliveryCheck, Cases) {
  const std::string html = "<html><head><title>T</title></head><body>x</body></html>";
  struct Case {
    std::string kind, title, answer;
    std::optional<std::string> document;  // nothing: refused
    std::string refusal = {};
  };
  // Both kinds share this text. An answer that is blank, or blank once its fence is removed,
  // counts as empty.
  const std::string empty =
      "Nuvra could not deliver an empty artifact. Generate the requested document before "
      "delivery.";
  const std::string incomplete =
      "Nuvra could not deliver this HTML document: the model returned incomplete HTML or plain "
      "text. A complete document with a title and body is required.";
  // The rows fix three rules. Markdown gets the trimmed title as a heading unless it opens with a
  // real one, and "#NoSpace" is not one. A fence is removed when it closes at the very end of the
  // answer and its tag suits the kind, so a trailing remark, an html tag on markdown or a missing
  // end keeps it. HTML needs the whole document and gains a doctype when none is there, while an
  // existing doctype is left as written.
  const std::vector<Case> cases = {
      {"markdown", "Notes", "word", "# Notes\n\nword\n"},
      {"markdown", " Notes ", "  word \n", "# Notes\n\nword\n"},
      {"markdown", "T", "# Own heading\nbody", "# Own heading\nbody\n"},
      {"markdown", "T", "#NoSpace", "# T\n\n#NoSpace\n"},
      {"markdown", "T", "```markdown\n# H\n```", "# H\n"},
      {"markdown", "T", "```Md\n# H\n```", "# H\n"},
      {"markdown", "T", "```\n```", std::nullopt, empty},
      {"markdown", "T", " \n\t ", std::nullopt, empty},
      {"html", "T", "   ", std::nullopt, empty},
      {"markdown", "T", "```\n# H\n```\nremark", "# T\n\n```\n# H\n```\nremark\n"},
      {"markdown", "T", "```html\n# H\n```", "# T\n\n```html\n# H\n```\n"},
      {"markdown", "T", "```htm\nx\n```", "# T\n\n```htm\nx\n```\n"},
      {"html", "T", "```html\n" + html, "<!doctype html>\n```html\n" + html + "\n"},
      {"html", "T", "```HTML\n" + html + "\n```", "<!doctype html>\n" + html + "\n"},
      {"html", "T", "```html5\n" + html + "\n```",
       "<!doctype html>\n```html5\n" + html + "\n```\n"},
      {"html", "T", "<HTML><HEAD><TITLE>T</TITLE></HEAD><BODY></BODY></HTML>",
       "<!doctype html>\n<HTML><HEAD><TITLE>T</TITLE></HEAD><BODY></BODY></HTML>\n"},
      {"html", "T", "<!DOCTYPE html>" + html, "<!DOCTYPE html>" + html + "\n"},
      {"html", "T", "<div>fragment</div>", std::nullopt, incomplete},
      {"html", "T", "plain prose", std::nullopt, incomplete},
  };
  for (const auto& c : cases) {
    auto got = prepare_artifact_content(c.kind, c.title, c.answer);
    if (c.document) {
      // The ASSERT has to come before the dereference, because reading a refused result's value is
      // undefined. It also ends the test at the first such row.
      ASSERT_TRUE(got.has_value()) << c.answer << ": " << got.error().text();
      EXPECT_EQ(*got, *c.document) << c.answer;
    } else {
      ASSERT_FALSE(got.has_value()) << c.answer;
      EXPECT_EQ(got.error().text(), c.refusal) << c.answer;
    }
  }
}

// Checks how a run id becomes one folder name: unsuitable characters turn into dashes, dashes at
// the ends go, and what is left empty, "." or ".." becomes "run".
TEST(ArtifactRunSegment, Cases) {
  // For "run 42/" plus a Greek letter the trailing replacements are trimmed, which leaves
  // "run-42". "-.-" loses its dashes, leaves "." and so ends as "run". The four-byte emoji gives
  // one dash, not four. Its literal is split before the b because a hex escape would otherwise
  // take that letter in as another digit.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"run-42_a.b", "run-42_a.b"},
      {"run 42/\xce\xb1", "run-42"},
      {"../x", "..-x"},
      {"///", "run"},
      {".", "run"},
      {"..", "run"},
      {"-.-", "run"},
      {"", "run"},
      {"a\xf0\x9f\x98\x80"
       "b",
       "a-b"},
  };
  for (const auto& [id, segment] : cases) EXPECT_EQ(artifact_run_segment(id), segment) << id;
}

// Puts each envelope through both readers, since they differ on purpose in how strict they are:
// "Markdown" and "HTML" don't start an artifact run, yet parsing accepts them and lowercases the
// kind.
TEST(ArtifactIntent, DispatchIsByteExactParsingIsNot) {
  struct Case {
    std::string envelope;
    bool artifact_run;
    // Holds the expected kind when parsing succeeds and the whole error text when it is refused.
    std::string kind_or_error;
    std::string title = {};
  };
  // The rows also show where the kind comes from. A blank artifactIntent.kind falls through to the
  // one under preflight, and capabilityIntent.artifactKind is read by the parser but doesn't start
  // a run. A number counts as a missing kind, not as an unsupported one.
  const std::vector<Case> cases = {
      {R"({"artifactIntent":{"kind":"markdown","title":" Report "}})", true, "markdown", "Report"},
      {R"({"artifactIntent":{"kind":" html "}})", true, "html", "Nuvra Runtime v0.8 artifact"},
      {R"({"artifactIntent":{"kind":"Markdown"}})", false, "markdown"},
      {R"({"preflight":{"artifactIntent":{"kind":"html","title":"P"}}})", true, "html", "P"},
      {R"({"artifactIntent":{"kind":"  "},"preflight":{"artifactIntent":{"kind":"html"}}})", true,
       "html", "Nuvra Runtime v0.8 artifact"},
      {R"({"preflight":{"capabilityIntent":{"artifactKind":"HTML"}}})", false, "html"},
      {R"({"artifactIntent":{"kind":"pdf"}})", false,
       "Nuvra Runtime v0.8 only supports markdown/html artifacts, got pdf."},
      {R"({"artifactIntent":{"kind":"DOCX"}})", false,
       "Nuvra Runtime v0.8 only supports markdown/html artifacts, got docx."},
      {R"({"artifactIntent":{"kind":7}})", false,
       "Nuvra Runtime v0.8 requires NuvraRunEnvelope artifactIntent.kind."},
      {"null", false, "Nuvra Runtime v0.8 requires NuvraRunEnvelope artifactIntent.kind."},
  };
  for (const auto& c : cases) {
    const bj::value envelope = js(c.envelope);
    EXPECT_EQ(is_artifact_run(envelope), c.artifact_run) << c.envelope;
    auto intent = parse_artifact_intent(envelope);
    // A row that should be refused but parses lands in the else branch and fails there, because
    // its expected text is a sentence and not a kind. A refused row that names a title fails at
    // the ASSERT.
    if (c.title.empty() && !intent) {
      EXPECT_EQ(intent.error().text(), c.kind_or_error) << c.envelope;
    } else {
      ASSERT_TRUE(intent.has_value()) << c.envelope;
      EXPECT_EQ(intent->kind, c.kind_or_error);
      // Rows without a title leave it unchecked, such as the "Markdown" one.
      if (!c.title.empty()) {
        EXPECT_EQ(intent->title, c.title);
      }
    }
  }
}

// Gives each context test an empty project folder inside the temporary directory and an envelope
// whose binding points at it.
class ArtifactContextTest : public testing::TestEnvironment {
 protected:
  void SetUp() override {
    TestEnvironment::SetUp();
    project_ = temp_path() / "project";
    fs::create_directories(project_);
  }
  // `extra` is spliced in after the binding object, so it must be empty or start with a comma, as
  // in `,"search":{...}`. The path is written as a JSON string, which escapes what needs escaping.
  bj::value envelope(std::string_view extra = "") const {
    return js(R"({"binding":{"cwd":)" + json::string_text(project_.string()) + "}" +
              std::string(extra) + "}");
  }
  fs::path project_;
};

// Six entries are created and two become hits. The rest drop out without an error: a blank file, a
// name that isn't on the list, a directory and a link that leads out of the folder.
TEST_F(ArtifactContextTest, ReadsOnlyTheCandidatesInsideTheFolder) {
  // Runs of spaces, tabs and newlines collapse to one space and the ends are trimmed, which gives
  // "hello world again".
  write_file(project_ / "README.md", "  hello \n\n  world\t again ");
  // Longer than kProjectContextSnippetChars, so 1200 of the 5000 characters remain.
  write_file(project_ / "CLAUDE.md", std::string(5000, 'x'));
  write_file(project_ / "TOOLS.md", " \n\t ");
  write_file(project_ / "other.md", "not a candidate");
  // A directory under a candidate's name is passed over; it doesn't fail the read.
  fs::create_directories(project_ / "MEMORY.md");
  write_file(temp_path() / "outside.md", "secret");
  // The name is on the list but the target lies outside the project, so its text must not reach
  // the context or the prompt.
  fs::create_symlink(temp_path() / "outside.md", project_ / "AGENTS.md");
  auto context = read_project_context(envelope(), "  make a report  ");
  ASSERT_TRUE(context.has_value()) << context.error().text();
  ASSERT_EQ(context->files.size(), 2u);
  // README.md comes before CLAUDE.md because the order is that of kProjectContextFiles; sorting by
  // name would swap them.
  EXPECT_EQ(context->files[0].name, "README.md");
  EXPECT_EQ(context->files[0].snippet, "hello world again");
  EXPECT_EQ(context->files[1].name, "CLAUDE.md");
  EXPECT_EQ(context->files[1].snippet, std::string(1200, 'x'));
  EXPECT_EQ(context->hit_count, 2u);
  EXPECT_EQ(context->query, "make a report");
  EXPECT_EQ(context->summary, "2 readonly project context files matched query 'make a report'");
  // "project_context.files" is listed when at least one file was read; the test below gets the
  // binding alone for an empty folder.
  EXPECT_EQ(context->source_kinds,
            (std::vector<std::string>{"project_context.files", "run_envelope.binding"}));
}

// Covers the wording for zero and one file and where the query comes from: the envelope's
// search.query, then the prompt, then the fixed words "project context" when the prompt is blank.
TEST_F(ArtifactContextTest, SummaryFormsAndQuerySources) {
  auto none = read_project_context(envelope(), "   ");
  // Finding no file is a valid result, not a refusal.
  ASSERT_TRUE(none.has_value());
  EXPECT_EQ(none->summary, "0 readonly project context files matched query 'project context'");
  EXPECT_EQ(none->source_kinds, std::vector<std::string>{"run_envelope.binding"});
  write_file(project_ / "README.md", "one");
  auto one = read_project_context(envelope(), "");
  EXPECT_EQ(one->summary, "1 readonly project context file matched query 'project context'");
  // Longer than the summary's limit on purpose: the context keeps all 200 characters while the
  // summary quotes the first 80.
  const std::string long_query(200, 'q');
  auto searched =
      read_project_context(envelope(R"(,"search":{"query":")" + long_query + R"("})"), "prompt");
  EXPECT_EQ(searched->query, long_query);
  EXPECT_EQ(searched->summary,
            "1 readonly project context file matched query '" + std::string(80, 'q') + "'");
}

// Four folders or files that make the context fail as a whole: no cwd, a missing folder, a cwd
// that is a file, and a candidate with unreadable text.
TEST_F(ArtifactContextTest, Refusals) {
  auto no_cwd = read_project_context(js(R"({"binding":{}})"), "x");
  EXPECT_EQ(no_cwd.error().text(),
            "Nuvra Runtime v0.8 requires NuvraRunEnvelope binding.cwd for readonly project "
            "context search.");
  auto missing = read_project_context(
      js(R"({"binding":{"cwd":)" + json::string_text((temp_path() / "nope").string()) + "}}"), "x");
  // Compares the start alone, because further text follows the colon.
  EXPECT_TRUE(missing.error().text().starts_with(
      "Nuvra Runtime v0.8 project context cwd is not readable: "));
  write_file(temp_path() / "file", "x");
  auto file = read_project_context(
      js(R"({"binding":{"cwd":)" + json::string_text((temp_path() / "file").string()) + "}}"), "x");
  EXPECT_EQ(file.error().text(), "Nuvra Runtime v0.8 project context cwd must be a directory.");
  // A good file next to a bad one: package.json is last on the list, so README.md has its turn
  // first, and the read is still refused as a whole. The byte 0xFF can't occur in valid UTF-8.
  write_file(project_ / "README.md", "fine");
  write_file(project_ / "package.json", "\xff\xfe bad");
  auto bad = read_project_context(envelope(), "x");
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().text(),
            "Nuvra Runtime v0.8 failed to read project context file package.json: stream did not "
            "contain valid UTF-8");
}

// Pins the prompt's layout for both kinds, built from the same context so that the HTML paragraph
// is the difference.
TEST(ArtifactPrompt, ElementsByKind) {
  // The size in bytes guards the guidance against accidental edits; a deliberate change to the
  // text must change this number too.
  EXPECT_EQ(artifact_quality_guidance().size(), 4426u);
  ReadonlyProjectContext context;
  context.summary = "S";
  context.files = {{"README.md", "snippet"}};
  // The spaces around the request are dropped, as "User request: ask" below shows.
  const std::string md = build_artifact_prompt(" ask ", context, {"markdown", "T"});
  const std::string html = build_artifact_prompt("ask", context, {"html", "T"});
  const std::string guidance(artifact_quality_guidance());
  // Shared by both kinds. The guidance already ends with a newline, so the one added here makes an
  // empty line before "Artifact kind".
  const std::string head =
      "Use the readonly Nuvra project context below to produce the requested artifact.\n"
      "Do not claim shell access, arbitrary file writes, browser access, or planner execution.\n" +
      guidance + "\n";
  // Compared in full, which also shows that nothing follows the last snippet, not even a newline.
  EXPECT_EQ(md, head +
                    "Artifact kind: markdown\nUser request: ask\nContext summary: S\n--- "
                    "README.md ---\nsnippet");
  // The HTML instructions sit between the summary and the files. Their beginning and end are
  // checked, not their whole wording.
  EXPECT_TRUE(html.starts_with(head + "Artifact kind: html\nUser request: ask\nContext summary: "
                                      "S\nProduce a complete standalone HTML document"));
  EXPECT_TRUE(html.ends_with("do not invent news.\n--- README.md ---\nsnippet"));
}

// Calls stage_artifact directly with a ready-made response, so these tests need no model server.
// The staging root is moved into the temporary directory through its environment variable.
class ArtifactStagingTest : public testing::TestEnvironment {
 protected:
  void SetUp() override {
    TestEnvironment::SetUp();
    staging_ = temp_path() / "staging";
    env_.set("NUVRA_RUNTIME_ARTIFACT_STAGING_DIR", staging_.string());
    route_.base_url = "http://127.0.0.1:1/v1";
    route_.model = "m";
    response_.model = "m";
    response_.provider_id = "p";
  }
  fs::path staging_;
  TextModelRoute route_;
  TextModelResponse response_;
  // Filled by position, in the field order of ReadonlyProjectContext: query, summary, source
  // kinds, files, hit count.
  ReadonlyProjectContext context_{
      "q", "1 readonly project context file matched query 'q'", {"run_envelope.binding"}, {}, 0};
};

// Follows one staged document through its files, the returned record and the manifest, and checks
// that all three agree.
TEST_F(ArtifactStagingTest, WritesDocumentAndSortedManifest) {
  response_.reply.text = "body";
  // The id contains a space and a slash. The folder, the artifact id and relativeDir use the
  // cleaned "run-42-x", while the manifest's run object keeps "run 42/x" as it came.
  const bj::value envelope = js(
      R"({"artifactIntent":{"kind":"markdown","title":"Weekly"},"run":{"runId":"run 42/x","sourceId":"chat"}})");
  auto staged = stage_artifact(envelope, context_, response_, route_);
  ASSERT_TRUE(staged.has_value()) << staged.error().text();
  const fs::path dir = staging_ / "run-42-x";
  EXPECT_EQ(read_file(dir / "artifact.md"), "# Weekly\n\nbody\n");
  // "# Weekly", two newlines, "body" and a final newline make 15 bytes, so the count covers the
  // finished document and not the four bytes the model sent.
  EXPECT_EQ(staged->byte_count, fs::file_size(dir / "artifact.md"));
  EXPECT_EQ(staged->artifact_id, "nuvra-runtime-v08-artifact-run-42-x");
  EXPECT_EQ(staged->media_type, "text/markdown");
  EXPECT_EQ(staged->content_url, "file://" + (dir / "artifact.md").string());
  EXPECT_EQ(staged->manifest_url, "file://" + (dir / "manifest.json").string());
  const std::string text = read_file(dir / "manifest.json");
  // Beginning with artifactId and ending with title matches keys in sorted order; the file closes
  // with the brace and no newline.
  EXPECT_TRUE(text.starts_with("{\n  \"artifactId\": ")) << text;
  EXPECT_TRUE(text.ends_with("\"title\": \"Weekly\"\n}")) << text;
  const bj::value manifest = js(text);
  // Parsing and writing the manifest again must give the same bytes, which ties its format to the
  // pretty style of the JSON writer.
  EXPECT_EQ(json::write(manifest, json::Style::kPretty), text);
  EXPECT_EQ(manifest.at("content").at("bytes").as_uint64() + 0, staged->byte_count);
  // The manifest's usage has three keys and no providerRequestId, unlike the usage sent to the
  // client. Counts the model didn't report are null.
  EXPECT_EQ(manifest.at("model").at("usage"),
            js(R"({"inputTokens":null,"outputTokens":null,"totalTokens":null})"));
  // Fields the envelope lacks are written as null. Comparing JSON objects ignores key order, so
  // this checks the contents and not the sorting.
  EXPECT_EQ(manifest.at("run"), js(R"({"runId":"run 42/x","runtimeBackend":null,
      "runtimeFamily":null,"sourceId":"chat","threadId":null})"));
  EXPECT_EQ(manifest.at("staging").at("relativeDir"), "run-42-x");
  EXPECT_EQ(manifest.at("source"), "chat");
  // The top-level backend has a default, while the run object just above shows null for the same
  // missing field.
  EXPECT_EQ(manifest.at("runtimeBackend"), "nuvra_native");
  EXPECT_EQ(manifest.at("model").at("baseUrl"), "http://127.0.0.1:1/v1");
  // The manifest names its folder by relativeDir alone, so the staging root must not appear
  // anywhere in its text.
  EXPECT_EQ(text.find(staging_.string()), std::string::npos) << "no absolute path";
}

// Stages HTML and then markdown under one run id. Both land in the folder "r", where the documents
// have different names but share one manifest.json.
TEST_F(ArtifactStagingTest, RerunReplacesItsKindAndKeepsTheOther) {
  response_.reply.text = "<html><head><title>a</title></head><body></body></html>";
  const bj::value html = js(R"({"artifactIntent":{"kind":"html"},"run":{"runId":"r"}})");
  ASSERT_TRUE(stage_artifact(html, context_, response_, route_).has_value());
  response_.reply.text = "second";
  const bj::value md = js(R"({"artifactIntent":{"kind":"markdown"},"run":{"runId":"r"}})");
  ASSERT_TRUE(stage_artifact(md, context_, response_, route_).has_value());
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(staging_ / "r")) {
    names.push_back(e.path().filename().string());
  }
  // Directory iteration has no defined order, so the names are sorted before the comparison.
  std::sort(names.begin(), names.end());
  // The exact list also shows that no temporary file was left behind by the renames.
  EXPECT_EQ(names, (std::vector<std::string>{"artifact.html", "artifact.md", "manifest.json"}));
  // The manifest describes the document staged last, although artifact.html is still there.
  EXPECT_EQ(js(read_file(staging_ / "r" / "manifest.json")).at("content").at("path"),
            "artifact.md");
}

// Covers two failures of staging: a refused document and a staging root from which no file URL can
// be built.
TEST_F(ArtifactStagingTest, RefusalWritesNothingAndRelativeRootFailsTheUrl) {
  response_.reply.text = "<p>fragment</p>";
  const bj::value html = js(R"({"artifactIntent":{"kind":"html"},"run":{"runId":"r"}})");
  auto refused = stage_artifact(html, context_, response_, route_);
  ASSERT_FALSE(refused.has_value());
  // is_empty throws for a missing folder, so this also shows that the run's folder exists by the
  // time the document is refused.
  EXPECT_TRUE(fs::is_empty(staging_ / "r"));

  // An empty variable counts as set and makes the root relative. The test moves into the temporary
  // directory first, so whatever is written lands there.
  const fs::path cwd = fs::current_path();
  fs::current_path(temp_path());
  env_.set("NUVRA_RUNTIME_ARTIFACT_STAGING_DIR", "");
  response_.reply.text = "x";
  auto relative =
      stage_artifact(js(R"({"artifactIntent":{"kind":"markdown"}})"), context_, response_, route_);
  // The current directory belongs to the whole process. It is restored before the ASSERT, which
  // leaves the test on failure and would otherwise strand later tests in the temporary folder.
  fs::current_path(cwd);
  ASSERT_FALSE(relative.has_value());
  EXPECT_EQ(relative.error().text(), "Build Nuvra Runtime v0.8 artifact content file URL failed");
}

// Unset and empty differ: unset falls back to the data directory, while the empty value above
// gives a relative root.
TEST_F(ArtifactStagingTest, DefaultRootIsUnderTheDataDirectory) {
  env_.unset("NUVRA_RUNTIME_ARTIFACT_STAGING_DIR");
  EXPECT_EQ(artifact_staging_root(), data_dir() / "runtime" / "nuvra-runtime" / "artifact-staging");
}

// Whole runs over a plain writer into memory, against the scripted model server.
class ArtifactRunTest : public ArtifactStagingTest {
 protected:
  void SetUp() override {
    ArtifactStagingTest::SetUp();
    project_ = temp_path() / "project";
    fs::create_directories(project_);
    write_file(project_ / "README.md", "Readme text");
  }

  // A complete, unstreamed chat completion. The content goes in as a JSON string, so fences,
  // quotes and newlines survive, and the usage of 3, 4 and 7 is what the result is later checked
  // against.
  static FakeModelReply answer(std::string_view content) {
    FakeModelReply reply;
    reply.content_type = "application/json";
    reply.pieces = {
        R"({"choices":[{"message":{"content":)" + json::string_text(content) +
        R"(},"finish_reason":"stop"}],"usage":{"prompt_tokens":3,"completion_tokens":4,"total_tokens":7}})"};
    return reply;
  }

  // Cancels the prompt once the model call's completion has been written.
  class CancelAfterModel final : public RpcOutput {
   public:
    // The cancellation is taken by value, so the test relies on its copies sharing one state:
    // cancelling this copy must be visible to the run.
    CancelAfterModel(RpcOutput& inner, RunCancellation c, bool armed)
        : inner_(inner), cancellation_(std::move(c)), armed_(armed) {}
    // Passes the bytes on first and cancels afterwards, so the completion line is already in the
    // sink when the run checks for a cancel.
    Status write_text(std::string_view bytes) override {
      Status s = inner_.write_text(bytes);
      // Both texts are needed. The model call's announcement has the id but not "completed", and
      // the search's completion has "completed" but another id. This expects a notification to
      // arrive in one write.
      if (armed_ && bytes.find("nuvra-runtime-v08-text-model") != std::string_view::npos &&
          bytes.find("completed") != std::string_view::npos) {
        cancellation_.cancel();
      }
      return s;
    }

   private:
    RpcOutput& inner_;
    RunCancellation cancellation_;
    bool armed_;
  };

  // Drives one whole run and returns its output lines as parsed JSON. The returned status goes to
  // `outcome_`, because a refused run and a cancelled one differ there and not just in their
  // lines.
  std::vector<bj::value> run(std::string_view envelope_text, bool with_route = true,
                             bool cancel_after_model = false) {
    MemoryLineSink sink;
    PlainWriter plain(sink);
    const std::optional<bj::value> id = bj::value(5);
    const bj::value params = js(R"({"sessionId":"s1"})");
    RunCancellation cancellation;
    CancelAfterModel out(plain, cancellation, cancel_after_model);
    PromptRun prompt{out, id, "s1", "write it", js(envelope_text), params, cancellation};
    // Stands in for the worker's loader. Without a route it passes an empty list on, and the run
    // must answer with kArtifactNoRoute whether that comes back as a refusal or as an empty list.
    const ArtifactRouteLoader loader = [&]() {
      std::vector<TextModelRoute> routes;
      if (with_route) {
        TextModelRoute r;
        r.base_url = server_.base_url();
        r.model = "fake-model";
        r.requested_model = "fake-model";
        r.provider_id = "fake";
        r.api_key = "k";
        routes.push_back(r);
      }
      return apply_run_model_route(std::move(routes), prompt.envelope);
    };
    outcome_ = run_artifact_prompt(prompt, loader);
    std::vector<bj::value> lines;
    for (const auto& l : sink.lines()) lines.push_back(js(l));
    return lines;
  }

  // Kind and run id are pasted in unescaped, so they must not contain quotes or backslashes; the
  // path is escaped.
  std::string envelope(std::string_view kind, std::string_view run_id = "run-1") const {
    return R"({"artifactIntent":{"kind":")" + std::string(kind) + R"("},"run":{"runId":")" +
           std::string(run_id) + R"("},"binding":{"cwd":)" + json::string_text(project_.string()) +
           "}}";
  }

  // Lists the update kinds in the order they were written. Replies have no "method" and are
  // skipped, so the size of the list is the number of updates. It checks the method and the
  // session id on the way.
  static std::vector<std::string> updates(const std::vector<bj::value>& lines) {
    std::vector<std::string> out;
    for (const auto& l : lines) {
      if (const bj::value* m = l.as_object().if_contains("method")) {
        out.push_back(std::string(l.at("params").at("update").at("sessionUpdate").as_string()));
        EXPECT_EQ(*m, "session/update");
        EXPECT_EQ(l.at("params").at("sessionId"), "s1");
      }
    }
    return out;
  }

  // One server serves all the runs of a test, and a reply has to be pushed for each run that gets
  // as far as the model call.
  FakeModelServer server_;
  fs::path project_;
  Status outcome_;
};

// The full successful path: a pair of updates for each of the three tool calls, then the file, the
// closing chunk and the reply.
TEST_F(ArtifactRunTest, MarkdownRunSendsEightUpdatesThenTheResult) {
  server_.push(answer("```md\n# Weekly\nAll good\n```"));
  auto lines = run(envelope("markdown"));
  ASSERT_TRUE(outcome_.has_value());
  EXPECT_EQ(updates(lines), (std::vector<std::string>{
                                "tool_call", "tool_call_update", "tool_call", "tool_call_update",
                                "tool_call", "tool_call_update", "file", "agent_message_chunk"}));
  // Eight updates and one reply.
  ASSERT_EQ(lines.size(), 9u);
  const bj::value& result = lines.back().at("result");
  EXPECT_EQ(lines.back().at("id"), 5);
  // The envelope has no title, so the message carries kArtifactDefaultTitle.
  const std::string message =
      "已生成 Markdown 文档：Nuvra Runtime v0.8 artifact。请在 Preview 打开；源文件已保存为 "
      "Nuvra artifact。";
  EXPECT_EQ(result.at("output").at("text").as_string(), message);
  EXPECT_EQ(result.at("usage"), js(R"({"inputTokens":3,"outputTokens":4,"totalTokens":7,
      "providerRequestId":null})"));
  const fs::path dir = staging_ / "run-1";
  // The md fence is gone, the answer's own heading keeps the title from being added, and a final
  // newline is appended.
  EXPECT_EQ(read_file(dir / "artifact.md"), "# Weekly\nAll good\n");
  EXPECT_EQ(result.at("output").at("artifact").at("url").as_string(),
            "file://" + (dir / "manifest.json").string());
  // Index 6 is the seventh line, the file update after the six tool-call updates.
  const bj::value& file = lines[6].at("params").at("update").at("content");
  EXPECT_EQ(file.at("preview").at("filename"), "artifact.md");
  EXPECT_EQ(file.at("mediaType").as_string(), kArtifactManifestMediaType);
  // An announcement carries no status; that comes with the update that completes it.
  EXPECT_FALSE(lines[0].at("params").at("update").as_object().contains("status"));
  EXPECT_EQ(lines[1].at("params").at("update").at("rawOutput").at("hitCount"), 1);
  // The model got the context, not a streamed request.
  const auto requests = server_.requests();
  ASSERT_EQ(requests.size(), 1u);
  // The body is raw JSON, so the newline before the snippet shows as a backslash and an n, hence
  // the doubled backslash here.
  EXPECT_NE(requests[0].body.find("--- README.md ---\\nReadme text"), std::string::npos);
  // Leaving "stream" out and sending false are both accepted; true is not.
  EXPECT_EQ(js(requests[0].body).as_object().if_contains("stream") == nullptr ||
                js(requests[0].body).at("stream") == false,
            true);
}

// Four runs that stop at different steps; the number of updates before the error shows how far
// each one came. A single reply is pushed because the last three end before the model call.
TEST_F(ArtifactRunTest, FailuresAnswerWithTheirCodes) {
  server_.push(answer("<div>fragment</div>"));
  auto fragment = run(envelope("html"));
  // The search and model pairs were sent; the document was refused before the writer was
  // announced.
  EXPECT_EQ(updates(fragment).size(), 4u);
  EXPECT_EQ(fragment.back().at("error").at("code"), -32033);
  EXPECT_TRUE(fragment.back().at("error").at("message").as_string().starts_with(
      "Nuvra could not deliver this HTML document"));
  EXPECT_FALSE(fs::exists(staging_ / "run-1" / "artifact.html"));

  // Stops after the search pair, since the routes are loaded before the model call is announced.
  auto no_route = run(envelope("html"), false);
  EXPECT_EQ(updates(no_route).size(), 2u);
  EXPECT_EQ(no_route.back().at("error"),
            js(R"({"code":-32031,"message":)" + json::string_text(kArtifactNoRoute) + "}"));

  // Without a binding the context is refused first, so the error is the whole output.
  auto no_cwd = run(R"({"artifactIntent":{"kind":"html"}})");
  ASSERT_EQ(no_cwd.size(), 1u);
  EXPECT_EQ(no_cwd[0].at("error").at("code"), -32030);

  // The folder is valid and the kind is not, so the run passes the search and stops at the intent.
  // It shares code -32033 with the refused fragment above, but comes after two updates instead of
  // four.
  auto bad_kind =
      run(R"({"preflight":{"capabilityIntent":{"artifactKind":"pdf"}},"binding":{"cwd":)" +
          json::string_text(project_.string()) + "}}");
  EXPECT_EQ(updates(bad_kind).size(), 2u);
  EXPECT_EQ(bad_kind.back().at("error").at("code"), -32033);
}

// The cancel is raised while the fourth update is being written, so the run has its answer but
// must not stage it.
TEST_F(ArtifactRunTest, CancelAfterTheAnswerStagesNothingAndReplies) {
  server_.push(answer("fine"));
  auto lines = run(envelope("markdown", "cancelled-run"), true, true);
  EXPECT_EQ(updates(lines).size(), 4u);
  ASSERT_FALSE(outcome_.has_value());
  EXPECT_EQ(outcome_.error().text(), kModelRequestCancelled);
  // Every line is a notification, which means that neither a result nor an error was written; the
  // caller learns of the cancel from the status alone.
  for (const auto& l : lines) EXPECT_TRUE(l.as_object().contains("method"));
  EXPECT_FALSE(fs::exists(staging_ / "cancelled-run" / "manifest.json"));
  EXPECT_FALSE(fs::exists(staging_ / "cancelled-run" / "artifact.md"));
}

}  // namespace
}  // namespace nuvra::runtime::nuvra_runtime
