// The argument checks of the command policies, as tables of inputs and the code or value each
// answers, and the path checks against a real working directory with links.
#include "domain/computer_use/policy_arguments.h"

#include <fstream>
#include <functional>

#include <gtest/gtest.h>
#include <boost/json.hpp>

#include "testing/test_environment.h"

namespace nuvra::domain::computer_use {
namespace {
namespace bj = boost::json;
namespace fs = std::filesystem;

// "" for a pass; the code otherwise.
template <class T>
std::string outcome(const PolicyArgument<T>& result) {
  return result ? std::string() : result.error();
}

struct TextCase {
  std::function<PolicyCheck(std::string_view)> check;
  std::string text;
  std::string code;
};

TEST(PolicyArgumentsTest, TextChecks) {
  auto token = [](std::string_view t) { return check_policy_token(t, "docker_tag"); };
  auto name = [](std::string_view t) { return check_policy_name(t, "directory_name"); };
  const std::string bad_tag = "docker_tag_invalid", bad_name = "directory_name_invalid";
  const std::vector<TextCase> cases = {
      {token, "", ""},
      {token, "registry.local:5000/app/web:1.2-rc_1", ""},
      {token, std::string(200, 'a'), ""},
      {token, std::string(201, 'a'), bad_tag},
      {token, "-tag", bad_tag},
      {token, "a..b", bad_tag},
      {token, "a b", bad_tag},
      {token, "a\\b", bad_tag},
      {token, "a\nb", bad_tag},
      {token, "tag$", bad_tag},
      {token, "t\xc3\xa9", bad_tag},
      {name, "", ""},
      {name, "my repo (copy) -x", ""},
      {name, std::string(121, 'n'), bad_name},
      {name, "a/b", bad_name},
      {name, "a\\b", bad_name},
      {name, std::string("a\0b", 3), bad_name},
      {name, "a\rb", bad_name},
      {check_git_repo_url, "https://github.com/owner/repo.git", ""},
      {check_git_repo_url, "https://gitlab.com/group/sub/project", ""},
      {check_git_repo_url, "https://bitbucket.org/team/repo", ""},
      {check_git_repo_url, "", "git_repo_host_not_allowed"},
      {check_git_repo_url, "https://github.com/", "git_repo_host_not_allowed"},
      {check_git_repo_url, "https://github.com.evil.example/x", "git_repo_host_not_allowed"},
      {check_git_repo_url, "http://github.com/owner/repo", "git_repo_host_not_allowed"},
      {check_git_repo_url, "git@github.com:owner/repo.git", "git_repo_host_not_allowed"},
      {check_git_repo_url, "https://github.com/o/r;rm", "git_repo_url_invalid"},
      {check_git_repo_url, "https://github.com/o/r|x", "git_repo_url_invalid"},
      {check_git_repo_url, "https://github.com/o/r x", "git_repo_url_invalid"},
      {check_git_repo_url, "--upload-pack=x", "git_repo_url_invalid"},
      {check_git_repo_url, "https://github.com/" + std::string(222, 'a'), "git_repo_url_invalid"},
      {check_package_name, "", ""},
      {check_package_name, "@scope/pkg@^1.2.0", ""},
      {check_package_name, "-g", "package_name_invalid"},
      {check_package_name, "https://evil.example/pkg.tgz", "package_name_invalid"},
      {check_package_name, "a b", "package_name_invalid"},
      {check_package_name, "a&&b", "package_name_invalid"},
      {check_package_name, std::string(161, 'p'), "package_name_invalid"},
  };
  for (const TextCase& c : cases) {
    auto result = c.check(c.text);
    EXPECT_EQ(result ? std::string() : result.error(), c.code) << c.text;
  }
}

struct ArgsCase {
  std::string args;
  std::string code;   // empty: passes
  std::string value;  // what it answers, as text
};

void run_cases(const std::vector<ArgsCase>& cases,
               const std::function<PolicyArgument<std::string>(const bj::value&)>& check) {
  for (const ArgsCase& c : cases) {
    auto result = check(bj::parse(c.args));
    EXPECT_EQ(outcome(result), c.code) << c.args;
    if (result) {
      EXPECT_EQ(*result, c.value) << c.args;
    }
  }
}

TEST(PolicyArgumentsTest, RequiredTextsReadOnlyTextsOfAnObject) {
  run_cases(
      {
          {R"({"query":"  node  "})", "", "node"},
          {R"({"query":"   "})", "process_query_required"},
          {R"({"query":7})", "process_query_required"},
          {R"({})", "process_query_required"},
          {R"(["node"])", "process_query_required"},
      },
      [](const bj::value& a) { return required_policy_text(a, "query", "process_query"); });
  for (auto [args, code] : std::vector<std::pair<std::string, std::string>>{
           {R"({"query":"node server.js"})", ""},
           {R"({"query":"a\nb"})", "process_query_invalid"},
           {R"({"query":")" + std::string(161, 'q') + "\"}", "process_query_invalid"},
           {R"({})", "process_query_required"},
       }) {
    auto result = check_process_query(bj::parse(args));
    EXPECT_EQ(result ? std::string() : result.error(), code) << args;
  }
}

TEST(PolicyArgumentsTest, GitMessagesAndRefs) {
  run_cases(
      {
          {R"({"message":"  Fix the parser  "})", "", "Fix the parser"},
          {R"({"message":""})", "git_commit_message_required"},
          {R"({"message":"line\nbreak"})", "git_commit_message_invalid"},
          {R"({"message":")" + std::string(501, 'm') + "\"}", "git_commit_message_invalid"},
      },
      git_commit_message_argument);
  run_cases(
      {
          {R"({"branch":" feature/v1.2_fix-3 "})", "", "feature/v1.2_fix-3"},
          {R"({"branch":""})", "git_ref_required"},
          {R"({})", "git_ref_required"},
          {R"({"branch":"-delete"})", "git_ref_invalid"},
          {R"({"branch":"a..b"})", "git_ref_invalid"},
          {R"({"branch":"main@{1}"})", "git_ref_invalid"},
          {R"({"branch":"release."})", "git_ref_invalid"},
          {R"({"branch":"release/"})", "git_ref_invalid"},
          {R"({"branch":"a b"})", "git_ref_invalid"},
          {R"({"branch":"a:b"})", "git_ref_invalid"},
          {R"({"branch":")" + std::string(241, 'r') + "\"}", "git_ref_invalid"},
      },
      git_ref_argument);
}

TEST(PolicyArgumentsTest, GitRemotes) {
  struct Case {
    std::string args;
    std::string code;
    GitRemoteRef remote = {};
    std::string both_code = {};  // `git_remote_and_ref_arguments`, where it differs
  };
  const std::vector<Case> cases = {
      {R"({})", "", {"origin", std::nullopt}, "git_ref_required"},
      {R"({"remote":"  ","branch":"  "})", "", {"origin", std::nullopt}, "git_ref_required"},
      {R"({"remote":"upstream","branch":"main"})", "", {"upstream", "main"}},
      {R"({"remote":"up_stream-2.x"})", "", {"up_stream-2.x", std::nullopt}, "git_ref_required"},
      {R"({"branch":"bad..ref"})", "git_ref_invalid"},
      {R"({"remote":"-o"})", "git_remote_invalid"},
      {R"({"remote":"a/b"})", "git_remote_invalid"},
      {R"({"remote":"git@host"})", "git_remote_invalid"},
      {R"({"remote":"https://x"})", "git_remote_invalid"},
      {R"({"remote":"a..b"})", "git_remote_invalid"},
  };
  for (const Case& c : cases) {
    auto remote = git_remote_argument(bj::parse(c.args));
    EXPECT_EQ(outcome(remote), c.code) << c.args;
    if (remote) {
      EXPECT_EQ(*remote, c.remote) << c.args;
    }
    auto both = git_remote_and_ref_arguments(bj::parse(c.args));
    EXPECT_EQ(outcome(both), c.both_code.empty() ? c.code : c.both_code) << c.args;
  }
}

TEST(PolicyArgumentsTest, ServerIdsPidsAndPorts) {
  run_cases(
      {
          {R"({"serverId":" web.app_1-x "})", "", "web.app_1-x"},
          {R"({})", "server_id_required"},
          {R"({"serverId":"../x"})", "server_id_invalid"},
          {R"({"serverId":"a/b"})", "server_id_invalid"},
          {R"({"serverId":"-x"})", "server_id_invalid"},
          {R"({"serverId":")" + std::string(81, 's') + "\"}", "server_id_invalid"},
      },
      dev_server_id_argument);
  const std::uint32_t own = 4242;
  for (auto [args, code] : std::vector<std::pair<std::string, std::string>>{
           {R"({"pid":2})", ""},
           {R"({"pid":4294967295})", ""},
           {R"({"pid":0})", "process_pid_invalid"},
           {R"({"pid":1})", "process_pid_invalid"},
           {R"({"pid":-5})", "process_pid_invalid"},
           {R"({"pid":4294967296})", "process_pid_invalid"},
           {R"({"pid":18446744073709551615})", "process_pid_invalid"},
           {R"({"pid":12.0})", "process_pid_invalid"},
           {R"({"pid":"12"})", "process_pid_invalid"},
           {R"({})", "process_pid_invalid"},
           {R"({"pid":4242})", "process_pid_protected"},
       }) {
    EXPECT_EQ(outcome(process_pid_argument(bj::parse(args), own)), code) << args;
  }
  EXPECT_EQ(outcome(process_pid_argument(bj::parse(R"({"pid":4294967295})"))), "");
  EXPECT_EQ(process_pid_argument(bj::parse(R"({"pid":4294967295})"), own).value(), 4294967295u);
  for (auto [args, code] : std::vector<std::pair<std::string, std::string>>{
           {R"({"port":1})", ""},
           {R"({"port":65535})", ""},
           {R"({"port":0})", "port_invalid"},
           {R"({"port":65536})", "port_invalid"},
           {R"({"port":-80})", "port_invalid"},
           {R"({"port":80.5})", "port_invalid"},
           {R"({"port":"80"})", "port_invalid"},
       }) {
    EXPECT_EQ(outcome(port_argument(bj::parse(args))), code) << args;
  }
  EXPECT_EQ(port_argument(bj::parse(R"({"port":8080})")).value(), 8080);
}

TEST(PolicyArgumentsTest, GitPathsBecomeOneArgumentVector) {
  using V = std::vector<std::string>;
  EXPECT_EQ(
      git_paths_command(bj::parse(R"({"paths":[" src/a.cc ","docs/read me.md"]})"), "add").value(),
      (V{"git", "add", "--", "src/a.cc", "docs/read me.md"}));
  bj::array many(129, bj::value("a"));
  bj::array most(128, bj::value("a"));
  EXPECT_EQ(outcome(git_paths_command(bj::object{{"paths", most}}, "restore")), "");
  struct Case {
    bj::value args;
    std::string code;
  };
  const std::vector<Case> cases = {
      {bj::object{{"paths", many}}, "git_paths_required"},
      {bj::parse(R"({"paths":[]})"), "git_paths_required"},
      {bj::parse(R"({"paths":"a"})"), "git_paths_required"},
      {bj::parse(R"({})"), "git_paths_required"},
      {bj::parse(R"({"paths":["/etc/passwd"]})"), "git_pathspec_invalid"},
      {bj::parse(R"({"paths":["ok","../up"]})"), "git_pathspec_invalid"},
      {bj::parse(R"({"paths":["a/../../b"]})"), "git_pathspec_invalid"},
      {bj::parse(R"({"paths":["--force"]})"), "git_pathspec_invalid"},
      {bj::parse(R"({"paths":["a\\b"]})"), "git_pathspec_invalid"},
      {bj::parse(R"({"paths":["  "]})"), "git_pathspec_invalid"},
      {bj::parse(R"({"paths":[3]})"), "git_pathspec_invalid"},
      {bj::parse(R"({"paths":["a\nb"]})"), "git_pathspec_invalid"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(outcome(git_paths_command(c.args, "add")), c.code) << bj::serialize(c.args);
  }
}

class PolicyPathTest : public testing::TestEnvironment {
 protected:
  void SetUp() override {
    TestEnvironment::SetUp();
    cwd_ = temp_path() / "project";
    outside_ = temp_path() / "outside";
    fs::create_directories(cwd_ / "src" / "deep");
    fs::create_directories(outside_);
    std::ofstream(cwd_ / "Dockerfile") << "FROM scratch\n";
    std::ofstream(cwd_ / "src" / "deep" / "t.test.js") << "";
    std::ofstream(outside_ / "secret.txt") << "";
    fs::create_symlink(outside_ / "secret.txt", cwd_ / "leak.txt");
    fs::create_symlink(outside_, cwd_ / "outlink");
    fs::create_symlink(cwd_ / "src" / "deep" / "t.test.js", cwd_ / "inlink.js");
    fs::create_symlink(outside_ / "gone", cwd_ / "dangling");
  }
  fs::path cwd_, outside_;
};

TEST_F(PolicyPathTest, WorkspaceFiles) {
  struct Case {
    std::string text;
    std::string code;
    std::string value = {};
  };
  const std::vector<Case> cases = {
      {"Dockerfile", "", "Dockerfile"},
      {"./src/./deep/t.test.js", "", "src/deep/t.test.js"},
      {"inlink.js", "", "src/deep/t.test.js"},
      {"leak.txt", "f_outside_workspace"},
      {"outlink/secret.txt", "f_outside_workspace"},
      {"../outside/secret.txt", "f_outside_workspace"},
      {(outside_ / "secret.txt").string(), "f_outside_workspace"},
      {std::string(1025, 'a'), "f_outside_workspace"},
      {"a\nb", "f_outside_workspace"},
      {"absent.txt", "f_missing"},
      {"dangling", "f_missing"},
      {"src", "f_not_file"},
  };
  for (const Case& c : cases) {
    auto result = check_workspace_file(cwd_, c.text, "f");
    EXPECT_EQ(outcome(result), c.code) << c.text;
    if (result) {
      EXPECT_EQ(*result, c.value) << c.text;
    }
  }
  EXPECT_EQ(outcome(check_workspace_file(cwd_ / "absent", "Dockerfile", "f")),
            "command_cwd_missing");
  EXPECT_EQ(test_file_argument(cwd_, bj::parse(R"({"testFile":" src/deep/t.test.js "})"),
                               "project_test_file")
                .value(),
            "src/deep/t.test.js");
  EXPECT_EQ(outcome(test_file_argument(cwd_, bj::parse("{}"), "project_test_file")),
            "project_test_file_required");
  EXPECT_EQ(outcome(test_file_argument(cwd_, bj::parse(R"({"testFile":"src"})"), "p")),
            "p_not_file");
}

TEST_F(PolicyPathTest, ArchiveDestinationsAndDockerContexts) {
  const std::string outside = "archive_destination_outside_workspace";
  for (auto [text, code] : std::vector<std::pair<std::string, std::string>>{
           {"out", ""},
           {"not/yet/made", ""},
           {".", ""},
           {"src/deep", ""},
           {"outlink/new", outside},
           {"dangling/new", outside},
           {"../outside", outside},
           {"/tmp/x", outside},
       }) {
    auto result = check_archive_destination(cwd_, text);
    EXPECT_EQ(result ? std::string() : result.error(), code) << text;
  }
  EXPECT_EQ(check_archive_destination(cwd_ / "absent", "out").error(), "command_cwd_missing");

  struct Case {
    std::string text;
    std::string code;
    std::string value = {};
  };
  for (const Case& c : std::vector<Case>{
           {"", "", "."},
           {".", "", "."},
           {"src/./deep", "", "src/deep"},
           {"outlink", "docker_context_invalid"},
           {"Dockerfile", "docker_context_invalid"},
           {"https://example.com/ctx", "docker_context_invalid"},
           {"../outside", "docker_context_invalid"},
           {"missing", "docker_context_missing"},
       }) {
    auto result = check_docker_context(cwd_, c.text);
    EXPECT_EQ(outcome(result), c.code) << c.text;
    if (result) {
      EXPECT_EQ(*result, c.value) << c.text;
    }
  }
  EXPECT_EQ(outcome(check_docker_context(cwd_ / "absent", ".")), "command_cwd_missing");

  EXPECT_TRUE(require_manifest_file(cwd_, "Dockerfile", "docker_manifest_missing"));
  EXPECT_EQ(require_manifest_file(cwd_, "src", "x_missing").error(), "x_missing");
  EXPECT_EQ(require_manifest_file(cwd_, "go.mod", "go_manifest_missing").error(),
            "go_manifest_missing");
}

TEST_F(PolicyPathTest, WorkspaceSelectors) {
  struct Case {
    bj::value args;
    std::string code;
    std::optional<std::string> value = {};
  };
  const std::string invalid = "workspace_selector_invalid";
  const std::vector<Case> cases = {
      {bj::parse("{}"), ""},
      {bj::parse(R"({"workspace":"  "})"), ""},
      {bj::parse(R"({"workspace":"."})"), ""},
      {bj::parse(R"({"workspace":"project"})"), ""},
      {bj::object{{"workspace", cwd_.string()}}, ""},
      {bj::object{{"workspace", (cwd_ / "src" / "..").string()}}, ""},
      {bj::parse(R"({"workspace":" web "})"), "", "web"},
      {bj::parse(R"({"package":"@acme/ui"})"), "", "@acme/ui"},
      {bj::parse(R"({"workspace":"web","package":"other"})"), "", "web"},
      {bj::parse(R"({"workspace":3,"package":"other"})"), "", "other"},
      {bj::parse(R"({"workspace":"apps/web"})"), invalid},
      {bj::parse(R"({"workspace":"@acme/ui/x"})"), invalid},
      {bj::parse(R"({"workspace":"@acme/"})"), invalid},
      {bj::parse(R"({"workspace":"-w"})"), invalid},
      {bj::parse(R"({"workspace":"a..b"})"), invalid},
      {bj::parse(R"({"workspace":"a b"})"), invalid},
      {bj::parse(R"({"workspace":"/etc"})"), invalid},
      {bj::object{{"workspace", std::string(161, 'w')}}, invalid},
  };
  for (const Case& c : cases) {
    auto result = workspace_selector_argument(cwd_, c.args);
    EXPECT_EQ(outcome(result), c.code) << bj::serialize(c.args);
    if (result) {
      EXPECT_EQ(*result, c.value) << bj::serialize(c.args);
    }
  }
}

}  // namespace
}  // namespace nuvra::domain::computer_use
