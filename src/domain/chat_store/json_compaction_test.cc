// The bounded redacting copy and the text helpers: each limit and one past it.
#include "domain/chat_store/json_compaction.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "utils/json_reader.h"
#include "utils/json_writer.h"

namespace nuvra::domain::chat_store {
namespace {

// Runs the compaction and text helpers on literal inputs and compares whole results, so a change
// in what is redacted, cut, dropped or reordered shows up as a mismatch. The compaction cases go
// from JSON text through the parser, the copy and the writer, which makes member order part of the
// expected text. The limit tests build inputs that sit exactly on a limit and then one past it, by
// repeating a unit or filling a container. No state is shared between the tests.
std::string compact(std::string_view text) {
  auto v = json::parse(text);
  EXPECT_TRUE(v) << text;
  return json::write(compact_json_for_storage(*v));
}

std::string repeat(std::string_view unit, std::size_t n) {
  std::string out;
  for (std::size_t i = 0; i < n; ++i) out += unit;
  return out;
}

TEST(CompactJson, Cases) {
  struct Case {
    std::string input;
    std::string expected;
  };
  // A token-count name is spared only with a plausible number: 12 stays, while "12" as a string,
  // -1 and 10000001 are redacted. Key matching is not a plain substring test, since an object
  // under "payload" is replaced whole but "raw_payload" keeps its content. Expected members are in
  // ascending order, where "Cookie" precedes "payload" because uppercase sorts first.
  const Case cases[] = {
      {R"({"apiKey":"abc","inputTokens":12,"outputTokens":"12"})",
       R"({"apiKey":"[redacted]","inputTokens":12,"outputTokens":"[redacted]"})"},
      {R"({"inputTokens":10000001,"totalTokens":-1})",
       R"({"inputTokens":"[redacted]","totalTokens":"[redacted]"})"},
      {R"({"rawImageIncluded":true,"secretsIncluded":false,"rawImageIncluded2":"yes"})",
       R"({"rawImageIncluded":true,"rawImageIncluded2":"yes","secretsIncluded":false})"},
      {R"({"payload":{"a":1},"stderr":"x","raw_payload":{"b":"c"},"Cookie":"v"})",
       R"({"Cookie":"[redacted]","payload":"[redacted]","raw_payload":{"b":"c"},"stderr":"[redacted]"})"},
      {R"({"note":"Authorization: Bearer x","ok":"use token=abc"})",
       R"({"note":"[redacted]","ok":"[redacted]"})"},
      {R"([null,true,1.5,"plain"])", R"([null,true,1.5,"plain"])"},
  };
  for (const Case& c : cases) EXPECT_EQ(compact(c.input), c.expected) << c.input;
}

TEST(CompactJson, StringLimitCountsCharacters) {
  const std::string exact = repeat("a", 4000);
  EXPECT_EQ(compact("\"" + exact + "\""), "\"" + exact + "\"");
  EXPECT_EQ(compact("\"" + exact + "b\""), "\"" + exact + "[truncated]\"");
  // Each of these characters takes three bytes in UTF-8, so the 12000-byte string must still pass
  // uncut. The mark is added after the 4000 kept characters and does not count towards them.
  const std::string chinese = repeat("中", 4000);
  EXPECT_EQ(compact("\"" + chinese + "\""), "\"" + chinese + "\"");
  EXPECT_EQ(compact("\"" + chinese + "中\""), "\"" + chinese + "[truncated]\"");
}

TEST(CompactJson, EntryLimits) {
  boost::json::array a;
  for (int i = 0; i < 81; ++i) a.push_back(i);
  // An array loses its 81st element without any marker, unlike an object, which reports the number
  // of dropped members.
  EXPECT_EQ(compact_json_for_storage(a).as_array().size(), 80u);
  a.pop_back();
  EXPECT_EQ(compact_json_for_storage(a).as_array().size(), 80u);

  boost::json::object o;
  // Zero padding makes text order equal number order, so "k080" is the last key and the one
  // dropped.
  for (int i = 0; i < 81; ++i) o[fmt::format("k{:03}", i)] = i;
  const auto big = compact_json_for_storage(o).as_object();
  EXPECT_EQ(big.size(), 81u);  // 80 kept plus the count
  EXPECT_EQ(big.at("_truncatedKeys").as_int64(), 1);
  EXPECT_FALSE(big.contains("k080"));
  EXPECT_TRUE(big.contains("k079"));
  o.erase("k080");
  EXPECT_FALSE(compact_json_for_storage(o).as_object().contains("_truncatedKeys"));
}

TEST(ChatStoreText, SlugsPartsAndStates) {
  // A three-byte character between letters gives one dash, not three. Text made only of replaced
  // characters trims down to nothing, so callers can get an empty slug.
  const std::pair<std::string, std::string> slugs[] = {
      {"a/b c", "a-b-c"}, {"  --x--  ", "x"}, {"!!!", ""},
      {"中文", ""},       {"a中b", "a-b"},    {"keep_Under-9", "keep_Under-9"}};
  for (const auto& [in, out] : slugs) EXPECT_EQ(storage_slug(in), out) << in;
  EXPECT_EQ(storage_slug(repeat("x", 100)).size(), 96u);
  // Bare strings, blank texts and parts without text are skipped, and the trimmed rest is joined
  // by a blank line.
  EXPECT_EQ(text_of_parts(*json::parse(
                R"([{"text":" a "},"skip",{"content":"b"},{"markdown":" "},{"type":"tool"}])")),
            "a\n\nb");
  EXPECT_EQ(text_of_parts(boost::json::string("  s ")), "s");
  EXPECT_TRUE(is_terminal_chat_run_state(" complete "));
  EXPECT_FALSE(is_terminal_chat_run_state("completed"));
  EXPECT_EQ(name_or_default("  ", "message"), "message");
  EXPECT_TRUE(contains_secret_assignment("PASSWORD=x"));
  EXPECT_FALSE(contains_secret_assignment("bearer"));
}

TEST(JsonCompactionTest, CredentialLinesAreMaskedAndCounted) {
  using Lines = std::vector<std::string>;
  const std::string masked(kMaskedCredentialLine);
  struct Case {
    std::string_view text;
    char separator;
    bool keep_empty_last;
    Lines lines;
    std::size_t count;
  };
  // Each line is judged alone, so "password" and "=x" on either side of a separator are not
  // masked.
  const Case cases[] = {
      {"a\nPASSWORD=x\nb", '\n', true, {"a", masked, "b"}, 1},
      {"token=1\nAuthorization: x\n", '\n', true, {masked, masked, ""}, 2},
      {"token=1\nok\n", '\n', false, {masked, "ok"}, 1},
      {"ok;api_key=2", ';', false, {"ok", masked}, 1},
      {"password\n=x", '\n', true, {"password", "=x"}, 0},
      {"", '\n', false, {}, 0},
      {"", '\n', true, {""}, 0},
  };
  for (const Case& c : cases) {
    // Starting at 5 shows that the function adds to the caller's counter and does not reset it.
    std::size_t count = 5;
    EXPECT_EQ(mask_credential_lines(c.text, c.separator, c.keep_empty_last, count), c.lines)
        << c.text;
    EXPECT_EQ(count, 5 + c.count) << c.text;
  }
}

TEST(ChatStoreRedaction, RedactedTextExcerpts) {
  // The "é" is character 260 but takes bytes 260 and 261, so a cut by bytes would split it; only
  // the "z" goes.
  const std::string long_text = std::string(259, 'a') + "éz";
  const boost::json::array items{" first ", 7,       "   ", "Authorization: Bearer x",
                                 long_text, "after", "more"};
  // The limit counts kept texts, not inputs: the number and the blank string use up no place, so
  // "after" is the fourth and "more" is left out.
  EXPECT_EQ(
      redacted_text_excerpts(items, 4),
      (std::vector<std::string>{"first", "[redacted]", std::string(259, 'a') + "é", "after"}));
  EXPECT_TRUE(redacted_text_excerpts(items, 0).empty());
  EXPECT_EQ(redacted_text_excerpts(items, 50).size(), 5u);
}

TEST(ChatStoreRedaction, RedactJsonArray) {
  const auto items =
      json::parse(R"(["plain","use token=abc",["api_key=1",2,"ok"],{"k":"v"},null])");
  ASSERT_TRUE(items);
  // Nested arrays are walked, while the object and the null come back unchanged.
  EXPECT_EQ(boost::json::value(redact_json_array(items->as_array())),
            json::parse(R"(["plain","[redacted]",["[redacted]",2,"ok"],{"k":"v"},null])").value());
  EXPECT_EQ(redact_json_value_secrets(boost::json::value("Bearer x")),
            boost::json::value("[redacted]"));
  EXPECT_TRUE(redact_json_array(boost::json::array()).empty());
}

}  // namespace
}  // namespace nuvra::domain::chat_store
