// Linked into every test program of a sanitized build: the programs a test starts (and what
// they start in turn) write their sanitizer reports into a folder of this test program instead
// of their standard error, where a killed or quiet child's report would go unseen; a report
// found when a test ends fails that test with the report's text.
#include <stdlib.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include <gtest/gtest.h>

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)

namespace nuvra::testing {
namespace {

namespace fs = std::filesystem;

// Inherited by the programs started from here: a test program started by another one (a death
// test, a self-run child) leaves its reports to the first.
constexpr const char* kFolderVariable = "NUVRA_CHILD_SANITIZER_REPORTS";
constexpr std::size_t kShownBytes = 64 * 1024;

struct Folder {
  fs::path path;
  std::set<std::string> reported;
};

Folder& folder() {
  static Folder f;
  return f;
}

// A child killed while its exit leak check stops its threads leaves only the checker's note that
// a thread was gone ("==N==Unable to get registers from thread M."): no fault was found, so
// such a report says nothing about the program.
bool only_killed_leak_check(const std::string& report) {
  std::size_t start = 0;
  bool any = false;
  while (start < report.size()) {
    std::size_t end = report.find('\n', start);
    if (end == std::string::npos) end = report.size();
    const std::string_view line(report.data() + start, end - start);
    start = end + 1;
    if (line.empty()) continue;
    if (!line.starts_with("==") || line.find("==Unable to get registers from thread ") ==
                                       std::string_view::npos) {
      return false;
    }
    any = true;
  }
  return any;
}

// Every report not yet shown, as one text; marks them shown.
std::string take_new_reports() {
  Folder& f = folder();
  std::error_code ec;
  std::vector<fs::path> files;
  for (const fs::directory_entry& entry : fs::directory_iterator(f.path, ec)) {
    if (entry.is_regular_file(ec) && !f.reported.contains(entry.path().filename().string())) {
      files.push_back(entry.path());
    }
  }
  std::sort(files.begin(), files.end());
  std::string text;
  for (const fs::path& file : files) {
    f.reported.insert(file.filename().string());
    std::ifstream in(file, std::ios::binary);
    std::string report{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    // An empty file: a child killed between the checker opening its report and writing the
    // first line of it, which says no more than the note above.
    if (report.empty() || only_killed_leak_check(report)) continue;
    if (report.size() > kShownBytes) {
      report.resize(kShownBytes);
      report += "\n[... report cut]\n";
    }
    text += "--- " + file.filename().string() + " ---\n" + report;
  }
  return text;
}

class ReportPerTest : public ::testing::EmptyTestEventListener {
  void OnTestEnd(const ::testing::TestInfo&) override {
    if (std::string reports = take_new_reports(); !reports.empty()) {
      ADD_FAILURE() << "a program this test started reported a sanitizer fault:\n" << reports;
    }
  }
};

class ChildReports : public ::testing::Environment {
 public:
  // Added here rather than before main: after the result printer, so a test's failure is
  // printed before its verdict.
  void SetUp() override { ::testing::UnitTest::GetInstance()->listeners().Append(new ReportPerTest); }
  // Children that reported after the last test ended fail the program.
  void TearDown() override {
    if (std::string reports = take_new_reports(); !reports.empty()) {
      ADD_FAILURE() << "a program started by this test program reported a sanitizer fault:\n"
                    << reports;
    }
    std::error_code ec;
    fs::remove_all(folder().path, ec);
  }
};

// Appends `log_path` to each runtime's options: the last value of a flag wins.
void point_children_at(const fs::path& path) {
  const std::string log_path = "log_path=" + (path / "report").string();
  for (const char* name : {"ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS", "TSAN_OPTIONS"}) {
    const char* old = ::getenv(name);
    const std::string value = old && *old ? std::string(old) + ":" + log_path : log_path;
    ::setenv(name, value.c_str(), 1);
  }
  ::setenv(kFolderVariable, path.c_str(), 1);
}

// Before main, while this is the only thread: the environment is set once for every child.
::testing::Environment* install() {
  if (const char* inherited = ::getenv(kFolderVariable); inherited && *inherited) return nullptr;
  std::error_code ec;
  std::string pattern = (fs::temp_directory_path(ec) / "nuvra-child-reports-XXXXXX").string();
  if (ec || ::mkdtemp(pattern.data()) == nullptr) {
    std::fprintf(stderr, "child sanitizer reports: no folder could be made; they go to stderr\n");
    return nullptr;
  }
  folder().path = pattern;
  point_children_at(folder().path);
  return ::testing::AddGlobalTestEnvironment(new ChildReports);
}

[[maybe_unused]] ::testing::Environment* const installed = install();

}  // namespace
}  // namespace nuvra::testing

#endif
