// The probe is killed at random moments over many rounds; afterwards every workbook at a final
// name must be whole: a readable package with its three charts.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zip.h>

#include <chrono>
#include <filesystem>
#include <random>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "domain/chat_office/office_inspection.h"
#include "testing/files.h"
#include "testing/processes.h"
#include "testing/test_environment.h"

namespace nuvra {
namespace {

namespace fs = std::filesystem;

int chart_parts(const std::string& bytes) {
  zip_error_t error;
  zip_error_init(&error);
  zip_source_t* source = zip_source_buffer_create(bytes.data(), bytes.size(), 0, &error);
  zip_t* archive = source ? zip_open_from_source(source, ZIP_RDONLY, &error) : nullptr;
  if (!archive) {
    if (source) zip_source_free(source);
    return -1;
  }
  int n = 0;
  for (zip_int64_t i = 0; i < zip_get_num_entries(archive, 0); ++i)
    if (std::string(zip_get_name(archive, static_cast<zip_uint64_t>(i), 0))
            .starts_with("xl/charts/chart"))
      ++n;
  zip_discard(archive);
  return n;
}

class WorkbookCrashTest : public testing::TestEnvironment {};

TEST_F(WorkbookCrashTest, KilledCreationsLeaveNoHalfWorkbookAtAFinalName) {
  ASSERT_TRUE(
      testing::kill_probe_rounds(NUVRA_WORKBOOK_CRASH_PROBE, temp_path().string(), 24, 20261227));
  int whole = 0;
  for (const auto& entry : fs::recursive_directory_iterator(temp_path())) {
    const fs::path p = entry.path();
    if (!entry.is_regular_file() || p.extension() != ".xlsx") continue;
    const std::string name = p.filename().string();
    if (name.starts_with(".")) continue;  // a partial of a killed round, never published
    const std::string bytes = testing::read_file(p);
    EXPECT_EQ(chart_parts(bytes), 3) << p;
    auto inspected = domain::chat_office::inspect_office_package(name, std::nullopt, bytes);
    EXPECT_TRUE(inspected) << p << ": " << (inspected ? "" : inspected.error().text());
    ++whole;
  }
  EXPECT_GE(whole, 1);
}

}  // namespace
}  // namespace nuvra
