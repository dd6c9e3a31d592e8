// Founder program packets as live documents and the one-call set-up of a project, on a real
// app.db and work root.
#include "commands/projects/founder_program_operator.h"

#include "commands/projects/company_command_test_fixture.h"

#include <algorithm>
#include <map>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <boost/json.hpp>

#include "domain/company/company_service.h"
#include "domain/live_artifacts/model.h"
#include "domain/live_artifacts/store.h"
#include "domain/live_artifacts/versions.h"
#include "storage/app_database.h"
#include "storage/app_db_test_fixture.h"
#include "utils/json_reader.h"

namespace nuvra::commands::projects {
namespace {

namespace co = domain::company;
namespace la = domain::live_artifacts;

// Runs the founder program steps against a database and work root that the base fixture provides,
// and judges them by the rows, artifacts and versions they leave behind. The packet test publishes
// one program again and again with one input changed at a time, so the count of saved versions
// tells a refresh from a skipped write. The set-up tests call the one-call set-up, compare its
// workspace with the stored rows, then run it again to show that nothing is doubled. Tests that
// need a profile or catalog entries must call prepare() first, since it fills the shared fields.
// Two plain table tests at the end cover the mapping from eligibility status to case state and to
// rank.
class FounderProgramOperatorTest : public CompanyCommandTest {
 protected:
  // Reads the first column of the query as text, so counts are compared with strings such as "20"
  // and not with numbers.
  std::string scalar(std::string_view sql) { return storage::first_column_text(sql); }

  // Counts the saved versions of an artifact. A failed listing also gives 0, but the EXPECT has
  // then marked the test as failed, so that 0 cannot pass for an artifact without versions.
  std::size_t versions(const std::string& artifact_id) {
    auto list = la::list_live_artifact_versions(artifact_id);
    EXPECT_TRUE(list) << list.error().text();
    return list ? list->size() : 0;
  }

  // A profile revision of the test's project and the first benchmark entry.
  void prepare() {
    // The import both stores the benchmark catalog and returns its entries. The packet test relies
    // on their order: entry 0 has the slug y-combinator and entry 1 has techstars.
    auto entries = co::import_founder_program_benchmark();
    ASSERT_TRUE(entries) << entries.error().text();
    entries_ = *entries;
    // One confirmed field is enough for a valid revision here. It also keeps this profile distinct
    // from the seven-field one that the set-up makes when a project has none.
    co::StartupProfileField name;
    name.key = "company.name";
    name.value = "Nuvra";
    name.status = "confirmed";
    name.sensitivity = "internal";
    name.required = true;
    auto revision = co::create_startup_profile_revision({project_, "founder_review", {name}, "me"});
    ASSERT_TRUE(revision) << revision.error().text();
    profile_ = *revision;
  }

  // Both stay empty until prepare() has run, so indexing entries_ before that would be out of
  // range.
  std::vector<co::ProgramCatalogEntry> entries_;
  co::StartupProfileRevision profile_;
};

TEST_F(FounderProgramOperatorTest, PacketIsPublishedOnceAndRefreshedOnChange) {
  // prepare() uses ASSERT checks, which only return from prepare() itself. This wrapper stops the
  // test as well, before it reads entries_[0] from an empty list.
  ASSERT_NO_FATAL_FAILURE(prepare());
  const co::ProgramCatalogEntry& entry = entries_[0];
  // The evaluation and the packet are plain values held by the test, so the change table below can
  // alter copies of them and publish those without touching the originals.
  auto evaluation = co::evaluate_program_fit(profile_, entry);
  auto packet = co::build_founder_program_packet(profile_, entry, evaluation);

  auto first = publish_founder_program_packet(project_, profile_, entry, evaluation, packet);
  ASSERT_TRUE(first) << first.error().text();
  // The id takes the first 12 characters of the digest of the project id as a JSON string value,
  // then the program slug. The test builds the same id by hand so that a change in either part
  // shows up.
  const std::string project_digest =
      co::founder_program_digest(boost::json::value(project_)).value();
  EXPECT_EQ(*first, "founder-program-packet-" + project_digest.substr(0, 12) + "-y-combinator");
  auto record = la::load_live_artifact_record(*first);
  ASSERT_TRUE(record && *record);
  EXPECT_EQ((*record)->title, "Y Combinator Application Packet");
  EXPECT_EQ((*record)->kind, "live_document");
  EXPECT_EQ((*record)->project_id, project_);
  // Kept to prove that the second call leaves the record alone: an unchanged updated_at together
  // with zero versions means that nothing was written.
  const std::string updated = (*record)->updated_at;

  // Unchanged inputs: no version, no new revision.
  auto again = publish_founder_program_packet(project_, profile_, entry, evaluation, packet);
  ASSERT_TRUE(again) << again.error().text();
  EXPECT_EQ(*again, *first);
  EXPECT_EQ(versions(*first), 0u);
  EXPECT_EQ(la::load_live_artifact_record(*first).value()->updated_at, updated);

  // Each input that goes into the digest leads to one saved version and one refresh.
  struct Change {
    // Names the changed input in failure messages, since the four rows run through the same
    // checks.
    std::string name;
    std::function<void(co::StartupProfileRevision&, co::ProgramCatalogEntry&,
                       co::ProgramFitEvaluation&, co::ProgramApplicationPacket&)>
        apply;
  };
  // Each function changes just one of the four inputs, in the order profile, entry, evaluation,
  // packet. A new input to the digest needs a row here, or nothing would show that changing it
  // causes a refresh.
  const std::vector<Change> changes = {
      {"profile digest", [](auto& p, auto&, auto&, auto&) { p.digest = "other"; }},
      {"snapshot digest", [](auto&, auto& e, auto&, auto&) { e.snapshot_digest = "other"; }},
      {"evaluation", [](auto&, auto&, auto& v, auto&) { v.fit_score += 1; }},
      {"packet", [](auto&, auto&, auto&, auto& k) { k.readiness = "ready_to_fill"; }},
  };
  std::size_t expected_versions = 0;
  // Each round starts from the original values, not from the previous round's. Round two thus puts
  // the profile digest back and changes the snapshot digest, which still differs from what round
  // one stored, so the count goes from 1 to 2. After four rounds there are four versions.
  for (const Change& change : changes) {
    co::StartupProfileRevision p = profile_;
    co::ProgramCatalogEntry e = entry;
    co::ProgramFitEvaluation v = evaluation;
    co::ProgramApplicationPacket k = packet;
    change.apply(p, e, v, k);
    auto refreshed = publish_founder_program_packet(project_, p, e, v, k);
    ASSERT_TRUE(refreshed) << change.name << ": " << refreshed.error().text();
    EXPECT_EQ(*refreshed, *first) << change.name;
    // The counter is raised inside the check, which evaluates it once. The repeat publish below
    // then compares with the raised value and must not add to it.
    EXPECT_EQ(versions(*first), ++expected_versions) << change.name;
    auto saved = la::list_live_artifact_versions(*first).value();
    // front() is the version saved last. Its label shows that it was taken by the refresh and
    // holds the content from before it.
    EXPECT_EQ(saved.front().label, "Before founder program packet refresh") << change.name;
    // Publishing the same changed inputs again changes nothing more.
    ASSERT_TRUE(publish_founder_program_packet(project_, p, e, v, k));
    EXPECT_EQ(versions(*first), expected_versions) << change.name;
  }

  // Another program of the project gets its own artifact.
  auto other = publish_founder_program_packet(project_, profile_, entries_[1], evaluation, packet);
  ASSERT_TRUE(other);
  EXPECT_EQ(*other, "founder-program-packet-" + project_digest.substr(0, 12) + "-techstars");
  EXPECT_NE(founder_program_packet_artifact_id("another-project", entry).value(), *first);
}

TEST_F(FounderProgramOperatorTest, DogfoodSetsUpAProjectOnceAndAgain) {
  // Spaces and a tab count as no id. Blank and unknown projects give different errors, and both
  // are refused before the catalog import, which the zero row count below proves.
  auto refused = initialize_founder_program_dogfood(" \t ");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text(), "project_id_required");
  EXPECT_EQ(initialize_founder_program_dogfood("no-such-project").error().text(),
            "project_not_found");
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM founder_program_catalog_entries"), "0");

  // The id is padded here and trimmed by the set-up, so the workspace carries the plain project
  // id.
  auto first = initialize_founder_program_dogfood(" " + project_ + " ");
  ASSERT_TRUE(first) << first.error().text();
  EXPECT_EQ(first->project_id, project_);
  ASSERT_TRUE(first->profile);
  EXPECT_EQ(first->profile->created_by, "nuvra-dogfood");
  EXPECT_EQ(first->profile->status, "founder_review");
  // The set-up's own profile has seven fields. The first is confirmed by nuvra-founder while the
  // second has no confirmer, so the made profile is not confirmed as a whole.
  ASSERT_EQ(first->profile->fields.size(), 7u);
  EXPECT_EQ(first->profile->fields[0].confirmed_by, "nuvra-founder");
  EXPECT_FALSE(first->profile->fields[1].confirmed_by);
  // Each of the 20 programs gets a case, but only five get a packet, so the other 15 cases must do
  // without an artifact.
  EXPECT_EQ(first->counts.programs, 20u);
  EXPECT_EQ(first->counts.application_cases, 20u);
  EXPECT_EQ(first->counts.packets, 5u);

  // Packets go to the first five candidates: eligible before needs_information, higher fit
  // first, then by slug; the others keep the state of their eligibility.
  struct Seen {
    int rank;
    std::uint32_t fit;
    std::string slug;
    bool packet;
  };
  std::vector<Seen> seen;
  for (const auto& row : first->rows) {
    ASSERT_TRUE(row.application_case) << row.program.slug;
    const auto& c = *row.application_case;
    const std::string status = c.evaluation.at("eligibility").at("status").as_string().c_str();
    // Repeats the expected mapping in the test. at() throws on a status outside these four, so a
    // new status cannot slip through unnoticed.
    const std::map<std::string, std::string> state_of = {{"eligible", "shortlisted"},
                                                         {"needs_information", "needs_information"},
                                                         {"stale_evidence", "research_needed"},
                                                         {"ineligible", "not_a_fit"}};
    // A case with a packet moves on to founder_review whatever state its eligibility gave it. The
    // artifact is loaded too, since an id on the case alone would not prove that the document
    // exists.
    if (c.packet_artifact_id) {
      EXPECT_EQ(c.state, "founder_review") << row.program.slug;
      EXPECT_TRUE(status == "eligible" || status == "needs_information") << row.program.slug;
      auto artifact = la::load_live_artifact_record(*c.packet_artifact_id);
      ASSERT_TRUE(artifact && *artifact) << *c.packet_artifact_id;
    } else {
      EXPECT_EQ(c.state, state_of.at(status)) << row.program.slug;
    }
    seen.push_back(
        {founder_program_status_rank(status),
         static_cast<std::uint32_t>(c.evaluation.at("fitScore").to_number<std::int64_t>()),
         row.program.slug, c.packet_artifact_id.has_value()});
  }
  // Compares each program that got a packet with each candidate that did not. Programs ranked
  // above 1 are left out on the losing side because they are no candidates.
  for (const Seen& with : seen) {
    for (const Seen& without : seen) {
      if (!with.packet || without.packet || without.rank > 1) continue;
      // The two fit scores are swapped between the tuples so that the higher fit sorts first while
      // rank and slug sort upwards. With equal rank 0 and fits of 70 for the packet holder and 60
      // for the other, (0, 60) < (0, 70) holds. With equal fits the slug decides.
      const bool before = std::tie(with.rank, without.fit, with.slug) <
                          std::tie(without.rank, with.fit, without.slug);
      EXPECT_TRUE(before) << with.slug << " got a packet before " << without.slug;
    }
  }

  // Joins the id and creation time of each case, so a case that was deleted and made anew would
  // show up, which a row count would miss.
  const std::string cases_before = scalar(
      "SELECT group_concat(id || ':' || created_at, ',') FROM founder_program_application_cases");
  std::map<std::string, std::size_t> versions_before;
  for (const auto& row : first->rows) {
    if (row.application_case->packet_artifact_id) {
      versions_before[*row.application_case->packet_artifact_id] =
          versions(*row.application_case->packet_artifact_id);
    }
  }

  // The second run must find the profile, the catalog rows and the cases of the first one. The
  // version counts show that the five packets were not refreshed either, since their inputs are
  // the same.
  auto second = initialize_founder_program_dogfood(project_);
  ASSERT_TRUE(second) << second.error().text();
  EXPECT_EQ(second->profile->id, first->profile->id);
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM founder_program_catalog_entries"), "20");
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM startup_profile_revisions"), "1");
  EXPECT_EQ(scalar("SELECT group_concat(id || ':' || created_at, ',') FROM "
                   "founder_program_application_cases"),
            cases_before);
  EXPECT_EQ(second->counts.packets, 5u);
  for (const auto& [artifact, count] : versions_before) {
    EXPECT_EQ(versions(artifact), count) << artifact;
  }
}

TEST_F(FounderProgramOperatorTest, DogfoodKeepsAnExistingProfile) {
  ASSERT_NO_FATAL_FAILURE(prepare());
  auto ws = initialize_founder_program_dogfood(project_);
  ASSERT_TRUE(ws) << ws.error().text();
  ASSERT_TRUE(ws->profile);
  // The prepared profile has one field, yet the set-up takes it as it is and adds no revision of
  // its own. The cases must point to that same revision.
  EXPECT_EQ(ws->profile->id, profile_.id);
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM startup_profile_revisions"), "1");
  for (const auto& row : ws->rows) {
    EXPECT_EQ(row.application_case->startup_profile_revision_id, profile_.id);
  }
}

TEST(FounderCaseStates, FromEligibility) {
  const std::pair<std::string, std::string> table[] = {{"eligible", "shortlisted"},
                                                       {"needs_information", "needs_information"},
                                                       {"stale_evidence", "research_needed"},
                                                       {"ineligible", "not_a_fit"},
                                                       {"anything", "not_a_fit"}};
  // The last row stands for statuses the function does not know: they fall to not_a_fit and raise
  // no error.
  for (const auto& [status, state] : table) EXPECT_EQ(founder_case_state(status), state) << status;
}

TEST(FounderProgramStatusRank, ExactStatusesOnly) {
  // A capital letter, an empty text or a trailing space is enough to land on rank 3, because the
  // status is neither trimmed nor folded to lower case.
  const std::pair<std::string_view, int> cases[] = {
      {"eligible", 0},   {"needs_information", 1}, {"stale_evidence", 2}, {"ineligible", 3},
      {"Eligible", 3},   {"", 3},                  {"eligible ", 3},
  };
  for (const auto& [status, rank] : cases) {
    EXPECT_EQ(founder_program_status_rank(status), rank) << status;
  }
}

}  // namespace
}  // namespace nuvra::commands::projects
