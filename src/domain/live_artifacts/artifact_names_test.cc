// Artifact display names: the order of sources, the limits of a batch, accepted model names,
// read-only mode and names remembered across calls.
#include "domain/live_artifacts/artifact_names.h"

#include <cstdio>

#include <gtest/gtest.h>
#include <boost/json.hpp>

#include "domain/live_artifacts/display_titles.h"
#include "domain/live_artifacts/live_artifact_test_fixture.h"
#include "storage/app_database.h"
#include "storage/read_only_guard.h"
#include "storage/sqlite.h"

namespace nuvra::domain::live_artifacts {
namespace {

namespace bj = boost::json;

TEST(ArtifactNameRules, NormalizeTable) {
  struct Case {
    std::string_view name;
    std::optional<std::string_view> accepted;
  };
  // The rows stand on both sides of each limit: 1, 16 and 17 characters for CJK, 40 and 41 for
  // other text, and six and seven words. The rest are refused for a separator, a line break, a
  // placeholder or blank text.
  const Case cases[] = {
      {" 海边的黄风筝 ", "海边的黄风筝"},
      {"风", std::nullopt},
      {"一二三四五六七八九十一二三四五六七", std::nullopt},
      {"一二三四五六七八九十一二三四五六", "一二三四五六七八九十一二三四五六"},
      {"Q3 hiring plan", "Q3 hiring plan"},
      {"one two three four five six", "one two three four five six"},
      {"one two three four five six seven", std::nullopt},
      {std::string_view("xxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxx"), std::nullopt},
      {std::string_view("xxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxx"),
       std::string_view("xxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxx")},
      // Forty hexadecimal letters are an id, not a name.
      {std::string_view("aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa"), std::nullopt},
      {"plan/draft", std::nullopt},
      {"plan\\draft", std::nullopt},
      {"two\nlines", std::nullopt},
      {"Generated Image", std::nullopt},
      {"   ", std::nullopt},
  };
  for (const Case& c : cases) {
    const auto got = normalize_model_artifact_name(c.name);
    // The view points into got, which lives until the end of this pass of the loop.
    EXPECT_EQ(got ? std::optional<std::string_view>(*got) : std::nullopt, c.accepted) << c.name;
  }
}

TEST(ArtifactNameRules, LanguageTag) {
  // Taking a vector lets each case be written as a braced list.
  auto tag = [](std::vector<NameRequest> items) { return naming_language_tag(items); };
  EXPECT_EQ(tag({}), "zh-CN");
  // The first item has no language and is passed over, the second is trimmed and decides, and the
  // third is not looked at.
  EXPECT_EQ(tag({{"a", "k"}, {"b", "k", {}, {}, " en-US "}, {"c", "k", {}, {}, "ja"}}), "en-US");
  // The underscore makes the first tag invalid, and the result is the default, not the valid "ja"
  // behind it.
  EXPECT_EQ(tag({{"a", "k", {}, {}, "en_US"}, {"b", "k", {}, {}, "ja"}}), "zh-CN");
  EXPECT_EQ(tag({{"a", "k", {}, {}, std::string(17, 'a')}}), "zh-CN");
}

// Runs the resolver on a real database. Tests seed the tables through SQL, set reply_ to what the
// model should answer, and then check the names returned, the prompts recorded and the rows left
// behind.
class ArtifactNamesTest : public LiveArtifactTest {
 protected:
  void SetUp() override {
    LiveArtifactTest::SetUp();
    auto c = storage::open_app_database();
    ASSERT_TRUE(c) << c.error().text();
    db_ = std::move(*c);
  }
  // A failed assertion leaves only this helper, so the test that called it is marked as failed but
  // runs on.
  void exec(const std::string& sql) { ASSERT_TRUE(db_.exec(sql)) << sql; }
  // Values go into the SQL text unescaped here and in job(), so a single quote in one of them
  // would break the statement.
  void live(std::string_view id, std::string_view title) {
    exec(fmt::format("INSERT INTO live_artifacts(artifact_id,workspace_id,kind,title,status,"
                     "refresh_status,created_at,updated_at) VALUES('{}','w','live_document','{}',"
                     "'ready','idle','t','t')",
                     id, title));
  }
  // An empty storage_json is stored as SQL NULL. The created text decides which job is newest, so
  // the dates must sort as text.
  void job(std::string_view id, std::string_view artifact, std::string_view prompt,
           std::string_view preview, std::string_view storage_json, std::string_view created,
           std::string_view status = "ready") {
    exec(fmt::format("INSERT INTO media_jobs(id,capability_id,kind,status,display_state,prompt,"
                     "artifact_id,preview_json,storage_json,created_at,updated_at) VALUES('{}',"
                     "'image.generate','image','{}','ready','{}','{}','{}',{},'{}','{}')",
                     id, status, prompt, artifact, preview,
                     storage_json.empty() ? std::string("NULL") : fmt::format("'{}'", storage_json),
                     created, created));
  }
  std::string row(std::string_view id) {
    auto st = db_.prepare("SELECT title || '/' || source FROM artifact_display_names WHERE "
                          "artifact_id=?1");
    if (!st || !st->bind_text(1, id)) return "?";
    auto step = st->step();
    if (!step || *step != storage::StepResult::kRow) return "<none>";
    return st->column_text(0);
  }
  // The prompt is recorded before the reply is chosen, so a request that fails is counted as well.
  Result<ArtifactNames> resolve(const std::vector<NameRequest>& items) {
    return resolve_artifact_names(db_, items, [this](std::string_view prompt) -> Result<std::string> {
      prompts_.emplace_back(prompt);
      if (!reply_) return fail("model unavailable");
      return *reply_;
    });
  }

  storage::Connection db_;
  // While this is unset the model request fails.
  std::optional<std::string> reply_;
  // Grows over all calls in a test; clear it before checking that a later call asks nothing.
  std::vector<std::string> prompts_;
};

TEST_F(ArtifactNamesTest, BatchLimitsAreCheckedBeforeAnythingIsRead) {
  // Thirteen items are one more than kMaxNameRequests allows.
  std::vector<NameRequest> many(13, NameRequest{"a", "image", "a kite"});
  EXPECT_EQ(resolve(many).error().text(), "invalid_artifact_name_request");
  EXPECT_EQ(resolve({{"   ", "image"}}).error().text(), "invalid_artifact_name_request");
  EXPECT_EQ(resolve({{std::string(513, 'i'), "image"}}).error().text(),
            "invalid_artifact_name_request");
  // An id of 512 bytes is the longest accepted. The item has no subject, so the call succeeds
  // without a name and without a model request.
  EXPECT_TRUE(resolve({{std::string(512, 'i'), "image"}}));
  auto empty = resolve({});
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->empty());
  EXPECT_TRUE(prompts_.empty());
}

TEST_F(ArtifactNamesTest, SourcesInTheirOrder) {
  // The same artifact also gets a live title on the next line, and the user's title must win over
  // it.
  exec("INSERT INTO artifact_display_names(artifact_id,title,source) VALUES('u1','Mine','user')");
  live("u1", "Sales board");
  live("l1", "Sales board");
  live("l2", "l2.png");  // a placeholder: falls through to the media job
  job("j-old", "l2", "a yellow kite", R"({"title":"Old kite"})", "", "2025-01-01");
  // Of the three jobs for l2 this one is used: j-old is older, and j-fail is newer but not ready.
  // Its title is a placeholder, so the search moves on to the file name in storage.
  job("j-new", "l2", "a yellow kite", R"({"title":"image"})", R"({"fileName":"海边的黄风筝.png"})",
      "2025-02-01");
  job("j-fail", "l2", "x", R"({"title":"Failed one"})", "", "2025-03-01", "failed");
  // A candidate equal to the prompt is skipped; the path's file name stands.
  job("j3", "m3", "sunset", R"({"title":"sunset"})", R"({"absolutePath":"/out/sunset-beach.png"})",
      "2025-01-01");
  // Unparseable documents count as null; a path ending in a separator names nothing.
  job("j4", "m4", "boats", "not json", R"({"absolutePath":"C:\\out\\"})", "2025-01-01");
  // The file name is a placeholder in spite of its extension, so the job yields only its prompt,
  // "robots", for the model.
  job("j5", "m5", "robots", "{}", R"({"absolutePath":"/out/generated image.png"})", "2025-01-01");
  exec("INSERT INTO artifact_display_names(artifact_id,title,source) VALUES('s1','Kept','model')");

  // Index 0 is m4 and index 1 is m5, the only two items left to ask about. The number 5 is not a
  // name, so m5 stays unnamed, and the blanks around the object are trimmed before parsing.
  reply_ = R"( {"0":"雨中的小船","1":5} )";
  // The last item has no row and no hint, so it has no subject and never reaches the prompt.
  auto names = resolve({{"u1", "doc"},
                        {"l1", "doc"},
                        {"l2", "image"},
                        {"m3", "image"},
                        {"m4", "image", "ignored hint"},
                        {"m5", "image"},
                        {"s1", "image", "a hint"},
                        {"none", "image"}});
  ASSERT_TRUE(names) << names.error().text();
  EXPECT_EQ(*names, (ArtifactNames{{"l1", "Sales board"},
                                   {"l2", "海边的黄风筝.png"},
                                   {"m3", "sunset-beach.png"},
                                   {"m4", "雨中的小船"},
                                   {"s1", "Kept"},
                                   {"u1", "Mine"}}));
  // One request covers both open items. The assertion also guards the index below.
  ASSERT_EQ(prompts_.size(), 1u);
  const std::string& prompt = prompts_[0];
  EXPECT_TRUE(prompt.starts_with("Give each output a short, clear name people can find it by, "
                                 "written in the language with the BCP 47 tag zh-CN. Name its"))
      << prompt;
  EXPECT_NE(prompt.find("4\u201316 characters"), std::string::npos);
  // The subject of m4 is its job's prompt "boats" and not the hint. Indexes count only the entries
  // sent, so they start at 0 although m4 is fifth in the batch.
  EXPECT_TRUE(prompt.ends_with(
      "the names.\n"
      R"([{"index":0,"kind":"image","subject":"boats"},{"index":1,"kind":"image","subject":"robots"}])"))
      << prompt;
  EXPECT_EQ(row("m4"), "雨中的小船/model");
  EXPECT_EQ(row("m5"), "<none>");

  // Remembered: a second call asks no model.
  prompts_.clear();
  // reply_ is still set, so only the empty prompt list proves that the name came from the table.
  auto again = resolve({{"m4", "image"}});
  ASSERT_TRUE(again);
  EXPECT_EQ(again->at("m4"), "雨中的小船");
  EXPECT_TRUE(prompts_.empty());
}

TEST_F(ArtifactNamesTest, SuggestedNamesAndModelRepliesThatNameNothing) {
  // The suggestion for b is refused for its separator. With no hint and no job either, nothing
  // remains to ask the model about.
  auto got = resolve({{"a", "image", "kite", "海边的黄风筝"}, {"b", "image", {}, "x/y"}});
  ASSERT_TRUE(got);
  EXPECT_EQ(got->at("a"), "海边的黄风筝");
  EXPECT_EQ(row("a"), "海边的黄风筝/model");
  EXPECT_FALSE(got->contains("b"));  // no subject: nothing to ask about
  EXPECT_TRUE(prompts_.empty());

  // In turn: the request fails, the JSON sits in a code fence and does not parse, the answer is an
  // array, the name is a placeholder, and the key belongs to no entry that was sent.
  const std::optional<std::string> replies[] = {
      std::nullopt, "```json\n{\"0\":\"Q3 hiring plan\"}\n```", "[\"Q3 hiring plan\"]",
      R"({"0":"untitled"})", R"({"1":"Q3 hiring plan"})"};
  for (const auto& reply : replies) {
    reply_ = reply;
    // The same id serves every reply. That works only because no reply leaves a row; a stored name
    // would be found first in the next pass.
    auto none = resolve({{"c", "doc", "hiring"}});
    ASSERT_TRUE(none) << reply.value_or("<fail>");
    EXPECT_TRUE(none->empty()) << reply.value_or("<fail>");
  }
  EXPECT_EQ(row("c"), "<none>");
}

TEST_F(ArtifactNamesTest, ReadOnlyModeStoresNothingAndAsksNoModel) {
  // The mode is read from a file whose directory may not exist yet.
  std::filesystem::create_directories(storage::state_system_mode_path().parent_path());
  std::FILE* f = std::fopen(storage::state_system_mode_path().c_str(), "w");
  ASSERT_NE(f, nullptr);
  std::fputs("{\"readOnly\":true}", f);
  std::fclose(f);
  // Confirms that the guard sees the file; otherwise the checks below would test the ordinary
  // mode.
  ASSERT_TRUE(storage::system_mode_is_read_only());
  // A usable answer is ready, so h would get a name if the model were asked after all.
  reply_ = R"({"0":"Q3 hiring plan"})";
  // Plain SQL still writes in this mode: the resolver holds back by itself, the connection does
  // not refuse.
  exec("INSERT INTO artifact_display_names(artifact_id,title,source) VALUES('s','Kept','model')");
  // The three items would need the model, a stored suggestion and a remembered row. Only the last
  // can be served without writing.
  auto got = resolve({{"h", "doc", "hiring"}, {"g", "doc", {}, "Q3 hiring plan"}, {"s", "doc"}});
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, (ArtifactNames{{"s", "Kept"}}));
  EXPECT_TRUE(prompts_.empty());
  EXPECT_EQ(row("h"), "<none>");
  EXPECT_EQ(row("g"), "<none>");
}

TEST_F(ArtifactNamesTest, AStoredRowAlwaysStays) {
  exec("INSERT INTO artifact_display_names(artifact_id,title,source) VALUES('p','Person','user')");
  // Calls the store directly, since the resolver would find the user's title first and not get
  // this far. The old title comes back and the row keeps its 'user' source.
  auto kept = store_model_artifact_name(db_, "p", "Model idea");
  ASSERT_TRUE(kept);
  EXPECT_EQ(*kept, "Person");
  EXPECT_EQ(row("p"), "Person/user");
}

}  // namespace
}  // namespace nuvra::domain::live_artifacts
