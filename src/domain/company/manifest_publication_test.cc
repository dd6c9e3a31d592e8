// Tests of the manifest health listing and of setting aside a default manifest that a previous
// installation left in the work root.
#include "domain/company/manifest_publication.h"

#include <algorithm>
#include <fstream>
#include <functional>
#include <map>
#include <regex>

#include <gtest/gtest.h>
#include <boost/json.hpp>

#include "domain/company/companies_projects.h"
#include "domain/company/company_test_fixture.h"
#include "domain/company/project_manifest.h"
#include "testing/files.h"
#include "storage/app_database.h"
#include "utils/json_reader.h"
#include "utils/json_writer.h"

namespace nuvra::domain::company {
namespace {

namespace fs = std::filesystem;

using testing::read_file;
using testing::write_file;

// Adds builders for companies, projects and pending rows to the company store fixture. The rows
// are written directly, so a test can start from any phase without first causing the failure that
// leads to it.
class ManifestPublicationTest : public CompanyStoreTest {
 protected:
  // Returns an empty Company when creation fails. The helper returns a value, so it can only
  // record the failure with EXPECT and let the test go on; ASSERT needs a void function.
  Company make_company(const std::string& slug) {
    auto company = create_company({tenant_.tenant_id, slug, "Company " + slug, "", "active",
                                   tenant_.owner_user_id, tenant_.owner_user_id});
    EXPECT_TRUE(company) << company.error().text();
    return company.value_or(Company{});
  }

  // The root and the mode are passed through unchanged, so a test can ask for a project without a
  // root or for one in an external folder.
  Project make_project(const Company& company, const std::string& slug,
                       std::optional<std::string> root, const std::string& mode) {
    NewProject p;
    p.tenant_id = tenant_.tenant_id;
    p.company_id = company.id;
    p.workspace_root = std::move(root);
    p.workspace_mode = mode;
    p.slug = slug;
    p.name = "Project " + slug;
    p.status = "active";
    p.created_by = p.updated_by = tenant_.owner_user_id;
    auto project = create_project(p);
    EXPECT_TRUE(project) << project.error().text();
    return project.value_or(Project{});
  }

  // With same_root the row has equal roots and previously_managed 1, which is what
  // managed_same_root needs for a managed project. Without it the original root is NULL and the
  // flag is 0, so the project counts as moved.
  void add_publication(const Project& project, std::string_view phase, bool same_root) {
    const std::string root = project.workspace_root.value_or("");
    exec(fmt::format(
        "INSERT INTO project_manifest_publications(project_id, original_root, target_root, "
        "previously_managed, phase) VALUES ('{}', {}, '{}', {}, '{}')",
        project.id, same_root ? "'" + root + "'" : "NULL", root, same_root ? 1 : 0, phase));
  }

  // The files in a folder whose names start with the prefix of a set-aside manifest.
  static std::vector<fs::path> kept_copies(const fs::path& folder) {
    std::vector<fs::path> found;
    std::error_code ec;
    // With the error code overload a folder that cannot be opened gives an empty list instead of
    // an exception.
    for (const auto& e : fs::directory_iterator(folder, ec)) {
      if (e.path().filename().string().starts_with(kPreviousManifestPrefix)) {
        found.push_back(e.path());
      }
    }
    return found;
  }
};

// A repair rewrites the manifest of a project without a pending publication, completes a
// pending one only in place, and otherwise says why not, leaving the row pending.
TEST_F(ManifestPublicationTest, RepairCompletesOnlyAPublicationInPlace) {
  const Company company = make_company("acme");
  auto root_of = [&](const std::string& slug) { return work_root() / "Projects" / slug; };
  struct Case {
    std::string slug;
    std::optional<std::string> phase;  // a pending publication in this phase
    // Chooses whether managed_same_root holds for the pending row. It means nothing when phase is
    // empty.
    bool same_root;
    bool garbage;  // a damaged manifest in the folder
    std::string answer;  // "ok" or the refusal
    bool row_left;
  };
  // Two rows carry a publication. For "in-place" the roots agree and the damaged file can be
  // repaired, so the write succeeds and the row is deleted. For "moved" managed_same_root is false
  // and the inspection gives none of the refusals passed on by name, so the answer is the general
  // pending error and the row stays.
  const Case cases[] = {
      {"plain", {}, false, true, "ok", false},
      {"in-place", "ambiguous", true, true, "ok", false},
      {"moved", "publication_pending", false, false, "project_manifest_publication_pending", true},
      {"paused", {}, false, true, "ok", false},  // any live status
  };
  for (const Case& c : cases) {
    fs::create_directories(root_of(c.slug));
    if (c.garbage) write_file(root_of(c.slug) / "project.nuvra.json", "{not json");
    const Project project = make_project(company, c.slug, root_of(c.slug).string(), "managed");
    if (c.phase) add_publication(project, *c.phase, c.same_root);
    // The status is changed after creation. The repair selects on archived_at and not on status,
    // so a paused project is repaired like an active one.
    if (c.slug == "paused") {
      exec(fmt::format("UPDATE projects SET status = 'paused' WHERE id = '{}'", project.id));
    }
    auto db = storage::open_app_database();
    ASSERT_TRUE(db);
    auto repaired = repair_project_manifest(*db, project.id);
    // A success has no error text, so "ok" stands for it and both kinds of outcome can be compared
    // in one line.
    EXPECT_EQ(repaired ? "ok" : repaired.error().text(), c.answer) << c.slug;
    EXPECT_EQ(scalar(fmt::format(
                  "SELECT count(*) FROM project_manifest_publications WHERE project_id = '{}'",
                  project.id)),
              c.row_left ? "1" : "0")
        << c.slug;
    if (repaired) {
      // Parsing the file again proves that the damaged text was replaced, and the id proves that
      // it was replaced by this project's manifest.
      auto written = json::parse(read_file(root_of(c.slug) / "project.nuvra.json"));
      ASSERT_TRUE(written) << c.slug;
      EXPECT_EQ(written->at("projectId"), boost::json::value(project.id)) << c.slug;
    }
  }
  // The three ids miss the repair's select for different reasons: one project is archived, one has
  // no root and one does not exist. The caller cannot tell them apart by the error.
  const Project gone = make_project(company, "gone", root_of("gone").string(), "managed");
  ASSERT_TRUE(archive_project(gone.id, tenant_.owner_user_id));
  const Project rootless = make_project(company, "rootless", std::nullopt, "managed");
  auto db = storage::open_app_database();
  ASSERT_TRUE(db);
  for (const std::string& id : {gone.id, rootless.id, std::string("no-such-project")}) {
    EXPECT_EQ(repair_project_manifest(*db, id).error().text(), "workspace_project_unavailable")
        << id;
  }
}

// --- Publication into the workspace ----------------------------------------------------------

TEST_F(ManifestPublicationTest, AMissingFolderFollowsTheWriteModeAndDuplicatesAreRefused) {
  const Company company = make_company("acme");
  const fs::path managed_root = work_root() / "managed-site";
  const fs::path external_root = work_root() / "external-site";
  Project managed = make_project(company, "managed-site", managed_root.string(), "managed");
  Project external = make_project(company, "external-site", external_root.string(), "external");
  auto c = storage::open_app_database();
  ASSERT_TRUE(c);
  // Each case gives the write mode, the error expected from publishing into a folder that does not
  // exist, and whether the folder may be created. For the external project modes 1 and 2 report
  // the missing folder while 0 and 3 succeed quietly. The managed folder is made in mode 0 only,
  // and not while read-only.
  const struct {
    const Project* project;
    ManifestPublicationReason mode;
    bool read_only;
    std::string error;  // empty: success
    bool made;
  } cases[] = {
      {&external, 0, false, "", false},
      {&external, 1, false, "publication_pending", false},
      {&external, 2, false, "publication_pending", false},
      {&external, 3, false, "", false},
      {&managed, 3, false, "", false},
      {&managed, 0, true, "当前处于只读模式，已阻止写操作: opc.project.workspace_create", false},
      {&managed, 0, false, "", true},
  };
  for (const auto& k : cases) {
    const fs::path root(*k.project->workspace_root);
    // Creating the project or an earlier case may have left the folder behind, so it is removed to
    // make every case start from a missing one.
    fs::remove_all(root);
    // Read-only mode covers just the call under test. No assertion stands between switching it on
    // and off, so a failing case cannot leave it on for the next.
    set_read_only(k.read_only);
    Status published = publish_project_workspace(*c, *k.project, true, k.mode);
    set_read_only(false);
    const std::string label = k.project->slug + " mode " + std::to_string(k.mode);
    if (k.error.empty()) {
      EXPECT_TRUE(published) << label << ": " << published.error().text();
    } else {
      ASSERT_FALSE(published) << label;
      EXPECT_EQ(published.error().text(), k.error) << label;
    }
    // The folder and the manifest share one expectation: a refused or skipped publication must not
    // leave an empty folder behind.
    EXPECT_EQ(fs::exists(root), k.made) << label;
    EXPECT_EQ(fs::exists(root / kManifestFileName), k.made) << label;
  }

  // A blank root publishes nothing.
  Project blank = managed;
  // Mode 1 is used because it reported an error for the missing external folder above. Success
  // here therefore shows that a blank root is passed over and not treated as a missing folder.
  blank.workspace_root = "   ";
  EXPECT_TRUE(publish_project_workspace(*c, blank, true, 1));

  // Two projects storing one root: neither may publish it.
  exec(fmt::format("UPDATE projects SET workspace_root = '{}' WHERE id = '{}'",
                   managed_root.string(), external.id));
  // The statement above changes only the stored root. The copy handed to the publisher gets the
  // same root and the managed mode, so that the shared root, and not the external mode, decides
  // the result.
  Project twin = external;
  twin.workspace_root = managed_root.string();
  twin.workspace_mode = "managed";
  // The managed project is refused too, although the last case above had just published into this
  // very folder. Ownership is judged again at each call.
  for (const Project* p : {&managed, &twin}) {
    Status published = publish_project_workspace(*c, *p, true, 0);
    ASSERT_FALSE(published) << p->slug;
    EXPECT_EQ(published.error().text(), "workspace_project_duplicate_owners") << p->slug;
  }
}

// --- Health listing ------------------------------------------------------------------------

enum class File { kNone, kOwn, kOther, kGarbage, kLink };

// One row of the health table: the state to set up, then the entry expected in normal and in
// read-only mode. An empty reason makes the remaining expectations unused.
struct HealthCase {
  std::string label;  // also the project's slug, unless default_slug
  std::string mode;
  bool default_slug;
  // What lies at the manifest path: nothing, the project's own manifest, one naming another
  // project, text that is not JSON, or a link.
  File file;
  std::optional<std::string> phase;  // a pending publication row in this phase
  bool same_root;                    // the row says the project stays managed in place
  // Expected entry; no reason means the project is not listed.
  std::optional<std::string> reason;
  // Expected in normal mode, and in read-only mode as well unless read_only_can_repair overrides
  // it.
  bool can_repair;
  // Must be set whenever reason is, because the read-only pass dereferences it for each listed
  // case.
  std::optional<std::string> read_only_reason;
  std::optional<bool> read_only_can_repair;  // when it differs from can_repair
};

// The table is static because the test keeps pointers to its elements, which must stay valid until
// the last comparison.
const std::vector<HealthCase>& health_cases() {
  static const std::vector<HealthCase> cases = {
      // Without a publication row.
      {"healthy", "managed", false, File::kOwn, {}, false, {}, false, {}},
      {"missing-managed", "managed", false, File::kNone, {}, false, {}, false, {}},
      {"missing-external-default", "external", true, File::kNone, {}, false, {}, false, {}},
      // Only a damaged file in a healthy managed binding can be repaired; a missing one is
      // published, not repaired.
      {"missing-managed-default",
       "managed",
       true,
       File::kNone,
       {},
       false,
       "missing",
       false,
       "missing"},
      // A damaged file in a folder the system does not manage reports the binding.
      {"malformed", "external", false, File::kGarbage, {}, false, "external", false, "external"},
      {"malformed-managed", "managed", false, File::kGarbage, {}, false, "malformed", true,
       "read_only", false},
      {"conflict", "external", false, File::kOther, {}, false, "conflict", false, "conflict"},
      {"linked", "managed", false, File::kLink, {}, false, "unsafe_path", false, "unsafe_path"},
      // With one: pending reasons show the phase, others stay; canRepair needs the managed
      // project to stay in place.
      {"pending-moved", "managed", false, File::kNone, "conflict", false, "conflict", false,
       "read_only"},
      {"pending-in-place", "managed", false, File::kNone, "publication_pending", true,
       "publication_pending", false, "read_only"},
      {"pending-healthy", "managed", false, File::kOwn, "snapshot_pending", true,
       "snapshot_pending", false, "read_only"},
      {"pending-malformed", "external", false, File::kGarbage, "ambiguous", false, "external",
       false, "external"},
      {"pending-malformed-in-place", "managed", false, File::kGarbage, "ambiguous", true,
       "malformed", true, "read_only", false},
      {"pending-malformed-moved", "managed", false, File::kGarbage, "ambiguous", false,
       "malformed", false, "read_only", false},
      {"pending-conflict", "managed", false, File::kOther, "publication_pending", true, "conflict",
       false, "conflict"},
  };
  return cases;
}

TEST_F(ManifestPublicationTest, HealthListsWhatNeedsAttentionInProjectIdOrder) {
  struct Expected {
    std::string id;
    const HealthCase* c;
    std::string manifest_path;
  };
  std::vector<Expected> expected;
  int n = 0;
  for (const HealthCase& c : health_cases()) {
    // Each case has its own company, which keeps apart the two projects that share the slug
    // "default-workspace". The folder is named after the label instead of the slug, so no two
    // cases share a root.
    const Company company = make_company("c" + std::to_string(n++));
    const fs::path root = work_root() / "Projects" / c.label;
    fs::create_directories(root);
    const Project project = make_project(company, c.default_slug ? "default-workspace" : c.label,
                                         root.string(), c.mode);
    const fs::path manifest = root / "project.nuvra.json";
    // The text is built from the created project, so it carries the real ids. The link case uses
    // it too: the linked content is correct, and only the link itself can explain "unsafe_path".
    const std::string own = json::write(build_project_manifest(project), json::Style::kPretty);
    switch (c.file) {
      case File::kNone:
        break;
      case File::kOwn:
        write_file(manifest, own);
        break;
      case File::kOther:
        // This is valid JSON with a known version, so the foreign projectId is what sets it apart
        // from the damaged file.
        write_file(manifest, R"({"projectId":"someone-else","schemaVersion":1})");
        break;
      case File::kGarbage:
        write_file(manifest, "{not json");
        break;
      case File::kLink:
        write_file(temp_path() / "elsewhere.json", own);
        fs::create_symlink(temp_path() / "elsewhere.json", manifest);
        break;
    }
    if (c.phase) add_publication(project, *c.phase, c.same_root);
    // Cases without a reason are set up like the others but not expected, so the size check below
    // fails if one of them is listed.
    if (c.reason) expected.push_back({project.id, &c, manifest.string()});
  }
  // The expectations were gathered in table order, while the listing runs in project id order.
  // Sorting them lets entry i be compared with expectation i.
  std::sort(expected.begin(), expected.end(),
            [](const Expected& a, const Expected& b) { return a.id < b.id; });

  // Both passes look at the same folders and rows. That works only because the listing changes
  // nothing, so the second pass would also show a side effect of the first.
  for (const bool read_only : {false, true}) {
    set_read_only(read_only);
    auto health = list_project_manifest_health();
    ASSERT_TRUE(health) << health.error().text();
    EXPECT_TRUE(health->recovered.empty());
    // A wrong size must stop the test here, since the loop below indexes the entries by the
    // expected count.
    ASSERT_EQ(health->attention.size(), expected.size()) << "read-only " << read_only;
    for (std::size_t i = 0; i < expected.size(); ++i) {
      const ProjectManifestHealthEntry& entry = health->attention[i];
      const HealthCase& c = *expected[i].c;
      // Names the case in every failure of this round, as the entries are otherwise told apart
      // only by generated ids.
      SCOPED_TRACE(c.label + (read_only ? " (read-only)" : ""));
      EXPECT_EQ(entry.project_id, expected[i].id);
      EXPECT_EQ(entry.manifest_path, expected[i].manifest_path);
      // For "pending-in-place" there is no file, so the inspection's "missing" is replaced by
      // "publication_pending", or by "read_only" in the second pass. "pending-conflict" shows
      // "conflict" in both.
      EXPECT_EQ(entry.reason, read_only ? *c.read_only_reason : *c.reason);
      // In "malformed-managed", for example, the repair is offered in normal mode and withdrawn
      // while read-only. A case without an override expects the same answer twice.
      EXPECT_EQ(entry.can_repair,
                read_only ? c.read_only_can_repair.value_or(c.can_repair) : c.can_repair);
      // Inspecting a damaged manifest must not report a kept copy, since none is made.
      EXPECT_FALSE(entry.backup_path);
    }
  }
  // Inspection only: nothing was written or moved.
  EXPECT_EQ(read_file(work_root() / "Projects" / "malformed" / "project.nuvra.json"), "{not json");
  EXPECT_FALSE(fs::exists(work_root() / "Projects" / "missing-managed" / "project.nuvra.json"));
  // Seven cases in the table have a phase, and all seven rows are still there after both passes:
  // listing a publication does not settle it.
  EXPECT_EQ(scalar("SELECT count(*) FROM project_manifest_publications"), "7");
}

// Combines roots that two projects hold with three projects that must not appear. Each of those
// three would be listed if its own exclusion were dropped, so the count of four entries checks
// them all.
TEST_F(ManifestPublicationTest,
       HealthMarksSharedRootsAmbiguousAndSkipsArchivedRootlessAndOtherTenants) {
  const Company company = make_company("acme");
  const fs::path shared = work_root() / "Projects" / "shared";
  fs::create_directories(shared);
  const Project first = make_project(company, "first", shared.string(), "managed");
  // The same folder written another way still counts as the same root.
  const Project second = make_project(company, "second", shared.string() + "/.", "external");
  write_file(shared / "project.nuvra.json",
             json::write(build_project_manifest(first), json::Style::kPretty));
  // An unreadable manifest in a shared folder must not be offered for repair.
  const fs::path broken = work_root() / "Projects" / "broken";
  write_file(broken / "project.nuvra.json", "{not json");
  const Project third = make_project(company, "third", broken.string(), "managed");
  // Both projects are managed and store the same text for the root. A single owner of this damaged
  // file would be offered a repair, as the "malformed-managed" case shows, so only the shared root
  // withholds it.
  const Project fourth = make_project(company, "fourth", broken.string(), "managed");

  const fs::path gone_root = work_root() / "Projects" / "gone";
  fs::create_directories(gone_root);
  const Project gone = make_project(company, "gone", gone_root.string(), "managed");
  write_file(gone_root / "project.nuvra.json", "{not json");
  // A damaged file and a pending row in the same place would normally be listed as repairable.
  // Archiving the project afterwards is then the only thing that keeps it out.
  add_publication(gone, "conflict", true);
  ASSERT_TRUE(archive_project(gone.id, tenant_.owner_user_id));
  const Project rootless = make_project(company, "rootless", std::nullopt, "managed");
  // The pending row alone must not bring the project into the listing, because the select also
  // requires a stored root.
  add_publication(rootless, "publication_pending", false);

  // Only the local tenant's projects are inspected.
  exec(
      "INSERT INTO tenants (id, slug, name, mode, created_at, updated_at) VALUES "
      "('other-tenant', 'cloud', 'Cloud', 'cloud', '2025-01-01', '2025-01-01')");
  // The second tenant has a slug other than "local-default", the one the listing selects. Its
  // project is otherwise live, managed and has a damaged manifest, so only the tenant can exclude
  // it.
  auto foreign_company = create_company({"other-tenant", "foreign", "Foreign", "", "active",
                                         tenant_.owner_user_id, tenant_.owner_user_id});
  ASSERT_TRUE(foreign_company) << foreign_company.error().text();
  const fs::path foreign_root = work_root() / "Projects" / "foreign";
  write_file(foreign_root / "project.nuvra.json", "{not json");
  NewProject foreign;
  foreign.tenant_id = "other-tenant";
  foreign.company_id = foreign_company->id;
  foreign.workspace_root = foreign_root.string();
  foreign.workspace_mode = "managed";
  foreign.slug = foreign.name = "foreign";
  foreign.status = "active";
  foreign.created_by = foreign.updated_by = tenant_.owner_user_id;
  ASSERT_TRUE(create_project(foreign));

  auto health = list_project_manifest_health();
  ASSERT_TRUE(health) << health.error().text();
  // Project id to its reason and stored root. A folder two projects claim is ambiguous for
  // both before its file is read, whichever project the file names.
  std::map<std::string, std::pair<std::string, std::string>> expected = {
      {first.id, {"ambiguous", *first.workspace_root}},
      {second.id, {"ambiguous", *second.workspace_root}},
      {third.id, {"ambiguous", *third.workspace_root}},
      {fourth.id, {"ambiguous", *fourth.workspace_root}}};
  // Stops the test on a wrong count, so that the iterator below cannot run past the end of the
  // map.
  ASSERT_EQ(health->attention.size(), expected.size());
  // The map is ordered by project id, as the listing is, so both can be walked side by side
  // without sorting.
  auto it = expected.begin();
  for (const ProjectManifestHealthEntry& entry : health->attention) {
    EXPECT_EQ(entry.project_id, it->first);
    EXPECT_EQ(entry.reason, it->second.first);
    // The path is built on the root as stored and not on a normalised one: a root kept as
    // "shared/." gives "shared/./project.nuvra.json".
    EXPECT_EQ(entry.manifest_path, (fs::path(it->second.second) / "project.nuvra.json").string());
    // The third and fourth projects are the telling ones here, because their file is damaged and
    // would be repairable with a single owner.
    EXPECT_FALSE(entry.can_repair);
    ++it;
  }
  EXPECT_TRUE(health->recovered.empty());
}

// --- Setting aside a previous installation's manifest ----------------------------------------

class PreviousInstallManifestTest : public ManifestPublicationTest {
 protected:
  // The base setup runs first because the builders need its tenant. The project is managed and is
  // the only one holding its root, so the ownership check passes in each test until one adds a
  // second holder.
  void SetUp() override {
    ManifestPublicationTest::SetUp();
    company_ = make_company("local-company");
    root_ = work_root() / "Projects" / "default-workspace";
    fs::create_directories(root_);
    project_ = make_project(company_, "default-workspace", root_.string(), "managed");
  }

  // A default manifest that names ids this database has never seen.
  static boost::json::object foreign_manifest() {
    // Meets each condition for being set aside: version 1, the right product, kind and slug, and
    // both required ids as strings. A test that changes one field therefore learns what that field
    // decides.
    return {{"companyId", "9b2f3c1e-0000-4000-8000-000000000001"},
            {"kind", "project"},
            {"name", "Default Workspace"},
            {"product", "Nuvra"},
            {"projectId", "9b2f3c1e-0000-4000-8000-000000000002"},
            {"schemaVersion", 1},
            {"slug", "default-workspace"},
            {"tenantId", "9b2f3c1e-0000-4000-8000-000000000003"}};
  }

  // The function under test expects to run inside its caller's transaction, so this helper opens
  // one and commits it on success. An error returns before the commit.
  Status set_aside(const Project& project) {
    auto connection = storage::open_app_database();
    if (!connection) return fail(connection.error());
    auto tx = storage::Transaction::immediate(*connection);
    if (!tx) return fail(tx.error());
    NUVRA_TRY(set_aside_previous_install_manifest(*connection, project));
    return tx->commit();
  }

  // Whether the manifest text was moved to a single kept copy with the same bytes.
  void expect_outcome(const std::string& text, bool moved, const std::string& label) {
    const fs::path manifest = root_ / "project.nuvra.json";
    const std::vector<fs::path> copies = kept_copies(root_);
    if (moved) {
      // symlink_status looks at the path itself, so a dangling link left there would still count
      // as existing and fail the check.
      EXPECT_FALSE(fs::exists(fs::symlink_status(manifest))) << label;
      // Asserted before copies[0] is used. It also shows that one call makes no more than one
      // copy.
      ASSERT_EQ(copies.size(), 1u) << label;
      // The pattern pins the digit 4 and one of 8, 9, a or b at the places where a version 4 UUID
      // carries its version and variant.
      static const std::regex kName(
          "project\\.nuvra\\.previous-[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-"
          "[0-9a-f]{12}\\.json");
      EXPECT_TRUE(std::regex_match(copies[0].filename().string(), kName)) << copies[0];
      EXPECT_EQ(read_file(copies[0]), text) << label;
    } else {
      EXPECT_TRUE(copies.empty()) << label;
      EXPECT_EQ(read_file(manifest), text) << label;
    }
  }

  Company company_;
  fs::path root_;
  Project project_;
};

TEST_F(PreviousInstallManifestTest, OnlyAForeignDefaultManifestIsSetAside) {
  using Edit = std::function<void(boost::json::object&)>;
  struct Case {
    std::string label;
    // Changes a fresh foreign manifest before it is written, so edits do not add up from case to
    // case.
    Edit edit;
    bool moved;
  };
  // The cases fall into two groups. In the first the shape is right and the ids decide: any one id
  // known here keeps the file, and a tenantId that is missing or not text is simply left out of
  // the lookup. In the second one required field is wrong, and the file stays although all its ids
  // are foreign.
  const std::vector<Case> cases = {
      {"foreign ids", [](auto&) {}, true},
      {"no tenantId, foreign ids", [](auto& m) { m.erase("tenantId"); }, true},
      {"tenantId not a string", [](auto& m) { m["tenantId"] = 7; }, true},
      {"no tenantId, our project",
       [&](auto& m) {
         // Without the tenantId only the project id can match, so the case proves that this lookup
         // alone keeps the file.
         m.erase("tenantId");
         m["projectId"] = project_.id;
       },
       false},
      {"no tenantId, our company",
       [&](auto& m) {
         // Leaves the company id as the only one that can match, for the same reason.
         m.erase("tenantId");
         m["companyId"] = company_.id;
       },
       false},
      {"our tenant", [&](auto& m) { m["tenantId"] = tenant_.tenant_id; }, false},
      {"schemaVersion 2", [](auto& m) { m["schemaVersion"] = 2; }, false},
      {"schemaVersion as text", [](auto& m) { m["schemaVersion"] = "1"; }, false},
      {"schemaVersion 1.5", [](auto& m) { m["schemaVersion"] = 1.5; }, false},
      {"no schemaVersion", [](auto& m) { m.erase("schemaVersion"); }, false},
      {"another slug", [](auto& m) { m["slug"] = "research"; }, false},
      {"another product", [](auto& m) { m["product"] = "Other"; }, false},
      {"another kind", [](auto& m) { m["kind"] = "company"; }, false},
      {"projectId not a string", [](auto& m) { m["projectId"] = 12; }, false},
      {"no companyId", [](auto& m) { m.erase("companyId"); }, false},
  };
  const fs::path manifest = root_ / "project.nuvra.json";
  for (const Case& c : cases) {
    // Each kept copy has a new random name, so copies from earlier cases would pile up and break
    // the check for exactly one.
    for (const fs::path& copy : kept_copies(root_)) fs::remove(copy);
    boost::json::object doc = foreign_manifest();
    c.edit(doc);
    const std::string text = json::write(doc, json::Style::kPretty);
    write_file(manifest, text);
    Status s = set_aside(project_);
    // Leaving a manifest in place is also a success, so the status must be good in both groups and
    // only the files tell them apart.
    ASSERT_TRUE(s) << c.label << ": " << s.error().text();
    expect_outcome(text, c.moved, c.label);
  }
}

TEST_F(PreviousInstallManifestTest, UnreadableOrNonObjectManifestsStayInPlace) {
  // "{not json" fails to parse, while the array, the string and null are valid JSON but not
  // objects. Both kinds must be left alone without an error.
  const std::vector<std::string> texts = {"{not json", "[1,2]", "\"project\"", "", "null"};
  for (const std::string& text : texts) {
    write_file(root_ / "project.nuvra.json", text);
    Status s = set_aside(project_);
    ASSERT_TRUE(s) << text << ": " << s.error().text();
    // The text is also the label here. The comparison shows that the file was neither moved nor
    // rewritten.
    expect_outcome(text, false, text);
  }
}

TEST_F(PreviousInstallManifestTest, NothingIsMovedWhereTheRootIsNotOursToJudge) {
  const std::string text = json::write(foreign_manifest(), json::Style::kPretty);
  const fs::path manifest = root_ / "project.nuvra.json";

  // Without a manifest there is nothing to do.
  ASSERT_TRUE(set_aside(project_));
  // Success without a manifest must not create a kept copy either.
  EXPECT_TRUE(kept_copies(root_).empty());

  // A manifest reached through a link is not read.
  write_file(temp_path() / "linked.json", text);
  // The linked file holds a foreign manifest that would be set aside if it were a regular file at
  // this path, so the link is the only reason for leaving it.
  fs::create_symlink(temp_path() / "linked.json", manifest);
  ASSERT_TRUE(set_aside(project_));
  EXPECT_TRUE(fs::is_symlink(manifest));
  EXPECT_TRUE(kept_copies(root_).empty());
  // Removes the link and not its target. Otherwise the next write would go through the link, and
  // the remaining steps would again test a linked manifest.
  fs::remove(manifest);

  write_file(manifest, text);
  // Only this copy loses its root, while the stored project keeps it. The function must therefore
  // go by the project it is given.
  Project rootless = project_;
  rootless.workspace_root = std::nullopt;
  ASSERT_TRUE(set_aside(rootless));
  expect_outcome(text, false, "no root");

  {
    // A data directory moved without its work root may share that work root with another
    // installation whose manifest this one must not touch.
    nuvra::testing::ScopedEnv env;
    // The change is confined to this block, so the shared root check below is not decided by the
    // environment instead of the second owner.
    env.unset("NUVRA_WORK_ROOT");
    ASSERT_TRUE(set_aside(project_));
    expect_outcome(text, false, "data directory redirected alone");
  }

  // A root held by two projects belongs to neither alone.
  const Company other = make_company("other");
  // This step comes last because the second holder stays in the database and would keep the
  // manifest in place in any step after it. Its external mode does not matter: holding the root is
  // enough.
  make_project(other, "squatter", root_.string(), "external");
  ASSERT_TRUE(set_aside(project_));
  expect_outcome(text, false, "shared root");
}

TEST(SerializeManifestPretty, CompactWhenTheIndentedFormPassesTheCap) {
  // The input has b before a and the output has a first, so the keys are sorted. The indent is two
  // spaces a level, and no newline follows the last brace.
  EXPECT_EQ(serialize_manifest_pretty(boost::json::parse(R"({"b":1,"a":[2]})")).value(),
            "{\n  \"a\": [\n    2\n  ],\n  \"b\": 1\n}");
  // About 3 bytes an element compact, 8 indented: only the compact form fits.
  boost::json::array many(3000000, boost::json::value(7));
  auto text = serialize_manifest_pretty(boost::json::object{{"m", many}});
  ASSERT_TRUE(text);
  // The indented form puts each element on its own line, so a text without a newline must be the
  // compact one.
  EXPECT_EQ(text->find('\n'), std::string::npos);
  EXPECT_LE(text->size(), kManifestByteCap);
  // Each element needs at least two bytes, the digit and a comma, so nine million take about 18 MB
  // even in compact form. That is over the cap as well, and with no smaller form to fall back on
  // the result is an error and not a shortened text.
  boost::json::array more(9000000, boost::json::value(7));
  EXPECT_EQ(serialize_manifest_pretty(boost::json::object{{"m", more}}).error().text(),
            "too_large");
}

}  // namespace
}  // namespace nuvra::domain::company
