// The capture appearance: its checks before any write, a save that keeps the bridge's keys,
// an equal save that writes nothing, a corrupt file read as the default, concurrent writers,
// and writers killed mid-save that never leave a broken file.
#include "domain/browser_extension/capture_state.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <thread>

#include <boost/json.hpp>

#include "testing/test_environment.h"
#include "utils/json_reader.h"

namespace nuvra::domain::browser_extension {
namespace {

namespace bj = boost::json;
namespace fs = std::filesystem;

// Gives an appearance that passes every check. Only the preset varies, so two looks are equal
// exactly when their presets are.
CaptureAppearance look(std::string preset = "aurora-2") {
  return {"dark", std::move(preset), "compact", "sans", "glass-30"};
}

// Tells whether the file was replaced: a save puts a new file in place of the old one, so an
// unchanged inode number means that no save was written. A missing file gives 0.
ino_t inode_of(const fs::path& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 ? st.st_ino : 0;
}

std::string file_text(const fs::path& p) {
  std::ifstream in(p);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// A failed parse is recorded with the text that caused it, and a null value is returned, because a
// fatal assertion cannot be used in a function that returns a value.
bj::value file_json(const fs::path& p) {
  const std::string text = file_text(p);
  auto v = json::parse(text);
  EXPECT_TRUE(v) << text;
  return v ? *v : bj::value();
}

// The tests count on a state directory that holds nothing yet: the first one expects the extension
// folder itself to be absent.
class CaptureStateTest : public testing::TestEnvironment {};

TEST_F(CaptureStateTest, RefusedValuesTouchNothing) {
  struct Case {
    CaptureAppearance appearance;
    const char* error;
  };
  // One character above the limit of 40; the accepted save at the end of the test uses exactly 40.
  const std::string long_value(41, 'a');
  // Each row breaks a single rule: theme names in the wrong case or unknown, then a value too
  // long, empty, with a capital, with a space and with an underscore. The bad value moves through
  // the fields, so each of the four checked ones is covered.
  const std::vector<Case> cases = {
      {{"Dark", "a", "b", "c", "d"}, "unknown theme mode"},
      {{"auto", "a", "b", "c", "d"}, "unknown theme mode"},
      {{"dark", long_value, "b", "c", "d"}, "invalid appearance value"},
      {{"dark", "a", "", "c", "d"}, "invalid appearance value"},
      {{"dark", "a", "b", "Sans", "d"}, "invalid appearance value"},
      {{"dark", "a", "b", "c", "glass 3"}, "invalid appearance value"},
      {{"light", "a", "b", "c", "glass_3"}, "invalid appearance value"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(save_capture_appearance(c.appearance).error().text(), c.error);
  }
  // The missing folder shows that the checks come before the update, whose first step would have
  // created it.
  EXPECT_FALSE(fs::exists(extension_capture_state_path().parent_path()));
  // The accepted edges: the third theme, a value of full length, single characters and a hyphen.
  // It comes last because it creates the folder whose absence was just checked.
  EXPECT_TRUE(save_capture_appearance({"system", std::string(40, 'z'), "0", "a-1", "9"}));
}

TEST_F(CaptureStateTest, FirstSaveCreatesTheFileAndAnEqualSaveWritesNothing) {
  // Version 0 tells a state never written from a saved one, which carries 1.
  EXPECT_EQ(load_extension_capture_state().schema_version, 0u);
  ASSERT_TRUE(save_capture_appearance(look()));
  const fs::path path = extension_capture_state_path();
  // The lock file stays behind after a save; its presence does not mean that the lock is held.
  EXPECT_TRUE(fs::exists(path.parent_path() / "capture_state.lock"));
  const bj::value stored = file_json(path);
  EXPECT_EQ(stored.at("schemaVersion"), 1);
  EXPECT_EQ(stored.at("appearance").at("presetId"), "aurora-2");
  // The document's other keys are written null until the bridge fills them.
  EXPECT_TRUE(stored.at("ask").is_null());
  EXPECT_TRUE(stored.at("declinedGeneration").is_null());
  // The inode number is kept to compare the next two saves: the equal one must leave the file
  // alone, the changed one must replace it. The new file exists beside the old one before taking
  // its place, so the two cannot share a number.
  const ino_t first = inode_of(path);
  ASSERT_TRUE(save_capture_appearance(look()));
  EXPECT_EQ(inode_of(path), first);
  ASSERT_TRUE(save_capture_appearance(look("aurora-3")));
  EXPECT_NE(inode_of(path), first);
  EXPECT_EQ(load_extension_capture_state().appearance, look("aurora-3"));
}

TEST_F(CaptureStateTest, BridgeKeysSurviveAndACorruptFileIsReplaced) {
  const fs::path path = extension_capture_state_path();
  fs::create_directories(path.parent_path());
  // The stored pairing begins with verifiedAt, has no browser key, and an unknown key named later
  // appears both inside it and at the top. The stream is a temporary, so it is closed and flushed
  // at the end of this statement, before the save reads the file.
  std::ofstream(path)
      << R"({"schemaVersion":1,"verifiedPairing":{"verifiedAt":"v","generation":"g7",)"
         R"("extensionId":"e","later":2},"rememberedBrowser":{"extensionId":"e","publicKey":"p",)"
         R"("rememberedAt":"r"},"declinedGeneration":"g2","later":[1]})";
  ASSERT_TRUE(save_capture_appearance(look()));
  // The raw text is kept beside the parsed value because the order of the keys is checked by their
  // positions in it.
  const std::string kept_text = file_text(path);
  const bj::value kept = file_json(path);
  EXPECT_EQ(kept.at("verifiedPairing").at("generation"), "g7");
  // Nested records are written whole in their own order: an absent browser key as null.
  EXPECT_LT(kept_text.find("\"generation\""), kept_text.find("\"verifiedAt\""));
  EXPECT_TRUE(kept.at("verifiedPairing").at("browserKey").is_null());
  EXPECT_FALSE(kept.at("verifiedPairing").as_object().contains("later"));
  EXPECT_EQ(kept.at("rememberedBrowser").at("extensionId"), "e");
  EXPECT_EQ(kept.at("declinedGeneration"), "g2");
  // The writer writes the document's six keys, nothing a record does not know.
  EXPECT_FALSE(kept.as_object().contains("later"));
  EXPECT_EQ(kept.as_object().size(), 6u);

  // Unreadable documents read as the default state and are replaced by one that holds only the
  // new appearance.
  for (const char* broken : {"{not json", "[]", R"({"verifiedPairing":{"generation":"g"}})",
                             R"({"schemaVersion":null})", R"({"ask":"g1"})"}) {
    std::ofstream(path, std::ios::trunc) << broken;
    // Four of these documents fail to decode: broken syntax, a pairing without its required
    // members, a null version and a string where a record belongs. The empty array does decode, as
    // a positional document with everything left out, and gives the same default state.
    const CaptureState state = load_extension_capture_state();
    EXPECT_EQ(state.schema_version, 0u) << broken;
    EXPECT_FALSE(state.appearance) << broken;
    ASSERT_TRUE(save_capture_appearance(look())) << broken;
    const bj::value replaced = file_json(path);
    EXPECT_EQ(replaced.at("schemaVersion"), 1);
    // Counts the members that are not null. Two must remain, the version and the new appearance,
    // while all six keys are still written.
    std::size_t held = 0;
    for (const auto& member : replaced.as_object()) held += member.value().is_null() ? 0 : 1;
    EXPECT_EQ(held, 2u) << broken;
    EXPECT_EQ(replaced.as_object().size(), 6u) << broken;
  }
  // A document whose appearance does not decode does not read: it counts as the default state,
  // and a save writes that state with the new appearance.
  std::ofstream(path, std::ios::trunc)
      << R"({"appearance":{"theme":1},"ask":{"generation":"g","askedAt":"a"}})";
  // The number given as theme fails the whole document, not just the appearance, so the
  // well-formed ask beside it is lost as well and is null after the save.
  EXPECT_FALSE(load_extension_capture_state().appearance);
  ASSERT_TRUE(save_capture_appearance(look()));
  const bj::value replaced = file_json(path);
  EXPECT_EQ(replaced.at("schemaVersion"), 1);
  EXPECT_TRUE(replaced.at("ask").is_null());
  EXPECT_TRUE(replaced.at("appearance").is_object());
}

// The document and its records may be stored positionally: a save keeps what they hold, written
// back keyed.
TEST_F(CaptureStateTest, PositionalFormsKeepThePairingAcrossASave) {
  const fs::path path = extension_capture_state_path();
  fs::create_directories(path.parent_path());
  // The pairing leaves out browserKey, the one member that may be missing; the save must add it as
  // null.
  const char* pairing = R"({"generation":"g7","extensionId":"e","verifiedAt":"v"})";
  // The first document fills all six positions, so g2 lands on declinedGeneration. The second
  // stops after the pairing and leaves the rest absent. The third is keyed but holds a positional
  // pairing of three elements out of four.
  const std::vector<std::string> documents = {
      std::string("[1,") + pairing + ",null,null,null,\"g2\"]",
      std::string("[1,") + pairing + "]",
      R"({"schemaVersion":1,"verifiedPairing":["g7","e","v"],"declinedGeneration":"g2"})",
  };
  for (const std::string& document : documents) {
    std::ofstream(path, std::ios::trunc) << document;
    const CaptureState state = load_extension_capture_state();
    ASSERT_TRUE(state.verified_pairing) << document;
    EXPECT_EQ(state.verified_pairing->generation, "g7") << document;
    ASSERT_TRUE(save_capture_appearance(look())) << document;
    const bj::value saved = file_json(path);
    // Objects compare by their members and not by their order, so this checks what was kept, not
    // how it is laid out.
    EXPECT_EQ(saved.at("verifiedPairing"), (bj::object{{"generation", "g7"},
                                                       {"extensionId", "e"},
                                                       {"verifiedAt", "v"},
                                                       {"browserKey", nullptr}}))
        << document;
    // The expected value follows from the document: the second one has no g2 and must give null.
    EXPECT_EQ(saved.at("declinedGeneration"),
              document.find("g2") == std::string::npos ? bj::value(nullptr) : bj::value("g2"))
        << document;
    EXPECT_EQ(saved.at("appearance").at("presetId"), "aurora-2") << document;
  }
}

// All writers share one process, so they queue on its mutex before the file lock. Each has a
// preset of its own, and whichever runs last wins, so only the prefix of the result can be
// checked.
TEST_F(CaptureStateTest, SixteenConcurrentSavesLeaveOneWholeDocument) {
  std::vector<std::thread> writers;
  std::atomic<int> failures{0};
  for (int i = 0; i < 16; ++i) {
    // The index is captured by value because the loop changes it while threads run; the counter is
    // shared by reference and outlives them, as they are joined below.
    writers.emplace_back([i, &failures] {
      if (!save_capture_appearance(look("p-" + std::to_string(i)))) ++failures;
    });
  }
  for (auto& t : writers) t.join();
  EXPECT_EQ(failures.load(), 0);
  const CaptureState state = load_extension_capture_state();
  ASSERT_TRUE(state.appearance);
  EXPECT_TRUE(state.appearance->preset_id.starts_with("p-"));
  EXPECT_EQ(state.schema_version, 1u);
}

TEST_F(CaptureStateTest, WritersKilledMidSaveNeverLeaveABrokenFile) {
  // Puts a whole document in place first, so there is a file to read even if a child is killed
  // before its first save.
  ASSERT_TRUE(save_capture_appearance(look()));
  for (int round = 0; round < 24; ++round) {
    const pid_t child = ::fork();
    // Must stop the test when fork fails: killing process -1 would signal every process this user
    // may signal.
    ASSERT_GE(child, 0);
    if (child == 0) {
      // The child never leaves this loop, so it cannot run on into the rest of the test. The
      // changing preset, r-0 to r-6 and round again, makes successive saves differ, so each one
      // writes instead of ending at the equality check.
      for (int i = 0;; ++i) (void)save_capture_appearance(look("r-" + std::to_string(i % 7)));
    }
    // Waits 3 to 7 milliseconds, for example 5 in round 7, so that the kill lands at different
    // points of a save.
    std::this_thread::sleep_for(std::chrono::milliseconds(3 + round % 5));
    ::kill(child, SIGKILL);
    // The child is waited for before the file is read, so it is gone by then and leaves no zombie
    // behind.
    int status = 0;
    ::waitpid(child, &status, 0);
    const bj::value stored = file_json(extension_capture_state_path());
    ASSERT_TRUE(stored.is_object()) << round;
    EXPECT_EQ(stored.at("schemaVersion"), 1);
  }
  // The lock died with its holder: a new save goes through.
  EXPECT_TRUE(save_capture_appearance(look("after")));
}

// Works on text alone and touches no file, so it does without the fixture.
TEST(CaptureStateRecords, EveryKeyWrittenAbsentOnesAsNull) {
  CaptureState empty;
  EXPECT_EQ(to_json_text(empty, json::Style::kPretty),
            "{\n  \"schemaVersion\": 0,\n  \"verifiedPairing\": null,\n  \"appearance\": null,\n"
            "  \"rememberedBrowser\": null,\n  \"ask\": null,\n  \"declinedGeneration\": null\n}");
  // Each pair is an input and the text expected from it; an expected text starting with an
  // exclamation mark is an error message. The version is read up to 4294967295, and one more is
  // refused. A positional pairing may stop after three elements, because browserKey has a default,
  // but not after two.
  const std::pair<const char*, const char*> cases[] = {
      {R"({"schemaVersion":1,"verifiedPairing":{"generation":"g","extensionId":"e","verifiedAt":"v"},)"
       R"("appearance":null,"rememberedBrowser":{"extensionId":"e","publicKey":"k","rememberedAt":"r"},)"
       R"("ask":{"generation":"g","askedAt":"a"},"declinedGeneration":"d"})",
       R"({"schemaVersion":1,"verifiedPairing":{"generation":"g","extensionId":"e","verifiedAt":"v",)"
       R"("browserKey":null},)"
       R"("appearance":null,"rememberedBrowser":{"extensionId":"e","publicKey":"k","rememberedAt":"r"},)"
       R"("ask":{"generation":"g","askedAt":"a"},"declinedGeneration":"d"})"},
      {R"({"schemaVersion":2,"verifiedPairing":{"generation":"g","extensionId":"e","verifiedAt":"v",)"
       R"("browserKey":"b"},"appearance":null,"rememberedBrowser":null,"ask":null,)"
       R"("declinedGeneration":null})",
       R"({"schemaVersion":2,"verifiedPairing":{"generation":"g","extensionId":"e","verifiedAt":"v",)"
       R"("browserKey":"b"},"appearance":null,"rememberedBrowser":null,"ask":null,)"
       R"("declinedGeneration":null})"},
      {R"({"schemaVersion":1,"verifiedPairing":null,"appearance":null,"rememberedBrowser":)"
       R"({"extensionId":"e","publicKey":"k"},"ask":null,"declinedGeneration":null})",
       "!missing field `rememberedAt`"},
      {R"({"schemaVersion":1,"verifiedPairing":null,"appearance":null,"rememberedBrowser":null,)"
       R"("ask":{"generation":"g"},"declinedGeneration":null})",
       "!missing field `askedAt`"},
      // Every key may be missing, in both forms; a state never written reads as version 0.
      {"{}", R"({"schemaVersion":0,"verifiedPairing":null,"appearance":null,)"
             R"("rememberedBrowser":null,"ask":null,"declinedGeneration":null})"},
      {"[]", R"({"schemaVersion":0,"verifiedPairing":null,"appearance":null,)"
             R"("rememberedBrowser":null,"ask":null,"declinedGeneration":null})"},
      {R"({"schemaVersion":4294967295,"verifiedPairing":["g","e","v"],"x":{"y":1}})",
       R"({"schemaVersion":4294967295,"verifiedPairing":{"generation":"g","extensionId":"e",)"
       R"("verifiedAt":"v","browserKey":null},"appearance":null,"rememberedBrowser":null,)"
       R"("ask":null,"declinedGeneration":null})"},
      {R"({"schemaVersion":null})", "!invalid type: null, expected u32"},
      {R"({"schemaVersion":4294967296})", "!invalid value: integer `4294967296`, expected u32"},
      {R"({"verifiedPairing":["g","e"]})",
       "!invalid length 2, expected struct VerifiedPairing with 4 elements"},
      {R"({"rememberedBrowser":{"extensionId":"e"}})", "!missing field `publicKey`"},
      {R"({"ask":"g"})", "!invalid type: string \"g\", expected struct PermissionAsk"},
      {R"({"declinedGeneration":"a","declinedGeneration":"b"})",
       "!duplicate field `declinedGeneration`"},
  };
  for (const auto& [in, out] : cases) {
    auto read = from_json_text<CaptureState>(in);
    // A document that reads is written again, so one comparison covers both the defaults filled in
    // and the order of the keys.
    const std::string got = read ? to_json_text(*read) : "!" + read.error().text();
    // Only the beginning has to match, so a message may go on after the expected words.
    EXPECT_TRUE(got.starts_with(out)) << in << "\n" << got;
  }
}

}  // namespace
}  // namespace nuvra::domain::browser_extension
