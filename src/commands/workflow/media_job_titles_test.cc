// Display titles of listed records: the person's own names first, stored titles only for
// placeholders, nothing half applied, and where each kind of record finds its artifact.
#include "commands/workflow/media_job_titles.h"

#include <gtest/gtest.h>
#include <boost/json.hpp>

#include "domain/company/deliverables.h"
#include "domain/live_artifacts/display_titles.h"
#include "domain/workflow_capabilities/capability_test_fixture.h"
#include "utils/json_writer.h"

namespace nuvra::commands::workflow {
namespace {

namespace bj = boost::json;
namespace caps = domain::workflow_capabilities;
namespace la = domain::live_artifacts;

// A title is a placeholder when it is blank, when it equals the artifact's file name with or
// without its extension, or when it equals the artifact id apart from an extension of its own.
// Surrounding blanks are ignored but case counts: for "exports/report.pdf", "report" is a
// placeholder and "Report" is not.
TEST(DisplayTitleRulesTest, Placeholders) {
  struct Case {
    std::string_view title, artifact;
    bool placeholder;
  };
  const Case cases[] = {
      {"", "a1", true},
      {"   ", "a1", true},
      {"report.pdf", "exports/report.pdf", true},
      {"report", "exports/report.pdf", true},
      {" report ", "exports/report.pdf", true},
      {"Report", "exports/report.pdf", false},
      {"clip", "media/clip.longext", false},
      {"a1", "a1", true},
      {"a1.png", "a1", true},
      {"a1.png", "a2", false},
      {"Quarterly plan", "a1", false},
      {".env", ".env", true},
      {"", "", true},
      {"x", "", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(la::is_placeholder_title(c.title, c.artifact), c.placeholder)
        << c.title << " / " << c.artifact;
  }
}

// One record is changed step by step, so each check also sees what the earlier steps left. The
// artifact id in the details counts only with source "chat_thin_path" and as a string; the number
// 5 and the source "workflow" both fall back to the deliverable's own id.
TEST(DisplayTitleRulesTest, DeliverableArtifacts) {
  domain::company::Deliverable d;
  d.id = "deliverable-1";
  EXPECT_EQ(domain::company::deliverable_display_artifact_id(d), "deliverable-1");
  d.details_json = bj::object{{"source", "chat_thin_path"}, {"artifactId", "chat-a"}};
  EXPECT_EQ(domain::company::deliverable_display_artifact_id(d), "chat-a");
  d.details_json = bj::object{{"source", "chat_thin_path"}, {"artifactId", 5}};
  EXPECT_EQ(domain::company::deliverable_display_artifact_id(d), "deliverable-1");
  d.details_json = bj::object{{"source", "workflow"}, {"artifactId", "chat-a"}};
  EXPECT_EQ(domain::company::deliverable_display_artifact_id(d), "deliverable-1");
  // The details still say "workflow" here, so the answer comes from the references: the
  // "workflow_run" entry is passed over and the first "chat_artifact", "art-9", wins over
  // "art-10".
  d.source_refs = {{"workflow_run", "run-1", std::nullopt},
                   {"chat_artifact", "art-9", std::nullopt},
                   {"chat_artifact", "art-10", std::nullopt}};
  EXPECT_EQ(domain::company::deliverable_display_artifact_id(d), "art-9");
}

class DisplayTitlesTest : public caps::testing::CapabilityFixture {
 protected:
  // Returns void because ASSERT_TRUE leaves the function with a plain return. That ends only this
  // helper, not the calling test.
  void name(std::string artifact, std::string title, std::string source) {
    ASSERT_TRUE(
        db_.exec("INSERT INTO artifact_display_names (artifact_id, title, source) VALUES "
                 "('" +
                 artifact + "', '" + title + "', '" + source + "')"));
  }
  void job(std::string id, std::optional<std::string> artifact, bj::value metadata) {
    caps::MediaJobRecord j;
    j.id = id;
    j.capability_id = "image.generate";
    j.kind = "image";
    j.status = "ready";
    j.display_state = "ready";
    j.artifact_id = std::move(artifact);
    j.metadata = std::move(metadata);
    auto inserted = caps::insert_media_job(db_, j);
    ASSERT_TRUE(inserted) << inserted.error().text();
  }
};

TEST_F(DisplayTitlesTest, UserTitlesWinStoredTitlesOnlyReplacePlaceholders) {
  name("a-user", "Named by me", "user");
  name("a-model", "Model title", "model");
  name("a-real", "Model title", "model");
  // The records hold pointers into this list, so it must not grow or shrink once they are built.
  // "a-model" is its artifact's own id and gets replaced, while "Real title" for "a-real" stays
  // although a model title is stored. The empty title stays too, as "a-none" has no stored name.
  std::vector<std::string> titles = {"Real title", "a-model", "Real title", "", "x.png"};
  const std::vector<la::TitledArtifact> records = {{"a-user", &titles[0]},
                                                   {"a-model", &titles[1]},
                                                   {"a-real", &titles[2]},
                                                   {"a-none", &titles[3]},
                                                   {"dir/x.png", &titles[4]}};
  ASSERT_TRUE(la::apply_artifact_display_titles(records));
  EXPECT_EQ(titles,
            (std::vector<std::string>{"Named by me", "Model title", "Real title", "", "x.png"}));
  EXPECT_TRUE(la::apply_artifact_display_titles({}));
}

TEST_F(DisplayTitlesTest, AFailedReadChangesNoTitle) {
  name("a-user", "Named by me", "user");
  // The first title would change under the user's name, so still seeing "Real" afterwards shows
  // that nothing was applied.
  std::vector<std::string> titles = {"Real", "placeholder.txt"};
  const std::vector<la::TitledArtifact> records = {{"a-user", &titles[0]},
                                                   {"placeholder.txt", &titles[1]}};
  // The display names cannot be read: the list is handed back as it came.
  ASSERT_TRUE(db_.exec("ALTER TABLE artifact_display_names RENAME COLUMN title TO name"));
  EXPECT_FALSE(la::apply_artifact_display_titles(records));
  EXPECT_EQ(titles, (std::vector<std::string>{"Real", "placeholder.txt"}));
}

TEST_F(DisplayTitlesTest, MediaJobs) {
  name("art-1", "Sunset poster", "model");
  name("art-2", "Mine", "user");
  job("job-1", "art-1", bj::object{{"title", "art-1.png"}, {"keep", 1}});
  job("job-2", std::nullopt, bj::object{{"title", ""}});
  job("job-3", "art-2", bj::object{{"title", 7}});
  // Shares "art-2" with the job above: the user's name replaces this string title, whereas the
  // number 7 stays.
  job("job-4", "art-2", bj::object{{"title", "Whatever"}});
  // The blanks around the id exercise the trimming.
  auto one = delivery_media_job_with_title("  job-1 ");
  ASSERT_TRUE(one && *one) << (one ? "none" : one.error().text());
  // The other metadata key must survive, since only `title` is written.
  EXPECT_EQ(json::write((*one)->metadata), R"({"keep":1,"title":"Sunset poster"})");
  for (auto [id, want] : {std::pair{"job-2", R"({"title":""})"},
                          {"job-3", R"({"title":7})"},
                          {"job-4", R"({"title":"Mine"})"}}) {
    auto got = delivery_media_job_with_title(id);
    ASSERT_TRUE(got && *got) << id;
    EXPECT_EQ(json::write((*got)->metadata), want) << id;
  }
  auto missing = delivery_media_job_with_title("job-9");
  // An unknown id is a success holding no job, so both checks are needed: no error, and no record.
  ASSERT_TRUE(missing);
  EXPECT_FALSE(*missing);
}

}  // namespace
}  // namespace nuvra::commands::workflow
