// The model input journal: what a request body may hold, its masked copy in the session
// folder, the read back with its digests, and the latest input of a conversation.
#include "domain/chat_store/controlled_model_input.h"

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "domain/chat_store/chat_rows.h"
#include "domain/chat_store/chat_store_test_fixture.h"
#include "domain/chat_store/latest_model_input.h"
#include "utils/hash.h"
#include "utils/json_reader.h"
#include "utils/json_writer.h"

namespace nuvra::domain::chat_store {
namespace {

namespace fs = std::filesystem;
namespace bj = boost::json;

// Exercises recording and reading back of request bodies against a real store and session folder.
// The fixture creates one thread and one run, and its helpers either record a body directly or
// also write the run event that carries the resulting index. The first tests cover acceptance,
// masking, changed records and linked folders; the last two read the latest input through those
// events. Event order matters there, since a shared counter gives each event its sequence.
constexpr std::string_view kInputUnavailable =
    "model_input_journal_failed: controlled input unavailable";
// The refusal texts are spelled out here, so a change of wording in the code under test makes a
// test fail.
constexpr std::string_view kFieldRejected = "model_input_journal_failed: input field rejected";
constexpr std::string_view kContentRejected = "model_input_journal_failed: input content rejected";

bj::value body_of(std::string_view text) { return json::parse(text).value(); }

class ModelInputJournalTest : public ChatStoreTest {
 protected:
  // Recording refuses a run that is not the thread's, so both rows must exist before any test body
  // runs.
  void SetUp() override {
    ChatStoreTest::SetUp();
    thread("s1", project_id_);
    ASSERT_TRUE(start("r1", "s1"));
  }

  Result<bj::value> record(std::string_view body) {
    return record_controlled_model_input(c_, "s1", "r1", body_of(body));
  }

  // Built from the resolved session folder and the index's "bodyRef", so a test can open or
  // overwrite the stored file.
  fs::path body_path(const bj::value& index) {
    auto folder = resolve_controlled_session_folder(c_, "s1", "r1");
    EXPECT_TRUE(folder);
    return folder.value_or(fs::path()) / std::string(index.at("bodyRef").as_string());
  }

  // Raised before each insert. It supplies the order of events, the default id and the seconds of
  // the timestamp, so a test must stay below 60 events to keep the times well formed.
  int sequence_ = 0;
  void event(std::string_view type, const bj::value& payload, std::string id = "") {
    ++sequence_;
    if (id.empty()) id = "e" + std::to_string(sequence_);
    ASSERT_TRUE(run_with_texts(c_,
                               "INSERT INTO chat_run_events (id, run_id, sequence, event_type, "
                               "payload_json, occurred_at) VALUES (?1, 'r1', ?2, ?3, ?4, ?5)",
                               {id, std::to_string(sequence_), type, json::write(payload),
                                fmt::format("2026-01-01T00:00:{:02}Z", sequence_)}));
  }
  // The event the model runtime writes right before it sends the body.
  void recorded_input(std::string_view body_text, std::string id, std::string turn = "t1") {
    const bj::value body = body_of(body_text);
    auto provenance = record_controlled_model_input(c_, "s1", "r1", body);
    ASSERT_TRUE(provenance) << provenance.error().text();
    // The digest is taken from the body before masking, as it would be sent. For a body with
    // secret lines it therefore differs from a digest of the stored fields, which the last test
    // relies on.
    event("model.input.recorded",
          bj::object{{"provenance", *provenance},
                     {"requestDigest", "sha256:" + sha256_hex_of_bytes(json::write(body))},
                     {"turnId", turn}},
          id);
  }
};

// The pairs show where each line is drawn. A top-level "api_key" fails as a field, a nested one as
// content. A "max_tokens" parameter may have the number 1024 as default but not the string. An
// "api_key" parameter may be declared but may not list values, and a schema that is a bare string
// is refused.
TEST_F(ModelInputJournalTest, WhatARequestBodyMayHold) {
  // The text alone fills the 4 MiB limit exactly. The 24 bytes of JSON around it bring the body to
  // 4194328 bytes, just over, and nothing in it trips the earlier content check.
  const std::string big(4 * 1024 * 1024, 'x');
  struct Case {
    std::string body;
    std::string_view error;  // empty: accepted
  } cases[] = {
      {"{}", kFieldRejected},
      {"[1]", kInputUnavailable},
      {R"({"model":"m","messages":[],"api_key":"k"})", kFieldRejected},
      {R"({"model":"m","messages":[{"role":"user","content":"hi","api_key":"k"}]})",
       kContentRejected},
      {R"({"model":"m","max_tokens":5,"max_output_tokens":9})", ""},
      {R"({"model":"m","tools":[{"parameters":{"properties":{"max_tokens":{"type":"integer",
          "default":1024}}}}]})",
       ""},
      {R"({"model":"m","tools":[{"parameters":{"properties":{"max_tokens":{"type":"string",
          "default":"1024"}}}}]})",
       kContentRejected},
      {R"({"model":"m","tools":[{"parameters":{"properties":{"api_key":{"type":"string",
          "enum":["a"]}}}}]})",
       kContentRejected},
      {R"({"model":"m","tools":[{"parameters":{"properties":{"api_key":{"type":"string"}}}}]})",
       ""},
      {R"({"model":"m","tools":[{"parameters":{"properties":{"x":"string"}}}]})", kContentRejected},
      {R"({"model":"m","input":")" + big + R"("})",
       "model_input_journal_failed: input size exceeded"},
  };
  for (const Case& c : cases) {
    // Accepted bodies are really written, each to a new file, so the cases do not disturb each
    // other.
    auto r = record(c.body);
    if (c.error.empty()) {
      // Cut to 120 characters so that a failure does not print the 4 MiB body.
      EXPECT_TRUE(r) << c.body.substr(0, 120) << ": " << r.error().text();
    } else {
      ASSERT_FALSE(r) << c.body.substr(0, 120);
      EXPECT_EQ(r.error().text(), c.error) << c.body.substr(0, 120);
    }
  }
}

TEST_F(ModelInputJournalTest, SecretLinesAreMaskedInTheStoredCopy) {
  // The \n here is a JSON escape, so the content has three lines and only the middle one looks
  // like an assignment.
  auto index = record(R"({"model":"m","messages":[{"role":"user","content":"a\nPASSWORD=x\nb"}]})");
  ASSERT_TRUE(index) << index.error().text();
  std::ifstream in(body_path(*index));
  std::string text((std::istreambuf_iterator<char>(in)), {});
  const bj::value body = body_of(text);
  EXPECT_EQ(body.at("maskedLines"), 1);
  EXPECT_EQ(body.at("fields").at("messages").at(0).at("content"),
            "a\n[line masked: possible credential]\nb");
  // Hashes the file's own bytes, which shows that the file holds exactly the text the digest was
  // taken from.
  EXPECT_EQ(index->at("bodyDigest").as_string(), "sha256:" + sha256_hex_of_bytes(text));
  // The body names "model" first, but the references come in key order, and "messages" sorts
  // before "model".
  EXPECT_EQ(index->at("sourceRefs").at(0).at("pointer"), "/fields/messages");
  EXPECT_EQ(index->at("sourceRefs").at(1).at("pointer"), "/fields/model");
  auto loaded = load_controlled_model_input(c_, "s1", "r1", *index);
  ASSERT_TRUE(loaded) << loaded.error().text();
  // The flag comes from the "maskedLines" member of the stored file, not from looking at the text
  // again.
  EXPECT_TRUE(loaded->masked);
}

TEST_F(ModelInputJournalTest, ReadBackRefusesAnyChangeOrEscape) {
  auto index = record(R"({"model":"m","messages":[]})");
  ASSERT_TRUE(index) << index.error().text();
  auto loaded = load_controlled_model_input(c_, "s1", "r1", *index);
  ASSERT_TRUE(loaded) << loaded.error().text();
  EXPECT_EQ(loaded->fields, body_of(R"({"model":"m","messages":[]})"));
  EXPECT_FALSE(loaded->masked);
  // The index itself is intact; the refusal comes from the run, which does not exist in this
  // thread.
  EXPECT_FALSE(load_controlled_model_input(c_, "s1", "other-run", *index));

  const std::string name = fs::path(std::string(index->at("bodyRef").as_string())).filename();
  // None of these begins with "messages/model-input-", so each is refused before a path is built
  // from it.
  for (const std::string& ref :
       std::vector<std::string>{"messages/../" + name, "messages/x/" + name, "/messages/" + name,
                                "messages/", "other/" + name}) {
    // Each case starts from a fresh copy with a single member changed, so the refusal can have no
    // other cause.
    bj::value changed = *index;
    changed.as_object()["bodyRef"] = ref;
    auto r = load_controlled_model_input(c_, "s1", "r1", changed);
    ASSERT_FALSE(r) << ref;
    EXPECT_EQ(r.error().text(), kInputUnavailable) << ref;
  }
  bj::value escaped = *index;
  // A parent step in place of the folder name would lead out of the chat folder; it is not a plain
  // name and is refused.
  escaped.as_object()["sessionDir"] = "..";
  EXPECT_FALSE(load_controlled_model_input(c_, "s1", "r1", escaped));

  // Opening the stream truncates the file, and the temporary closes at the end of the statement,
  // so the new text is on disk before the load. It is well-formed JSON, so the digest check
  // refuses it and not the parser.
  std::ofstream(body_path(*index)) << R"({"tampered":true})";
  auto r = load_controlled_model_input(c_, "s1", "r1", *index);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), kInputUnavailable);
}

TEST_F(ModelInputJournalTest, ASessionFolderReachedThroughALinkIsRefused) {
  auto folder = resolve_controlled_session_folder(c_, "s1", "r1");
  ASSERT_TRUE(folder) << folder.error().text();
  const fs::path elsewhere = work_root() / "elsewhere";
  fs::create_directories(elsewhere);
  // Resolving creates the parent but not the session folder, which has to exist to hold the link.
  fs::create_directories(*folder);
  // Clears the name, since a link cannot be created where an entry already exists.
  fs::remove_all(*folder / "messages");
  fs::create_directory_symlink(elsewhere, *folder / "messages");
  auto r = record(R"({"model":"m"})");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), kInputUnavailable);
  // The link's target exists and could be written to. That it stays empty shows the check came
  // before any folder or file was created.
  EXPECT_TRUE(fs::is_empty(elsewhere));
}

TEST_F(ModelInputJournalTest, TheLatestInputWithTheCallsStillOpenAfterIt) {
  // A thread without recorded input gives a successful but empty result, not an error.
  auto none = read_latest_chat_model_input(c_, "s1");
  ASSERT_TRUE(none) << none.error().text();
  EXPECT_FALSE(*none);

  recorded_input(R"({"model":"old"})", "in-1");
  recorded_input(R"({"model":"new","messages":[]})", "in-2", "t2");
  // Newer than "in-2" but without an index. The turn expected below is still "t2", so such an
  // event does not count as the latest input.
  event("model.input.recorded", bj::object{{"turnId", "no-provenance"}});
  // The first preview is 400 characters long to reach the limit of 300; the others are short.
  for (int i = 1; i <= 12; ++i) {
    event("model.tool_call", bj::object{{"toolCallId", fmt::format("c{}", i)},
                                        {"toolId", "shell"},
                                        {"inputPreview", std::string(i == 1 ? 400 : 3, 'p')}});
  }
  // Completes a call from the middle of the list, so the order of the remaining ones is tested
  // too.
  event("tool.completed", bj::object{{"toolCallId", "c2"}});
  event("model.tool_call", bj::object{{"toolCallId", "c13"}, {"toolId", "web"}});
  event("model.tool_call", bj::object{{"toolCallId", ""}, {"toolId", "web"}});

  auto latest = read_latest_chat_model_input(c_, "s1");
  ASSERT_TRUE(latest) << latest.error().text();
  ASSERT_TRUE(*latest);
  // The outer dereference opens the result, the inner one the optional value; both were asserted
  // above.
  const ModelInputReplay& v = **latest;
  EXPECT_EQ(v.run_id, "r1");
  EXPECT_EQ(v.turn_id, "t2");
  EXPECT_EQ(v.body, body_of(R"({"model":"new","messages":[]})"));
  std::vector<std::string> ids;
  for (const auto& call : v.unfinished_calls.as_array())
    ids.emplace_back(call.at("toolCallId").as_string());
  // c11 and c12 came while ten were open; c2's completion freed the place c13 took.
  EXPECT_EQ(ids, (std::vector<std::string>{"c1", "c3", "c4", "c5", "c6", "c7", "c8", "c9", "c10",
                                           "c13"}));
  EXPECT_EQ(v.unfinished_calls.at(0).at("inputPreview").as_string().size(), 300u);
  EXPECT_EQ(v.unfinished_calls.at(0).at("name"), "shell");
}

TEST_F(ModelInputJournalTest, ADigestThatNoLongerMatchesWhatWasSentIsRefused) {
  recorded_input(R"({"model":"m"})", "in-1");
  // Only the digest in the event changes. The index and the body file still agree, so the refusal
  // must come from comparing against what was sent.
  ASSERT_TRUE(run_with_texts(c_,
                             "UPDATE chat_run_events SET payload_json = json_set(payload_json, "
                             "'$.requestDigest', 'sha256:00') WHERE id = 'in-1'",
                             {}));
  auto r = read_latest_chat_model_input(c_, "s1");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), kInputUnavailable);

  // A masked body cannot match what was sent, so its digest is not compared.
  recorded_input(R"({"model":"m","instructions":"PASSWORD=x"})", "in-2");
  // This event has the higher sequence and is now the latest, so the altered digest of "in-1" no
  // longer matters.
  ASSERT_TRUE(run_with_texts(c_,
                             "UPDATE chat_run_events SET payload_json = json_set(payload_json, "
                             "'$.requestDigest', 'sha256:00') WHERE id = 'in-2'",
                             {}));
  auto masked = read_latest_chat_model_input(c_, "s1");
  ASSERT_TRUE(masked) << masked.error().text();
  // The whole text was one secret line, so the replacement is all that remains of it.
  EXPECT_EQ((**masked).body.at("instructions"), "[line masked: possible credential]");
}

}  // namespace
}  // namespace nuvra::domain::chat_store
