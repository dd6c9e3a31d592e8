// The support bundle over a real data directory: eight entries in order, the log tail
// redacted and cut, the limit bounds, the default path, and failures that leave no archive.
#include "aux_bins/cli/support_bundle.h"

#include <gtest/gtest.h>
#include <zip.h>

#include <fstream>
#include <map>
#include <sstream>

#include "storage/manager_audit_log.h"
#include "testing/test_environment.h"
#include "utils/json_reader.h"

namespace nuvra::aux_bins::cli {
namespace {

namespace bj = boost::json;
namespace fs = std::filesystem;

// Builds bundles in a real data directory and reads the zip files back with libzip, so the checks
// cover what is on disk and not just the returned record. An archive is loaded as its names in
// stored order plus its bytes by name, and single entries are then parsed as JSON. The fixture
// supplies the runtime log that the log collector reads. The default path and the plugin evidence
// are checked by calling their functions directly.
struct Archive {
  std::vector<std::string> names;
  std::map<std::string, std::string> bytes;
};

// A failed open is recorded and an empty archive returned; a later lookup by name then throws,
// which fails the test without touching a null handle.
Archive read_archive(const fs::path& path) {
  Archive a;
  int error = 0;
  zip_t* z = zip_open(path.c_str(), ZIP_RDONLY, &error);
  EXPECT_NE(z, nullptr) << path;
  if (z == nullptr) return a;
  for (zip_int64_t i = 0; i < zip_get_num_entries(z, 0); ++i) {
    zip_stat_t st;
    zip_stat_index(z, static_cast<zip_uint64_t>(i), 0, &st);
    EXPECT_EQ(st.comp_method, ZIP_CM_DEFLATE) << st.name;
    // `st.size` is the uncompressed size, so the buffer holds the whole entry and one read is
    // enough.
    std::string data(st.size, '\0');
    zip_file_t* f = zip_fopen_index(z, static_cast<zip_uint64_t>(i), 0);
    zip_fread(f, data.data(), st.size);
    zip_fclose(f);
    a.names.emplace_back(st.name);
    a.bytes[st.name] = data;
  }
  zip_close(z);
  return a;
}

// A missing name throws from `at`. Text that is not JSON records a failure and gives null.
bj::value entry(const Archive& a, const std::string& name) {
  auto v = json::parse(a.bytes.at(name));
  EXPECT_TRUE(v.has_value()) << name;
  return v ? *v : bj::value();
}

class SupportBundleTest : public testing::TestEnvironment {
 protected:
  // Replaces the whole log on each call. The stream is a temporary that closes at the end of the
  // statement, so the text is on disk before a bundle is built.
  void write_log(const std::string& text) {
    fs::create_directories(data_dir() / "logs");
    std::ofstream(data_dir() / "logs" / "nuvra-runtime.log", std::ios::binary) << text;
  }
};

// Written out again because the table in the source file is local to it; a changed name or order
// there fails here.
const std::vector<std::string> kEntries = {"manifest.json",           "doctor.json",
                                           "system-info.json",        "sandbox-vm.json",
                                           "service-status.json",     "plugin-diagnostics.json",
                                           "sqlite-diagnostics.json", "logs.json"};

TEST_F(SupportBundleTest, EightEntriesInOrderWithRedactedAndCutLogLines) {
  std::string log;
  // With a limit of 3 these thirty lines must all be missing, which shows that the newest lines
  // are kept and not the first ones.
  for (int i = 0; i < 30; ++i) log += "plain " + std::to_string(i) + "\n";
  log += "Authorization: Bearer abcdefgh12345\n";
  log += std::string(1500, 'y') + "\n";
  // One two-byte character and 1200 single-byte ones: the cut at 1000 characters leaves 2 + 999 =
  // 1001 bytes.
  log += "\u00e9" + std::string(1200, 'z') + "\n";
  write_log(log);
  SupportArgs args;
  // Neither folder exists yet, so the build has to create both.
  args.output = (temp_path() / "new" / "folder" / "b.zip").string();
  args.limit = 3;
  auto result = build_support_bundle(args);
  ASSERT_TRUE(result.has_value()) << result.error().text();
  EXPECT_EQ(result->at("path"), bj::value(*args.output));
  EXPECT_EQ(result->at("schemaVersion"), 2);
  EXPECT_EQ(result->at("files").as_array().size(), 8u);

  const Archive a = read_archive(*args.output);
  EXPECT_EQ(a.names, kEntries);
  EXPECT_NE(a.bytes.at("manifest.json").back(), '\n');
  const bj::value logs = entry(a, "logs.json");
  EXPECT_EQ(logs.at("limit"), 3);
  const bj::array& lines = logs.at("lines").as_array();
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0], "Authorization: [REDACTED_SECRET]");
  EXPECT_EQ(lines[1].as_string().size(), 1000u);
  // Characters, not bytes: the two-byte first character counts once.
  EXPECT_EQ(lines[2].as_string().size(), 1001u);

  const bj::value manifest = entry(a, "manifest.json");
  EXPECT_EQ(manifest.at("kind"), "support_bundle");
  EXPECT_EQ(manifest.at("generatedAt"), result->at("generatedAt"));
  EXPECT_EQ(manifest.at("managerDir"), bj::value(data_dir().string()));
  EXPECT_EQ(manifest.at("portableMode"), false);
  const bj::value sandbox = entry(a, "sandbox-vm.json");
  // Holds with or without a usable sandbox, so the result does not depend on the machine running
  // the test.
  EXPECT_EQ(sandbox.at("available").as_bool(), sandbox.at("reason").is_null());
  // The collectors are called with false, which must leave this member out.
  EXPECT_FALSE(entry(a, "system-info.json").as_object().contains("compatibility"));
  EXPECT_FALSE(entry(a, "service-status.json").as_object().contains("compatibility"));
  EXPECT_TRUE(entry(a, "doctor.json").is_array());
  // Only the archive is left in its folder.
  std::size_t files = 0;
  // The iterator also lists names starting with a dot, so a leftover staging file would raise the
  // count to 2.
  for ([[maybe_unused]] const auto& e : fs::directory_iterator(temp_path() / "new" / "folder")) {
    ++files;
  }
  EXPECT_EQ(files, 1u);
}

TEST_F(SupportBundleTest, LimitIsBoundedAndZeroGivesNoLines) {
  std::string log;
  // More lines than the cap of 1000, so the second case is held back by the cap and not by the
  // length of the log.
  for (int i = 0; i < 1100; ++i) log += "l" + std::to_string(i) + "\n";
  write_log(log);
  // Zero is kept as zero, while 5000 comes down to 1000.
  for (auto [limit, expected] : {std::pair{0u, 0u}, std::pair{5000u, 1000u}}) {
    SupportArgs args;
    args.output = (temp_path() / ("l" + std::to_string(limit) + ".zip")).string();
    args.limit = limit;
    ASSERT_TRUE(build_support_bundle(args).has_value());
    const bj::value logs = entry(read_archive(*args.output), "logs.json");
    EXPECT_EQ(logs.at("limit"), expected);
    EXPECT_EQ(logs.at("lines").as_array().size(), expected);
  }
}

TEST_F(SupportBundleTest, AnUnreadableLogFailsWithoutTouchingAnExistingArchive) {
  SupportArgs args;
  args.output = (temp_path() / "keep.zip").string();
  ASSERT_TRUE(build_support_bundle(args).has_value());
  const Archive before = read_archive(*args.output);
  // The byte 0xFF cannot occur in UTF-8, so reading the log fails although the file itself opens.
  write_log("ok\n\xff\n");
  auto r = build_support_bundle(args);
  ASSERT_FALSE(r.has_value());
  // `rfind` with position 0 tests for a prefix; the rest of the message may vary.
  EXPECT_EQ(r.error().text().rfind("Cannot read log ", 0), 0u) << r.error().text();
  // Equal bytes show that the failed run did not replace the earlier archive.
  EXPECT_EQ(read_archive(*args.output).bytes, before.bytes);
}

TEST_F(SupportBundleTest, DefaultPathAndAFolderThatCannotBeMade) {
  // Month, day, hour, minute and second all have one digit, so missing zero padding would change
  // the name.
  const Timestamp at = std::chrono::sys_days{std::chrono::year{2026} / 3 / 7} +
                       std::chrono::hours(9) + std::chrono::minutes(4) + std::chrono::seconds(5);
  EXPECT_EQ(default_support_bundle_path(at), data_dir() / "observability" / "diagnostics" /
                                                 "support" / "nuvra-support-20260307090405.zip");
  // A regular file stands where the folder should be. Unlike removed permissions, this also fails
  // when the tests run as root.
  std::ofstream(temp_path() / "file") << "x";
  SupportArgs args;
  args.output = (temp_path() / "file" / "b.zip").string();
  auto r = build_support_bundle(args);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().text().rfind("Failed to create support bundle directory (" +
                                       (temp_path() / "file").string() + "): ",
                                   0),
            0u)
      << r.error().text();
}

TEST_F(SupportBundleTest, PluginEvidenceKeepsOnlyRunGuardLines) {
  // The first category contains both "plugin" and "guard", the second neither, so one event
  // remains.
  storage::append_manager_audit_line("workflow.plugin.run_guard", "blocked token=abc123secret");
  storage::append_manager_audit_line("config.save", "save_config");
  const bj::value evidence = plugin_runtime_evidence(std::nullopt);
  EXPECT_EQ(evidence.at("evidenceCount"), 1);
  EXPECT_EQ(evidence.at("lifecycleState"), "read-only");
  const std::string line(evidence.at("events").at(0).at("line").as_string());
  EXPECT_EQ(line.find("abc123secret"), std::string::npos) << line;
}

}  // namespace
}  // namespace nuvra::aux_bins::cli
