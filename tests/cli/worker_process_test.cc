// `nuvra runtime serve --protocol acp --stdio` as the desktop drives it: one long pipe
// exchange over every method, then the ways the worker ends.
#include <filesystem>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>
#include <boost/json/value.hpp>

#include "child_process.h"
#include "testing/files.h"
#include "testing/test_environment.h"
#include "utils/json_reader.h"

namespace {

namespace fs = std::filesystem;
using nuvra_cli_test::Child;
using nuvra_cli_test::run_nuvra;

// Adds one path helper to the test environment. The tests talk to a real worker process through
// its pipes and look at the files it keeps under the data directory of this environment.
class WorkerProcessTest : public nuvra::testing::TestEnvironment {
 protected:
  // The tests read here what the worker wrote and also plant files for it to load, so this path
  // has to match the one the worker uses for its session bindings.
  fs::path sessions_dir() const {
    return data_dir() / "state" / "runtime" / "query-engine-sessions";
  }
};

// A parse failure is recorded with the offending text but does not stop the test; the caller gets
// a null value, which then fails whatever it is compared with.
boost::json::value parse_json(const std::string& text) {
  auto value = nuvra::json::parse(text);
  EXPECT_TRUE(value.has_value()) << text;
  return value ? *value : boost::json::value();
}

// Sends one line and returns the `count` lines it is answered with.
std::vector<boost::json::value> exchange(Child& child, const std::string& line, int count) {
  // The line break added here is what completes a request, so callers pass the line without one.
  EXPECT_TRUE(child.write(line + "\n"));
  std::vector<boost::json::value> replies;
  // `count` has to be exactly what the worker sends. If it is too low, the surplus line stays in
  // the pipe and the next exchange takes it for its own reply; if it is too high, the loop asks
  // for a line that is not coming.
  for (int i = 0; i < count; ++i) {
    auto reply = child.read_line();
    EXPECT_TRUE(reply.has_value()) << "no reply " << i << " to " << line;
    // After one missing reply the rest are not awaited, so the result can be shorter than `count`.
    // Callers check its size before they index it.
    if (!reply) break;
    replies.push_back(parse_json(*reply));
  }
  return replies;
}

// For requests answered by a single line. With no reply it gives null, which the object check in
// expect_error turns into a failure.
boost::json::value one(Child& child, const std::string& line) {
  auto replies = exchange(child, line, 1);
  return replies.empty() ? boost::json::value() : replies.front();
}

// The id of the reply is not compared, so matching a reply to its request rests on reading them
// strictly in order.
void expect_error(const boost::json::value& reply, std::int64_t code, const std::string& message) {
  // Guards the member lookups below, which need an object. A fatal assertion in a helper leaves
  // only the helper; the calling test goes on.
  ASSERT_TRUE(reply.is_object()) << nuvra::json::parse("null").has_value();
  EXPECT_EQ(reply.at("jsonrpc"), "2.0");
  EXPECT_EQ(reply.at("error").at("code"), code);
  EXPECT_EQ(reply.at("error").at("message"), message.c_str());
}

using nuvra::testing::read_file;

// A bare member without surrounding braces, to be spliced into a `params` object: `"params":{` +
// kEnvelope + `}}` closes both params and the request. Its run id is the one the cancel request
// names later.
const std::string kEnvelope = R"("_meta":{"nuvraRunEnvelope":{"run":{"runId":"run-1"}}})";

// One worker serves the whole test, so the steps depend on their order: the session counters, the
// number of binding files and the text gathered on standard error all build on what was sent
// before.
TEST_F(WorkerProcessTest, OneSessionOverEveryMethod) {
  Child child({"runtime", "serve", "--protocol", "acp", "--stdio"});

  // initialize, also without an id.
  const auto init = one(child, R"({"jsonrpc":"2.0","method":"initialize"})");
  // The request had no id, yet it is answered, with a null id. The unknown method sent without an
  // id further down gets nothing.
  EXPECT_TRUE(init.at("id").is_null());
  EXPECT_EQ(init.at("result"),
            parse_json(R"({"protocolVersion":1,"serverCapabilities":{"streaming":true,)"
                       R"("sessionManagement":true},"serverInfo":{"name":"nuvra-runtime",)"
                       R"("version":"2.9.30"}})"));

  // Blank, invalid and non-object lines, and a method-less notification, get no reply: the
  // next reply belongs to the next request.
  child.write("   \n");
  // The one line here that leaves a trace: it accounts for the single message expected on standard
  // error at the end of the test.
  child.write("{not json\n");
  // Three lines in one write: an array, a string and a number. They are valid JSON, so they are
  // dropped without a message on standard error.
  child.write("[1,2]\n\"text\"\n42\n");
  child.write(R"({"jsonrpc":"2.0","method":"nuvra/unknown"})"
              "\n");
  // Answers to the worker's own requests (its permission request 9201) are dropped too.
  child.write(R"({"jsonrpc":"2.0","id":9201,"result":{"outcome":"allow"}})"
              "\n");
  child.write(R"({"jsonrpc":"2.0","id":9201,"error":{"code":-1,"message":"no"}})"
              "\n");
  // The first reply after eight silent lines. Had the same method without an id been answered,
  // this check would read that answer and still pass, but the next one would then be a line behind
  // and see "nuvra/unknown" where it expects an empty method name.
  expect_error(one(child, R"({"jsonrpc":"2.0","id":"u","method":"nuvra/unknown"})"), -32601,
               "Method not found: nuvra/unknown");
  // A message with neither a method nor an answer is still a request it cannot serve.
  expect_error(one(child, R"({"jsonrpc":"2.0","id":7})"), -32601, "Method not found: ");

  // session/new: envelope required; `_meta` that is not an object hides `metadata`.
  expect_error(one(child, R"({"jsonrpc":"2.0","id":1,"method":"session/new","params":{}})"), -32602,
               "Nuvra Runtime requires _meta.nuvraRunEnvelope for session/new.");
  // The envelope sits in `metadata`, but `_meta` is present as a string, and that is enough to
  // keep `metadata` from being consulted.
  expect_error(one(child, R"({"jsonrpc":"2.0","id":1,"method":"session/new","params":{"_meta":"x",)"
                          R"("metadata":{"nuvraRunEnvelope":{}}}})"),
               -32602, "Nuvra Runtime requires _meta.nuvraRunEnvelope for session/new.");
  const auto first =
      one(child, R"({"jsonrpc":"2.0","id":2,"method":"session/new","params":{)" + kEnvelope + "}}");
  // With no `_meta` at all, `metadata` is used. The envelope is null here and still accepted: the
  // key has to be present, while its value may be empty.
  const auto second =
      one(child, R"({"jsonrpc":"2.0","id":3,"method":"session/new","params":{"metadata":)"
                 R"({"nuvraRunEnvelope":null}}})");
  const std::string id1(first.at("result").at("sessionId").as_string());
  const std::string id2(second.at("result").at("sessionId").as_string());
  // rfind with position 0 can match only at the start, so this is a prefix test.
  EXPECT_EQ(id1.rfind("nuvra-native-", 0), 0u);
  // The suffix counts the sessions created by this worker. The two refused requests before used up
  // no number, so the first accepted one ends in 1 and the next in 2.
  EXPECT_EQ(id1.substr(id1.size() - 2), "-1");
  EXPECT_EQ(id2.substr(id2.size() - 2), "-2");
  EXPECT_EQ(first.at("result").at("models").at("currentModelId"), "nuvra-native-v0");
  EXPECT_EQ(first.at("result").at("modes").as_array().size(), 4u);
  EXPECT_EQ(first.at("result").at("modes").at(1),
            parse_json(R"({"id":"read-only","name":"Read Only"})"));
  EXPECT_TRUE(first.at("result").at("configOptions").as_array().empty());

  // The binding files: one per session, pretty JSON, no temporary file left.
  const auto binding = parse_json(read_file(sessions_dir() / (id1 + ".json")));
  EXPECT_EQ(binding.at("owner"), "nuvra-runtime-query-engine");
  EXPECT_EQ(binding.at("sessionId"), id1.c_str());
  EXPECT_EQ(binding.at("schemaVersion"), 1);
  // The whole object is compared, so a flag that is added, missing or turned true fails the test.
  EXPECT_EQ(binding.at("redaction"),
            parse_json(R"({"rawPromptIncluded":false,"rawAdapterPayloadIncluded":false,)"
                       R"("secretsIncluded":false})"));
  // Has to run before the two broken bindings are planted below, or the count would be 4. The
  // extension check is what would reveal a leftover temporary file.
  std::size_t files = 0;
  for (const auto& entry : fs::directory_iterator(sessions_dir())) {
    ++files;
    EXPECT_EQ(entry.path().extension(), ".json") << entry.path();
  }
  EXPECT_EQ(files, 2u);

  // session/load: restored, and each refusal text.
  const auto loaded = one(child, R"({"jsonrpc":"2.0","id":4,"method":"session/load","params":)"
                                 R"({"session_id":" )" +
                                     id1 + R"( "}})");
  // The id was sent under `session_id` with a space on either side. It comes back as `sessionId`
  // without them, so the worker accepts that spelling and trims the value.
  EXPECT_EQ(
      loaded.at("result"),
      parse_json(R"({"sessionId":")" + id1 +
                 R"(","restored":true,"stateSource":"durable_query_engine_session_binding"})"));
  {
    // Each stream is a temporary that closes at the end of its statement, so both files are
    // complete on disk before the worker is asked to load them. This one is valid JSON, but its
    // sessionId "x" differs from the id in the file name.
    std::ofstream(sessions_dir() / "nuvra-native-other.json") << R"({"sessionId":"x"})";
    std::ofstream(sessions_dir() / "nuvra-native-broken.json") << "{";
  }
  // An id to load and the refusal it must get; the error code is the same for every case.
  struct LoadCase {
    std::string id;
    std::string message;
  };
  // The first three ids are refused for their form: no suffix, a blank inside, a wrong prefix. The
  // fourth is well formed but has no file, and the last two meet the files planted above.
  for (const LoadCase& c : std::vector<LoadCase>{
           {"nuvra-native", "Nuvra Runtime received an invalid QueryEngine session id."},
           {"nuvra-native-a b", "Nuvra Runtime received an invalid QueryEngine session id."},
           {"other-native-12345", "Nuvra Runtime received an invalid QueryEngine session id."},
           {"nuvra-native-missing",
            "Nuvra Runtime cannot restore this QueryEngine session. Retry the Chat run to start "
            "a new model conversation."},
           {"nuvra-native-other",
            "Nuvra Runtime QueryEngine session binding does not match the requested session."},
           {"nuvra-native-broken", "Nuvra Runtime QueryEngine session binding is invalid."}}) {
    expect_error(one(child, R"({"jsonrpc":"2.0","id":5,"method":"session/load","params":)"
                            R"({"sessionId":")" +
                                c.id + R"("}})"),
                 -32013, c.message);
  }

  // session/prompt in echo mode: the chunk, then the result counting characters (the reply
  // is 84 bytes but 83 characters).
  const auto echo =
      exchange(child,
               R"({"jsonrpc":"2.0","id":"p1","method":"session/prompt","params":{)"
               R"("sessionId":"s1",)" +
                   kEnvelope + R"(,"prompt":[{"type":"text","text":"héllo"},{"text":"x"}]}})",
               2);
  // Stops the test here if a line is missing, since both elements are indexed below.
  ASSERT_EQ(echo.size(), 2u);
  const std::string reply_text =
      "Nuvra Runtime v0.1 received this run through the first-party ACP/CLI backend: héllo";
  // The update is a notification, so it has no id and names its session instead. That session,
  // "s1", was never created through session/new; the prompt is served all the same.
  EXPECT_EQ(echo[0],
            parse_json(R"({"jsonrpc":"2.0","method":"session/update","params":{"sessionId":)"
                       R"("s1","update":{"sessionUpdate":"agent_message_chunk","content":)"
                       R"({"type":"text","text":")" +
                       reply_text + R"("}}}})"));
  // The input count is 5 for "héllo", with é as one character although it takes two bytes. The
  // second block, which has no type, adds nothing to the text or the count. The total is 5 + 83 =
  // 88.
  EXPECT_EQ(echo[1],
            parse_json(R"({"jsonrpc":"2.0","id":"p1","result":{"stopReason":"end_turn",)"
                       R"("usage":{"inputTokens":5,"outputTokens":83,"totalTokens":88}}})"));

  // An empty prompt array; the session key defaults; a null fixture is no fixture.
  const auto empty = exchange(
      child,
      R"({"jsonrpc":"2.0","id":6,"method":"session/prompt","params":{"_meta":{)"
      R"("nuvraRunEnvelope":{},"adapterEnvironment":{"runtimeFixture":null}},"prompt":[]}})",
      2);
  // A prompt without content still gets both lines, the chunk and the result.
  ASSERT_EQ(empty.size(), 2u);
  EXPECT_EQ(empty[0].at("params").at("sessionId"), "nuvra-native-session");
  EXPECT_EQ(empty[1].at("result").at("usage").at("inputTokens"), 0);

  // Refusals of a prompt.
  expect_error(one(child, R"({"jsonrpc":"2.0","id":7,"method":"session/prompt","params":{}})"),
               -32602, "Nuvra Runtime requires _meta.nuvraRunEnvelope for session/prompt.");
  // The envelope is present this time, but it names an expected owner, and that alone turns the
  // accepted prompt into a refusal.
  expect_error(one(child, R"({"jsonrpc":"2.0","id":8,"method":"session/prompt","params":{"_meta":)"
                          R"({"nuvraRunEnvelope":{"_nuvraExpectedManagedOwner":"acct-1"}}}})"),
               -32015, "cloud_model_step_admission_failed");
  // The counterpart of the null fixture accepted above: any real value would need fixtures, and
  // this worker has none.
  expect_error(
      one(child, R"({"jsonrpc":"2.0","id":9,"method":"session/prompt","params":{"_meta":)"
                 R"({"nuvraRunEnvelope":{},"adapterEnvironment":{"runtimeFixture":"text"}}}})"),
      -32602, "runtimeFixture requires the nuvra-runtime-fixtures build feature.");

  // Cancel of an answered prompt, and of a key with none.
  const auto late = one(child, R"({"jsonrpc":"2.0","id":10,"method":"session/cancel","params":)"
                               R"({"sessionId":"s1","runId":"run-1"}})");
  // Nothing to cancel is an ordinary result with `cancelled` false, not an error. This request
  // names the session and run of the echo prompt, whose result has already been read.
  EXPECT_EQ(late.at("result"), parse_json(R"({"cancelled":false})"));
  const auto none = one(child, R"({"jsonrpc":"2.0","id":11,"method":"session/cancel","params":)"
                               R"({"sessionId":"nobody"}})");
  EXPECT_EQ(none.at("result"), parse_json(R"({"cancelled":false})"));

  // A last line without "\n" is not handled; the end of input ends the worker cleanly.
  child.write(R"({"jsonrpc":"2.0","id":12,"method":"initialize"})");
  // No reply can be awaited for the unfinished line, so the test ends the worker and looks at what
  // it still wrote.
  const auto end = child.finish();
  EXPECT_EQ(end.exit_code, 0);
  EXPECT_EQ(end.out, "");
  // Compared as a whole: of all the odd lines sent in this test, only the unparsable one may be
  // reported.
  EXPECT_EQ(end.err, "[nuvra-runtime] ignored invalid JSON-RPC line\n");
}

// A model key is set, but no route is available. The failure has to arrive as the reply to the
// prompt, not as a worker that refuses to start.
TEST_F(WorkerProcessTest, ModelModeAnswersWithoutARoute) {
  Child child({"runtime", "serve", "--protocol", "acp", "--stdio", "--mode", "model"},
              {{{"NUVRA_RUNTIME_TEXT_MODEL_API_KEY", "k"}}, {}});
  // initialize is answered before any model is needed, so it works without a route.
  const auto init = one(child, R"({"jsonrpc":"2.0","id":1,"method":"initialize"})");
  EXPECT_EQ(init.at("result").at("serverInfo").at("name"), "nuvra-runtime");
  expect_error(one(child, R"({"jsonrpc":"2.0","id":2,"method":"session/prompt","params":{)" +
                              kEnvelope + R"(,"prompt":[{"text":"hi"}]}})"),
               -32011,
               "Nuvra Runtime model admission could not be loaded. errorKinds=route_unavailable");
  // A refused prompt does not count as a failure of the process.
  EXPECT_EQ(child.finish().exit_code, 0);
}

TEST_F(WorkerProcessTest, EndsAndFailures) {
  // No input at all: the worker meets the end of input at once, which is a normal end without
  // output.
  const auto empty = run_nuvra({"runtime", "serve", "--stdio"});
  EXPECT_EQ(empty.exit_code, 0);
  EXPECT_EQ(empty.out, "");
  EXPECT_EQ(empty.err, "");

  // The input holds a valid request, so the empty output shows that the mode is refused before
  // anything is answered.
  const auto fixture =
      run_nuvra({"runtime", "serve", "--stdio", "--mode", "fixture", "--fixture", "cancel"},
                R"({"jsonrpc":"2.0","id":1,"method":"initialize"})"
                "\n");
  EXPECT_EQ(fixture.exit_code, 1);
  EXPECT_EQ(fixture.out, "");
  EXPECT_EQ(fixture.err,
            "[nuvra-runtime] fixture mode requires the nuvra-runtime-fixtures build feature\n");

  // The first line is an ordinary literal because \xff has to become a real byte, one that can
  // never occur in UTF-8. A valid request follows it to show whether the worker goes on.
  const auto bad_utf8 =
      run_nuvra({"runtime", "serve", "--stdio"},
                "{\"jsonrpc\":\"2.0\",\"id\":\"\xff\",\"method\":\"initialize\"}\n"
                R"({"jsonrpc":"2.0","id":2,"method":"initialize"})"
                "\n");
  // Unlike invalid JSON, which is skipped, a line that is not UTF-8 ends the worker, and the valid
  // request after it stays unanswered.
  EXPECT_EQ(bad_utf8.exit_code, 1);
  EXPECT_EQ(bad_utf8.out, "");
  EXPECT_EQ(bad_utf8.err.rfind("[nuvra-runtime] stdio failed: ", 0), 0u) << bad_utf8.err;

  // A closed standard output is a write failure with exit code 1, not a death by SIGPIPE.
  Child closed({"runtime", "serve", "--stdio"});
  // Closed before the request is sent, so that the reply to it meets the closed pipe.
  closed.close_stdout();
  closed.write(R"({"jsonrpc":"2.0","id":1,"method":"initialize"})"
               "\n");
  const auto broken = closed.finish();
  EXPECT_EQ(broken.exit_code, 1);
  EXPECT_EQ(broken.err.rfind("[nuvra-runtime] stdio failed: ", 0), 0u) << broken.err;
}

}  // namespace
