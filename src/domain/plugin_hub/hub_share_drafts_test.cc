// Share drafts: the package checks in their order, the unsafe folder names, the stored files
// and record, the portal address, and nothing written when refused or read-only.
#include "domain/plugin_hub/hub_share_drafts.h"

#include <gtest/gtest.h>

#include "domain/plugin_hub/hub_packages.h"
#include "storage/read_only_guard.h"
#include "testing/files.h"
#include "testing/test_environment.h"
#include "utils/ids.h"
#include "utils/json_reader.h"
#include "utils/json_writer.h"

namespace nuvra::domain::plugin_hub {
namespace {

namespace bj = boost::json;
namespace fs = std::filesystem;

// Drives the creation of share drafts through refusals, a full success and the read-only mode,
// checking the returned value against the folders on disk. The fixture supplies a package that
// passes the checks, and the tests alter it or the requested kind. Refusals are judged by their
// exact message and by the drafts directory never appearing. The success case reads both stored
// files back and compares them with the input and the result.
bj::value draft_record(std::string_view text) { return json::parse(text).value(); }

class HubShareDraftTest : public nuvra::testing::TestEnvironment {
 protected:
  // The schema follows the kind, so either kind gives a matching pair. The manifest's keys are
  // unsorted and "extra" is a member that the checks do not look at, which shows whether the
  // stored package is kept as given.
  static bj::object package(std::string kind = "workpack_package") {
    return bj::object{{"schemaVersion", kind == "workflow_template" ? "nuvra.workflow.package.v1"
                                                                     : "nuvra.workpack.package.v1"},
                      {"kind", kind},
                      {"manifest", bj::object{{"z", 1}, {"a", 2}}},
                      {"id", "pack.one"},
                      {"version", "1.0.0"},
                      {"extra", bj::array{1, 2}}};
  }
  std::size_t draft_files() {
    if (!fs::exists(hub_share_drafts_dir())) return 0;
    std::size_t n = 0;
    for (auto& e : fs::recursive_directory_iterator(hub_share_drafts_dir())) n += e.is_regular_file();
    return n;
  }
};

TEST_F(HubShareDraftTest, RefusalsInOrderWriteNothing) {
  // Applies one change to a package that is otherwise accepted. The second argument is the kind
  // asked for; the package's own kind stays "workpack_package" unless the change touches it, which
  // is how the two are made to differ.
  auto with = [](std::function<void(bj::object&)> change, std::string kind = "workpack_package") {
    bj::object p = package("workpack_package");
    change(p);
    return HubShareDraftInput{std::move(kind), std::move(p)};
  };
  // The rows follow the order of the checks. The id ".." consists of allowed characters and is
  // caught by name, and the long id has 161 bytes, one above the limit.
  struct Case {
    const char* name;
    HubShareDraftInput input;
    std::string error;
  } cases[] = {
      {"not an object", {"workpack_package", bj::array{}}, "Hub share 包必须是 JSON 对象"},
      {"schema a number", with([](bj::object& p) { p["schemaVersion"] = 1; }), "Hub share 包缺少 schemaVersion"},
      {"no kind", with([](bj::object& p) { p.erase("kind"); }), "Hub share 包缺少 kind"},
      {"other kind", with([](bj::object&) {}, "plugin"), "Hub share 仅支持 Work Pack 和 Workflow 模板包"},
      {"kind differs", with([](bj::object&) {}, "workflow_template"), "Hub share 包类型与目标类型不一致"},
      {"schema differs", with([](bj::object& p) { p["schemaVersion"] = "nuvra.workflow.package.v1"; }),
       "Hub share 包类型与目标类型不一致"},
      {"package kind padded", with([](bj::object& p) { p["kind"] = " workpack_package"; }),
       "Hub share 包类型与目标类型不一致"},
      {"manifest array", with([](bj::object& p) { p["manifest"] = bj::array{}; }), "Hub share 包必须包含 manifest"},
      {"blank id", with([](bj::object& p) { p["id"] = " "; }), "Hub share 包缺少 id"},
      {"no version", with([](bj::object& p) { p.erase("version"); }), "Hub share 包缺少 version"},
      {"slash in id", with([](bj::object& p) { p["id"] = "a/b"; }), "packageId 包含不安全字符"},
      {"backslash in id", with([](bj::object& p) { p["id"] = "a\\b"; }), "packageId 包含不安全字符"},
      {"dot dot id", with([](bj::object& p) { p["id"] = ".."; }), "packageId 包含不安全字符"},
      {"long id", with([](bj::object& p) { p["id"] = std::string(161, 'a'); }), "packageId 包含不安全字符"},
      {"space in version", with([](bj::object& p) { p["version"] = "1 0"; }), "version 包含不安全字符"},
  };
  for (const Case& c : cases) {
    auto draft = create_hub_share_draft(c.input, "");
    ASSERT_FALSE(draft) << c.name;
    EXPECT_EQ(draft.error().text(), c.error) << c.name;
  }
  // A single look after all fifteen refusals is enough: a folder created by any of them would
  // still be there, as the cleanup of a failed draft leaves parent folders in place.
  EXPECT_FALSE(fs::exists(hub_share_drafts_dir()));
}

TEST_F(HubShareDraftTest, DraftStoredWholeWithPortalAddress) {
  bj::object p = package("workflow_template");
  // A blank title has to give way to the id, which is here exactly 160 bytes, the longest
  // accepted.
  p["title"] = "  ";
  p["id"] = std::string(160, 'a');
  p["version"] = " 2.0-beta_1 ";
  // The requested kind is padded and the portal address ends in slashes and a space, so both must
  // be tidied before use.
  auto draft = create_hub_share_draft({" workflow_template ", p}, " https://portal.example/// ");
  ASSERT_TRUE(draft) << draft.error().text();
  EXPECT_TRUE(is_uuid(draft->draft_id));
  EXPECT_EQ(draft->kind, "workflow_template");
  // The result keeps the spaces around the version, while the folder checked below is named by the
  // trimmed text "2.0-beta_1".
  EXPECT_EQ(draft->version, " 2.0-beta_1 ");
  EXPECT_EQ(draft->title, std::string(160, 'a'));
  EXPECT_EQ(draft->status, "local_draft");
  EXPECT_EQ(draft->digest, hub_package_digest(p));
  const fs::path folder = hub_share_drafts_dir() / "workflow_template" / std::string(160, 'a') /
                          "2.0-beta_1" / draft->draft_id;
  EXPECT_EQ(fs::path(draft->package_path), folder / "package.json");
  EXPECT_EQ(fs::path(draft->draft_path), folder / "share-draft.json");
  // Form encoding writes a space as "+", so version " 2.0-beta_1 " appears as "+2.0-beta_1+". One
  // slash stands before "hub", although the configured address ended in three.
  EXPECT_EQ(draft->portal_url,
            "https://portal.example/hub/share?source=nuvra_desktop&kind=workflow_template&packageId=" +
                std::string(160, 'a') + "&version=+2.0-beta_1+&draftId=" + draft->draft_id);
  // Comparing the whole text shows that nothing is dropped, added or rewritten in the package, the
  // blank title and "extra" included.
  EXPECT_EQ(testing::read_file(draft->package_path), json::write(p, json::Style::kPretty));
  const bj::value record = draft_record(testing::read_file(draft->draft_path));
  // Reading the record and writing it again must give the same bytes, so the file is the pretty
  // form with nothing before or after it.
  EXPECT_EQ(testing::read_file(draft->draft_path), json::write(record, json::Style::kPretty));
  EXPECT_EQ(record.at("schemaVersion"), "nuvra.hub.share_draft.v1");
  EXPECT_EQ(record.at("draftId").as_string(), draft->draft_id);
  EXPECT_EQ(record.at("packageFile"), "package.json");
  EXPECT_EQ(record.at("portalUrl").as_string(), draft->portal_url);
  EXPECT_EQ(record.at("digest").as_string(), draft->digest);
  EXPECT_TRUE(record.at("createdAt").as_string().ends_with("+00:00"));
  // Nothing but the draft folder is left beside it.
  std::size_t entries = 0;
  // Directory iteration also lists names that begin with a dot, so a staging folder left behind
  // would make the count 2.
  for (auto& e : fs::directory_iterator(folder.parent_path())) entries += e.exists();
  EXPECT_EQ(entries, 1u);

  // The same package shared again makes a second draft: the id is new, while the digest depends on
  // the package alone and stays equal.
  auto again = create_hub_share_draft({"workflow_template", p}, "");
  ASSERT_TRUE(again) << again.error().text();
  EXPECT_NE(again->draft_id, draft->draft_id);
  EXPECT_EQ(again->digest, draft->digest);
  EXPECT_TRUE(again->portal_url.starts_with(builtin_portal_base_url() + "/hub/share?")) << again->portal_url;
}

TEST_F(HubShareDraftTest, ReadOnlyModeWritesNothing) {
  fs::create_directories(storage::state_system_mode_path().parent_path());
  // The mode comes from a file, written before the call so that the guard finds it.
  testing::write_file(storage::state_system_mode_path(), R"({"readOnly":true})");
  auto draft = create_hub_share_draft({"workpack_package", package()}, "");
  ASSERT_FALSE(draft);
  // The refusal ends with the name of the operation passed to the guard. The package is a valid
  // one, so nothing else could have stopped the call.
  EXPECT_EQ(draft.error().text(), std::string(storage::kReadOnlyRefusal) + "hub.share_draft.create");
  EXPECT_FALSE(fs::exists(hub_share_drafts_dir()));
}

}  // namespace
}  // namespace nuvra::domain::plugin_hub
