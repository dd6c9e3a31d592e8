// The audio asset rows read back, and every refusal of the word-alignment read in its order.
#include "domain/audio_assets/audio_asset_store.h"

#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <functional>
#include <thread>

#include <gtest/gtest.h>
#include <boost/json.hpp>

#include "storage/app_database.h"
#include "storage/migrations.h"
#include "storage/sqlite.h"
#include "testing/test_environment.h"
#include "utils/hash.h"
#include "utils/record.h"
#include "wiring/app_migrations.h"

namespace nuvra::domain::audio_assets {
namespace {

namespace fs = std::filesystem;
namespace bj = boost::json;

// Gives each test an application database with the registered migrations and an empty project
// folder holding Artifacts/Audio. Tests that need a file on disk build it under root_, so one
// removal in TearDown clears them.
class AudioAssetStoreTest : public nuvra::testing::TestEnvironment {
 protected:
  void SetUp() override {
    TestEnvironment::SetUp();
    ASSERT_TRUE(wiring::register_all_app_migrations());
    auto c = storage::open_app_database();
    ASSERT_TRUE(c) << c.error().text();
    c_ = std::move(*c);
    // The process id keeps test runs going on at the same time out of each other's folder.
    // Removing it first clears what an interrupted run with the same id may have left.
    root_ = fs::path(::testing::TempDir()) / ("audio-project-" + std::to_string(::getpid()));
    fs::remove_all(root_);
    fs::create_directories(root_ / "Artifacts" / "Audio");
  }
  void TearDown() override {
    fs::remove_all(root_);
    TestEnvironment::TearDown();
  }

  // Writes the text and returns a record whose size and digest match it. Each call truncates and
  // rewrites the same words.json, so a case that spoiled the file does not affect the next one. To
  // test a changed file, take the record first and alter the file afterwards.
  AudioAssetRecord transcript(const std::string& text) {
    const fs::path file = root_ / "Artifacts" / "Audio" / "words.json";
    std::ofstream(file, std::ios::binary) << text;
    return {.id = "t1",
            .project_id = "p1",
            .kind = "transcript",
            .mime_type = "application/json",
            .bytes = text.size(),
            .sha256 = sha256_hex_bytes(text),
            .storage_kind = "project-file",
            .storage_path = file.string(),
            .metadata = bj::object{{"format", "word_alignment_v1"}},
            .created_at = "2026-01-02T03:04:05Z"};
  }
  // Passes the record's own digest as the expected one, so the digest part of the identity check
  // holds by construction. The "text:" prefix keeps a successful read from being mistaken for an
  // error code.
  std::string read(const AudioAssetRecord& a, const fs::path& root) {
    auto r = read_word_alignment_text(a, "p1", a.sha256, root);
    return r ? "text:" + *r : r.error().text();
  }

  storage::Connection c_;
  fs::path root_;
};

TEST_F(AudioAssetStoreTest, ARowReadsBackAsTheTwelveKeyRecord) {
  // The columns left out, schema_version and storage_kind, are filled from the table's defaults
  // and show up as 1 and "managed-file". The second row covers a NULL duration and metadata that
  // is not JSON.
  ASSERT_TRUE(c_.exec(
      "INSERT INTO audio_assets (id, kind, mime_type, bytes, duration_ms, sha256, storage_path, "
      "metadata_json, created_at, project_id) VALUES ('a1', 'audio', 'audio/wav', 42, 1500, "
      "'ab', '/x/a.wav', '{\"k\":1}', 't0', 'p1'), ('a2', 'subtitle', 'text/vtt', 1, NULL, "
      "'cd', '/x/b.vtt', 'not json', 't1', 'p1')"));
  auto a1 = load_audio_asset(c_, "a1");
  ASSERT_TRUE(a1 && *a1) << (a1 ? "none" : a1.error().text());
  EXPECT_EQ(
      bj::serialize(audio_asset_to_json(**a1)),
      R"({"schemaVersion":1,"id":"a1","projectId":"p1","kind":"audio","mimeType":"audio/wav",)"
      R"("bytes":42,"durationMs":1500,"sha256":"ab","storageKind":"managed-file",)"
      R"("storagePath":"/x/a.wav","metadataJson":{"k":1},"createdAt":"t0"})");
  auto a2 = load_audio_asset(c_, "a2");
  ASSERT_TRUE(a2 && *a2);
  EXPECT_FALSE((*a2)->duration_ms);
  EXPECT_EQ((*a2)->metadata, bj::value(bj::object())) << "unreadable metadata reads as {}";
  // An unknown id is a successful read with nothing in it, not an error.
  auto none = load_audio_asset(c_, "zz");
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);
}

TEST_F(AudioAssetStoreTest, TheProjectScopeLetsOneFileBelongToTwoProjects) {
  // Both rows have the same digest and kind, which the UNIQUE key before the project scope would
  // have refused.
  ASSERT_TRUE(
      c_.exec("INSERT INTO audio_assets (id, kind, mime_type, sha256, storage_path, created_at, "
              "project_id) VALUES ('a1', 'audio', 'audio/wav', 'ab', '/a', 't', 'p1'), "
              "('a2', 'audio', 'audio/wav', 'ab', '/b', 't', 'p2')"));
  // Only the id and path are new here. The key of project, digest and kind is already taken by a1,
  // so the plain INSERT fails.
  EXPECT_FALSE(
      c_.exec("INSERT INTO audio_assets (id, kind, mime_type, sha256, storage_path, created_at, "
              "project_id) VALUES ('a3', 'audio', 'audio/wav', 'ab', '/c', 't', 'p1')"));
}

TEST_F(AudioAssetStoreTest, TheAlignmentTextIsAnsweredOnlyForTheRecordedFileInsideTheProject) {
  const std::string text = R"({"words":[{"text":"早","startMs":0}]})";
  EXPECT_EQ(read(transcript(text), root_), "text:" + text);

  // Identity is judged before the file system: a missing root would answer otherwise.
  const fs::path nowhere = root_ / "missing";
  // Each case alters one field of a record that would otherwise pass. The last but one uses the
  // right word as a bare string, to show that the format must be a member of an object, and the
  // last is one byte over the 262144 limit.
  struct IdentityCase {
    const char* name;
    void (*change)(AudioAssetRecord&);
  } identity[] = {
      {"other project", [](AudioAssetRecord& a) { a.project_id = "p2"; }},
      {"not a transcript", [](AudioAssetRecord& a) { a.kind = "subtitle"; }},
      {"other format",
       [](AudioAssetRecord& a) {
         a.metadata = bj::object{{"format", "srt"}};
       }},
      {"metadata not an object", [](AudioAssetRecord& a) { a.metadata = "word_alignment_v1"; }},
      {"recorded size over the limit", [](AudioAssetRecord& a) { a.bytes = 262145; }},
  };
  for (const auto& c : identity) {
    AudioAssetRecord a = transcript(text);
    c.change(a);
    EXPECT_EQ(read(a, nowhere), "audio_alignment_identity_invalid") << c.name;
  }
  // Calls the function directly because the read helper would pass the record's own lower-case
  // digest. The same digest in upper case differs as text, so it is refused at the identity step.
  AudioAssetRecord upper = transcript(text);
  std::string upper_sha = upper.sha256;
  for (char& ch : upper_sha) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  EXPECT_EQ(read_word_alignment_text(upper, "p1", upper_sha, root_).error().text(),
            "audio_alignment_identity_invalid")
      << "the digest is compared exactly";

  // From here on the identity is right, and each case gets one step further: project root, audio
  // folder, then the file.
  EXPECT_EQ(read(transcript(text), nowhere), "audio_alignment_project_missing");
  // The folder exists but has no Artifacts/Audio in it, which separates this error from the
  // missing project above.
  const fs::path bare = root_ / "bare";
  fs::create_directories(bare);
  EXPECT_EQ(read(transcript(text), bare), "audio_alignment_root_missing");
  AudioAssetRecord gone = transcript(text);
  gone.storage_path = (root_ / "Artifacts" / "Audio" / "gone.json").string();
  EXPECT_EQ(read(gone, root_), "audio_alignment_file_missing");

  // A link inside the audio folder that leads out of it.
  AudioAssetRecord linked = transcript(text);
  // The target lies inside the project but outside the audio folder. The refusal therefore shows
  // that the file is held to Artifacts/Audio and not merely to the project root.
  const fs::path outside = root_ / "outside.json";
  std::ofstream(outside, std::ios::binary) << text;
  const fs::path link = root_ / "Artifacts" / "Audio" / "link.json";
  fs::create_symlink(outside, link);
  linked.storage_path = link.string();
  EXPECT_EQ(read(linked, root_), "audio_alignment_path_outside_project");

  // The length is unchanged, so the size comparison passes and it is the digest that finds the
  // change.
  AudioAssetRecord same_size = transcript(text);
  std::ofstream(same_size.storage_path, std::ios::binary) << std::string(text.size(), 'x');
  EXPECT_EQ(read(same_size, root_), "audio_alignment_file_changed");
  // One added byte is enough: the count is then one above the recorded size.
  AudioAssetRecord appended = transcript(text);
  std::ofstream(appended.storage_path, std::ios::binary | std::ios::app) << "\n";
  EXPECT_EQ(read(appended, root_), "audio_alignment_file_changed");
  // The added 300000 bytes exceed the read buffer, so reading stops at 262145 bytes and the size
  // comparison fails without the rest being read.
  AudioAssetRecord grown = transcript(text);
  std::ofstream(grown.storage_path, std::ios::binary | std::ios::app) << std::string(300000, 'y');
  EXPECT_EQ(read(grown, root_), "audio_alignment_file_changed");

  // The record is made from these same bytes, so size and digest match and the UTF-8 check is the
  // one left to refuse them.
  EXPECT_EQ(read(transcript("ok \xff\xfe"), root_), "audio_alignment_utf8_invalid");
}

TEST_F(AudioAssetStoreTest, OnlyTheFiveKindsAreStoredExactlyAsWritten) {
  // The refused values differ from known ones by case, by underscore or by a leading space, which
  // shows that nothing is trimmed or normalised.
  const struct {
    const char* kind;
    bool known;
  } cases[] = {{"audio", true},          {"subtitle", true},     {"transcript", true},
               {"voice-preview", true},  {"voice-sample", true}, {"Audio", false},
               {"voice_preview", false}, {" audio", false},      {"", false},
               {"video", false}};
  // Checks the predicate and the insert together, so the two cannot drift apart. The digest and
  // project are the same each time; the five accepted kinds still make five rows because kind is
  // part of the unique key.
  for (const auto& c : cases) {
    EXPECT_EQ(is_audio_asset_kind(c.kind), c.known) << c.kind;
    AudioAssetInput in;
    in.kind = c.kind;
    in.mime_type = "audio/wav";
    in.sha256 = "k";
    in.storage_path = "/k.wav";
    in.project_id = "p1";
    auto stored = insert_audio_asset(c_, in);
    EXPECT_EQ(stored.has_value(), c.known) << c.kind;
    if (!c.known) {
      EXPECT_EQ(stored.error().text(), std::string("不支持的 audio asset kind: ") + c.kind);
    }
  }
}

TEST_F(AudioAssetStoreTest, ListFiltersByProjectKindAndDigestWithALimit) {
  struct Row {
    const char* project;
    const char* kind;
    const char* sha;
  };
  // Three rows belong to p1 and one to p2, and digest "a" appears in both projects. The expected
  // counts below follow from these four rows.
  for (const Row& r : {Row{"p1", "audio", "a"}, Row{"p1", "transcript", "b"},
                       Row{"p2", "audio", "a"}, Row{"p1", "audio", "c"}}) {
    AudioAssetInput in;
    in.kind = r.kind;
    in.mime_type = "audio/wav";
    in.sha256 = r.sha;
    in.storage_path = "/x.wav";
    in.project_id = r.project;
    ASSERT_TRUE(insert_audio_asset(c_, in));
  }
  struct Case {
    std::string query;
    std::size_t count;
  };
  // Digest "a" alone finds two rows because no project narrows it. The list function takes a limit
  // of 0 literally, while the defaulting one further down raises it to 1. A null filter counts as
  // unset, and the unknown "offset" key has no effect.
  for (const Case& c : std::vector<Case>{
           {"{}", 4},
           {R"({"projectId":"p1"})", 3},
           {R"({"projectId":"p1","kind":"audio"})", 2},
           {R"({"sha256":"a"})", 2},
           {R"({"projectId":"p2","sha256":"c"})", 0},
           {R"({"limit":1})", 1},
           {R"({"limit":0})", 0},
           {R"({"limit":null,"offset":3,"kind":null})", 4},
           // A filter is a value, never SQL.
           {R"({"projectId":"p1' OR '1'='1"})", 0},
       }) {
    auto query = from_json_text<AudioAssetListQuery>(c.query);
    ASSERT_TRUE(query) << c.query << ": " << query.error().text();
    auto listed = list_audio_assets(c_, *query);
    ASSERT_TRUE(listed) << listed.error().text();
    EXPECT_EQ(listed->size(), c.count) << c.query;
  }
  // The interface's list: the default project unless one is named (asked only then), blank
  // filters dropped, between 1 and 200 rows with 50 by default.
  int asked = 0;
  const auto default_p1 = [&]() -> Result<std::string> {
    ++asked;
    return std::string("p1");
  };
  struct Defaulted {
    std::optional<AudioAssetListQuery> query;
    std::size_t count;
    int asked;
  };
  // With the default p1 the base count is 3. Naming p2 gives its one row and leaves the callback
  // unasked. " audio" is not blank, so it stays a filter and matches nothing, since its space is
  // not trimmed.
  for (const Defaulted& d : std::vector<Defaulted>{
           {std::nullopt, 3, 1},
           {AudioAssetListQuery{.project_id = "p2"}, 1, 0},
           {AudioAssetListQuery{.kind = "  ", .sha256 = " "}, 3, 1},
           {AudioAssetListQuery{.kind = " audio"}, 0, 1},
           {AudioAssetListQuery{.limit = 0}, 1, 1},
       }) {
    asked = 0;
    auto listed = audio_asset_list_with_defaults(c_, d.query, default_p1);
    ASSERT_TRUE(listed) << listed.error().text();
    EXPECT_EQ(listed->size(), d.count);
    EXPECT_EQ(asked, d.asked);
  }
  // 205 rows exceed the cap of 200, so the cap itself becomes visible. They go to p3 with a digest
  // each, "m0" to "m204", because a repeated digest would update a row instead of adding one.
  for (int i = 0; i < 205; ++i) {
    AudioAssetInput in;
    in.kind = "audio";
    in.mime_type = "audio/wav";
    in.sha256 = "m" + std::to_string(i);
    in.storage_path = "/x.wav";
    in.project_id = "p3";
    ASSERT_TRUE(insert_audio_asset(c_, in));
  }
  const auto in_p3 = [&](std::optional<std::uint32_t> limit) {
    auto listed = audio_asset_list_with_defaults(
        c_, AudioAssetListQuery{.project_id = "p3", .limit = limit}, default_p1);
    EXPECT_TRUE(listed) << listed.error().text();
    return listed ? listed->size() : 0u;
  };
  // The unset limit gives 50, a value on the upper bound is kept, one above it is cut to 200 and
  // one inside the range passes through.
  EXPECT_EQ(in_p3(std::nullopt), 50u);
  EXPECT_EQ(in_p3(200), 200u);
  EXPECT_EQ(in_p3(201), 200u);
  EXPECT_EQ(in_p3(7), 7u);
  // The callback's error comes back word for word, with no prefix added, and no list is produced.
  auto no_default = audio_asset_list_with_defaults(
      c_, std::nullopt, []() -> Result<std::string> { return fail("no default project"); });
  ASSERT_FALSE(no_default);
  EXPECT_EQ(no_default.error().text(), "no default project");
  // The limit must be a whole number that fits 32 unsigned bits: 4294967296 is one more than the
  // largest. A key given twice is refused rather than letting one of the two win.
  for (const char* bad : {R"({"limit":1.5})", R"({"limit":-1})", R"({"limit":4294967296})",
                          R"({"kind":"a","kind":"b"})"}) {
    EXPECT_FALSE(from_json_text<AudioAssetListQuery>(bad)) << bad;
  }
}

}  // namespace
}  // namespace nuvra::domain::audio_assets

namespace nuvra::domain::audio_assets {
namespace {

TEST(AudioAssetRecordReading, ReadsTheHandedOverFormAndRefusesWhatDoesNotFit) {
  // Twelve keys of the record plus one that is not a member, which the reader must skip. Both
  // nulls are accepted, but differently: durationMs becomes unset, while metadataJson stays a JSON
  // null.
  const bj::object full = {{"schemaVersion", 1},
                           {"id", "asset_audio_1"},
                           {"projectId", "p1"},
                           {"kind", "audio"},
                           {"mimeType", "audio/wav"},
                           {"bytes", 42},
                           {"durationMs", nullptr},
                           {"sha256", "ab"},
                           {"storageKind", "managed-file"},
                           {"storagePath", "/a.wav"},
                           {"metadataJson", nullptr},
                           {"createdAt", "2026-01-01T00:00:00Z"},
                           {"previewAssetRef", "skipped"}};
  auto read = audio_asset_from_json(full);
  ASSERT_TRUE(read) << read.error().text();
  EXPECT_EQ(read->bytes, 42u);
  EXPECT_FALSE(read->duration_ms);
  // Unlike metadata read from the table, where unreadable text becomes {}, a null handed over as
  // JSON is kept as null.
  EXPECT_TRUE(read->metadata.is_null());
  // Written back, every key is there and a missing duration is null.
  const bj::value written = audio_asset_to_json(*read);
  EXPECT_EQ(written.as_object().size(), 12u);
  EXPECT_TRUE(written.at("durationMs").is_null());
  EXPECT_EQ(audio_asset_from_json(written)->id, "asset_audio_1");

  struct Case {
    const char* key;
    bj::value value;  // null here with erase=true means the key is left out
    bool erase;
    const char* message;
  };
  // A key left out is an error even for metadataJson, where null would have been accepted. The
  // number cases separate a value out of range, such as -1, from one of the wrong type: 1.0 is
  // refused although it is whole.
  const Case cases[] = {
      {"metadataJson", nullptr, true, "missing field `metadataJson`"},
      {"createdAt", nullptr, true, "missing field `createdAt`"},
      {"schemaVersion", std::uint64_t{4294967296}, false,
       "invalid value: integer `4294967296`, expected u32"},
      {"bytes", -1, false, "invalid value: integer `-1`, expected u64"},
      {"bytes", 1.0, false, "invalid type: floating point `1.0`, expected u64"},
      {"bytes", "42", false, "invalid type: string \"42\", expected u64"},
      {"durationMs", -5, false, "invalid value: integer `-5`, expected u64"},
      {"sha256", 7, false, "invalid type: integer `7`, expected a string"},
  };
  for (const auto& c : cases) {
    // Each case starts from a fresh copy of the complete object, so exactly one key is wrong and
    // the message can be tied to it.
    bj::object o = full;
    if (c.erase) {
      o.erase(c.key);
    } else {
      o[c.key] = c.value;
    }
    auto got = audio_asset_from_json(o);
    ASSERT_FALSE(got) << c.key;
    EXPECT_EQ(got.error().text(), c.message) << c.key;
  }
  // With two keys missing, the error names the one that comes first in the record's field order.
  bj::object neither = full;
  neither.erase("schemaVersion");
  neither.erase("id");
  EXPECT_EQ(audio_asset_from_json(neither).error().text(), "missing field `schemaVersion`");
  EXPECT_EQ(audio_asset_from_json(bj::value("asset")).error().text(),
            "invalid type: string \"asset\", expected struct AudioAssetRecord");
  // A record can also arrive as an array, whose elements are taken in the field order: "/x" at
  // index 9 is the storage path. This makes the order of the field list part of the accepted
  // format.
  bj::array positional = {
      1, "i", "p", "audio", "audio/wav", 3, nullptr, "s", "managed-file", "/x", bj::object{}, "t"};
  auto by_position = audio_asset_from_json(positional);
  ASSERT_TRUE(by_position) << by_position.error().text();
  EXPECT_EQ(by_position->storage_path, "/x");
  // Eleven elements are refused as a whole; the last field is not filled with a default.
  positional.pop_back();
  EXPECT_EQ(audio_asset_from_json(positional).error().text(),
            "invalid length 11, expected struct AudioAssetRecord with 12 elements");
}

TEST(AudioAssetId, DerivedFromProjectKindAndDigest) {
  // The literal pins the derivation, so a change to the separators, the field order or the cut to
  // 24 characters shows up here. It also shows the hyphen of the kind becoming an underscore in
  // the prefix.
  EXPECT_EQ(audio_asset_id("p1", "voice-preview", "abc"),
            "asset_voice_preview_e483c12f1b642ee036b5d2e8");
  EXPECT_EQ(audio_asset_id("p1", "audio", "abc"), audio_asset_id("p1", "audio", "abc"));
  EXPECT_NE(audio_asset_id("p1", "audio", "abc"), audio_asset_id("p2", "audio", "abc"));
  // The NUL separators keep "p1"+"audio" apart from "p1a"+"udio".
  EXPECT_NE(audio_asset_id("p1", "audio", "abc"), audio_asset_id("p1a", "udio", "abc"));
}

// Every call gives the same digest and kind, so two inputs with one project name the same content
// and two projects name separate rows. The path need not exist, because an insert records it
// without opening the file.
AudioAssetInput wav_input(std::string project, std::string metadata_value) {
  AudioAssetInput in;
  in.kind = "audio";
  in.mime_type = "audio/wav";
  in.sha256 = std::string(64, 'c');
  in.storage_path = "/managed/c.wav";
  in.bytes = 10;
  in.project_id = std::move(project);
  in.metadata = boost::json::object{{"take", metadata_value}};
  return in;
}

TEST_F(AudioAssetStoreTest, ASecondSaveUpdatesTheRowAndKeepsItsIdentity) {
  auto first = insert_audio_asset(c_, wav_input("p1", "one"));
  ASSERT_TRUE(first) << first.error().text();
  EXPECT_EQ(first->id, audio_asset_id("p1", "audio", std::string(64, 'c')));
  // Each save binds the current time, so the pause gives the clock room to move. Otherwise an
  // overwritten created_at could happen to equal the first one and go unnoticed.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  AudioAssetInput again = wav_input("p1", "two");
  again.id = "caller-id";  // the row found by content wins over the caller's id
  again.bytes = 11;
  auto second = insert_audio_asset(c_, again);
  ASSERT_TRUE(second) << second.error().text();
  EXPECT_EQ(second->id, first->id);
  EXPECT_EQ(second->created_at, first->created_at);
  EXPECT_EQ(second->bytes, 11u);
  EXPECT_EQ(bj::serialize(second->metadata), R"({"take":"two"})");
  // The same content under another project makes its own row with its own id, and the list for p1
  // still holds one.
  auto other = insert_audio_asset(c_, wav_input("p2", "one"));
  ASSERT_TRUE(other);
  EXPECT_NE(other->id, first->id);
  auto listed = list_audio_assets(c_, {.project_id = "p1"});
  ASSERT_TRUE(listed);
  EXPECT_EQ(listed->size(), 1u);
}

TEST_F(AudioAssetStoreTest, SavesRefuseMissingDigestKindOrPath) {
  // Each change spoils one field of a valid input. The blank digest and the empty path show that
  // both forms count as missing.
  struct Case {
    std::function<void(AudioAssetInput&)> change;
    const char* error;
  };
  const Case cases[] = {
      {[](AudioAssetInput& in) { in.sha256 = "  "; }, "audio asset 必须提供 sha256"},
      {[](AudioAssetInput& in) { in.kind = "video"; }, "不支持的 audio asset kind: video"},
      {[](AudioAssetInput& in) { in.storage_path = ""; }, "audio asset 必须提供 storage_path"},
  };
  for (const Case& c : cases) {
    AudioAssetInput in = wav_input("p1", "x");
    c.change(in);
    auto saved = insert_audio_asset(c_, in);
    ASSERT_FALSE(saved);
    EXPECT_EQ(saved.error().text(), c.error);
  }
}

// Sixteen saves of one new file at once, half from another process: one row, one id.
TEST_F(AudioAssetStoreTest, ConcurrentSavesFromTwoProcessesMakeOneRow) {
  // Every thread opens its own connection, so the saves meet in the database and not on a shared
  // handle. Failures are counted instead of asserted, because the child process has to hand its
  // result over as a number.
  const auto save_eight = [] {
    std::vector<std::thread> threads;
    std::atomic<int> failures{0};
    for (int i = 0; i < 8; ++i) {
      threads.emplace_back([&failures, i] {
        auto db = storage::open_app_database();
        if (!db) {
          ++failures;
          return;
        }
        if (!insert_audio_asset(*db, wav_input("p1", "t" + std::to_string(i)))) ++failures;
      });
    }
    for (auto& t : threads) t.join();
    return failures.load();
  };
  // The fork comes before this process starts its saving threads, since a child gets only the
  // thread that called fork.
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  // The child reports through its exit code, as its own test results would not reach the parent.
  // _exit ends it without running exit handlers or the fixture's clean-up, which would remove the
  // folder the parent still uses.
  if (child == 0) ::_exit(save_eight() == 0 ? 0 : 1);
  EXPECT_EQ(save_eight(), 0);
  int status = 0;
  // The row count is checked only after the child has ended; before that, some of its eight saves
  // might still be to come.
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  auto listed = list_audio_assets(c_, {.project_id = "p1"});
  ASSERT_TRUE(listed);
  ASSERT_EQ(listed->size(), 1u);
  EXPECT_EQ(listed->front().id, audio_asset_id("p1", "audio", std::string(64, 'c')));
}

TEST_F(AudioAssetStoreTest, AColumnOfTheWrongTypeFailsTheRead) {
  struct Case {
    const char* values;
    const char* error;
  };
  // Text that is not a number stays text in an SQLite INTEGER column, which is how such a row can
  // exist. The index in the message counts the SELECT's columns, so bytes is 4 although it stands
  // fourth in this INSERT. The last case is no failure: valid JSON that is not an object is kept
  // as it is.
  const Case cases[] = {
      {"'a1', 'audio', 'audio/wav', 'many', NULL, 'ab', '/a', '{}', 't', 'p1'",
       "读取 audio asset 失败: Invalid column type at index: 4, name: bytes"},
      {"'a1', 'audio', 'audio/wav', 3, 'long', 'ab', '/a', '{}', 't', 'p1'",
       "读取 audio asset 失败: Invalid column type at index: 5, name: duration_ms"},
      {"'a1', 'audio', 'audio/wav', 3, 7, 'ab', '/a', '[1,2]', 't', 'p1'", "metadata:[1,2]"},
  };
  // The table is emptied each time because the rows share the id a1. The error column holds the
  // expected text for either outcome, with "metadata:" marking a successful read.
  for (const Case& c : cases) {
    ASSERT_TRUE(c_.exec("DELETE FROM audio_assets"));
    ASSERT_TRUE(c_.exec(std::string("INSERT INTO audio_assets (id, kind, mime_type, bytes, "
                                    "duration_ms, sha256, storage_path, metadata_json, created_at, "
                                    "project_id) VALUES (") +
                        c.values + ")"));
    auto loaded = load_audio_asset(c_, "a1");
    const std::string got =
        !loaded ? loaded.error().text()
                : (*loaded ? "metadata:" + bj::serialize((*loaded)->metadata) : "none");
    EXPECT_EQ(got, c.error) << c.values;
  }
  // The list names the row it could not read.
  ASSERT_TRUE(c_.exec("DELETE FROM audio_assets"));
  ASSERT_TRUE(c_.exec(std::string("INSERT INTO audio_assets (id, kind, mime_type, bytes, "
                                  "duration_ms, sha256, storage_path, metadata_json, created_at, "
                                  "project_id) VALUES (") +
                      cases[0].values + ")"));
  // Reading the same row through the list gives the same cause under the list's own prefix, and no
  // partial list.
  auto listed = list_audio_assets(c_, {.project_id = "p1"});
  ASSERT_FALSE(listed);
  EXPECT_EQ(listed.error().text(),
            "解析 audio assets 行失败: Invalid column type at index: 4, name: bytes");
}

// A database from before assets had a project: each row goes to the newest open default
// workspace of its own tenant, else of any tenant, else to the fixed local id.
TEST_F(AudioAssetStoreTest, OldRowsGoToTheirTenantsNewestDefaultWorkspace) {
  struct Case {
    bool with_projects;
    std::vector<std::pair<std::string, std::string>> expected;  // asset id, project id
  };
  // For t1 the February project beats the January one, and the still newer March one is archived
  // and does not count. t2 has its own project. t3 has none, so it takes the newest of any tenant,
  // p-t1-new. Without project rows both lookups are empty and the fixed id remains.
  const Case cases[] = {
      {true, {{"a1", "p-t1-new"}, {"a2", "p-t2"}, {"a3", "p-t1-new"}}},
      {false,
       {{"a1", "local-default-project"},
        {"a2", "local-default-project"},
        {"a3", "local-default-project"}}},
  };
  std::vector<storage::Migration> before;
  // Stopping below position 650 leaves the asset table as it was just before the project scope, so
  // old rows can be inserted without a project.
  for (const storage::Migration& m : storage::app_migrations()) {
    if (m.position < 650) before.push_back(m);
  }
  int round = 0;
  for (const Case& c : cases) {
    const fs::path file = temp_path() / ("scope-" + std::to_string(round++) + ".db");
    auto db = storage::Connection::open(file);
    ASSERT_TRUE(db) << db.error().text();
    ASSERT_TRUE(storage::apply_migrations(*db, before));
    // The rows below refer to ids such as companies that this test does not create, so foreign
    // keys must not be enforced.
    ASSERT_TRUE(db->exec("PRAGMA foreign_keys = OFF"));
    if (c.with_projects) {
      // 'p-t2-other' has the latest update of all but another slug, so choosing by date alone
      // would give a wrong answer for t2 and t3.
      ASSERT_TRUE(db->exec(
          "INSERT INTO projects (id, tenant_id, company_id, slug, name, status, created_by, "
          "updated_by, created_at, updated_at, archived_at) VALUES "
          "('p-t1-old', 't1', 'c1', 'default-workspace', 'n', 'active', 'u', 'u', 't', "
          "'2026-01-01', NULL), "
          "('p-t1-new', 't1', 'c2', 'default-workspace', 'n', 'active', 'u', 'u', 't', "
          "'2026-02-01', NULL), "
          "('p-t1-gone', 't1', 'c3', 'default-workspace', 'n', 'active', 'u', 'u', 't', "
          "'2026-03-01', '2026-03-02'), "
          "('p-t2', 't2', 'c4', 'default-workspace', 'n', 'active', 'u', 'u', 't', "
          "'2026-01-15', NULL), "
          "('p-t2-other', 't2', 'c4', 'other', 'n', 'active', 'u', 'u', 't', '2026-04-01', NULL)"));
    }
    ASSERT_TRUE(
        db->exec("INSERT INTO audio_assets (id, kind, mime_type, sha256, storage_path, created_at, "
                 "tenant_id) VALUES ('a1', 'audio', 'audio/wav', 'd1', '/a', 't', 't1'), "
                 "('a2', 'audio', 'audio/wav', 'd2', '/b', 't', 't2'), "
                 "('a3', 'audio', 'audio/wav', 'd3', '/c', 't', 't3')"));
    // Applies the full set to the partly migrated database, which brings in the project scope
    // while the old rows are already there.
    ASSERT_TRUE(storage::apply_app_db_migrations(*db));
    for (const auto& [asset, project] : c.expected) {
      auto loaded = load_audio_asset(*db, asset);
      ASSERT_TRUE(loaded && *loaded) << asset;
      EXPECT_EQ((*loaded)->project_id, project) << asset;
    }
    // Names starting with sqlite_ are left out because SQLite creates those itself for PRIMARY KEY
    // and UNIQUE. The four that remain must all have been made after the rebuild, since dropping
    // the old table removes its indexes.
    auto st = db->prepare(
        "SELECT name FROM sqlite_master WHERE type = 'index' AND tbl_name = 'audio_assets' AND "
        "name NOT LIKE 'sqlite_%' ORDER BY name");
    ASSERT_TRUE(st);
    std::vector<std::string> indexes;
    while (*st->step() == storage::StepResult::kRow) indexes.push_back(st->column_text(0));
    EXPECT_EQ(indexes, (std::vector<std::string>{
                           "idx_audio_assets_kind", "idx_audio_assets_project_created",
                           "idx_audio_assets_project_sha256", "idx_audio_assets_tenant"}));
    // Content already stored once per project stays unique within it.
    EXPECT_FALSE(db->exec(
        "INSERT INTO audio_assets (id, project_id, kind, mime_type, sha256, storage_path, "
        "created_at) SELECT 'dup', project_id, kind, mime_type, sha256, storage_path, created_at "
        "FROM audio_assets WHERE id = 'a1'"));
  }
}

}  // namespace
}  // namespace nuvra::domain::audio_assets
