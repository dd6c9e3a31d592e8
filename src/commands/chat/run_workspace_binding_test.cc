// Run workspace bindings through the commands: the stored record, its checks, profiles that
// disagree with their binding, one row per run, and the direct admission's binding step.
#include "commands/chat/run_workspace_binding.h"

#include <filesystem>

#include <gtest/gtest.h>
#include <boost/json.hpp>

#include "storage/app_database.h"
#include "storage_plane/data_dir.h"
#include "testing/commands/command_cases.h"
#include "utils/json_reader.h"
#include "wiring/app_migrations.h"

namespace nuvra::commands::chat {
namespace {

namespace bj = boost::json;
namespace fs = std::filesystem;

// Drives the register and get commands with JSON arguments and compares the stored bindings and
// the error texts. The input helper builds a registration that is valid by default, and each test
// changes only the part it is about. The answer and error helpers run a command, expect success or
// refusal, and unwrap its JSON. SetUp registers the migrations first, since the commands open the
// app database.
class RunWorkspaceBindingTest : public testing::CommandTest {
 protected:
  void SetUp() override {
    CommandTest::SetUp();
    ASSERT_TRUE(wiring::register_all_app_migrations());
    // A path below the data directory's "worktrees" folder, one of the places where a
    // nuvra_managed binding may lie.
    managed_ = (storage_plane::data_dir() / "worktrees" / "p1" / "r1").string();
  }
  // The `extra` text lands right after cleanupPolicy, still inside the input object, so it has to
  // begin with a comma. Doubled braces are format escapes for literal ones.
  std::string input(std::string_view run, std::string_view path, std::string_view extra = "",
                    std::string_view mode = "nuvra_managed") {
    return fmt::format(R"({{"input":{{"runId":"{}","projectId":"p1","path":"{}",
        "workspaceKind":"run_worktree","storageMode":"{}","cleanupPolicy":"review_before_delete"{}}}}})",
                       run, path, mode, extra);
  }
  std::string error(std::string args) {
    auto outcome = call("chat_register_run_workspace_binding", std::move(args));
    EXPECT_FALSE(outcome.ok) << outcome.json;
    auto v = json::parse(outcome.json);
    // A payload that is not a JSON string comes back raw, so a failed comparison shows what the
    // command really answered.
    return v && v->is_string() ? std::string(v->as_string()) : outcome.json;
  }
  bj::value answer(std::string command, std::string args) {
    auto outcome = call(std::move(command), std::move(args));
    EXPECT_TRUE(outcome.ok) << outcome.json;
    // Output that does not parse becomes null, which the callers' comparisons then see.
    return json::parse(outcome.json).value_or(bj::value());
  }
  std::string managed_;
};

// A format template, so its literal braces are doubled. The two placeholders are the project id
// and the cleanup policy; the other fields equal the defaults of the input helper, so these two
// alone decide whether the profile agrees with the binding.
constexpr std::string_view kProfile =
    R"(,"executionWorkspaceProfile":{{"projectId":"{}","workspaceKind":"run_worktree",
        "storageMode":"nuvra_managed","continuity":"run_durable","cleanupPolicy":"{}",
        "policyLayers":[{{"sourceRef":"role:r"}}]}})";

TEST_F(RunWorkspaceBindingTest, ABindingWithoutAProfileIsStoredOncePerRun) {
  const bj::value first = answer("chat_register_run_workspace_binding", input("r1", managed_));
  EXPECT_EQ(first.at("createdBy"), "chat_query_engine");
  EXPECT_EQ(first.at("redaction"), "metadata_only");
  EXPECT_EQ(first.at("executionWorkspaceProfileRef"), nullptr);
  EXPECT_EQ(first.at("executionWorkspaceProfileDigest"), nullptr);
  EXPECT_EQ(first.at("executionWorkspacePolicyIds"), bj::array());
  EXPECT_EQ(first.at("path").as_string(), managed_);

  // The second call needs user_owned, because a nuvra_managed binding outside the managed folders
  // is refused. An unchanged createdAt beside the new storageMode shows that the run's record was
  // updated and not replaced by a fresh one.
  const bj::value second =
      answer("chat_register_run_workspace_binding", input("r1", "/srv/outside", "", "user_owned"));
  EXPECT_EQ(second.at("createdAt"), first.at("createdAt"));
  EXPECT_EQ(second.at("storageMode"), "user_owned");
  EXPECT_EQ(answer("chat_get_run_workspace_binding", R"({"runId":"  r1 "})"), second);
  // An unknown run is a successful answer of null, not an error.
  EXPECT_EQ(answer("chat_get_run_workspace_binding", R"({"runId":"none"})"), nullptr);
}

TEST_F(RunWorkspaceBindingTest, RefusalsLeaveTheEarlierBinding) {
  // The baseline that has to survive every refusal below.
  const bj::value stored = answer("chat_register_run_workspace_binding", input("r1", managed_));
  // Each case breaks one thing and leaves the rest valid, so the expected text can come from one
  // check only. Blank ids and paths count as missing. The ".." case would resolve to
  // "worktrees/elsewhere", still inside the managed root, so it is refused for the ".." itself and
  // not for where it leads.
  struct Case {
    std::string args;
    std::string error;
  } cases[] = {
      {input("  ", managed_), "run workspace binding requires run_id"},
      {input("r1", " "), "run workspace binding requires path"},
      {input("r1", managed_ + "/../../elsewhere"), "run workspace path must not contain '..'"},
      {input("r1", "/srv/elsewhere"),
       "Nuvra-managed run workspace path must stay under ~/.Nuvra/worktrees or "
       "~/Nuvra/Projects/<project>/Code"},
      {input("r1", managed_, fmt::format(kProfile, "p1", "keep")),
       "workspace_profile_policy_conflict:binding_mismatch"},
      {input("r1", managed_, fmt::format(kProfile, "p2", "review_before_delete")),
       "workspace_profile_policy_conflict:binding_mismatch"},
      // The profile agrees with the binding but does not compile.
      {input("r1", managed_,
             R"(,"executionWorkspaceProfile":{"projectId":" p1 ","workspaceKind":"run_worktree",
        "storageMode":"nuvra_managed","continuity":"run_durable",
        "cleanupPolicy":"review_before_delete","policyLayers":[{"sourceRef":"Role:r"}]})"),
       "workspace_profile_unavailable:invalid_source_ref"},
      {input("r1", managed_,
             R"(,"executionWorkspaceProfile":{"projectId":"p1","workspaceKind":"run_worktree",
        "storageMode":"nuvra_managed","continuity":"run_durable",
        "cleanupPolicy":"review_before_delete","policyLayers":[]})"),
       "workspace_profile_unavailable:policy_unresolved"},
  };
  for (const Case& c : cases) EXPECT_EQ(error(c.args), c.error) << c.args;
  // Equality of the whole record shows that none of the refused calls for r1 touched its binding.
  EXPECT_EQ(answer("chat_get_run_workspace_binding", R"({"runId":"r1"})"), stored);

  // "folder" is not a known workspace kind. The message is searched and not compared whole, so the
  // list of accepted names after "expected" may change without breaking the test.
  const std::string unknown = error(fmt::format(R"({{"input":{{"runId":"r2","path":"{}",
      "workspaceKind":"folder","storageMode":"user_owned","cleanupPolicy":"keep"}}}})",
                                                managed_));
  EXPECT_NE(unknown.find("unknown variant `folder`, expected"), std::string::npos) << unknown;
}

TEST_F(RunWorkspaceBindingTest, AnAgreeingProfileIsCompiledIntoTheBinding) {
  // The project id " p1 " agrees with "p1", so surrounding blanks do not count as a mismatch. Both
  // layers allow git.read and fs.write, while net is allowed by the first alone and drops out. The
  // second layer denies fs.write, which leaves git.read as the single policy id.
  const bj::value bound = answer("chat_register_run_workspace_binding",
                                 input("r1", managed_,
                                       R"(,"executionWorkspaceProfile":{"projectId":" p1 ",
        "workspaceKind":"run_worktree","storageMode":"nuvra_managed","continuity":"run_durable",
        "cleanupPolicy":"review_before_delete","policyLayers":[
          {"sourceRef":"role:r","allowedCommandPolicyIds":["git.read","fs.write","net"]},
          {"sourceRef":"project:p1","allowedCommandPolicyIds":["fs.write","git.read"],
           "deniedCommandPolicyIds":["fs.write"]}]})"));
  const std::string ref(bound.at("executionWorkspaceProfileRef").as_string());
  const std::string digest(bound.at("executionWorkspaceProfileDigest").as_string());
  // The ref is a 25-character prefix followed by 24 characters of the digest, 49 in all. The
  // digest has a 7-character prefix of its own, hence the offset 7 in the comparison.
  EXPECT_EQ(ref.size(), 49u);
  EXPECT_EQ(digest.substr(7, 24), ref.substr(25));
  EXPECT_EQ(bound.at("executionWorkspacePolicyIds"), (bj::array{"git.read"}));
}

TEST_F(RunWorkspaceBindingTest, AManagedFolderInAProjectsCodeFolderIsAllowed) {
  const fs::path projects = storage_plane::work_root() / "Projects";
  const std::string code = (projects / "p1" / "Code" / "x").string();
  EXPECT_EQ(answer("chat_register_run_workspace_binding", input("r1", code)).at("path").as_string(),
            code);
  // The test never creates this folder, so registering the binding must have made it and put the
  // file inside.
  EXPECT_TRUE(fs::exists(fs::path(code) / "workspace.binding.json"));
  // Any project's folder counts; the code folder's name is exact.
  EXPECT_EQ(answer("chat_register_run_workspace_binding",
                   input("r2", (projects / "p2" / "Code").string()))
                .at("runId"),
            "r2");
  // One path differs from an allowed one only in the case of "code", the other stops at the
  // project folder. Both are refused with the same text.
  for (const fs::path& refused : {projects / "p1" / "code", projects / "p1"}) {
    EXPECT_EQ(error(input("r3", refused.string())),
              "Nuvra-managed run workspace path must stay under ~/.Nuvra/worktrees or "
              "~/Nuvra/Projects/<project>/Code")
        << refused;
  }
}

}  // namespace
}  // namespace nuvra::commands::chat
