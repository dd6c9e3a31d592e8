// Template import jobs over real folders: the catalogue's category folders and skip rules, a
// local import's failures, the job's status, counts, report and audit events, the edition a
// locale picks, and a missing source leaving its job running.
#include "domain/company/template_imports.h"

#include <algorithm>
#include <fstream>

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

#include "domain/company/company_test_fixture.h"
#include "storage/app_database.h"
#include "storage/rows.h"

namespace nuvra::domain::company {
namespace {

namespace fs = std::filesystem;
namespace bj = boost::json;

// Missing parent folders are made first, and an existing file is truncated. The stream is a
// temporary, so it is flushed and closed when the statement ends and the text is on disk before an
// import reads it.
void write(const fs::path& file, std::string_view text) {
  fs::create_directories(file.parent_path());
  std::ofstream(file) << text;
}

// Gives the smallest text the importer accepts without warnings: a frontmatter block with name and
// description, then a body. The name goes in unquoted, so it has to be a plain YAML value.
std::string agent(std::string_view name) {
  return "---\nname: " + std::string(name) + "\ndescription: Does work\n---\n# Mission\nWork.\n";
}

class TemplateImportTest : public CompanyStoreTest {};

// Of the seven files in the English edition two are imported, three are skipped with a reason, and
// two are never collected. Skipped files stay out of the counts, which is why the total is 2 and
// not 5.
TEST_F(TemplateImportTest, CatalogueImportSkipsRepositoryFilesAndNamesCategoriesByFolder) {
  const fs::path resources = temp_path() / "res";
  const fs::path en = resources / "opc-templates" / "agency-agents";
  const fs::path zh = resources / "opc-templates" / "agency-agents-zh";
  write(en / "engineering" / "backend.md", agent("Backend Builder"));
  write(en / "engineering" / "README.md", "# Read me");
  // Differs from the file above only in case, so both exist side by side only on a case-sensitive
  // file system. The repository document rule matches the exact spelling, hence this one is
  // imported as a template.
  write(en / "engineering" / "readme.md", agent("Lower Readme"));
  write(en / "strategy" / "plan.md", "# A plan without front matter");
  // No path rule covers this file, so it gets as far as parsing. The parse error for the missing
  // name then turns it into a skip, and that error text becomes its reason.
  write(en / "design" / "nameless.md", "---\ndescription: no name\n---\nBody\n");
  // Passed over while the folder is walked, so it shows up neither among the imports nor in the
  // skipped list.
  write(en / "design" / "._hidden.md", agent("Hidden"));
  // Has valid frontmatter but lies directly in the catalogue root, outside the category folders,
  // so it is not collected either.
  write(en / "notes.md", agent("Outside The Categories"));
  write(zh / "engineering" / "zh.md", agent("Chinese Edition"));

  auto english = import_builtin_templates(resources, std::nullopt);
  ASSERT_TRUE(english) << english.error().text();
  const TemplateImportJob& job = english->job;
  EXPECT_EQ(job.status, "completed");
  EXPECT_EQ(job.import_kind, "agency_agents");
  EXPECT_EQ(job.success_count, 2u);
  EXPECT_EQ(job.total_count, 2);
  EXPECT_EQ(job.failure_count, 0u);
  EXPECT_FALSE(job.error_summary);
  ASSERT_EQ(english->imported_templates.size(), 2u);
  for (const bj::object& t : english->imported_templates) {
    // The texts from agent() carry no category, so this value can only come from the folder that
    // holds the file.
    EXPECT_EQ(t.at("category"), "engineering");
    EXPECT_EQ(t.at("sourceKind"), "agency_agents");
  }
  const bj::array& skipped = job.report.at("skipped").as_array();
  ASSERT_EQ(skipped.size(), 3u);
  EXPECT_EQ(job.report.at("ignored"), job.report.at("skipped"));
  // Each entry is the file's path, a colon and the reason. Matching the tail keeps the temporary
  // folder out of the expectation.
  const auto skipped_with = [&](std::string_view tail) {
    return std::any_of(skipped.begin(), skipped.end(), [&](const bj::value& v) {
      return std::string_view(v.as_string()).ends_with(tail);
    });
  };
  EXPECT_TRUE(skipped_with("README.md: repository docs"));
  EXPECT_TRUE(skipped_with("plan.md: strategy docs without template frontmatter"));
  EXPECT_TRUE(skipped_with("nameless.md: 模板 frontmatter 缺少 name"));
  // Reads the row itself, to show that the final status and count were stored and not just
  // returned.
  EXPECT_EQ(scalar("SELECT status || '/' || success_count FROM template_import_jobs WHERE id = '" +
                   job.id + "'"),
            "completed/2");
  // One event for the start and one for the end, both tied to the job through its id as the scope.
  EXPECT_EQ(scalar("SELECT count(*) FROM audit_events WHERE scope_id = '" + job.id + "'"), "2");
  // The stored copy is named after the template and not after its source: "Backend Builder" from
  // backend.md becomes backend-builder.md.
  EXPECT_TRUE(
      fs::exists(data_dir() / "companies" / "imports" / "agency-agents" / "backend-builder.md"));

  // Chinese locales take the Chinese edition first.
  for (std::string_view locale : {"zh", "zh_TW"}) {
    auto folder = resolve_builtin_template_dir(resources, std::string(locale));
    ASSERT_TRUE(folder);
    EXPECT_EQ(*folder, zh) << locale;
  }
  // Sharing the first two letters is not enough: "zh" must be the whole locale or be followed by a
  // separator.
  EXPECT_EQ(*resolve_builtin_template_dir(resources, std::string("zhx")), en);
  EXPECT_FALSE(resolve_builtin_template_dir(temp_path() / "none", std::nullopt));
  // The nested resource folder is the second place looked in.
  const fs::path nested = temp_path() / "nested";
  fs::create_directories(nested / "resources" / "opc-templates" / "agency-agents-zh");
  // With no locale the English edition is preferred, but only the Chinese one exists here, so the
  // search falls back to it instead of failing.
  EXPECT_EQ(*resolve_builtin_template_dir(nested, std::nullopt),
            nested / "resources" / "opc-templates" / "agency-agents-zh");
}

// Walks one store through four imports that end as partial, failed, completed and still running.
// The later counts over whole tables depend on this order, since the rows of the earlier imports
// are still there.
TEST_F(TemplateImportTest, LocalImportCountsFailuresAndAMissingSourceLeavesTheJobRunning) {
  const fs::path dir = temp_path() / "mine";
  write(dir / "good.md", agent("Good Writer"));
  // The same defect is a skip in the catalogue, but in a local import it counts as a failure.
  write(dir / "bad.md", "---\ndescription: nameless\n---\nBody\n");
  write(dir / "notes.txt", "not markdown");
  auto partial = import_template_files(dir, "local_import");
  ASSERT_TRUE(partial) << partial.error().text();
  EXPECT_EQ(partial->job.status, "partial");
  // One success plus one failure; notes.txt is filtered out during collection and adds nothing.
  EXPECT_EQ(partial->job.total_count, 2);
  EXPECT_EQ(partial->job.success_count, 1u);
  EXPECT_EQ(partial->job.failure_count, 1u);
  EXPECT_EQ(partial->job.error_summary, "1 个文件导入失败");
  ASSERT_EQ(partial->skipped_files.size(), 1u);
  EXPECT_TRUE(partial->skipped_files[0].find("bad.md: ") != std::string::npos);
  EXPECT_EQ(partial->imported_templates[0].at("sourceKind"), "local_import");
  EXPECT_EQ(
      partial->imported_templates[0].at("sourceMarkdownPath"),
      bj::value((data_dir() / "companies" / "templates" / "role" / "good-writer.md").string()));
  EXPECT_EQ(partial->imported_templates[0].at("warningCount"), 0);
  EXPECT_TRUE(fs::exists(data_dir() / "companies" / "templates" / "role" / "good-writer.md"));

  // A single file can be the source. The call still succeeds when its only file fails, so callers
  // have to look at the job's status and not just at the result.
  auto failed = import_template_files(dir / "bad.md", "local_import");
  ASSERT_TRUE(failed);
  EXPECT_EQ(failed->job.status, "failed");
  // The count spans both imports so far, so the partial one did not log this event type.
  EXPECT_EQ(scalar("SELECT count(*) FROM audit_events WHERE event_type = "
                   "'template.import.failed'"),
            "1");

  // A source that exists but holds no Markdown is no error: nothing is collected, nothing fails,
  // and the job completes with a total of 0.
  auto empty = import_template_files(dir / "notes.txt", "local_import");
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->job.status, "completed");
  EXPECT_EQ(empty->job.total_count, 0);

  auto missing = import_template_files(dir / "gone", "local_import");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().text(), "路径不存在: " + (dir / "gone").string());
  // The job row is created before the source is looked at, and the error returns without closing
  // it. The three earlier jobs all reached a final status, so exactly one row is left running.
  EXPECT_EQ(scalar("SELECT count(*) FROM template_import_jobs WHERE status = 'running'"), "1");
}

TEST_F(TemplateImportTest, SkipRulesOnlyApplyInsideTheCatalogue) {
  struct Case {
    std::string kind, path;
    std::optional<std::string> reason;
  };
  // None of these paths exist, so the reasons come from the path alone. The rules need a catalogue
  // kind and an agency-agents or agency-agents-zh folder in the path. For strategy/QUICKSTART.md
  // the name rule wins over the frontmatter check, which would otherwise report missing
  // frontmatter; the same name under design is no repository document.
  const std::vector<Case> cases = {
      {"agency_agents", "/x/agency-agents/.github/a.md", "repository metadata"},
      {"agency_repo", "/x/agency-agents-zh/integrations/a.md", "integration docs"},
      {"agency_agents", "/x/agency-agents/examples/a.md", "examples"},
      {"agency_agents", "/x/agency-agents/scripts/a.md", "script docs"},
      {"agency_agents", "/x/agency-agents/strategy/QUICKSTART.md", "repository docs"},
      {"agency_agents", "/x/agency-agents/design/QUICKSTART.md", std::nullopt},
      {"agency_agents", "/x/agency-agents/design/ReadMe.md", std::nullopt},
      {"agency_agents", "/x/other/.github/a.md", std::nullopt},
      {"local_import", "/x/agency-agents/.github/a.md", std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(agency_skip_reason(c.kind, c.path), c.reason) << c.kind << " " << c.path;
  }
}

TEST_F(TemplateImportTest, MarkdownFilesAndTheEntriesThatAreNeverCollected) {
  // The two answers are independent: "a/._b.md" is Markdown and ignored at once, so a collector
  // has to ask both. The extension is compared with case, which leaves "B.MD" out, and a plain
  // leading underscore is not ignored.
  const struct {
    const char* path;
    bool markdown, ignored;
  } paths[] = {
      {"a/b.md", true, false},   {"a/b.markdown", true, false}, {"a/B.MD", false, false},
      {"a/b.txt", false, false}, {"a/._b.md", true, true},      {"a/__MACOSX/b.md", true, true},
      {"__MACOSX", false, true}, {"a/_b.md", true, false},
  };
  for (const auto& p : paths) {
    EXPECT_EQ(is_markdown_file(p.path), p.markdown) << p.path;
    EXPECT_EQ(is_ignored_template_path(p.path), p.ignored) << p.path;
  }

  const fs::path dir = temp_path() / "local";
  for (const char* name :
       {"keep.md", "sub/deep.markdown", "._apple.md", "__MACOSX/mac.md", "LOUD.MD", "notes.txt"}) {
    // Every file gets valid template text, so whatever is left out below is left out for its name.
    write(dir / name, agent("X"));
  }
  auto files = collect_template_files(dir, "local_import");
  ASSERT_TRUE(files) << files.error().text();
  std::vector<fs::path> sorted = *files;
  // Directory iteration has no guaranteed order, so the list is sorted before it is compared.
  std::sort(sorted.begin(), sorted.end());
  EXPECT_EQ(sorted, (std::vector<fs::path>{dir / "keep.md", dir / "sub" / "deep.markdown"}));
  EXPECT_EQ(collect_template_files(dir / "keep.md", "local_import").value(),
            std::vector<fs::path>{dir / "keep.md"});
  // A lone file passes the same filters as a folder's entries, and a rejected one gives an empty
  // list, not an error.
  EXPECT_TRUE(collect_template_files(dir / "notes.txt", "local_import").value().empty());
  EXPECT_TRUE(collect_template_files(dir / "._apple.md", "local_import").value().empty());

  std::vector<fs::path> walked;
  EXPECT_EQ(collect_markdown_files(dir / "gone", walked).error().text(),
            "读取目录失败(" + (dir / "gone").string() + "): No such file or directory");
}

TEST_F(TemplateImportTest, StrategyNotesCountAsTemplatesOnlyWithAFrontmatterName) {
  const fs::path strategy = temp_path() / "agency-agents" / "strategy";
  // Blank lines before the block and quotes around the name are accepted, and a block that never
  // closes still counts. A name of spaces does not, nor does a block that starts after a heading.
  const struct {
    const char* name;
    const char* text;
    bool has_name;
  } notes[] = {
      {"named.md", "\n  \n---\nname: \"Planner\"\n---\nBody\n", true},
      {"unclosed.md", "---\nname: Planner\n", true},
      {"blank.md", "---\nname:   \n---\nBody\n", false},
      {"late.md", "# Plan\n---\nname: Planner\n---\n", false},
      {"plain.md", "# A plan\n", false},
  };
  for (const auto& n : notes) {
    write(strategy / n.name, n.text);
    EXPECT_EQ(markdown_has_frontmatter_name(strategy / n.name), n.has_name) << n.name;
    // The strategy rule opens the file to look for the name, so the note has to be written before
    // this call.
    EXPECT_EQ(agency_skip_reason("agency_agents", strategy / n.name),
              n.has_name ? std::nullopt
                         : std::optional<std::string>("strategy docs without template frontmatter"))
        << n.name;
  }
  // A file that cannot be opened reads as having no name; the boolean result leaves no room for an
  // error.
  EXPECT_FALSE(markdown_has_frontmatter_name(strategy / "missing.md"));
}

TEST_F(TemplateImportTest, TheJobRowReaderTakesColumnsByNameWithWideCounts) {
  // The doubled brace is an escape, so the stored report is "{broken", which is not valid JSON.
  // 5000000000 is above the 32-bit limit of 4294967295, and -1 shows that counts are signed and
  // not clamped.
  exec(fmt::format(
      "INSERT INTO template_import_jobs (id, tenant_id, import_kind, source_ref, status, "
      "total_count, success_count, failure_count, report_json, created_by, created_at, "
      "updated_at) VALUES ('j1', '{0}', 'local_dir', '/src', 'running', 5000000000, 3, -1, "
      "'{{broken', '{1}', 'c', 'u')",
      tenant_.tenant_id, tenant_.owner_user_id));
  auto c = storage::open_app_database();
  ASSERT_TRUE(c);
  // The statement must be stepped onto a row before the reader may use it. Prepare and step
  // failures return early through the macros.
  const auto read = [&](std::string_view sql) -> Result<TemplateImportJob> {
    NUVRA_TRY_LET(auto s, c->prepare(sql));
    NUVRA_TRY(storage::step_to_row(s));
    return read_template_import_job_row(s);
  };
  // Selecting updated_at in front moves every other column one place to the right, so a reader
  // that went by position would fill the wrong fields.
  auto job = read("SELECT updated_at, * FROM template_import_jobs WHERE id = 'j1'");
  ASSERT_TRUE(job) << job.error().text();
  EXPECT_EQ(job->total_count, 5000000000);
  EXPECT_EQ(job->success_count, 3);
  EXPECT_EQ(job->failure_count, -1);
  EXPECT_EQ(job->error_summary, std::nullopt);
  EXPECT_EQ(job->started_at, std::nullopt);
  EXPECT_EQ(job->finished_at, std::nullopt);
  EXPECT_EQ(job->report, bj::object());
  EXPECT_EQ(job->updated_at, "u");
  // Both expected texts depend on the lookup order: report_json comes first, then id. Reordering
  // the reader would change which missing column gets named.
  EXPECT_EQ(read("SELECT id, tenant_id FROM template_import_jobs").error().text(),
            "Invalid column name: report_json");
  EXPECT_EQ(read("SELECT report_json, tenant_id FROM template_import_jobs").error().text(),
            "Invalid column name: id");
  // A broken report does not fail the listing; the row is returned like any other.
  auto listed = list_template_import_jobs(*c, tenant_.tenant_id, 10);
  ASSERT_TRUE(listed) << listed.error().text();
  ASSERT_EQ(listed->size(), 1u);
  EXPECT_EQ(template_import_job_json(listed->front()).at("totalCount"), 5000000000);
}

// The match is on part of the text, so a path in front of it does no harm, and a missing
// description is passed over like a missing name. A read error or a file with no frontmatter at
// all remains a failure, even in the catalogue.
TEST(TemplateImportErrors, OnlyTheCatalogueKindsPassAMissingNameOver) {
  const struct {
    const char* kind;
    const char* error;
    bool skippable;
  } cases[] = {
      {"agency_agents", "模板 frontmatter 缺少 name", true},
      {"agency_repo", "x.md: 模板 frontmatter 缺少 description", true},
      {"local_import", "模板 frontmatter 缺少 name", false},
      {"agency_agents", "读取模板文件失败(x.md): denied", false},
      {"agency_agents", "模板缺少 frontmatter", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(is_skippable_agency_error(c.kind, c.error), c.skippable) << c.kind << " " << c.error;
  }
}

TEST_F(TemplateImportTest, JobsAreCreatedEmptyAndUpdatesReplaceEveryListedColumn) {
  auto c = storage::open_app_database();
  ASSERT_TRUE(c);
  auto made = create_template_import_job(*c, {.tenant_id = tenant_.tenant_id,
                                              .import_kind = "local_dir",
                                              .source_ref = "/src",
                                              .status = "running",
                                              .created_by = tenant_.owner_user_id});
  ASSERT_TRUE(made) << made.error().text();
  // Object equality in Boost.JSON ignores key order, so this checks the keys and values but not
  // their sequence. Absent optionals have to appear as null, and updatedAt equals createdAt on a
  // new row.
  EXPECT_EQ(template_import_job_json(*made),
            (bj::object{{"id", made->id},
                        {"tenantId", tenant_.tenant_id},
                        {"importKind", "local_dir"},
                        {"sourceRef", "/src"},
                        {"status", "running"},
                        {"totalCount", 0},
                        {"successCount", 0},
                        {"failureCount", 0},
                        {"errorSummary", nullptr},
                        {"reportJson", bj::object()},
                        {"startedAt", nullptr},
                        {"finishedAt", nullptr},
                        {"createdBy", tenant_.owner_user_id},
                        {"createdAt", made->created_at},
                        {"updatedAt", made->created_at}}));
  // The finish is stored as given, without being checked as a time, so "f" comes back unchanged.
  auto ended = update_template_import_job(
      *c, {.id = made->id, .status = "partial", .total_count = 3, .success_count = 2,
           .failure_count = 1, .error_summary = "1 failed", .finished_at = "f",
           .report = bj::object{{"failed", bj::array{"x"}}}});
  ASSERT_TRUE(ended) << ended.error().text();
  EXPECT_EQ(ended->error_summary, "1 failed");
  EXPECT_EQ(ended->finished_at, "f");
  EXPECT_EQ(ended->report, (bj::object{{"failed", bj::array{"x"}}}));
  // A later update without a summary or a finish clears them.
  auto again = update_template_import_job(*c, {.id = made->id, .status = "running"});
  ASSERT_TRUE(again);
  EXPECT_EQ(again->error_summary, std::nullopt);
  EXPECT_EQ(again->finished_at, std::nullopt);
  // The omitted counts are written as their defaults, so the stored 3 becomes 0. A caller that
  // wants to keep a value must pass it again.
  EXPECT_EQ(again->total_count, 0);
  // Updating an id that matches no row is not an error in SQL. The failure comes from reading the
  // row back, which explains the "read" prefix.
  EXPECT_EQ(update_template_import_job(*c, {.id = "nope", .status = "x"}).error().text(),
            "Failed to read import job: Query returned no rows");
  EXPECT_TRUE(list_template_import_jobs(*c, tenant_.tenant_id, 0)->empty());
  // The user id is valid, so only the tenant can break the foreign key. This also relies on the
  // opened connection enforcing foreign keys.
  EXPECT_TRUE(create_template_import_job(*c, {.tenant_id = "no-such-tenant",
                                              .import_kind = "k",
                                              .source_ref = "s",
                                              .status = "running",
                                              .created_by = tenant_.owner_user_id})
                  .error()
                  .text()
                  .starts_with("Failed to create import job: FOREIGN KEY"));
}

}  // namespace
}  // namespace nuvra::domain::company
