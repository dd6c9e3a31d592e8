// Board context snapshots: the document rules at their edges, the write-once file compared on a
// repeat, the verified read, the store's board checks, and writers killed mid-write.
#include "domain/design_boards/board_context_snapshots.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <thread>

#include <gtest/gtest.h>
#include <boost/json.hpp>

#include "domain/design_boards/board_document_check.h"
#include "domain/design_boards/board_store.h"
#include "domain/design_boards/board_test_fixture.h"
#include "utils/hash.h"
#include "utils/json_reader.h"

namespace nuvra::domain::design_boards {
namespace {

namespace bj = boost::json;
namespace fs = std::filesystem;

// A document that passes every snapshot rule as it stands. Tests change one thing in it, so a
// refusal can be traced to that change.
bj::value snapshot(std::string_view project, std::string submission = "board-context-one") {
  return bj::object{{"schemaVersion", 1},
                    {"kind", "v2"},
                    {"boardRevision", 0},
                    {"projectId", project},
                    {"boardId", "board-1"},
                    {"generationNodeId", "gen-1"},
                    {"submissionId", submission},
                    {"createdAt", "2026-01-01T00:00:00.000Z"},
                    {"source", bj::object{{"request", bj::object{{"capabilityId", "image.generate"},
                                                                 {"prompt", "a quiet harbour"}}},
                                          {"documents", bj::array()}}}};
}

// Goes down by key and creates what is missing: operator[] adds a null member, which the caller
// then assigns. Each step above the last must already be an object.
bj::value& at(bj::value& v, std::initializer_list<std::string_view> keys) {
  bj::value* p = &v;
  for (auto k : keys) p = &p->as_object()[k];
  return *p;
}

// Many short texts: no single text reaches the 128 KiB limit.
bj::array filler(std::size_t bytes) {
  // Each text takes 993 bytes in compact JSON with its quotes and comma. For 700 KiB that makes
  // 716 texts and about 711,000 bytes, above the 512 KiB limit and below the 1 MiB one.
  bj::array out;
  for (std::size_t i = 0; i < bytes / 1000; ++i) out.push_back(bj::value(std::string(990, 'f')));
  return out;
}

// Adds to the project fixture a board whose generation node matches the ids and the capability
// that snapshot() uses.
class BoardContextTest : public BoardProjectTest {
 protected:
  // A v4 board with a generation node for image generation.
  void make_board() {
    bj::value seed = board_seed("board-1");
    seed.as_object()["nodes"].as_array().push_back(bj::object{
        {"id", "gen-1"},
        {"type", "generation"},
        {"position", bj::object{{"x", 0}, {"y", 0}}},
        {"data",
         bj::object{{"label", "Gen"},
                    {"request", bj::object{{"capabilityId", "image.generate"}, {"prompt", ""}}}}}});
    auto made = get_or_create_design_board(project_, seed);
    // A failed ASSERT leaves only this helper, not the test that called it, so callers look at
    // HasFatalFailure() before going on.
    ASSERT_TRUE(made) << made.error().text();
  }
  fs::path context_dir() const {
    // Passing true creates the folders, so this can be called before anything has been stored. On
    // failure it gives an empty path, and the caller's later file checks then fail.
    auto dir = resolve_board_context_directory(project_dir_, "board-1", true);
    return dir ? *dir : fs::path();
  }
};

// A table of single edits around the limits, each with the exact error text. The text matters: it
// shows that the intended rule refused the document and not an earlier one.
TEST(BoardContextRules, DocumentEdges) {
  const std::string p = "project-1";
  const struct {
    const char* name;
    std::function<void(bj::value&)> edit;
    const char* error;  // nullptr: passes
  } cases[] = {
      {"plain", [](bj::value&) {}, nullptr},
      {"kind", [](bj::value& d) { d.as_object()["kind"] = "v3"; },
       "Invalid Board context snapshot"},
      {"revision -1", [](bj::value& d) { d.as_object()["boardRevision"] = -1; },
       "Invalid Board context snapshot"},
      {"project missing", [](bj::value& d) { d.as_object().erase("projectId"); },
       "Missing Board context identity"},
      {"node id", [](bj::value& d) { d.as_object()["generationNodeId"] = "a/b"; },
       "Invalid Board context identity"},
      {"submission of 94",
       [](bj::value& d) {
         // The prefix of 14 and 80 more make 94 bytes, the longest id accepted.
         d.as_object()["submissionId"] = "board-context-" + std::string(80, 'a');
       },
       nullptr},
      {"submission of 95",
       [](bj::value& d) {
         // One byte longer than the case above. The general identity rule, which allows 128, still
         // passes it, so the refusal comes from the reference rule.
         d.as_object()["submissionId"] = "board-context-" + std::string(81, 'a');
       },
       "Invalid Board context snapshot reference"},
      {"submission with _",
       [](bj::value& d) { d.as_object()["submissionId"] = "board-context-a_b"; },
       "Invalid Board context snapshot reference"},
      {"apiKey deep",
       [](bj::value& d) {
         // Placed two levels below "request" to show that the search for private names reaches
         // nested objects and ignores case.
         at(d, {"source", "request", "extra"}) = bj::object{{"apiKey", "k"}};
       },
       "Private payload is not a context snapshot"},
      {"Password", [](bj::value& d) { d.as_object()["Password"] = 1; },
       "Private payload is not a context snapshot"},
      {"api_key", [](bj::value& d) { d.as_object()["api_key"] = "k"; }, nullptr},
      {"prompt data: and a space",
       [](bj::value& d) {
         // Allowed because the member is "prompt" and a space follows the colon.
         at(d, {"source", "request", "prompt"}) = "data: notes";
       },
       nullptr},
      {"prompt data url",
       [](bj::value& d) {
         // The same member with no space after the colon, so the text counts as inline data even
         // in a prompt.
         at(d, {"source", "request", "prompt"}) = "data:image/png;base64,AA";
       },
       "Board context source exceeds safe content limits"},
      {"data in array", [](bj::value& d) { d.as_object()["notes"] = bj::array{" DATA: x"}; },
       "Board context source exceeds safe content limits"},
      {"text over 128 KiB",
       [](bj::value& d) { d.as_object()["notes"] = std::string(128 * 1024 + 1, 'x'); },
       "Board context source exceeds safe content limits"},
      {"NUL", [](bj::value& d) { d.as_object()["notes"] = std::string("a\0b", 3); },
       "Board context source exceeds safe content limits"},
      {"other capability",
       [](bj::value& d) {
         at(d, {"source", "request", "capabilityId"}) = "text.write";
       },
       "Design Board generation must use a supported media capability"},
      {"empty prompt for transcription",
       [](bj::value& d) {
         // Replaces the whole request. The empty prompt passes only because the capability is
         // audio.transcribe.
         at(d, {"source", "request"}) =
             bj::object{{"capabilityId", "audio.transcribe"}, {"prompt", ""}};
       },
       nullptr},
      {"empty prompt for images",
       [](bj::value& d) {
         // A single space is not empty but is blank, and for images a blank prompt is refused.
         at(d, {"source", "request", "prompt"}) = " ";
       },
       "Invalid Design Board generation prompt"},
      {"25 documents",
       [](bj::value& d) {
         // One more than the 24 references allowed.
         at(d, {"source", "documents"}) = bj::array(25, bj::object{});
       },
       "Invalid context document references"},
      {"700 KiB shot previs v3",
       [](bj::value& d) {
         at(d, {"source", "request", "capabilityId"}) = "video.generate";
         // About 711,000 bytes, counted against the shot previs allowance because the version is 3
         // and the capability is video.
         at(d, {"source", "request", "shotPrevis"}) =
             bj::object{{"version", 3}, {"blocks", filler(700 * 1024)}};
       },
       nullptr},
      {"700 KiB shot previs v2",
       [](bj::value& d) {
         at(d, {"source", "request", "capabilityId"}) = "video.generate";
         // The same bulk under version 2 gets no separate allowance, so it counts towards the 512
         // KiB for the rest of the document.
         at(d, {"source", "request", "shotPrevis"}) =
             bj::object{{"version", 2}, {"blocks", filler(700 * 1024)}};
       },
       "Board context snapshot exceeds 512 KiB"},
  };
  for (const auto& c : cases) {
    // A fresh document for each case, so no edit carries over into the next.
    bj::value doc = snapshot(p);
    c.edit(doc);
    auto got = validate_board_context_snapshot(doc);
    if (c.error == nullptr) {
      // The message is evaluated only when the expectation fails, so error() is not called on a
      // successful result.
      EXPECT_TRUE(got) << c.name << ": " << got.error().text();
    } else {
      ASSERT_FALSE(got) << c.name;
      EXPECT_EQ(got.error().text(), c.error) << c.name;
    }
  }
}

// Follows one submission through its life: the first store, the verified read, a repeat, a
// conflicting repeat and a file changed on disk. The steps share that one file, so their order
// matters.
TEST_F(BoardContextTest, StoresOnceAndReadsBackVerified) {
  make_board();
  if (HasFatalFailure()) return;
  bj::value doc = snapshot(project_);
  auto ref = store_board_context_snapshot(doc, 0);
  ASSERT_TRUE(ref) << ref.error().text();
  const fs::path file = context_dir() / "board-context-one.json";
  std::ifstream in(file, std::ios::binary);
  const std::string bytes((std::istreambuf_iterator<char>(in)), {});
  EXPECT_EQ(ref->sha256, sha256_hex_of_bytes(bytes));
  // Position 1 means the text begins with the opening brace, a newline and two spaces: the pretty
  // form. It also expects boardId first although snapshot() lists schemaVersion first, so the
  // order comes from the writer.
  EXPECT_EQ(bytes.find("\n  \"boardId\""), 1u) << bytes.substr(0, 40);
  auto read = read_board_context_snapshot_file(project_, *ref);
  ASSERT_TRUE(read) << read.error().text();
  EXPECT_EQ(*read, doc);

  // Only the creation time changed: the stored file's reference.
  bj::value later = doc;
  later.as_object()["createdAt"] = "2026-02-02T00:00:00.000Z";
  auto again = store_board_context_snapshot(later, 0);
  ASSERT_TRUE(again) << again.error().text();
  // The equality includes the digest. The new document's own bytes would hash differently, so this
  // holds only because the digest is taken from the file already stored.
  EXPECT_EQ(*again, *ref);
  bj::value changed = doc;
  // A real difference under the same submission id: the existing file must be kept and the store
  // refused.
  at(changed, {"source", "request", "prompt"}) = "a loud harbour";
  auto refused = store_board_context_snapshot(changed, 0);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text(), "Board context submission identity already exists");

  // Edited by hand: refused before any parsing.
  std::ofstream(file, std::ios::binary | std::ios::app) << "\n";
  // The added newline leaves the file valid JSON with the same content, so only a hash of the raw
  // bytes can notice it.
  auto edited = read_board_context_snapshot_file(project_, *ref);
  ASSERT_FALSE(edited);
  EXPECT_EQ(edited.error().text(), "Board context snapshot integrity mismatch");

  BoardContextSnapshotRef other = *ref;
  other.generation_node_id = "gen-2";
  auto wrong = read_board_context_snapshot_file(project_, other);
  ASSERT_FALSE(wrong);
}

// The recorded request against the submitted one, for both checks: the audio check takes only
// an audio snapshot, the board check every other kind, and a missing request records null.
TEST_F(BoardContextTest, SubmissionsMustBeTheRecordedRequest) {
  const bj::value recorded = bj::parse(R"({"a":1,"b":[1,2]})");
  struct Case {
    const char* kind;
    // An absent member and one holding null are different documents, yet both are compared as
    // null.
    std::optional<bj::value> request;  // none: no "request" member
    bj::value submitted;
    bool audio_passes;
    bool board_passes;
  } cases[] = {
      {"audio", recorded, bj::parse(R"({"b":[1,2],"a":1})"), true, false},
      {"audio", recorded, bj::parse(R"({"a":1,"b":[2,1]})"), false, false},
      {"audio", recorded, bj::parse(R"({"a":1.0,"b":[1,2]})"), false, false},
      {"audio", std::nullopt, nullptr, true, false},
      // An audio request frozen before absent resource references became an empty list.
      {"audio", bj::parse(R"({"input":{"resourceRefs":null}})"),
       bj::parse(R"({"input":{"resourceRefs":[]}})"), true, false},
      {"audio", bj::parse(R"({"input":{"resourceRefs":null}})"),
       bj::parse(R"({"input":{"resourceRefs":["doc-1"]}})"), false, false},
      {"v2", recorded, bj::parse(R"({"b":[1,2],"a":1})"), false, true},
      {"v2", recorded, bj::parse(R"({"a":1,"b":[1,2],"c":null})"), false, false},
      {"v2", std::nullopt, nullptr, false, true},
      {"v2", std::nullopt, bj::object(), false, false},
      {"legacy", bj::value(1), bj::value(std::uint64_t{1}), false, true},
      {"legacy", bj::value(1), bj::value(1.0), false, false},
  };
  int n = 0;
  for (const Case& c : cases) {
    // Each case needs its own submission id. With a shared one, the second case would meet the
    // first one's file and be refused for different content.
    bj::value doc = snapshot(project_, "board-context-case" + std::to_string(++n));
    doc.as_object()["kind"] = c.kind;
    // This is the top-level "request" that the checks compare. The one under "source" stays as it
    // was, because the snapshot rules need it.
    if (c.request) doc.as_object()["request"] = *c.request;
    // Writes the file directly, so these cases need no saved board.
    auto ref = write_board_context_snapshot_file(project_dir_, doc);
    ASSERT_TRUE(ref) << ref.error().text();
    const std::string label = std::string(c.kind) + " " + json::write(c.submitted);
    Status audio = verify_audio_context_submission(project_, *ref, c.submitted);
    EXPECT_EQ(audio.has_value(), c.audio_passes) << label;
    if (!audio) {
      // Checking the text makes sure a refusal came from the comparison and not from a failed
      // read.
      EXPECT_EQ(audio.error().text(), "Board audio request changed after snapshot");
    }
    Status board = verify_board_context_submission(project_, *ref, c.submitted);
    EXPECT_EQ(board.has_value(), c.board_passes) << label;
    if (!board) {
      EXPECT_EQ(board.error().text(), "Board context request changed after snapshot");
    }
  }
  // A read failure is passed on as it is.
  auto ref = write_board_context_snapshot_file(project_dir_, snapshot(project_, "board-context-x"));
  ASSERT_TRUE(ref);
  BoardContextSnapshotRef forged = *ref;
  // A well-formed digest of 64 hex digits, so the reference rule lets it through and the failure
  // comes from comparing it with the file's hash.
  forged.sha256 = std::string(64, '0');
  for (const Status& s : {verify_audio_context_submission(project_, forged, nullptr),
                          verify_board_context_submission(project_, forged, nullptr)}) {
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().text(), "Board context snapshot integrity mismatch");
  }
}

// Covers the switch of layout in the writer: a document that fits the limit must still be stored
// when its indented form does not fit.
TEST_F(BoardContextTest, ALargeDocumentIsStoredCompact) {
  bj::value doc = snapshot(project_);
  doc.as_object()["notes"] = bj::array();
  // Nested so the pretty form's indentation pushes it past 512 KiB while compact stays under.
  for (int i = 0; i < 6000; ++i) {
    // Each entry takes 20 bytes in compact form with its comma, about 120,000 bytes in all.
    // Indentation and line breaks at this depth multiply that several times.
    doc.as_object()["notes"].as_array().push_back(bj::object{{"a", bj::array{1, 2, 3, 4, 5, 6}}});
  }
  // These two lines guard the test itself: if the filler no longer fell between the two sizes, the
  // checks below would not exercise the switch.
  ASSERT_LT(json::write(doc).size(), kContextSnapshotLimit);
  ASSERT_GT(json::write(doc, json::Style::kPretty).size(), kContextSnapshotLimit);
  auto ref = write_board_context_snapshot_file(project_dir_, doc);
  ASSERT_TRUE(ref) << ref.error().text();
  std::ifstream in(context_dir() / "board-context-one.json", std::ios::binary);
  const std::string bytes((std::istreambuf_iterator<char>(in)), {});
  EXPECT_EQ(bytes, json::write(doc));
  EXPECT_TRUE(read_board_context_snapshot_file(project_, *ref));
}

// Each case passes the snapshot rules and fails at a different step of the store, in the order the
// store takes them.
TEST_F(BoardContextTest, TheStoreChecksTheBoardFirst) {
  // Runs before make_board(), so the project has no such board yet.
  auto none = store_board_context_snapshot(snapshot(project_), 0);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().text(), "Design Board not found or archived");
  make_board();
  if (HasFatalFailure()) return;
  const struct {
    std::function<void(bj::value&)> edit;
    // The new board is at revision 0, so asking for 1 stands for a caller with an outdated view of
    // it.
    std::int64_t revision;
    const char* error;
  } cases[] = {
      {[](bj::value&) {}, 1, "Board context snapshot requires current saved Board v4"},
      {[](bj::value& d) { d.as_object()["generationNodeId"] = "n1"; }, 0,
       "Board context target is missing"},
      {[](bj::value& d) {
         // A supported capability, so the document itself is valid. Only the comparison with the
         // node's image.generate refuses it.
         at(d, {"source", "request", "capabilityId"}) = "audio.synthesize";
       },
       0, "Board context capability mismatch"},
  };
  for (const auto& c : cases) {
    bj::value doc = snapshot(project_);
    c.edit(doc);
    auto got = store_board_context_snapshot(doc, c.revision);
    ASSERT_FALSE(got) << c.error;
    EXPECT_EQ(got.error().text(), c.error);
  }
}

TEST_F(BoardContextTest, BoardIdsDifferingOnlyInColonsGetTheirOwnFolders) {
  auto a = resolve_board_context_directory(project_dir_, "a:b", true);
  auto b = resolve_board_context_directory(project_dir_, "a-b", true);
  ASSERT_TRUE(a && b);
  EXPECT_NE(*a, *b);
  // rfind with start 0 can match only at the beginning, so this tests the prefix. Both ids give
  // "a-b-", and the digest part after it is what keeps the folders apart.
  EXPECT_EQ(a->parent_path().filename().string().rfind("a-b-", 0), 0u);

  // A "Boards" folder that is a link out of the project.
  fs::create_directories(project_dir_.parent_path() / "outside");
  // The real folder is moved aside so that the link can take its name.
  fs::rename(project_dir_ / "Design" / "Boards", project_dir_ / "Design" / "Boards.old");
  fs::create_directory_symlink(project_dir_.parent_path() / "outside",
                               project_dir_ / "Design" / "Boards");
  // Creation is allowed here, yet the walk must stop at the link and not make folders behind it.
  auto linked = resolve_board_context_directory(project_dir_, "a:b", true);
  ASSERT_FALSE(linked);
  EXPECT_EQ(linked.error().text(), "Unsafe Board context directory");
}

// A writer killed at any moment leaves either no file or the whole file under the final name,
// and the next store of that submission succeeds.
TEST_F(BoardContextTest, WritersKilledMidWriteLeaveNoTornFile) {
  bj::value doc = snapshot(project_);
  // About 400 KB in many texts, which makes each write long enough for a kill to land inside it
  // while staying below the size limit.
  doc.as_object()["notes"] = filler(400 * 1024);
  // Made in advance, so the children spend their time on the file and not on creating folders.
  ASSERT_TRUE(resolve_board_context_directory(project_dir_, "board-1", true));
  for (int round = 0; round < 30; ++round) {
    const std::string submission = "board-context-r" + std::to_string(round);
    // A new name each round, so what an earlier round left behind cannot affect this one.
    doc.as_object()["submissionId"] = submission;
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      // The child leaves through _exit, so it does not run the fixture's teardown or the test
      // framework's exit code on the parent's files.
      auto r = write_board_context_snapshot_file(project_dir_, doc);
      ::_exit(r ? 0 : 1);
    }
    // The delay goes from 0 to 2,800 microseconds in steps of 200. Over 30 rounds each delay is
    // used twice, which spreads the kills from before the write to after it.
    std::this_thread::sleep_for(std::chrono::microseconds(200 * (round % 15)));
    ::kill(child, SIGKILL);
    // Waiting for the child makes sure it has ended before the file is inspected, so nothing can
    // still change underneath.
    int status = 0;
    ::waitpid(child, &status, 0);
    const fs::path file = context_dir() / (submission + ".json");
    // Having no file is a valid outcome as well, so nothing is expected in that case.
    if (fs::exists(file)) {
      std::ifstream in(file, std::ios::binary);
      const std::string bytes((std::istreambuf_iterator<char>(in)), {});
      // A document cut short would lack its closing brace and fail to parse, so parsing is enough
      // to detect a partial file.
      EXPECT_TRUE(json::parse(bytes)) << "torn file in round " << round;
    }
    // Works from either state: with no file it is created, and with a whole file the equal
    // document is accepted as a repeat.
    auto next = write_board_context_snapshot_file(project_dir_, doc);
    ASSERT_TRUE(next) << round << ": " << next.error().text();
  }
}

}  // namespace
}  // namespace nuvra::domain::design_boards

namespace nuvra::domain::design_boards {
namespace {

// The digest only has the right form. The reference checks open no snapshot file, so it need not
// belong to one.
bj::value ref_json(std::string board, std::string node, std::string submission) {
  return bj::object{{"schemaVersion", 1},
                    {"boardId", board},
                    {"generationNodeId", node},
                    {"submissionId", submission},
                    {"sha256", std::string(64, 'a')}};
}

// Both generations point at res-1, but only gen-1 does so with an edge of kind "result". That lets
// a case tell an owning generation from one that is merely connected.
bj::value referencing_board(int schema = 4) {
  return bj::object{
      {"id", "board-1"},
      {"schemaVersion", schema},
      {"nodes",
       bj::array{bj::object{{"id", "gen-1"}, {"type", "generation"}, {"data", bj::object{}}},
                 bj::object{{"id", "gen-2"}, {"type", "generation"}, {"data", bj::object{}}},
                 bj::object{{"id", "res-1"}, {"type", "result"}, {"data", bj::object{}}}}},
      {"edges",
       bj::array{bj::object{{"kind", "result"}, {"source", "gen-1"}, {"target", "res-1"}},
                 bj::object{{"kind", "input"}, {"source", "gen-2"}, {"target", "res-1"}}}}};
}

// The index follows the order in referencing_board: 0 is gen-1, 1 is gen-2 and 2 is the result.
// Reordering those nodes would change what the cases below test.
bj::object& data_of(bj::value& board, std::size_t node) {
  return board.at("nodes").as_array()[node].as_object()["data"].as_object();
}

TEST(BoardContextReferences, EdgeCases) {
  auto refs = [](std::size_t n) {
    bj::array out;
    for (std::size_t i = 0; i < n; ++i) {
      // All name gen-1 and have distinct submissions, so a list fails for its length or its node
      // and not for a repeat.
      out.push_back(ref_json("board-1", "gen-1", "board-context-" + std::to_string(i)));
    }
    return out;
  };
  const struct {
    const char* name;
    int schema;
    std::function<void(bj::value&)> edit;
    const char* error;
  } cases[] = {
      {"none", 4, [](bj::value&) {}, nullptr},
      {"eight", 4, [&](bj::value& b) { data_of(b, 0)["contextSnapshots"] = refs(8); }, nullptr},
      {"nine", 4, [&](bj::value& b) { data_of(b, 0)["contextSnapshots"] = refs(9); },
       "Too many context snapshots"},
      {"null list", 4, [](bj::value& b) { data_of(b, 0)["contextSnapshots"] = nullptr; },
       "Invalid context snapshot refs"},
      {"schema 3 empty history", 3,
       [](bj::value& b) { data_of(b, 0)["contextHistory"] = bj::array(); },
       "Context snapshot requires Board v4 generation"},
      {"list on a result", 4, [](bj::value& b) { data_of(b, 2)["contextHistory"] = bj::array(); },
       "Context snapshot requires Board v4 generation"},
      {"repeat in one list", 4,
       [&](bj::value& b) {
         auto list = refs(1);
         // Two entries with the same submission in one list, which the set for that list refuses.
         list.push_back(list[0]);
         data_of(b, 0)["contextSnapshots"] = list;
       },
       "Context snapshot Board binding mismatch"},
      {"once in each list", 4,
       [&](bj::value& b) {
         // The same submission in both lists is allowed, since repeats are looked for within each
         // list separately.
         data_of(b, 0)["contextSnapshots"] = refs(1);
         data_of(b, 0)["contextHistory"] = refs(1);
       },
       nullptr},
      {"other node", 4, [&](bj::value& b) { data_of(b, 1)["contextSnapshots"] = refs(1); },
       "Context snapshot Board binding mismatch"},
      {"bad submission", 4,
       [](bj::value& b) {
         // Well formed apart from the missing "board-context-" prefix, so it is refused before the
         // board and node are compared.
         data_of(b, 0)["contextSnapshots"] = bj::array{ref_json("board-1", "gen-1", "ctx-1")};
       },
       "Invalid Board context snapshot reference"},
      {"result from its generation", 4,
       [](bj::value& b) {
         data_of(b, 2)["contextSnapshotRef"] = ref_json("board-1", "gen-1", "board-context-1");
       },
       nullptr},
      {"result from another generation", 4,
       [](bj::value& b) {
         // gen-2 has an edge to this result, but of kind "input", so it does not count as the
         // owner.
         data_of(b, 2)["contextSnapshotRef"] = ref_json("board-1", "gen-2", "board-context-1");
       },
       "Context result owner mismatch"},
      {"result reference on a generation", 4,
       [](bj::value& b) {
         // The reference itself is correct for this node. It is refused because only result nodes
         // may carry this member.
         data_of(b, 0)["contextSnapshotRef"] = ref_json("board-1", "gen-1", "board-context-1");
       },
       "Context result reference requires Board v4"},
  };
  for (const auto& c : cases) {
    // Built anew for each case, with the schema version the case asks for.
    bj::value board = referencing_board(c.schema);
    c.edit(board);
    auto got = validate_board_context_references(board);
    if (c.error == nullptr) {
      EXPECT_TRUE(got) << c.name << ": " << got.error().text();
    } else {
      ASSERT_FALSE(got) << c.name;
      EXPECT_EQ(got.error().text(), c.error) << c.name;
    }
  }
  // A board without "nodes" is refused outright and not treated as a board with no references.
  auto no_nodes = validate_board_context_references(bj::object{});
  ASSERT_FALSE(no_nodes);
  EXPECT_EQ(no_nodes.error().text(), "Invalid Board nodes");
}

}  // namespace
}  // namespace nuvra::domain::design_boards
