// Chat messages through the storage boundary: the size bounds at their limit and one past,
// the body moved into the session folder, ownership across threads and the run outcome.
#include "domain/chat_store/storage_boundary.h"

#include <filesystem>

#include <gtest/gtest.h>

#include "domain/chat_store/chat_rows.h"
#include "domain/chat_store/chat_store_test_fixture.h"
#include "domain/chat_store/json_compaction.h"
#include "domain/chat_store/session_projection.h"
#include "testing/files.h"
#include "utils/json_reader.h"
#include "utils/json_writer.h"
#include "utils/text.h"

namespace nuvra::domain::chat_store {
namespace {

namespace fs = std::filesystem;

// Tests here share one pattern: message() fills a plain valid user message, and a test then
// overrides just the fields it is about. Storing the same message_id again rewrites that message,
// so several tests store one input twice and compare the two results.
class StorageBoundaryTest : public ChatStoreTest {
 protected:
  // Leaves run_id, created_at and attachments_json unset, so a test that needs one of them has to
  // assign it. The metadata starts as an empty object, which leaves room for the record the store
  // adds under "nuvra".
  AppendChatMessageInput message(std::string id, std::string thread_id, boost::json::value parts) {
    AppendChatMessageInput in;
    in.message_id = id;
    in.thread_id = thread_id;
    in.role = "user";
    in.source = "chat_v2";
    in.status = "complete";
    in.message_schema_version = 1;
    in.protocol_version = 1;
    in.parts_json = std::move(parts);
    in.metadata_json = boost::json::object();
    return in;
  }
  // A parts array whose compact text is exactly `bytes` long.
  static boost::json::value parts_of_size(std::size_t bytes) {
    // The empty wrapper takes 13 bytes, so a request for 131072 yields 131059 letters. The filler
    // needs no JSON escaping, hence one letter is one byte of output. A size below 13 would wrap
    // around in the unsigned subtraction.
    const std::size_t overhead = std::string(R"([{"text":""}])").size();
    return boost::json::array{boost::json::object{{"text", std::string(bytes - overhead, 'x')}}};
  }
};

TEST_F(StorageBoundaryTest, PartsStayInlineAtTheLimitAndMoveToTheFolderOnePast) {
  const ChatThreadRecord t = thread("s1", project_id_);
  auto inline_parts = parts_of_size(kInlinePartsBytes);
  // Checks the helper itself first: if the wrapper length were off by one, both halves of this
  // test would probe the wrong side of the limit.
  ASSERT_EQ(json_serialized_len(inline_parts), kInlinePartsBytes);
  auto kept = store_chat_message(c_, message("m1", "s1", inline_parts));
  ASSERT_TRUE(kept) << kept.error().text();
  // The bound is inclusive: a body of exactly 131072 bytes comes back unchanged.
  EXPECT_EQ(kept->parts_json, inline_parts);

  auto big = parts_of_size(kInlinePartsBytes + 1);
  // The slash in the id is deliberate. The file name expected below is "m-2", which shows that the
  // id is made fit for a path before it names the file.
  auto moved = store_chat_message(c_, message("m/2", "s1", big));
  ASSERT_TRUE(moved) << moved.error().text();
  const auto& preview = moved->parts_json.as_array().at(0).as_object();
  const std::string text(preview.at("text").as_string());
  EXPECT_TRUE(text.ends_with("\n\n" + std::string(kStorageNote)));
  // The preview is 24000 characters of body, two newlines and the note. The note is plain ASCII,
  // so its byte size can stand in for its character count.
  EXPECT_EQ(char_count(text), kPreviewChars + 2 + kStorageNote.size());
  EXPECT_EQ(json::write(preview.at("storageRef")),
            R"({"kind":"chat_message_parts","relativePath":"messages/m-2.parts.json"})");
  const auto& record =
      moved->metadata_json.as_object().at("nuvra").at("storageBoundary").at("parts").as_object();
  EXPECT_EQ(record.at("externalized").as_bool(), true);
  EXPECT_EQ(record.at("originalBytes").to_number<std::int64_t>(),
            static_cast<std::int64_t>(kInlinePartsBytes + 1));
  // The preview length is recorded without the note and the newlines before it.
  EXPECT_EQ(record.at("previewChars").to_number<std::int64_t>(), 24000);
  auto folder = session_folder_for_thread(c_, "s1");
  ASSERT_TRUE(folder && *folder);
  std::string content = testing::read_file(**folder / "messages" / "m-2.parts.json");
  // Two checks of the same file: parsing proves that no part of the body was lost, and the text
  // comparison after it pins the indented layout as well.
  EXPECT_EQ(*json::parse(content), big);
  EXPECT_EQ(content, json::write(big, json::Style::kPretty));
  // The folder follows the write: transcript holds the preview, the manifest counts two.
  std::string manifest_text = testing::read_file(**folder / "session.nuvra.json");
  EXPECT_EQ(json::parse(manifest_text)->as_object().at("messageCount").to_number<std::int64_t>(),
            2);
}

TEST_F(StorageBoundaryTest, PreviewCutsAtTwentyFourThousandCharactersAndNeverLeavesItEmpty) {
  // A bare string is accepted as a body and comes back wrapped in an array with one text element.
  // At 24000 characters nothing is cut and no note is added; at 24001 one character goes and the
  // note follows.
  EXPECT_EQ(build_parts_preview(boost::json::string(std::string(24000, 'y')), "")
                .as_array()[0]
                .as_object()
                .at("text")
                .as_string(),
            std::string(24000, 'y'));
  EXPECT_EQ(build_parts_preview(boost::json::string(std::string(24001, 'y')), "")
                .as_array()[0]
                .as_object()
                .at("text")
                .as_string(),
            std::string(24000, 'y') + "\n\n" + std::string(kStorageNote));
  // A tool call contributes no text, so the note stands alone, without the two newlines that
  // otherwise separate it from a preview.
  const auto tools_only = *json::parse(R"([{"type":"tool_call","id":"t"}])");
  EXPECT_EQ(
      json::write(build_parts_preview(tools_only, "")),
      R"([{"text":"[Nuvra stored the full message body in the session folder.]","type":"text"}])");
}

TEST_F(StorageBoundaryTest, WithoutAFolderTheBodyIsCutAndTheReasonRecorded) {
  thread("loose");
  // Sets the column to NULL directly, so the thread has no project from which a session folder
  // could be found. The message must still be stored, with just the preview of its body.
  ASSERT_TRUE(run_with_texts(c_, "UPDATE chat_threads SET project_id = NULL WHERE thread_id = ?1",
                             {"loose"}));
  auto stored = store_chat_message(c_, message("m", "loose", parts_of_size(kInlinePartsBytes + 1)));
  ASSERT_TRUE(stored) << stored.error().text();
  const auto& record =
      stored->metadata_json.as_object().at("nuvra").at("storageBoundary").at("parts").as_object();
  EXPECT_EQ(record.at("externalized").as_bool(), false);
  EXPECT_EQ(record.at("reason").as_string(), "projection_dir_unavailable");
  // No file was written, so the preview must not carry a reference to one.
  EXPECT_FALSE(stored->parts_json.as_array()[0].as_object().contains("storageRef"));
}

TEST_F(StorageBoundaryTest, MetadataIsCompactedOnlyPastItsBound) {
  thread("s1", project_id_);
  // The wrapper is 8 bytes here, so 98296 letters give exactly 98304 bytes and stay as they are.
  // One letter more makes 98305 and triggers the compaction.
  const std::size_t overhead = std::string(R"({"k":""})").size();
  auto in = message("m", "s1", boost::json::array());
  in.metadata_json = boost::json::object{{"k", std::string(kMetadataBytes - overhead, 'z')}};
  auto same = store_chat_message(c_, in);
  ASSERT_TRUE(same) << same.error().text();
  EXPECT_EQ(same->metadata_json, in.metadata_json);
  in.metadata_json = boost::json::object{{"k", std::string(kMetadataBytes - overhead + 1, 'z')}};
  // Same message id as before, so this rewrites the stored row with the longer metadata.
  auto cut = store_chat_message(c_, in);
  ASSERT_TRUE(cut);
  const auto& meta = cut->metadata_json.as_object();
  // Compaction shortens the long string to 4000 characters and marks the cut, while the key itself
  // survives next to the added record.
  EXPECT_EQ(meta.at("k").as_string(), std::string(4000, 'z') + "[truncated]");
  const auto& record = meta.at("nuvra").at("storageBoundary").at("metadata").as_object();
  EXPECT_EQ(record.at("maxBytes").to_number<std::int64_t>(), 98304);
  // The recorded size is the one before compaction, 98305, not the length of what was stored.
  EXPECT_EQ(record.at("originalBytes").to_number<std::int64_t>(),
            static_cast<std::int64_t>(kMetadataBytes + 1));
}

TEST_F(StorageBoundaryTest, AttachmentsAreSummarisedAndBoundedAndEmptyStoresNull) {
  thread("s1", project_id_);
  auto in = message("m", "s1", boost::json::array());
  // Of these three elements just the first has a listed key. The number is not an object and the
  // last object has no listed key, so both drop out instead of leaving empty entries.
  in.attachments_json =
      json::parse(R"([{"id":"a","name":"n","preview":"long","textContent":"x"},5,{"other":1}])")
          .value();
  auto stored = store_chat_message(c_, in);
  ASSERT_TRUE(stored);
  EXPECT_EQ(json::write(*stored->attachments_json), R"([{"id":"a","name":"n"}])");
  in.attachments_json = json::parse(R"([{"other":1}])").value();
  // When no element survives, the message has no attachments value at all, not an empty array.
  // Since the id is the same, this also replaces the list stored a moment ago.
  EXPECT_FALSE(store_chat_message(c_, in)->attachments_json);
  boost::json::array many;
  // One summary is 411 bytes, so a hundred of them with commas and brackets make 41201 bytes, past
  // the 32768 bound. The list is then shortened to 80 entries.
  for (int i = 0; i < 100; ++i)
    many.push_back(boost::json::object{{"name", std::string(400, 'n')}});
  in.attachments_json = many;
  EXPECT_EQ(store_chat_message(c_, in)->attachments_json->as_array().size(), 80u);
}

TEST(AttachmentStorageProjection, KeepsOnlyTheListedMembers) {
  // A null expected text marks input that must give no summary. The expected objects list their
  // keys in alphabetical order, whatever order the input had. A listed key with a null value still
  // counts as present, while an array or a string gives nothing even when it contains the word
  // "id".
  const std::pair<const char*, const char*> cases[] = {
      {R"({"id":"a","data":"QUJD","uri":"file:///x"})", R"({"id":"a","uri":"file:///x"})"},
      {R"({"id":1,"kind":"k","name":"n","size":3,"type":"t","mediaType":"m","path":"p",)"
       R"("absolutePath":"/p","uri":"u","preview":"x"})",
       R"({"absolutePath":"/p","id":1,"kind":"k","mediaType":"m","name":"n","path":"p",)"
       R"("size":3,"type":"t","uri":"u"})"},
      {R"({"id":null})", R"({"id":null})"},
      {R"({"data":"QUJD"})", nullptr},
      {R"({})", nullptr},
      {R"(["id"])", nullptr},
      {R"("id")", nullptr},
  };
  for (const auto& [in, out] : cases) {
    const auto projected = attachment_storage_projection(json::parse(in).value());
    if (out == nullptr) {
      EXPECT_FALSE(projected) << in;
    } else {
      ASSERT_TRUE(projected) << in;
      EXPECT_EQ(json::write(boost::json::value(*projected)), out) << in;
    }
  }
}

TEST_F(StorageBoundaryTest, AMessageNeverMovesAcrossProjectOrRole) {
  thread("s1", project_id_);
  thread("s2", project_id_);
  thread("other", "another-project");
  ASSERT_TRUE(store_chat_message(c_, message("m", "s1", boost::json::array())));
  // Both threads belong to the same project and neither has been given a role here, so storing the
  // id under s2 moves the message.
  auto moved = store_chat_message(c_, message("m", "s2", boost::json::array()));
  ASSERT_TRUE(moved) << moved.error().text();
  EXPECT_EQ(moved->thread_id, "s2");
  // The padded id must find the existing message: it is trimmed before the lookup, and the error
  // text shows it without spaces. The refusal comes from the other project.
  auto refused = store_chat_message(c_, message(" m ", "other", boost::json::array()));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text(), "Chat message 已属于其他会话: m");
  // The message now sits in s2. Giving s1 a role makes the two threads differ although their
  // project is the same, so the way back is refused.
  ASSERT_TRUE(
      run_with_texts(c_, "UPDATE chat_threads SET role_id = 'r' WHERE thread_id = 's1'", {}));
  EXPECT_FALSE(store_chat_message(c_, message("m", "s1", boost::json::array())));
}

TEST_F(StorageBoundaryTest, AssistantMessageRecordsTheEndedRunOnly) {
  thread("s1", project_id_);
  ASSERT_TRUE(start("r1", "s1"));
  auto in = message("a-r1", "s1", boost::json::array());
  in.role = "assistant";
  in.run_id = "r1";
  // supportTrace is present but empty, so that the ended run has a place to write its final state
  // into.
  in.metadata_json = json::parse(R"({"nuvra":{"supportTrace":{}}})").value();
  auto running = store_chat_message(c_, in);
  ASSERT_TRUE(running);
  // While the run is still going, the metadata must not claim an outcome.
  EXPECT_FALSE(running->metadata_json.as_object().at("nuvra").as_object().contains("run"));
  ASSERT_TRUE(finish("r1", "error", "boom"));
  // The input is unchanged; what differs is the state of the run in the database. The outcome is
  // therefore read at the time of the write and not taken from the caller.
  auto ended = store_chat_message(c_, in);
  ASSERT_TRUE(ended);
  const auto& nuvra = ended->metadata_json.as_object().at("nuvra").as_object();
  EXPECT_EQ(nuvra.at("run").at("state").as_string(), "error");
  EXPECT_EQ(nuvra.at("run").at("errorMessage").as_string(), "boom");
  EXPECT_EQ(nuvra.at("supportTrace").at("finalRunState").as_string(), "error");
}

TEST_F(StorageBoundaryTest, LastMessageAtOnlyMovesForward) {
  thread("s1", project_id_);
  auto in = message("m1", "s1", boost::json::array());
  in.created_at = "2025-01-02T00:00:00+00:00";
  ASSERT_TRUE(store_chat_message(c_, in));
  // Written second but dated a day earlier, as with a late or repaired message. The thread must
  // keep the later of the two times, not that of the latest write.
  in.message_id = "m0";
  in.created_at = "2025-01-01T00:00:00+00:00";
  ASSERT_TRUE(store_chat_message(c_, in));
  EXPECT_EQ(scalar("SELECT last_message_at FROM chat_threads WHERE thread_id = 's1'"),
            "2025-01-02T00:00:00+00:00");
}

}  // namespace
}  // namespace nuvra::domain::chat_store
