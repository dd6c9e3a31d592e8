// The workflow's office and image steps side by side with their baselines in one run: inspecting
// a 2,000-row CSV against reading and splitting the same bytes by hand; a cut-out of a
// 2048 x 2048 PNG against its decode and encode alone; a 1,000-row structured workbook against
// writing the same sheet XML into a zip by hand.
#include <zip.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <fmt/core.h>
#include <boost/json.hpp>

#include "bare_zip.h"
#include "bench_dir.h"
#include "commands/page_playtest/image_intake.h"
#include "commands/workflow/image_cutout.h"
#include "commands/workflow/spreadsheet_inspection.h"
#include "domain/chat_office/structured_workbook.h"
#include "paired.h"

namespace {

namespace bj = boost::json;
namespace fs = std::filesystem;
namespace cw = nuvra::commands::workflow;
namespace pp = nuvra::commands::page_playtest;

// Sets up each input once, outside the timed code, then hands paired_ratio two closures, one
// through the product code and one doing the comparable work by hand, and prints the result
// through print_ratio. The CSV, the PNG and the cut-out workspace live in one BenchDir. The
// closures check their results through must, which names the failed step and exits with status 1,
// so a failed step never ends in a printed ratio.
void must(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "benchmark step failed: %s\n", what);
    std::exit(1);
  }
}

// A file that can't be opened yields an empty string, not an error; the callers notice because the
// row count or the decode check then fails.
std::string read_all(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), {});
}

std::string zip_one_sheet(const std::string& sheet) {
  return bench_bare::zip_parts_by_hand({{"xl/worksheets/sheet1.xml", sheet}});
}

}  // namespace

int main(int argc, char** argv) {
  bench_paired::run_benchmarks(argc, argv);
  nuvra_bench::BenchDir dir("nuvra-workflow-office-bench");

  const fs::path csv = dir.path() / "rows.csv";
  {
    // The inner scope closes the stream, so all rows are flushed to disk before the first timed
    // read.
    std::ofstream out(csv, std::ios::binary);
    // Row 5 is 5,item 5,"note, 5",15.25,north: five fields, with a comma inside the quoted one so
    // that neither side can simply split on commas. There is no header row.
    for (int r = 0; r < 2000; ++r)
      out << fmt::format("{},item {},\"note, {}\",{}.25,north\n", r, r % 97, r, r * 3);
  }
  const bj::value request = bj::object{{"sourcePath", csv.string()}};
  bench_paired::print_ratio(
      "read+split by hand / 2,000-row CSV inspection",
      bench_paired::paired_ratio(
          [&] { must(cw::inspect_spreadsheet_source(request).has_value(), "inspect"); },
          [&] {
            const std::string bytes = read_all(csv);
            std::vector<std::vector<std::string>> rows;
            std::vector<std::string> row;
            std::string field;
            // Kept across characters so that a comma or newline between quotes stays in the field.
            // The quote marks themselves are dropped, turning "note, 5" into note, 5.
            bool quoted = false;
            for (char c : bytes) {
              if (c == '"') {
                quoted = !quoted;
              } else if (c == ',' && !quoted) {
                row.push_back(std::move(field));
                // A moved-from string has an unspecified value, so it is cleared before the next
                // field is built.
                field.clear();
              } else if (c == '\n' && !quoted) {
                row.push_back(std::move(field));
                field.clear();
                rows.push_back(std::move(row));
                row.clear();
              } else {
                field += c;
              }
            }
            // A row is counted only at its newline. The generator ends every row with one, which
            // is why the total is exactly 2000.
            must(rows.size() == 2000, "split");
          },
          15));

  pp::RgbaImage image;
  image.width = image.height = 2048;
  image.pixels.resize(2048u * 2048u * 4u);
  for (std::uint32_t y = 0; y < 2048; ++y)
    for (std::uint32_t x = 0; x < 2048; ++x) {
      // Four bytes per pixel, row by row: x = 3, y = 1 gives (2048 + 3) * 4 = 8204.
      std::uint8_t* p = &image.pixels[(static_cast<std::size_t>(y) * 2048 + x) * 4];
      // The bounds are strict, so the subject square covers 513 to 1535 on both axes, 1023 pixels
      // a side.
      const bool subject = x > 512 && x < 1536 && y > 512 && y < 1536;
      // Background red falls from 230 at the left edge to 215 at the right, since x / 128 runs
      // from 0 to 15; the background is therefore not one flat colour.
      p[0] = subject ? 200 : static_cast<std::uint8_t>(230 - x / 128);
      p[1] = subject ? static_cast<std::uint8_t>(x % 256) : 230;
      p[2] = subject ? static_cast<std::uint8_t>(y % 256) : 230;
      p[3] = 255;
    }
  auto png = pp::encode_png(image);
  must(png.has_value(), "source png");
  const fs::path source = dir.path() / "source.png";
  {
    std::ofstream out(source, std::ios::binary);
    out.write(reinterpret_cast<const char*>(png->data()),
              static_cast<std::streamsize>(png->size()));
  }
  nuvra::domain::workflow::WorkflowNode node;
  node.id = "cut";
  const bj::value input = bj::object{{"imagePath", source.string()}};
  int round = 0;
  bench_paired::print_ratio(
      "decode+encode alone / 2048 x 2048 cut-out",
      bench_paired::paired_ratio(
          [&] {
            const cw::CutoutRequest r{node,
                                      fmt::format("r{}", round++),
                                      "image.cutout",
                                      input,
                                      std::nullopt,
                                      std::nullopt,
                                      dir.path() / "ws"};
            auto record = cw::run_media_cutout(r);
            must(record.has_value(), "cut-out");
            // Removes this round's output so files don't pile up between rounds. The removal is
            // inside the closure, so its cost is timed too.
            fs::remove(std::string(record->at("storage").at("absolutePath").as_string()));
          },
          [&] {
            // The baseline also reads the source file and writes its result, so file access is
            // part of its time as well as the decode and encode.
            const std::string bytes = read_all(source);
            auto decoded = pp::decode_checked_image(
                std::vector<std::uint8_t>(bytes.begin(), bytes.end()), "decode");
            must(decoded.has_value(), "decode");
            auto encoded = pp::encode_png(*decoded);
            must(encoded.has_value(), "encode");
            const fs::path out_file = dir.path() / "baseline.png";
            std::ofstream out(out_file, std::ios::binary | std::ios::trunc);
            out.write(reinterpret_cast<const char*>(encoded->data()),
                      static_cast<std::streamsize>(encoded->size()));
          },
          5));

  bj::array rows;
  // Cells are positional and follow the column order given below: r = 3 gives "item 3", 3, 4.5,
  // false.
  for (int r = 0; r < 1000; ++r)
    rows.push_back(bj::array{fmt::format("item {}", r), r, r * 1.5, r % 2 == 0});
  const bj::value workbook = bj::object{
      {"sheets", bj::array{bj::object{
                     {"name", "Data"},
                     {"columns", bj::array{bj::object{{"key", "name"}}, bj::object{{"key", "n"}},
                                           bj::object{{"key", "x"}}, bj::object{{"key", "even"}}}},
                     {"rows", rows}}}}};
  bench_paired::print_ratio(
      "sheet XML zipped by hand / 1,000-row workbook",
      bench_paired::paired_ratio(
          [&] {
            must(nuvra::domain::chat_office::write_structured_xlsx_package("Bench", workbook)
                     .has_value(),
                 "workbook");
          },
          [&] {
            std::string sheet = "<worksheet><sheetData>";
            // Sheet rows count from 1 and row 1 is left free, so r = 3 lands in row 5 as A5 "item
            // 3", B5 3, C5 4.5 and D5 0. Inline strings avoid a shared string table.
            for (int r = 0; r < 1000; ++r)
              sheet += fmt::format(
                  "<row r=\"{0}\"><c r=\"A{0}\" t=\"inlineStr\"><is><t>item {1}</t></is></c>"
                  "<c r=\"B{0}\"><v>{1}</v></c><c r=\"C{0}\"><v>{2}</v></c>"
                  "<c r=\"D{0}\" t=\"b\"><v>{3}</v></c></row>",
                  r + 2, r, r * 1.5, r % 2 == 0 ? 1 : 0);
            sheet += "</sheetData></worksheet>";
            must(!zip_one_sheet(sheet).empty(), "zip");
          },
          15));
  return 0;
}
