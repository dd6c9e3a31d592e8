// A 50-patch edit of a 10,000-cell workbook (1,000 rows of 10 numbers) through the edit driver,
// with its read-back check and report, against the same work by hand in one run: open the zip
// with libzip, read every part, splice the 50 new values into the worksheet text and write
// every part into a new zip file.
#include <zip.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

#include <fmt/core.h>
#include <boost/json.hpp>

#include "bare_zip.h"
#include "bench_dir.h"
#include "domain/domain_pack_executors/spreadsheet_ooxml/edit_driver.h"
#include "domain/domain_pack_executors/spreadsheet_ooxml/package_parts.h"
#include "paired.h"

namespace {

namespace bj = boost::json;
namespace fs = std::filesystem;
namespace so = nuvra::domain::spreadsheet_ooxml;

constexpr int kRows = 1000;
constexpr int kColumns = 10;
constexpr int kPatches = 50;

void must(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "benchmark step failed: %s\n", what);
    std::exit(1);
  }
}

std::string column(int c) { return std::string(1, static_cast<char>('A' + c)); }

so::PackagePartList workbook_parts() {
  const std::string ns = "http://schemas.openxmlformats.org/";
  std::string sheet =
      R"(<?xml version="1.0" encoding="UTF-8" standalone="yes"?>)"
      R"(<worksheet xmlns=")" + ns + R"(spreadsheetml/2006/main">)" +
      fmt::format(R"(<dimension ref="A1:J{}"/><sheetData>)", kRows);
  for (int r = 1; r <= kRows; ++r) {
    sheet += fmt::format(R"(<row r="{}">)", r);
    for (int c = 0; c < kColumns; ++c)
      sheet += fmt::format(R"(<c r="{}{}"><v>{}</v></c>)", column(c), r, r * kColumns + c);
    sheet += "</row>";
  }
  sheet += "</sheetData></worksheet>";
  return {
      {"[Content_Types].xml",
       R"(<?xml version="1.0" encoding="UTF-8" standalone="yes"?><Types xmlns=")" + ns +
           R"(package/2006/content-types"><Default Extension="rels" ContentType="application/vnd.openxmlformats-package.relationships+xml"/><Default Extension="xml" ContentType="application/xml"/><Override PartName="/xl/workbook.xml" ContentType="application/vnd.openxmlformats-officedocument.spreadsheetml.sheet.main+xml"/><Override PartName="/xl/worksheets/sheet1.xml" ContentType="application/vnd.openxmlformats-officedocument.spreadsheetml.worksheet+xml"/></Types>)"},
      {"_rels/.rels",
       R"(<?xml version="1.0" encoding="UTF-8" standalone="yes"?><Relationships xmlns=")" + ns +
           R"(package/2006/relationships"><Relationship Id="rId1" Type=")" + ns +
           R"(officeDocument/2006/relationships/officeDocument" Target="xl/workbook.xml"/></Relationships>)"},
      {"xl/workbook.xml",
       R"(<?xml version="1.0" encoding="UTF-8" standalone="yes"?><workbook xmlns=")" + ns +
           R"(spreadsheetml/2006/main" xmlns:r=")" + ns +
           R"(officeDocument/2006/relationships"><sheets><sheet name="Data" sheetId="1" r:id="rId1"/></sheets><calcPr calcId="191029"/></workbook>)"},
      {"xl/_rels/workbook.xml.rels",
       R"(<?xml version="1.0" encoding="UTF-8" standalone="yes"?><Relationships xmlns=")" + ns +
           R"(package/2006/relationships"><Relationship Id="rId1" Type=")" + ns +
           R"(officeDocument/2006/relationships/worksheet" Target="worksheets/sheet1.xml"/></Relationships>)"},
      {"xl/worksheets/sheet1.xml", std::move(sheet)},
  };
}

// The patched cells: every 20th row, column B.
int patched_row(int i) { return 1 + i * (kRows / kPatches); }

so::PackagePartList read_by_hand(const fs::path& path) {
  int error = 0;
  zip_t* z = zip_open(path.c_str(), ZIP_RDONLY, &error);
  must(z != nullptr, "open");
  so::PackagePartList parts;
  for (zip_int64_t i = 0; i < zip_get_num_entries(z, 0); ++i) {
    zip_stat_t st;
    must(zip_stat_index(z, static_cast<zip_uint64_t>(i), 0, &st) == 0, "stat");
    zip_file_t* f = zip_fopen_index(z, static_cast<zip_uint64_t>(i), 0);
    must(f != nullptr, "fopen");
    std::string bytes(st.size, '\0');
    must(zip_fread(f, bytes.data(), st.size) == static_cast<zip_int64_t>(st.size), "read");
    zip_fclose(f);
    parts.emplace_back(st.name, std::move(bytes));
  }
  zip_discard(z);
  return parts;
}

void write_by_hand(const so::PackagePartList& parts, const fs::path& path) {
  const std::string out = bench_bare::zip_parts_by_hand(parts);
  std::ofstream(path, std::ios::binary | std::ios::trunc)
      .write(out.data(), static_cast<std::streamsize>(out.size()));
}

}  // namespace

int main(int argc, char** argv) {
  if (!bench_paired::run_benchmarks(argc, argv)) return 0;
  nuvra_bench::BenchDir dir("nuvra-spreadsheet-edit-bench");
  const fs::path source = dir.path() / "Data.xlsx";
  must(so::write_package_entries(workbook_parts(), source, so::PackageErrorForm::edit).has_value(),
       "source");
  const fs::path out = dir.path() / "out";

  bj::array patches;
  for (int i = 0; i < kPatches; ++i) {
    patches.push_back(bj::object{{"range", fmt::format("B{}", patched_row(i))},
                                 {"values", bj::array{bj::array{i + 0.5}}}});
  }
  const bj::value input = bj::object{{"sourcePath", source.string()}, {"patches", patches}};

  bench_paired::print_ratio(
      "unzip+splice+rezip by hand / 50-patch edit",
      bench_paired::paired_ratio_between(
          [&] {
            auto report = so::run_spreadsheet_edit("edit", input, out);
            must(report.has_value(), "edit");
          },
          [&] {
            so::PackagePartList parts = read_by_hand(source);
            std::string& sheet = parts[4].second;
            for (int i = 0; i < kPatches; ++i) {
              const int r = patched_row(i);
              const std::string cell = fmt::format(R"(<c r="B{}"><v>)", r);
              const auto at = sheet.find(cell);
              must(at != std::string::npos, "cell");
              const auto value = at + cell.size();
              const auto end = sheet.find("</v>", value);
              sheet.replace(value, end - value, fmt::format("{}", i + 0.5));
            }
            write_by_hand(parts, dir.path() / "by-hand.xlsx");
          },
          [&] {
            std::error_code ignored;
            fs::remove_all(out, ignored);
            fs::create_directories(out);
          },
          15));
  return 0;
}
