// Delivery records: warnings never fail the record, only a broken manifest does; records of one
// artifact at once keep every key; a writer killed at any moment leaves a manifest that parses.
#include "domain/chat_office/delivery_record.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <random>
#include <thread>

#include <gtest/gtest.h>
#include <boost/json.hpp>

#include "testing/files.h"
#include "testing/record_cases.h"
#include "testing/test_environment.h"
#include "utils/hash.h"
#include "utils/json_reader.h"

namespace nuvra::domain::chat_office {
namespace {

namespace fs = std::filesystem;
namespace bj = boost::json;

// Gives each test an artifact folder below "Artifacts" with a main file, a small manifest and one
// warning from the preview. The keys "title" and "kind" are ones that a record does not write, so
// tests can see whether they survive.
class DeliveryRecordTest : public nuvra::testing::TestEnvironment {
 protected:
  void SetUp() override {
    TestEnvironment::SetUp();
    preview_.artifact_dir = temp_path() / "Artifacts" / "deck-1";
    preview_.manifest_path = preview_.artifact_dir / "manifest.json";
    preview_.main_file = preview_.artifact_dir / "deck.pptx";
    preview_.warnings = {"from the preview"};
    nuvra::testing::write_file(preview_.main_file, "deck bytes");
    nuvra::testing::write_file(preview_.manifest_path, R"({"title":"Deck","kind":"deck"})");
  }
  // Falls back to an empty object after a failed expectation, so a manifest that did not parse is
  // never dereferenced.
  bj::object manifest() {
    auto v = json::parse(nuvra::testing::read_file(preview_.manifest_path));
    EXPECT_TRUE(v && v->is_object());
    return v && v->is_object() ? v->as_object() : bj::object();
  }
  // The leading space makes the path differ from the main file's as plain text, so a match shows
  // that the comparison tolerates it. 10 is the length of "deck bytes".
  DeliveryCheckedFile main_checked(std::string sha) {
    return {" " + preview_.main_file.string(), std::move(sha), 10, "main", "pptx"};
  }
  OfficeArtifactPreview preview_;
};

TEST_F(DeliveryRecordTest, WarningsNeverFailTheRecord) {
  // The file exists and can be read, so it is refused for its folder and not for being absent.
  const fs::path outside_pdf = temp_path() / "elsewhere" / "x.pdf";
  nuvra::testing::write_file(outside_pdf, "%PDF");
  // `warnings` holds the beginnings of the messages expected after the preview's own.
  struct Case {
    DeliveryRecordInput input;
    std::vector<std::string> warnings;
  } cases[] = {
      {{preview_.main_file.string(), bj::object{{"layout", "passed"}, {"", "passed"}}, {}, {}},
       {"Invalid delivery check : \"passed\""}},
      {{preview_.main_file.string(), bj::object{{"fonts", "great"}}, {}, {}},
       {"Invalid delivery check fonts: \"great\""}},
      {{preview_.main_file.string(), {}, outside_pdf.string(), {}},
       {"pdf_derivative_not_allowed: only a PDF exported by Chat Office can be attached."}},
      {{preview_.main_file.string(), {}, (temp_path() / "none.pdf").string(), {}},
       {"PDF derivative is not readable: "}},
      {{preview_.main_file.string(), {}, {}, std::vector{main_checked(std::string(64, '0'))}},
       {preview_.main_file.string() +
        " differs from the checked file; it will not be accepted for delivery."}},
  };
  for (const Case& c : cases) {
    auto out = write_chat_office_delivery_record(preview_, c.input);
    ASSERT_TRUE(out) << out.error().text();
    // One more than the case lists, for the preview's warning, which comes first.
    ASSERT_EQ(out->warnings.size(), 1 + c.warnings.size());
    EXPECT_EQ(out->warnings[0], "from the preview");
    for (std::size_t i = 0; i < c.warnings.size(); ++i) {
      // Only the beginning is compared, because the unreadable PDF's message ends in text from the
      // failed path lookup.
      EXPECT_TRUE(out->warnings[i + 1].starts_with(c.warnings[i])) << out->warnings[i + 1];
    }
  }
  // A matching digest is no warning; the entry names the artifact's own file, relative.
  auto good = write_chat_office_delivery_record(
      preview_, {preview_.main_file.string(),
                 bj::object{{"layout", "passed"}},
                 {},
                 std::vector{main_checked(sha256_hex_of_bytes(std::string_view("deck bytes")))}});
  // Both parts of this request are accepted, so both keys must appear next to the original title,
  // and the preview's warning stays the only one.
  ASSERT_TRUE(good);
  EXPECT_EQ(good->warnings.size(), 1u);
  bj::object m = manifest();
  EXPECT_EQ(m.at("title"), "Deck");
  EXPECT_EQ(m.at("deliveryChecks"), (bj::object{{"layout", "passed"}}));
  EXPECT_EQ(m.at("deliveryCheckedFiles").as_array()[0].at("path"), "deck.pptx");
}

TEST_F(DeliveryRecordTest, OnlyABrokenManifestFails) {
  // The valid check matters: with nothing to record, the function would return before opening the
  // manifest and none of the failures below would occur.
  const DeliveryRecordInput input{preview_.main_file.string(), bj::object{{"a", "passed"}}, {}, {}};
  nuvra::testing::write_file(preview_.manifest_path, "{ broken");
  auto broken = write_chat_office_delivery_record(preview_, input);
  ASSERT_FALSE(broken);
  EXPECT_TRUE(broken.error().text().starts_with("Failed to parse manifest.json: "));
  // Valid JSON of the wrong kind gets past the parser and must be stopped by the object test.
  nuvra::testing::write_file(preview_.manifest_path, "[1]");
  EXPECT_EQ(write_chat_office_delivery_record(preview_, input).error().text(),
            "manifest.json is not an object");
  fs::remove(preview_.manifest_path);
  EXPECT_TRUE(write_chat_office_delivery_record(preview_, input)
                  .error()
                  .text()
                  .starts_with("Failed to read manifest.json: "));
}

// Eight threads record into one manifest, four with checks and four with checked files. Without
// the lock around read and write, a thread could save a manifest it read before another's key was
// added, and that key would be lost.
TEST_F(DeliveryRecordTest, RecordsAtOnceKeepEveryKey) {
  const std::string sha = sha256_hex_of_bytes(std::string_view("deck bytes"));
  std::vector<std::thread> threads;
  // Counted in the threads and compared after the joins, so one failed record does not stop the
  // others.
  std::atomic<int> failures{0};
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&, i] {
      DeliveryRecordInput in{preview_.main_file.string(), {}, {}, {}};
      if (i % 2) {
        in.delivery_checks = bj::object{{"check" + std::to_string(i), "passed"}};
      } else {
        in.delivery_checked_files = std::vector{main_checked(sha)};
      }
      if (!write_chat_office_delivery_record(preview_, in)) ++failures;
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(failures, 0);
  bj::object m = manifest();
  EXPECT_EQ(m.at("kind"), "deck");
  // Only presence is tested: each record replaces the whole "deliveryChecks" object, so the check
  // names left are those of whichever odd thread wrote last.
  EXPECT_TRUE(m.contains("deliveryChecks"));
  EXPECT_TRUE(m.contains("deliveryCheckedFiles"));
}

TEST_F(DeliveryRecordTest, AWriterKilledAtAnyMomentLeavesAManifestThatParses) {
  // The fixed seed repeats the same delays on each run, though where in a write the signal lands
  // still depends on scheduling.
  std::mt19937 random(20261227);
  for (int round = 0; round < 50; ++round) {
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      // The loop has no exit, so the child never returns into the test runner; only the signal
      // ends it.
      for (int i = 0;; ++i) {
        DeliveryRecordInput in{preview_.main_file.string(),
                               bj::object{{"round" + std::to_string(i), "passed"}},
                               {},
                               {}};
        (void)write_chat_office_delivery_record(preview_, in);
      }
    }
    // Waits 500 to 20499 microseconds, so that the kill falls at different points of the child's
    // writes.
    std::this_thread::sleep_for(std::chrono::microseconds(500 + random() % 20000));
    ::kill(child, SIGKILL);
    // Waiting for the child makes sure it is gone before the manifest is read, and leaves no
    // zombie process behind.
    int status = 0;
    ::waitpid(child, &status, 0);
    auto parsed = json::parse(nuvra::testing::read_file(preview_.manifest_path));
    ASSERT_TRUE(parsed && parsed->is_object()) << "round " << round;
    // The title was in the manifest before the first round, so it must survive every interrupted
    // rewrite.
    EXPECT_EQ(parsed->as_object().at("title"), "Deck") << "round " << round;
  }
}

// A checked file may leave its format, and only its format, off the array form; bytes always
// take the third element.
TEST(DeliveryCheckedFileRecord, ArrayFormsAndSkippedKeys) {
  // The array order is path, digest, size, role, format. The role is required and follows the
  // optional size, so an unknown size needs null in its place; three elements end before the role
  // and are refused. In the object form the size can simply be left out.
  nuvra::testing::expect_record_cases<DeliveryCheckedFile>({
      {R"({"path":"/a.pptx","sha256":"ab","role":"main"})", ""},
      {R"({"path":"/a.pptx","sha256":"ab","role":"main","bytes":null,"kind":1})", ""},
      {R"(["/a.pptx","ab",12,"main"])", ""},
      {R"(["/a.pptx","ab",null,"main","pptx"])", ""},
      {R"(["/a.pptx","ab",12])",
       "invalid length 3, expected struct DeliveryCheckedFile with 5 elements"},
      {R"(["/a.pptx","ab",12,"main","pptx",1])",
       "invalid length 6, expected fewer elements in array", "trailing characters"},
      {R"({"path":"/a.pptx","sha256":"ab","role":"main","bytes":-1})",
       "invalid value: integer `-1`, expected u64"},
      {R"({"path":"/a.pptx","sha256":"ab"})", "missing field `role`"},
  });
  // With four elements the last one is the role, so 12 must land in the size and the format stay
  // unset.
  auto four = from_json_text<DeliveryCheckedFile>(R"(["/a.pptx","ab",12,"main"])");
  ASSERT_TRUE(four) << four.error().text();
  EXPECT_FALSE(four->format);
  EXPECT_EQ(four->bytes, 12u);
}

}  // namespace
}  // namespace nuvra::domain::chat_office
