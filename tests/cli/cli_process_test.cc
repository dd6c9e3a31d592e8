// `nuvra` as a process: parsing edge cases and exit codes, the exact JSON shapes, colour on a
// terminal, the runtime read-outs and the daemon switches.
#include <fstream>
#include <regex>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <boost/json/value.hpp>

#include "child_process.h"
#include "testing/files.h"
#include "testing/test_environment.h"
#include "utils/json_reader.h"
#include "utils/json_writer.h"

namespace {

using nuvra_cli_test::Env;
using nuvra_cli_test::run_nuvra;
using nuvra_cli_test::run_on_pty;

// Runs nuvra as a separate process and checks what its caller sees: exit code, standard output and
// standard error. run_nuvra keeps the two streams apart through pipes, while run_on_pty puts both
// on one terminal, so the colour test finds error text in `out`. The fixture adds nothing to
// TestEnvironment, whose temp_path() and data_dir() place files for the child. parse() and
// expect_canonical_json() read the JSON output and check its layout. In these tests exit code 2
// means the arguments did not parse, and 1 that the work itself failed.
class CliProcessTest : public nuvra::testing::TestEnvironment {};

boost::json::value parse(const std::string& text) {
  auto value = nuvra::json::parse(text);
  // ASSERT needs a function returning void, so bad text is recorded as a failure here and comes
  // back as null.
  EXPECT_TRUE(value.has_value()) << text;
  return value ? *value : boost::json::value();
}

// Every JSON document is pretty, key-sorted at every level and ends with one line break:
// exactly what the writer gives for the parsed value.
void expect_canonical_json(const std::string& text) {
  EXPECT_EQ(nuvra::json::write(parse(text), nuvra::json::Style::kPretty) + "\n", text);
}

// Stops right before the message value, so a test can append the exact message or check only the
// start. Keys are sorted, which puts "message" last in the error object.
constexpr const char* kInvalidArgumentsHead =
    "{\n  \"error\": {\n    \"code\": \"invalid_arguments\",\n    \"example\": null,\n"
    "    \"hint\": \"Run nuvra --help for usage.\",\n    \"message\": ";

TEST_F(CliProcessTest, NoArgumentsPrintsTheHelpOnStandardErrorWithCodeTwo) {
  const auto r = run_nuvra({});
  EXPECT_EQ(r.exit_code, 2);
  EXPECT_EQ(r.out, "");
  EXPECT_NE(r.err.find("Usage: nuvra"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("Run nuvra <command> --help for command-specific examples."),
            std::string::npos);
}

TEST_F(CliProcessTest, JsonAloneIsTheInvalidArgumentsObject) {
  const auto r = run_nuvra({"--json"});
  EXPECT_EQ(r.exit_code, 2);
  EXPECT_EQ(r.out, "");
  // The "\\n" is a JSON escape inside the message, a backslash and an n in the output; the plain
  // "\n" are real line breaks between the rows.
  EXPECT_EQ(r.err, std::string(kInvalidArgumentsHead) +
                       "\"A subcommand is required\\nRun with --help for more information.\"\n"
                       "  },\n  \"ok\": false\n}\n");
}

TEST_F(CliProcessTest, UnknownOptionIsJsonOnlyWhenJsonStandsBeforeDashes) {
  struct Case {
    std::vector<std::string> args;
    bool json;
  };
  // After "--" the word --json is an operand, so the report stays plain text. Before it, --json
  // counts even when it follows the unknown option or a bad value.
  const std::vector<Case> cases = {
      {{"version", "--bogus", "--json"}, true},
      {{"--json", "version", "--bogus"}, true},
      {{"version", "--bogus"}, false},
      {{"version", "--", "--json"}, false},
      {{"runtime", "serve", "--stdio", "--mode", "bogus", "--json"}, true},
  };
  for (const Case& c : cases) {
    const auto r = run_nuvra(c.args);
    SCOPED_TRACE(c.args.back());
    EXPECT_EQ(r.exit_code, 2);
    EXPECT_EQ(r.out, "");
    if (c.json) {
      // rfind with position 0 can match only at the start, which makes this a prefix test.
      EXPECT_EQ(r.err.rfind(kInvalidArgumentsHead, 0), 0u) << r.err;
      const auto doc = parse(r.err);
      const std::string message(doc.at("error").at("message").as_string());
      EXPECT_NE(message.find("Run with --help for more information."), std::string::npos);
      expect_canonical_json(r.err);
    } else {
      EXPECT_EQ(r.err.find('{'), std::string::npos) << r.err;
      EXPECT_NE(r.err.find("Run with --help for more information."), std::string::npos);
    }
  }
}

TEST_F(CliProcessTest, HelpAndVersionRequestsGoToStandardOutputWithCodeZero) {
  // The first element names its type so that the braced list can be deduced; the others then
  // convert to it.
  for (const std::vector<std::string>& args : {std::vector<std::string>{"--help"},
                                               {"-h"},
                                               {"help"},
                                               {"runtime", "--help"},
                                               {"help", "runtime"},
                                               {"runtime", "serve", "--help"}}) {
    const auto r = run_nuvra(args);
    EXPECT_EQ(r.exit_code, 0) << args.back();
    EXPECT_NE(r.out.find("Usage: nuvra"), std::string::npos) << r.out;
    EXPECT_EQ(r.err, "");
  }
  const auto runtime_help = run_nuvra({"help", "runtime"});
  EXPECT_NE(runtime_help.out.find("nuvra runtime serve --protocol acp --stdio --mode model"),
            std::string::npos);
  // --version prints plain text even with --json, unlike the `version` command, which has a JSON
  // form.
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"--version"}, {"-V"}, {"--version", "--json"}}) {
    const auto r = run_nuvra(args);
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_EQ(r.out, "nuvra 2.9.30\n");
    EXPECT_EQ(r.err, "");
  }
}

// A command's help names the options its examples use, the global ones (`--json`) among them,
// each with what it does; `logs`' `--limit` stays the hidden older spelling of `--lines`.
TEST_F(CliProcessTest, TheOptionsACommandsExamplesUseAreListedInItsHelp) {
  const struct {
    const char* command;
    const char* example;  // a line after "Examples:"
    std::vector<std::string> options;
  } cases[] = {
      {"logs", "  nuvra logs -n 100", {"-n,--lines"}},
      {"logs", "  nuvra logs --limit 200 --json", {"--json"}},
      {"doctor", "  nuvra doctor --json", {"--json"}},
      {"runtime", "  nuvra runtime doctor --json", {"--json"}},
      {"support", "  nuvra support bundle --output /tmp/nuvra-support.zip --json", {"--json"}},
  };
  for (const auto& c : cases) {
    const auto r = run_nuvra({c.command, "--help"});
    ASSERT_EQ(r.exit_code, 0) << c.command;
    const std::size_t examples = r.out.find("\nExamples:\n");
    ASSERT_NE(examples, std::string::npos) << r.out;
    // The search starts at the Examples heading, so the same line earlier in the help would not
    // count.
    EXPECT_NE(r.out.find("\n" + std::string(c.example) + "\n", examples), std::string::npos)
        << r.out;
    // Only the text before the examples is searched for rows; otherwise an option used in an
    // example would pass as listed.
    const std::string listed = r.out.substr(0, examples);
    // Each option goes into the pattern unescaped, so it must hold no characters special to a
    // regex. A row like "  --json    Print JSON" matches: two spaces, the name, perhaps a value
    // name in capitals, at least two spaces of padding, then text.
    for (const std::string& option : c.options) {
      // The option's row: its names, then, after the padding, what it does.
      const std::regex row("\n  " + option + "[ =A-Z0-9]* {2,}\\S[^\\n]*\n");
      EXPECT_TRUE(std::regex_search(listed, row)) << option << ":\n" << r.out;
    }
  }
  // The older spelling still reads as `--lines`.
  const auto limited = run_nuvra({"logs", "--limit", "0"});
  // Zero is echoed in the heading, which shows that the value given to --limit arrived as the line
  // count.
  EXPECT_EQ(limited.exit_code, 0) << limited.err;
  EXPECT_NE(limited.out.find("Logs (last 0 lines)"), std::string::npos) << limited.out;
}

TEST_F(CliProcessTest, UndeclaredCommandsAndMissingSubcommandsDoNotParse) {
  // The last two cases differ from a command line that does parse only in --limit: the same ids
  // without it reach the reader and exit with 1 in CanonicalEventsReportsTheReaderCode. So the 2
  // here comes from the values 0 and 65. The case before them lacks --run-id.
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"nosuch"},
        {"live-artifacts"},
        {"video", "shorts", "clip.mp4"},
        {"runtime"},
        {"help", "nosuch"},
        {"runtime", "serve", "--protocol", "http", "--stdio"},
        {"runtime", "canonical-events", "--session-id", "s", "--turn-id", "t"},
        {"runtime", "canonical-events", "--session-id", "s", "--turn-id", "t", "--run-id", "r",
         "--limit", "0"},
        {"runtime", "canonical-events", "--session-id", "s", "--turn-id", "t", "--run-id", "r",
         "--limit", "65"}}) {
    const auto r = run_nuvra(args);
    EXPECT_EQ(r.exit_code, 2) << args.back();
    EXPECT_EQ(r.out, "");
  }
}

TEST_F(CliProcessTest, VersionCommandForScriptsAndPeople) {
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"version", "--json"}, {"--json", "version"}}) {
    const auto r = run_nuvra(args);
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_EQ(r.out, "{\n  \"version\": \"2.9.30\"\n}\n");
    EXPECT_EQ(r.err, "");
  }
  const auto text = run_nuvra({"version"});
  EXPECT_EQ(text.exit_code, 0);
  // Standard output holds the version line alone, so a script capturing it needs no filtering; the
  // descriptive line goes to standard error.
  EXPECT_EQ(text.out, "nuvra 2.9.30\n");
  EXPECT_NE(text.err.find("nuvra 2.9.30 agent-ready headless operations\n"), std::string::npos);
  EXPECT_EQ(text.err.find("\x1b["), std::string::npos);
}

TEST_F(CliProcessTest, ColourOnlyOnATerminalWithoutNoColor) {
  // The second list of Env is what the child must not inherit: a NO_COLOR in the tester's shell
  // would turn the colour off and fail the test.
  const auto coloured = run_on_pty({"runtime", "doctor"}, Env{{}, {"NO_COLOR"}});
  EXPECT_EQ(coloured.exit_code, 0);
  // Each expected text stays within one line, since a terminal may turn "\n" into "\r\n".
  EXPECT_NE(coloured.out.find("\x1b[2m==\x1b[0m \x1b[1mNuvra Runtime\x1b[0m"), std::string::npos)
      << coloured.out;
  const auto error = run_on_pty({"runtime", "serve"}, Env{{}, {"NO_COLOR"}});
  EXPECT_EQ(error.exit_code, 1);
  EXPECT_NE(error.out.find("\x1b[1m\x1b[31merror:\x1b[39m\x1b[0m nuvra runtime serve"),
            std::string::npos);

  // Three ways to lose colour: NO_COLOR present though empty, the --no-color flag on a terminal,
  // and pipes in place of a terminal.
  const auto empty_no_color = run_on_pty({"runtime", "doctor"}, Env{{{"NO_COLOR", ""}}, {}});
  const auto flag = run_on_pty({"--no-color", "runtime", "serve"}, Env{{}, {"NO_COLOR"}});
  const auto piped = run_nuvra({"runtime", "serve"}, {}, Env{{}, {"NO_COLOR"}});
  // The terminal runs leave err empty and carry everything in out; the check on err matters for
  // the piped run.
  for (const auto* r : {&empty_no_color, &flag, &piped}) {
    EXPECT_EQ(r->out.find('\x1b'), std::string::npos) << r->out;
    EXPECT_EQ(r->err.find('\x1b'), std::string::npos) << r->err;
  }
  // Shows the plain heading was printed, so the missing escapes are not just missing output.
  EXPECT_NE(empty_no_color.out.find("== Nuvra Runtime"), std::string::npos);
}

TEST_F(CliProcessTest, ServeWithoutStdioIsAnUnsupportedTransport) {
  // These arguments parse, so leaving out --stdio gives exit code 1 and an error code of its own,
  // not the invalid_arguments report with code 2.
  const auto r = run_nuvra({"runtime", "serve", "--protocol", "acp", "--json"});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err,
            "{\n  \"error\": {\n    \"code\": \"unsupported_runtime_transport\",\n"
            "    \"example\": \"nuvra runtime serve --protocol acp --stdio\",\n"
            "    \"hint\": \"Nuvra Runtime serves ACP over stdin/stdout and is governed by Nuvra "
            "Runtime Layer.\",\n"
            "    \"message\": \"nuvra runtime serve currently supports only --protocol acp "
            "--stdio\"\n  },\n  \"ok\": false\n}\n");
  // Without --json the same message, hint and example come as three prefixed lines. Leaving out
  // --protocol as well changes nothing in the text.
  const auto text = run_nuvra({"runtime", "serve"});
  EXPECT_EQ(text.err,
            "error: nuvra runtime serve currently supports only --protocol acp --stdio\n"
            "hint: Nuvra Runtime serves ACP over stdin/stdout and is governed by Nuvra Runtime "
            "Layer.\n"
            "example: nuvra runtime serve --protocol acp --stdio\n");
}

TEST_F(CliProcessTest, RuntimeDoctorTextAndJson) {
  // Both key variables are removed, so a key in the tester's environment cannot turn
  // missing_config into ready.
  const Env no_key{{}, {"NUVRA_RUNTIME_TEXT_MODEL_API_KEY", "OPENAI_API_KEY"}};
  const auto text = run_nuvra({"runtime", "doctor"}, {}, no_key);
  EXPECT_EQ(text.exit_code, 0);
  EXPECT_EQ(text.out,
            "\n== Nuvra Runtime\n  version: 2.9.30\n  transport: ACP stdio\n"
            "  model configuration: missing_config\n"
            "  CLI process configuration only; no live model or desktop supervisor probe.\n");

  struct Case {
    std::optional<std::string> key;
    bool configured;
    std::string status;
    // A provider with its key saved in the AI configuration, made the primary model.
    bool saved_provider = false;
  };
  const std::filesystem::path config =
      data_dir() / "state" / "runtime" / "nuvra-runtime-config.json";
  // A key of blanks counts as configured but does not make the model ready. The saved provider
  // must stay the last case: its file remains in the data folder, and a later case expecting
  // missing_config would find it.
  for (const Case& c : std::vector<Case>{{std::nullopt, false, "missing_config"},
                                         {"   ", true, "missing_config"},
                                         {"sk-test", true, "ready"},
                                         {std::nullopt, true, "ready", true}}) {
    // A fresh copy for each case keeps one case's key from reaching the next.
    Env env = no_key;
    if (c.key) env.set["NUVRA_RUNTIME_TEXT_MODEL_API_KEY"] = *c.key;
    if (c.saved_provider) {
      // The primary model "saved/m-1" joins the provider's name, "saved", and the id of its model,
      // "m-1".
      nuvra::testing::write_file(
          config, R"({"models":{"providers":{"saved":{"baseUrl":"http://127.0.0.1:9/v1",)"
                  R"("apiKey":"sk-saved-key-123","models":[{"id":"m-1"}]}}},)"
                  R"("agents":{"defaults":{"model":{"primary":"saved/m-1"}}}})");
    }
    const auto r = run_nuvra({"runtime", "doctor", "--json"}, {}, env);
    EXPECT_EQ(r.exit_code, 0);
    expect_canonical_json(r.out);
    const auto doc = parse(r.out);
    EXPECT_EQ(doc.at("textModel").at("status"), c.status.c_str());
    EXPECT_EQ(doc.at("textModel").at("apiKeyConfigured"), c.configured);
    // The report carries the text model block twice, and the two must stay equal.
    EXPECT_EQ(doc.at("v02").at("textModel"), doc.at("textModel"));
    EXPECT_EQ(doc.at("readiness").at("modelProviderConnected"), c.status == "ready");
    // Adding or removing a reported fixture means changing this number too.
    EXPECT_EQ(doc.at("fixtures").as_array().size(), 23u);
    EXPECT_EQ(doc.at("observation").at("desktopSupervisorObserved"), false);
    EXPECT_EQ(doc.at("nuvraRuntimeSupervisor").at("observationScope"), "cli_process");
    // The report may say whether a key is set but must not show it, whether it came from the
    // environment or from the saved configuration.
    EXPECT_EQ(r.out.find("sk-test"), std::string::npos);
    EXPECT_EQ(r.out.find("sk-saved-key-123"), std::string::npos);
  }
}

TEST_F(CliProcessTest, WarmAcceptanceReport) {
  // A session key of blanks is treated as not given, so the report makes up its own, checked below
  // by its "warm-acceptance-" prefix.
  const auto r = run_nuvra({"runtime", "warm-acceptance", "--session-key", "  ", "--json"});
  EXPECT_EQ(r.exit_code, 0);
  expect_canonical_json(r.out);
  const auto doc = parse(r.out);
  EXPECT_EQ(doc.at("kind"), "nuvra_runtime_warm_acceptance");
  EXPECT_EQ(doc.at("schemaVersion"), 1);
  const std::string generated(doc.at("generatedAt").as_string());
  // The last six characters are the UTC offset. For a shorter string the subtraction wraps around
  // and substr throws, which also fails the test.
  EXPECT_EQ(generated.substr(generated.size() - 6), "+00:00");
  // Writing and reading the value again puts both sides through the same parser. Objects compare
  // without regard to key order.
  EXPECT_EQ(parse(nuvra::json::write(doc.at("providerProjection"))),
            parse(R"({"envKeyCount":0,"envKeys":[],"status":"missing","valuesIncluded":false})"));
  const auto& skills = doc.at("skillManifestProjection");
  EXPECT_EQ(std::string(skills.at("sessionKey").as_string()).rfind("warm-acceptance-", 0), 0u);
  EXPECT_EQ(skills.at("mode"), "manifest_only");
  EXPECT_EQ(skills.at("pathsIncluded"), false);
  EXPECT_EQ(doc.at("nuvraRuntimeSupervisor").at("provider"), "missing");
  EXPECT_EQ(doc.at("redaction"),
            "Provider values, provider tokens, raw prompts, skill file contents, and connector "
            "outputs are not included.");

  // Blanks around a given key are trimmed: " k1 " is reported as "k1".
  const auto given = run_nuvra({"runtime", "warm-acceptance", "--session-key", " k1 ", "--json"});
  EXPECT_EQ(parse(given.out).at("skillManifestProjection").at("sessionKey"), "k1");
  const auto text = run_nuvra({"runtime", "warm-acceptance"});
  EXPECT_EQ(text.exit_code, 0);
  EXPECT_EQ(text.out, "Nuvra Runtime warm acceptance trigger completed.\n");
}

TEST_F(CliProcessTest, CanonicalEventsReportsTheReaderCode) {
  // Ends with --run-id and no value, so each use has to push the run id first; --json pushed
  // before it would stand in the value's place.
  const std::vector<std::string> base = {
      "runtime", "canonical-events", "--session-id", "s", "--turn-id", "t", "--run-id"};
  auto args = base;
  args.push_back("r");
  args.push_back("--json");
  // The data folder has no app.db at this point, so the read fails on storage. The report gives
  // only the fixed code as its message, with hint and example null.
  const auto missing_db = run_nuvra(args);
  EXPECT_EQ(missing_db.exit_code, 1);
  EXPECT_EQ(missing_db.out, "");
  EXPECT_EQ(missing_db.err,
            "{\n  \"error\": {\n    \"code\": \"command_failed\",\n    \"example\": null,\n"
            "    \"hint\": null,\n    \"message\": \"headless_storage_failed\"\n  },\n"
            "  \"ok\": false\n}\n");
  auto blank = base;
  blank.push_back("   ");
  // A run id of blanks gets past the parser, hence 1 and not 2, and is turned down with a
  // different code from the missing database.
  const auto rejected = run_nuvra(blank);
  EXPECT_EQ(rejected.exit_code, 1);
  EXPECT_EQ(rejected.err, "error: headless_canonical_rejected\n");
  // The read-out never creates the database.
  EXPECT_FALSE(std::filesystem::exists(data_dir() / "state" / "app.db"));
}

// The one-shot switch wins wherever it stands and whatever follows it; with nothing due it
// scans once and ends with 0, and a scan that cannot claim ends with 1.
TEST_F(CliProcessTest, TheOneShotSwitchRunsBeforeParsing) {
  // Each line would end differently if parsing came first: `version` would print the version, and
  // --bogus would be an unknown option with exit code 2.
  for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
           {"--nuvra-scheduled-tasks-run-once", "version"},
           {"--nuvra-scheduled-tasks-daemon", "--nuvra-scheduled-tasks-run-once"},
           {"--bogus", "--nuvra-scheduled-tasks-run-once"}}) {
    // NUVRA_LOG is removed because an inherited log setting could hide the lines looked for on
    // standard error.
    const auto r = run_nuvra(args, {}, Env{{}, {"NUVRA_LOG"}});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.out, "");
    EXPECT_NE(r.err.find("[ScheduledTasks] one-shot daemon executed 0 tasks"), std::string::npos)
        << r.err;
    EXPECT_NE(r.err.find("nuvra::startup"), std::string::npos) << r.err;
  }
  // A data folder that is a file: the claim cannot open app.db.
  const std::string blocked = (temp_path() / "blocked").string();
  // The temporary stream closes at once, so the file exists before the child starts. With
  // NUVRA_DATA_DIR naming a regular file, no path below it can be opened or created.
  std::ofstream(blocked) << "x";
  const auto failed = run_nuvra({"--nuvra-scheduled-tasks-run-once"}, {},
                                Env{{{"NUVRA_DATA_DIR", blocked}}, {"NUVRA_LOG"}});
  EXPECT_EQ(failed.exit_code, 1);
  // Only the fixed start of the message is checked; the reason after the colon is left open.
  EXPECT_NE(failed.err.find("[ScheduledTasks] one-shot daemon failed: "), std::string::npos)
      << failed.err;
}

}  // namespace
