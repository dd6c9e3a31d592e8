// The row a desktop chat turn starts from: columns by name, the NULL transport metadata, and
// the external parts file with each refusal of the claim.
#include "domain/chat_store/turn_bootstrap.h"

#include <gtest/gtest.h>

#include <boost/json.hpp>

#include "domain/chat_store/chat_store_test_fixture.h"
#include "domain/chat_store/session_projection.h"
#include "testing/files.h"
#include "utils/json_reader.h"

namespace nuvra::domain::chat_store {
namespace {

namespace bj = boost::json;
namespace fs = std::filesystem;

// Runs the row reader against a real SQLite statement without storing any run or message: read()
// selects literals and bound JSON texts under the column names the reader looks up. The thread id
// in the row ties it to a thread made by thread(), which matters once the metadata names an
// external file, because the session folder is found through that thread. boundary() builds such
// metadata. The first test covers the inline path, the second writes files into the folder and
// goes through the accepted path and the refusals.
class TurnBootstrapTest : public ChatStoreTest {
 protected:
  // One row of the claim's shape with these JSON texts (NULL transport metadata when none).
  Result<DesktopChatTurnBootstrap> read(std::string_view thread_id, std::optional<std::string> meta,
                                        std::string parts, std::string metadata) {
    // The aliases are what the reader depends on, not the column order. A bare SELECT without a
    // table yields exactly one row, so one step() is enough to reach it.
    auto s = c_.prepare(
        "SELECT 'r1' AS run_id, ?1 AS thread_id, NULL AS assistant_message_id, 'chat_v2' AS "
        "source, 'nuvra' AS runtime_family, 'local' AS runtime_backend, ?2 AS "
        "transport_meta_json, 'key-1' AS source_session_key, 'role-1' AS role_id, NULL AS "
        "project_id, 'u1' AS user_message_id, ?3 AS parts_json, ?4 AS "
        "user_message_metadata_json");
    EXPECT_TRUE(s);
    EXPECT_TRUE(s->bind_text(1, thread_id));
    if (meta) {
      EXPECT_TRUE(s->bind_text(2, *meta));
    } else {
      // Binds NULL rather than an empty text, since only a NULL column stands for "no transport
      // metadata"; the bare case below relies on that.
      EXPECT_TRUE(s->bind_null(2));
    }
    EXPECT_TRUE(s->bind_text(3, parts));
    EXPECT_TRUE(s->bind_text(4, metadata));
    EXPECT_TRUE(s->step());
    return read_desktop_chat_turn_bootstrap_row(*s, c_, "2026-12-30T10:00:00Z");
  }
  static std::string boundary(std::string_view path) {
    // Doubled braces are fmt escapes for single ones. The path is pasted in without JSON escaping,
    // so it must not hold quotes or backslashes.
    return fmt::format(R"({{"nuvra":{{"storageBoundary":{{"parts":{{"relativePath":"{}"}}}}}}}})",
                       path);
  }
};

TEST_F(TurnBootstrapTest, ColumnsByNameAndTheInlineParts) {
  thread("t1", project_id_);
  auto row = read("t1", R"({"nuvra":{"mobileIntentId":"intent-9"}})", R"([{"type":"text"}])",
                  R"({"other":1})");
  ASSERT_TRUE(row) << row.error().text();
  EXPECT_EQ(row->run_id, "r1");
  EXPECT_EQ(row->thread_id, "t1");
  EXPECT_EQ(row->assistant_message_id, std::nullopt);
  EXPECT_EQ(row->source_session_key, "key-1");
  EXPECT_EQ(row->role_id, "role-1");
  EXPECT_EQ(row->project_id, std::nullopt);
  EXPECT_EQ(row->user_message_id, "u1");
  EXPECT_EQ(row->parts, bj::parse(R"([{"type":"text"}])"));
  EXPECT_EQ(row->user_message_metadata, bj::parse(R"({"other":1})"));
  EXPECT_EQ(row->mobile_intent_id, "intent-9");
  EXPECT_EQ(row->claimed_at, "2026-12-30T10:00:00Z");

  // NULL metadata reads as an empty object, so looking up the intent id in it finds nothing and
  // gives an empty string instead of an error.
  auto bare = read("t1", std::nullopt, "[]", "{}");
  ASSERT_TRUE(bare) << bare.error().text();
  EXPECT_EQ(bare->transport_meta_json, bj::value(bj::object()));
  EXPECT_EQ(bare->mobile_intent_id, "");
  // A numeric id is not converted: 7 gives an empty string, not "7", and the row still reads.
  auto number = read("t1", R"({"nuvra":{"mobileIntentId":7}})", "[]", "{}");
  ASSERT_TRUE(number);
  EXPECT_EQ(number->mobile_intent_id, "");

  // A JSON column that does not parse fails the row.
  auto broken = read("t1", std::nullopt, "[", "{}");
  ASSERT_FALSE(broken);
  // rfind with position 0 matches only at the start, so this checks the prefix and leaves the
  // parser's own wording after it open.
  EXPECT_EQ(broken.error().text().rfind("Conversion error from type Text at index: 1, ", 0), 0u)
      << broken.error().text();
}

TEST_F(TurnBootstrapTest, ExternalPartsOrTheRefusal) {
  thread("t1", project_id_);
  thread("loose");  // no project: no session folder
  // The folder comes from the same lookup by thread, so the files written below lie where a
  // relative path is resolved.
  auto folder = session_folder_for_thread(c_, "t1");
  ASSERT_TRUE(folder && *folder);
  fs::create_directories(**folder / "messages");
  nuvra::testing::write_file(**folder / "messages" / "u1.json", R"([{"type":"text","text":"x"}])");
  // Valid JSON, but an object where an array of parts is required; it gets past the parser and is
  // refused for its shape.
  nuvra::testing::write_file(**folder / "messages" / "object.json", R"({"type":"text"})");
  // Cut off after eight characters, which is why the parse error expected below names column 8.
  nuvra::testing::write_file(**folder / "messages" / "bad.json", R"([{"type")");

  // The blanks around the path are trimmed before it is resolved, and the file's parts replace the
  // inline empty array.
  auto whole = read("t1", std::nullopt, "[]", boundary("  messages/u1.json "));
  ASSERT_TRUE(whole) << whole.error().text();
  EXPECT_EQ(whole->parts, bj::parse(R"([{"type":"text","text":"x"}])"));
  // A path that is not a string leaves the inline parts.
  auto number = read("t1", std::nullopt, R"(["inline"])",
                     R"({"nuvra":{"storageBoundary":{"parts":{"relativePath":3}}}})");
  ASSERT_TRUE(number);
  EXPECT_EQ(number->parts, bj::parse(R"(["inline"])"));

  // Ordered by how far each gets: five paths are refused by form alone (parent step, dot step,
  // absolute, drive letter, blank), then a good path in a thread without a folder, then files that
  // are absent, unparsable or not an array.
  const struct {
    std::string thread;
    std::string path;
    std::string error;
  } refusals[] = {
      {"t1", "../u1.json", "外置 Chat 消息路径无效，拒绝领取该执行"},
      {"t1", "messages/./u1.json", "外置 Chat 消息路径无效，拒绝领取该执行"},
      {"t1", "/etc/passwd", "外置 Chat 消息路径无效，拒绝领取该执行"},
      {"t1", "C:/x/u1.json", "外置 Chat 消息路径无效，拒绝领取该执行"},
      {"t1", "   ", "外置 Chat 消息路径无效，拒绝领取该执行"},
      {"loose", "messages/u1.json", "外置 Chat 消息缺少项目会话目录，拒绝领取该执行"},
      {"t1", "messages/none.json",
       "读取外置 Chat 消息失败，拒绝领取该执行: No such file or directory"},
      {"t1", "messages/bad.json",
       "解析外置 Chat 消息失败，拒绝领取该执行: EOF while parsing an object at line 1 column 8"},
      {"t1", "messages/object.json", "外置 Chat 消息格式无效，拒绝领取该执行"},
  };
  for (const auto& r : refusals) {
    // The inline parts are a valid empty array each time, so a failure here also shows that a bad
    // external file does not fall back to them.
    auto got = read(r.thread, std::nullopt, "[]", boundary(r.path));
    ASSERT_FALSE(got) << r.path;
    EXPECT_EQ(got.error().text(), r.error) << r.path;
  }
}

}  // namespace
}  // namespace nuvra::domain::chat_store
