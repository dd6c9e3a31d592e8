// Remembering with provenance, undoing once, and the clipping and merging of texts.
#include "domain/context_memory/remember.h"

#include "domain/context_memory/memory_test_support.h"

namespace nuvra::domain::context_memory::test {
namespace {

namespace bj = boost::json;
using RememberTest = MemoryTest;

// Drives remembering and undoing through handles with and without an account, then reads the
// stored records back to see what the calls left. The helper builds a confirmed user fact, and one
// test clears its confirmation to get a candidate. Tokens and record ids from earlier calls are
// checked against later ones, so the order of calls inside a test matters. Clipping and merging
// are checked on plain strings, with no record stored.
NuvraMemoryRememberInput user_fact(std::string title, std::string summary) {
  NuvraMemoryRememberInput in;
  in.about = "user";
  in.title = std::move(title);
  in.summary = std::move(summary);
  in.user_said = true;
  return in;
}

TEST_F(RememberTest, TextsAreClippedAndMerged) {
  const std::string sixty(60, 'a');
  EXPECT_EQ(clip_memory_text(sixty, 60), sixty);
  // The limit counts the ellipsis too: 61 characters cut to 60 become 59 letters and the ellipsis.
  EXPECT_EQ(clip_memory_text(sixty + "b", 60), std::string(59, 'a') + "…");
  EXPECT_EQ(clip_memory_text("  a \n\t b  ", 60), "a b");
  // Lengths are in characters, not bytes: each é takes two bytes in UTF-8, yet a limit of 2 still
  // leaves room for one of them and the ellipsis.
  EXPECT_EQ(clip_memory_text("ééé", 2), "é…");

  EXPECT_EQ(merge_memory_summaries(" a ", "b").summary, "a\n\nb");
  // Joined, the texts would have 500 + 2 + 500 = 1002 characters against a limit of 600. The newer
  // text stays whole and the earlier one loses its start: 98 characters remain for it, the
  // ellipsis and 97 letters.
  auto merged = merge_memory_summaries(std::string(500, 'x'), std::string(500, 'y'));
  EXPECT_TRUE(merged.truncated);
  EXPECT_EQ(char_count(merged.summary), 600u);
  EXPECT_TRUE(merged.summary.starts_with("…x"));
  EXPECT_TRUE(merged.summary.ends_with("\n\n" + std::string(500, 'y')));
  // A newer text that fills the limit by itself pushes the earlier one out entirely and is cut to
  // 600 characters without an ellipsis.
  EXPECT_EQ(merge_memory_summaries("a", std::string(700, 'y')).summary, std::string(600, 'y'));
}

TEST_F(RememberTest, SecondRememberUpdatesWithEarlierStatement) {
  auto first = remember_memory_record(account("A"), user_fact("Favourite tea", "Green"));
  ASSERT_TRUE(first) << first.error().text();
  EXPECT_EQ(first->status, "saved");
  EXPECT_EQ(first->record.primary_namespace, account_scope("A"));
  EXPECT_TRUE(first->undo_token.starts_with("undo-"));
  EXPECT_EQ(metadata_text(first->record.metadata, "management"), "explicit_user_managed");
  EXPECT_EQ(metadata_text(first->record.metadata, "saidOn"), "2026-03-01");

  // Moving the clock gives the two statements different days, so the check below can tell the day
  // kept with the earlier one from the day of the update.
  clock_.set(at("2026-03-05T10:00:00+00:00"));
  // The title differs only in case and still meets the same record, which keeps its id.
  auto in = user_fact("FAVOURITE TEA", "Black");
  in.session_id = " s1 ";
  // February has no 30th day. Such a date does not fail the call; the record is simply left
  // without "happenedOn".
  in.happened_on = "2026-02-30";
  auto second = remember_memory_record(account("A"), in);
  ASSERT_TRUE(second) << second.error().text();
  EXPECT_EQ(second->status, "updated");
  EXPECT_EQ(second->record.id, first->record.id);
  EXPECT_EQ(stored().size(), 1u);
  const bj::object& meta = second->record.metadata.as_object();
  EXPECT_EQ(meta.at("earlier"), bj::parse(R"([{"summary":"Green","said":"2026-03-01"}])"));
  EXPECT_EQ(meta.at("evidence"),
            bj::parse(R"({"sessionId":"s1","turnId":null,"at":"2026-03-05T10:00:00+00:00"})"));
  EXPECT_FALSE(meta.contains("happenedOn"));

  // Each new text moves the previous one into "earlier", which keeps the last three: Green, Black,
  // Oolong and White would be four, so Green drops out. The repeated Pu-erh adds no entry.
  for (const char* summary : {"Oolong", "White", "Pu-erh", "Pu-erh"}) {
    auto r = remember_memory_record(account("A"), user_fact("Favourite tea", summary));
    ASSERT_TRUE(r);
  }
  const auto records = stored();
  ASSERT_EQ(records.size(), 1u);
  const bj::value earlier = records[0].metadata.as_object().at("earlier");
  EXPECT_EQ(earlier, bj::parse(R"([{"summary":"Black","said":"2026-03-05"},
      {"summary":"Oolong","said":"2026-03-05"},{"summary":"White","said":"2026-03-05"}])"));
}

TEST_F(RememberTest, UndoRestoresOrDeletesOnce) {
  auto saved = remember_memory_record(account("A"), user_fact("Tea", "Green"));
  ASSERT_TRUE(saved);
  auto updated = remember_memory_record(account("A"), user_fact("Tea", "Black"));
  ASSERT_TRUE(updated);
  // Undoing an update puts the previous text back under the same id, so the token of the first
  // remember still has its record to work on.
  EXPECT_TRUE(undo_remember(account("A"), updated->undo_token).value());
  ASSERT_EQ(stored().size(), 1u);
  EXPECT_EQ(stored()[0].summary, "Green");
  EXPECT_EQ(stored()[0].id, saved->record.id);
  EXPECT_FALSE(undo_remember(account("A"), updated->undo_token).value());
  // There was nothing before the first remember, so undoing it deletes the record.
  EXPECT_TRUE(undo_remember(account("A"), saved->undo_token).value());
  EXPECT_TRUE(stored().empty());
  EXPECT_FALSE(undo_remember(account("A"), "undo-unknown").value());

  auto pending = user_fact("Tea", "Green");
  // Without the user's own statement the same input is stored as a candidate, and its token undoes
  // it in the same way.
  pending.user_said = false;
  auto candidate = remember_memory_record(account("A"), pending);
  ASSERT_TRUE(candidate) << candidate.error().text();
  EXPECT_EQ(candidate->status, "pending");
  EXPECT_EQ(candidate->record.record_kind, "memory_candidate");
  EXPECT_TRUE(undo_remember(account("A"), candidate->undo_token).value());
  EXPECT_TRUE(stored().empty());
}

TEST_F(RememberTest, OnlyTheLastSixtyFourTokensStayUsable) {
  std::vector<std::string> tokens;
  // One remember more than kUndoRegistryCapacity: the 65th token pushes out the first, which makes
  // tokens[1] the oldest one that still works.
  for (int i = 0; i < 65; ++i) {
    auto r = remember_memory_record(account("A"), user_fact(fmt::format("fact {}", i), "s"));
    ASSERT_TRUE(r);
    tokens.push_back(r->undo_token);
  }
  EXPECT_FALSE(undo_remember(account("A"), tokens.front()).value());
  EXPECT_TRUE(undo_remember(account("A"), tokens.back()).value());
  EXPECT_TRUE(undo_remember(account("A"), tokens[1]).value());
}

TEST_F(RememberTest, AssistantMemoriesNeedTheirNamespace) {
  NuvraMemoryRememberInput in;
  in.about = "assistant";
  in.title = "Build";
  in.summary = "Uses cmake";
  // A prefix with nothing after it does not count as a namespace.
  in.ns = "role:";
  EXPECT_EQ(remember_memory_record(unscoped(), in).error().text(),
            "an assistant memory needs its role: or project: namespace");
  in.ns = "project:p1";
  in.project_id = " p1 ";
  auto r = remember_memory_record(unscoped(), in);
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(r->record.record_kind, "project_fact");
  EXPECT_EQ(r->record.namespaces, (std::vector<std::string>{"project:p1"}));
  EXPECT_EQ(r->record.source_refs.project_id, "p1");
  // The assistant's own namespace comes first and the project's is added after it. Above, both
  // were "project:p1", so it was listed once.
  in.ns = "role:r1";
  EXPECT_EQ(remember_memory_record(unscoped(), in)->record.namespaces,
            (std::vector<std::string>{"role:r1", "project:p1"}));
  in.about = "them";
  EXPECT_EQ(remember_memory_record(unscoped(), in).error().text(), "unknown memory subject: them");
  in.about = "user";
  // A title of blanks counts as missing.
  in.title = "   ";
  EXPECT_EQ(remember_memory_record(unscoped(), in).error().text(),
            "a memory needs a title and a summary");
}

}  // namespace
}  // namespace nuvra::domain::context_memory::test
