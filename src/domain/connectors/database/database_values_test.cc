// Cell conversions, the collector's limits, the CSV file and the numeric codec.
#include "domain/connectors/database/database_values.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <fstream>
#include <limits>
#include <sstream>

#include <gtest/gtest.h>
#include <boost/json.hpp>

#include "domain/connectors/database/numeric_codec.h"
#include "testing/test_environment.h"
#include "utils/json_reader.h"
#include "utils/json_writer.h"

namespace nuvra::domain::connectors::database {
namespace {

namespace bj = boost::json;
namespace fs = std::filesystem;

// Checks the cell conversions, the collector's two copy limits, the CSV file on disk, the numeric
// codec and the small row helpers. The conversion cases compare whole texts on both sides of a
// cap. The file cases work in folders under the test environment's data directory and run the
// direct save as well as the threaded one, including dropped, refused and killed saves. The codec
// and row helper cases are tables of inputs with the expected result beside each.
std::string as_json(const DatabaseValue& v) { return json::write(database_value_to_json(v, 1024)); }

// Pairs of inputs sit on each side of a limit: 1024 and 1025 characters, 16 and 17 bytes. Only the
// larger of each pair may show a mark.
TEST(DatabaseValuesTest, JsonConversionsAndCaps) {
  EXPECT_EQ(as_json({std::string(1024, 'a')}), "\"" + std::string(1024, 'a') + "\"");
  EXPECT_EQ(as_json({std::string(1025, 'a')}),
            "\"" + std::string(1024, 'a') + "\xE2\x80\xA6[truncated]\"");
  // The 1024th byte falls inside a three-byte character: it is cut before it.
  const std::string wide = std::string(1022, 'a') + "\xE4\xB8\xAD" + "b";
  EXPECT_EQ(as_json({wide}), "\"" + std::string(1022, 'a') + "\xE2\x80\xA6[truncated]\"");
  EXPECT_EQ(as_json({std::numeric_limits<double>::quiet_NaN()}), "\"NaN\"");
  EXPECT_EQ(as_json({-std::numeric_limits<double>::infinity()}), "\"-inf\"");
  EXPECT_EQ(as_json({DatabaseBytes{std::string(16, '\x01')}}),
            "\"[16 bytes: 01010101010101010101010101010101]\"");
  EXPECT_EQ(as_json({DatabaseBytes{std::string(17, '\xff')}}),
            "\"[17 bytes: ffffffffffffffffffffffffffffffff\xE2\x80\xA6]\"");
  EXPECT_EQ(as_json({DatabaseBytes{}}), "\"[0 bytes: ]\"");
  EXPECT_EQ(as_json({DatabaseUnsupported{"tsvector"}}), "\"[tsvector value]\"");
  EXPECT_EQ(as_json({DatabaseJson{*json::parse("[1,2]")}}), "[1,2]");
  bj::object big;
  big["k"] = std::string(2000, 'x');
  // The object is 2008 bytes as text, so it comes back as a string holding cut JSON, which is why
  // its inner quotes appear escaped.
  const std::string cut = as_json({DatabaseJson{big}});
  EXPECT_TRUE(cut.starts_with("\"{\\\"k\\\":\\\"xxx")) << cut.substr(0, 20);
  EXPECT_TRUE(cut.ends_with("\xE2\x80\xA6[truncated]\""));
  EXPECT_EQ(as_json({DatabaseArray{{std::int64_t{1}}, {DatabaseNull{}}}}), "[1,null]");
}

// The value 1e21 is written out with all 22 digits rather than with an exponent, and a null is an
// empty cell rather than a word.
TEST(DatabaseValuesTest, CsvTexts) {
  EXPECT_EQ(database_value_to_csv_text({std::numeric_limits<double>::quiet_NaN()}), "NaN");
  EXPECT_EQ(database_value_to_csv_text({0.1}), "0.1");
  EXPECT_EQ(database_value_to_csv_text({1e21}), "1000000000000000000000");
  EXPECT_EQ(database_value_to_csv_text({DatabaseNull{}}), "");
  EXPECT_EQ(database_value_to_csv_text({true}), "true");
  // Two MiB are cut to exactly the cell cap, which also shows that no truncation mark is added.
  EXPECT_EQ(database_value_to_csv_text({std::string(2 << 20, 'z')}).size(), 1048576u);
}

// The rows are only a few bytes long, so the row cap is reached long before the byte cap.
TEST(DatabaseValuesTest, CollectorKeepsTheLimitAndStopsTheCopyAtItsCap) {
  DatabaseRowCollector rows(2, true);
  rows.set_columns({{"a", "text"}, {"b", "int4"}});
  // One row beyond the cap is needed: rows 0 to 99999 are written, and row 100000 finds the copy
  // full and stops it.
  for (std::size_t i = 0; i < kCsvRowCap + 1; ++i) {
    rows.push_row({{std::string(i == 0 ? "x,\"y\"" : "v")}, {std::int64_t(i)}});
  }
  EXPECT_EQ(rows.kept_rows().size(), 2u);
  EXPECT_EQ(rows.rows_seen(), kCsvRowCap + 1);
  EXPECT_EQ(rows.csv_rows(), kCsvRowCap);
  EXPECT_TRUE(rows.csv_stopped());
  // Both reasons to go on are gone: more than 2 rows were seen and the copy has stopped.
  EXPECT_FALSE(rows.wants_more());
  const std::string csv = rows.take_csv();
  EXPECT_TRUE(csv.starts_with("a,b\n\"x,\"\"y\"\"\",0\nv,1\n")) << csv.substr(0, 30);
  EXPECT_TRUE(csv.ends_with("v,99999\n"));

  // At exactly the cap the copy is complete, not stopped. The collector still asks for a row,
  // because only another one would show that something was left out.
  DatabaseRowCollector exact(5, true);
  for (std::size_t i = 0; i < kCsvRowCap; ++i) exact.push_row({{std::int64_t(i)}});
  EXPECT_FALSE(exact.csv_stopped());
  EXPECT_TRUE(exact.wants_more());
}

TEST(DatabaseValuesTest, CopyStopsAtItsByteCapWithCellsQuotedInPlace) {
  DatabaseRowCollector rows(1, true);
  rows.set_columns({{"a", "text"}, {"b,c", "text"}});
  // Each row is one capped cell and a quoted one: 1 MiB + 6 bytes.
  std::size_t pushed = 0;
  // The bound of 100 ends the loop even if the byte cap should fail to stop the copy.
  while (rows.wants_more() && pushed < 100) {
    rows.push_row({{std::string(2u << 20, 'z')}, {std::string("q\"")}});
    ++pushed;
  }
  const std::size_t row_bytes = (1u << 20) + std::string(",\"q\"\"\"\n").size();
  const std::size_t header = std::string("a,\"b,c\"\n").size();
  // The division rounds up, because the row that crosses the cap is still written whole. The
  // header has 8 bytes and a row 1048583, so 49 rows stay below 52428800 and the 50th crosses it;
  // the 51st push sets the stop. The copy ends at 52429158 bytes, 358 above the cap.
  const std::size_t written = (kCsvByteCap - header + row_bytes - 1) / row_bytes;
  EXPECT_TRUE(rows.csv_stopped());
  EXPECT_EQ(rows.csv_rows(), written);
  const std::string csv = rows.take_csv();
  EXPECT_EQ(csv.size(), header + written * row_bytes);
  EXPECT_TRUE(csv.starts_with("a,\"b,c\"\nzzz"));
  EXPECT_TRUE(csv.ends_with("zzz,\"q\"\"\"\n"));
}

TEST(DatabaseValuesTest, FileNames) {
  // Every character turns into a dash and is trimmed away, which leaves the fallback name.
  EXPECT_TRUE(csv_copy_file_name("!!! ...", "x").starts_with("query-"));
  // Only the length is compared, so the test does not depend on the digest's value.
  EXPECT_EQ(csv_copy_file_name("!!! ...", "x").size(), std::string("query-12345678.csv").size());
  // The 41st character is the dash before the digest, so exactly 40 characters of the query are
  // kept.
  EXPECT_EQ(csv_copy_file_name(std::string(100, 'q'), "x").substr(0, 41),
            std::string(40, 'q') + "-");
  // The space, the star and the next space each give one dash.
  EXPECT_EQ(csv_copy_file_name("SELECT * FROM t", "x").substr(0, 16), "SELECT---FROM-t-");
  EXPECT_EQ(csv_copy_file_name("a", "same"), csv_copy_file_name("a", "same"));
  EXPECT_FALSE(valid_csv_run_id(std::string(129, 'r')));
  EXPECT_FALSE(valid_csv_run_id("a.b"));
  EXPECT_FALSE(valid_csv_run_id("a/b"));
  EXPECT_TRUE(valid_csv_run_id("run_1-x"));
}

// The fixture for cases that touch the disk; they build their paths from its data_dir().
class CsvSaveTest : public nuvra::testing::TestEnvironment {};

TEST_F(CsvSaveTest, SavesBesideTheRunAndRefusesBadRunIds) {
  // The analysis folder is never created: the save uses only its path to find the session folder,
  // and makes the data folders itself.
  const fs::path analysis = data_dir() / "Chat" / "session" / "analysis" / "run-1";
  auto saved = save_csv_copy(analysis, "run-1", "select 1", "a\n1\n");
  ASSERT_TRUE(saved) << saved.error().text();
  EXPECT_EQ(saved->parent_path(), data_dir() / "Chat" / "session" / "data" / "run-1");
  std::ifstream in(*saved, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  EXPECT_EQ(text.str(),
            "\xEF\xBB\xBF"
            "a\n1\n");
  // The same bytes again land on the same name, replacing the first.
  auto again = save_csv_copy(analysis, "run-1", "select 1", "a\n1\n");
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, *saved);
  // A count of one shows both that the second save replaced the first and that no temporary file
  // stayed behind.
  std::size_t files = 0;
  for (const auto& e : fs::directory_iterator(saved->parent_path())) files += e.is_regular_file();
  EXPECT_EQ(files, 1u);
  // The dot makes the run id invalid, so the save is refused with the error for a missing chat,
  // not with the one for a failed write.
  auto bad = save_csv_copy(analysis, "run.1", "select 1", "a\n");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().text(),
            "[database_csv_unavailable] A CSV copy can only be saved in a chat; the rows above are "
            "what this call returned.");
}

// A file that cannot be opened reads as empty text, so a missing file fails the comparison instead
// of throwing.
std::string file_text(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// Every file under a folder, as paths relative to it; folders end in "/".
std::vector<std::string> tree(const fs::path& root) {
  // A root that does not exist gives an empty list, as `ec` takes the error. The result is sorted
  // because directory order is not defined.
  std::vector<std::string> out;
  std::error_code ec;
  for (const auto& e : fs::recursive_directory_iterator(root, ec)) {
    out.push_back(fs::relative(e.path(), root).string() + (e.is_directory() ? "/" : ""));
  }
  std::sort(out.begin(), out.end());
  return out;
}

TEST_F(CsvSaveTest, ASaveMadeBesideTheQueryGivesTheSameFile) {
  const fs::path analysis = data_dir() / "Chat" / "s" / "analysis" / "run-1";
  const std::string bytes = "id,name\n1,\"a, b\"\n";
  // The folder lookup runs on the save's own thread and refers to `analysis`, which is declared
  // first and so outlives the copy.
  CsvCopySave copy([&]() -> Result<fs::path> { return analysis; }, "run-1");
  copy.write(bytes);
  auto kept = copy.keep("SELECT id, name FROM t");
  ASSERT_TRUE(kept) << kept.error().text();
  const fs::path data = data_dir() / "Chat" / "s" / "data" / "run-1";
  // The name must match the one worked out from the query and the bytes without the byte-order
  // mark.
  EXPECT_EQ(*kept, data / csv_copy_file_name("SELECT id, name FROM t", bytes));
  EXPECT_EQ(file_text(*kept), "\xEF\xBB\xBF" + bytes);
  // Nothing beside it: the temporary file became the copy.
  EXPECT_EQ(tree(data), std::vector<std::string>{kept->filename().string()});
}

// A copy dropped before it is kept (the query failed, or the answer did) leaves neither its
// file nor the folders it made; folders that were there stay.
TEST_F(CsvSaveTest, ADroppedSaveLeavesNothing) {
  const fs::path session = data_dir() / "Chat" / "s";
  // With "data" already there, the save makes only "data/run-1", so that folder alone may
  // disappear.
  fs::create_directories(session / "data" / "other");
  // The two rounds take different ways out: without a write the thread is told to give up, and
  // with one the finished file is removed by the destructor.
  for (bool handed_over : {false, true}) {
    {
      // The inner scope ends the copy before the tree is read; its destructor waits for the
      // thread, so the check does not race with it.
      CsvCopySave copy([&]() -> Result<fs::path> { return session / "analysis" / "run-1"; },
                       "run-1");
      if (handed_over) copy.write("a\n1\n");
    }
    EXPECT_EQ(tree(session), (std::vector<std::string>{"data/", "data/other/"})) << handed_over;
  }
}

TEST_F(CsvSaveTest, ASaveMadeBesideTheQueryFailsAsTheSaveDoes) {
  const fs::path session = data_dir() / "Chat" / "s";
  // The session folder must exist for the file in the next step to be created in it.
  fs::create_directories(session);
  // A file where the data folder should be.
  std::ofstream(session / "data") << "x";
  const std::string unavailable =
      "[database_csv_unavailable] A CSV copy can only be saved in a chat; the rows above are "
      "what this call returned.";
  const std::string failed = "[database_csv_failed] The CSV copy could not be saved.";
  struct Case {
    const char* what;
    Result<fs::path> folder;
    std::string run_id;
    std::string error;
  };
  // The first three cases fail before any folder is made, and the lookup's own "no session" text
  // must not reach the caller. The last gets as far as creating folders, so it reports a failed
  // save.
  const Case cases[] = {
      {"no chat folder", std::unexpected(Error("no session")), "run-1", unavailable},
      {"bad run id", session / "analysis" / "run-1", "run/1", unavailable},
      {"folder too shallow", fs::path("analysis"), "run-1", unavailable},
      {"data folder is a file", session / "analysis" / "run-1", "run-1", failed},
  };
  for (const Case& c : cases) {
    // The thread only records the failure; it comes out when keep collects the result, so write is
    // called as in a normal run.
    CsvCopySave copy([&]() { return c.folder; }, c.run_id);
    copy.write("a\n");
    auto kept = copy.keep("select 1");
    ASSERT_FALSE(kept) << c.what;
    EXPECT_EQ(kept.error().text(), c.error) << c.what;
  }
  // The file in the way was not made by the save, so its cleanup must leave it alone.
  EXPECT_EQ(file_text(session / "data"), "x");
}

// A writer killed in the middle of a large copy leaves no file under the final name.
TEST_F(CsvSaveTest, AKilledSaveLeavesNoTornFile) {
  const fs::path analysis = data_dir() / "Chat" / "s" / "analysis" / "run-2";
  // 256 MiB make the write long enough for the kill to land while it is still going on.
  const std::string bytes(256u << 20, 'x');
  // The save runs in a child process so that it can be killed without ending the test. The child
  // leaves through _exit, which skips the exit handlers it shares with the parent.
  const pid_t child = ::fork();
  if (child == 0) {
    (void)save_csv_copy(analysis, "run-2", "big", bytes);
    ::_exit(0);
  }
  const fs::path folder = data_dir() / "Chat" / "s" / "data" / "run-2";
  // Kill it once the temporary file has started to grow.
  for (int i = 0; i < 2000; ++i) {
    // The folder may not exist yet on the first rounds; with an error code the loop then just sees
    // no entries. The polling gives up after 2000 waits of 5 ms, about 10 seconds.
    std::error_code ec;
    bool growing = false;
    for (const auto& e : fs::directory_iterator(folder, ec))
      growing = growing || e.file_size(ec) > 0;
    if (growing) break;
    ::usleep(5000);
  }
  ::kill(child, SIGKILL);
  // The wait collects the child, so nothing is still writing when the folder is checked.
  int status = 0;
  ::waitpid(child, &status, 0);
  std::error_code ec;
  const fs::path final_name = folder / csv_copy_file_name("big", bytes);
  // The kill can come too late, so the child's status decides which outcome to check. In a
  // finished file the 3 extra bytes are the byte-order mark.
  if (WIFSIGNALED(status)) {
    EXPECT_FALSE(fs::exists(final_name, ec));
  } else {
    // It finished before the kill: then the file is whole.
    EXPECT_EQ(fs::file_size(final_name, ec), bytes.size() + 3);
  }
}

TEST(NumericCodecTest, BinaryToText) {
  // Writes each number as two bytes, high byte first, so the cases can be read as 16-bit words.
  const auto bin = [](std::initializer_list<int> words) {
    std::string out;
    for (int w : words) {
      out.push_back(static_cast<char>((w >> 8) & 0xFF));
      out.push_back(static_cast<char>(w & 0xFF));
    }
    return out;
  };
  // The four leading words are the digit count, the weight, the sign and the number of decimals,
  // followed by digits in base 10000. For {3, 1, 0, 1, 1, 2345, 6000} that is 1 * 10000 + 2345 +
  // 6000 / 10000, or 12345.6. With weight 0xFFFE, which is -2, the digit 1234 stands for
  // 0.00001234.
  struct Case {
    std::string bytes;
    std::string expected;
  } cases[] = {
      {bin({0, 0, 0, 0}), "0"},
      {bin({0, 0, 0, 2}), "0.00"},
      {bin({1, 0xFFFE, 0, 8, 1234}), "0.00001234"},
      {bin({2, 0, 0x4000, 1, 12, 3400}), "-12.3"},
      {bin({0, 0, 0x4000, 0}), "0"},
      {bin({0, 0, 0xC000, 0}), "NaN"},
      {bin({0, 0, 0xD000, 0}), "Infinity"},
      {bin({0, 0, 0xF000, 0}), "-Infinity"},
      {bin({3, 1, 0, 1, 1, 2345, 6000}), "12345.6"},
      {bin({0, 0, 0}), "short numeric"},
      {bin({2, 0, 0, 0, 1}), "short numeric"},
  };
  for (const Case& c : cases) {
    // The text and the error share one expected column. The two short inputs lack a fourth header
    // word and the second of two promised digits.
    auto text = numeric_binary_to_text(c.bytes);
    EXPECT_EQ(text ? *text : text.error().text(), c.expected);
  }
  // The way back is narrower: "Infinity" can be read but not written, and exponents, commas and
  // texts without a digit are refused. "-0.000" loses its sign but keeps its three decimals.
  struct Write {
    std::string text;
    std::string expected;  // the words, or "error"
  } writes[] = {
      {"12345.6", bin({3, 1, 0, 1, 1, 2345, 6000})},
      {"-0.000", bin({0, 0, 0, 3})},
      {"+7", bin({1, 0, 0, 0, 7})},
      {"NaN", bin({0, 0, 0xC000, 0})},
      {"Infinity", "error"},
      {"1e5", "error"},
      {"1,5", "error"},
      {"", "error"},
      {".", "error"},
      {"-", "error"},
  };
  for (const Write& w : writes) {
    std::string out;
    const Status s = numeric_text_to_binary(w.text, out);
    // The word "error" cannot be mistaken for an encoded value, as it has five bytes and the
    // encoded form is made of two-byte words.
    EXPECT_EQ(s ? out : std::string("error"), w.expected) << w.text;
  }
}

}  // namespace
}  // namespace nuvra::domain::connectors::database

namespace nuvra::domain::connectors::database {
namespace {

// The last two cases fix the edges: an empty part still gets its dot, and no parts give an empty
// name.
TEST(DatabaseRowShapes, QualifiedNamesJoinWithDots) {
  using Parts = std::vector<std::string>;
  EXPECT_EQ(qualified_name(Parts{"public", "orders"}), "public.orders");
  EXPECT_EQ(qualified_name(Parts{"db", "dbo", "t"}), "db.dbo.t");
  EXPECT_EQ(qualified_name(Parts{"only"}), "only");
  EXPECT_EQ(qualified_name(Parts{"", "t"}), ".t");
  EXPECT_EQ(qualified_name(Parts{}), "");
}

// The lists differ in length in both directions, and each is empty once, so neither may be read
// past its end.
TEST(DatabaseRowShapes, RowObjectsPairNamesWithValuesUpToTheShorterList) {
  using Names = std::vector<std::string>;
  using Values = std::vector<boost::json::value>;
  struct Case {
    Names names;
    Values values;
    const char* object;
  };
  const Case cases[] = {
      {{"id", "name"}, {1, "Ada"}, R"({"id":1,"name":"Ada"})"},
      {{"id", "name", "extra"}, {1, "Ada"}, R"({"id":1,"name":"Ada"})"},
      {{"id"}, {1, "Ada", nullptr}, R"({"id":1})"},
      {{"a", "b"}, {nullptr, boost::json::array{1, 2}}, R"({"a":null,"b":[1,2]})"},
      {{}, {1}, "{}"},
      {{"a"}, {}, "{}"},
  };
  for (const Case& c : cases) {
    // Both sides are compared as JSON values rather than as text, so spacing does not matter.
    // row_object takes its values by copy here, which leaves the table unchanged.
    EXPECT_EQ(boost::json::value(row_object(c.names, c.values)), boost::json::parse(c.object))
        << c.object;
  }
}

}  // namespace
}  // namespace nuvra::domain::connectors::database
