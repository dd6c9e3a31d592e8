// Our JSON reader against boost::json::parse on the same inputs, and reading a typed record
// straight from text against boost::json::parse plus a hand conversion. After the run, prints
// each pair's ratio (the baseline's time over ours: above 1 ours is faster), measured in
// alternating rounds.
#include <string>

#include <benchmark/benchmark.h>
#include <boost/json.hpp>

#include "paired.h"
#include "utils/json_reader.h"
#include "utils/record.h"

namespace bench_records {

// An item as both readers must produce it: the field list below and convert have to name the same
// keys, or the two sides stop doing equal work.
struct Item {
  std::string id;
  std::string name;
  std::uint32_t count = 0;
  double score = 0;
  bool active = false;
  std::vector<std::string> tags;
  // Empty when the text holds null, which item_text writes for even items.
  std::optional<std::string> note;
};
NUVRA_RECORD(Item, "Item", field("id", &T::id), field("name", &T::name), field("count", &T::count),
             field("score", &T::score), field("active", &T::active), field("tags", &T::tags),
             field("note", &T::note))

struct Record {
  std::string set_id;
  std::uint64_t revision = 0;
  std::string title;
  std::vector<Item> items;
};
// The key "setId" fills set_id; the other keys match their member names.
NUVRA_RECORD(Record, "Record", field("setId", &T::set_id), field("revision", &T::revision),
             field("title", &T::title), field("items", &T::items))

// The same conversion written by hand over a parsed value.
bool convert(const boost::json::value& v, Record& out) {
  // A failed boost parse leaves a null value, so this test turns it into false. Past it the layout
  // is taken for granted: at() throws on a missing key.
  const auto* o = v.if_object();
  if (!o) return false;
  out.set_id = o->at("setId").as_string();
  // The parser stores 42 as a signed integer, so reading it as unsigned needs a converting call;
  // to_number also refuses values out of range.
  out.revision = o->at("revision").to_number<std::uint64_t>();
  out.title = o->at("title").as_string();
  for (const auto& e : o->at("items").as_array()) {
    const auto& io = e.as_object();
    Item item;
    item.id = io.at("id").as_string();
    item.name = io.at("name").as_string();
    item.count = io.at("count").to_number<std::uint32_t>();
    // as_double does not convert integers. It works here because each score is written with a
    // fraction, even item 0 as 0.25.
    item.score = io.at("score").as_double();
    item.active = io.at("active").as_bool();
    for (const auto& t : io.at("tags").as_array()) item.tags.emplace_back(t.as_string());
    // A missing key gives a null pointer and a JSON null is not a string; both leave note empty.
    if (const auto* n = io.if_contains("note"); n && n->is_string()) {
      item.note = std::string(n->get_string());
    }
    out.items.push_back(std::move(item));
  }
  return true;
}

// Item 3 gets id "item-3", count 21, score 3.25 and the string note; item 4 gets count 28, score
// 4.25 and null. In the raw literal the backslashes stay in the text, so odd notes make a reader
// undo escapes and pass a multi-byte character.
std::string item_text(int i) {
  return R"({"id":"item-)" + std::to_string(i) + R"(","name":"Material number )" +
         std::to_string(i) + R"(","count":)" + std::to_string(i * 7) + R"(,"score":)" +
         std::to_string(i) + R"(.25,"active":true,"tags":["a","bb","ccc"],"note":)" +
         (i % 2 ? R"("a note with \"escapes\" and é")" : "null") + "}";
}

std::string record_text(int items) {
  std::string s = R"({"setId":"set-1","revision":42,"title":"A title","items":[)";
  for (int i = 0; i < items; ++i) {
    // The comma goes before every item but the first, so zero items still give a valid empty
    // array.
    if (i) s += ",";
    s += item_text(i);
  }
  return s + "]}";
}

std::string string_heavy(std::size_t bytes) {
  std::string s = "[";
  // The size is tested before an element is added, so the text passes the target by less than one
  // element, plus the closing bracket.
  while (s.size() < bytes) {
    // The opening bracket alone is one byte; a longer text already holds an element and needs a
    // comma.
    if (s.size() > 1) s += ",";
    // After C++ unescaping, the text holds JSON escapes for a newline and two quotes, so a long
    // plain run ends in bytes that need decoding.
    s += "\"" + std::string(200, 'x') + " plain text with a few words in it é \\n \\\"q\\\"\"";
  }
  return s + "]";
}

// The first call builds all three texts, whichever is asked for. Callers take the reference before
// their timed loop, so building is not measured, and it stays valid until the program exits.
const std::string& input(int which) {
  static const std::string small = record_text(6);           // about 1 KiB
  static const std::string large = record_text(6000);        // about 1 MiB
  static const std::string strings = string_heavy(1 << 20);  // about 1 MiB of strings
  return which == 0 ? small : which == 1 ? large : strings;
}

void BM_NuvraParse(benchmark::State& state) {
  const std::string& text = input(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    auto v = nuvra::json::parse(text);
    benchmark::DoNotOptimize(v);
  }
  // Passes times input length gives bytes per second, comparable across inputs of different size.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_NuvraParse)->Arg(0)->Arg(1)->Arg(2);

void BM_BoostParse(benchmark::State& state) {
  const std::string& text = input(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    // With an error code the parse reports bad text through ec instead of throwing.
    boost::system::error_code ec;
    auto v = boost::json::parse(text, ec);
    benchmark::DoNotOptimize(v);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_BoostParse)->Arg(0)->Arg(1)->Arg(2);

void BM_RecordFromText(benchmark::State& state) {
  const std::string& text = input(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    auto r = nuvra::from_json_text<Record>(text);
    benchmark::DoNotOptimize(r);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
// Input 2 is left out because it is an array of strings, which cannot fill a Record.
BENCHMARK(BM_RecordFromText)->Arg(0)->Arg(1);

void BM_BoostParseAndConvert(benchmark::State& state) {
  const std::string& text = input(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    boost::system::error_code ec;
    auto v = boost::json::parse(text, ec);
    // convert appends to items, so a Record kept across passes would grow with each one.
    Record r;
    benchmark::DoNotOptimize(convert(v, r));
    benchmark::DoNotOptimize(r);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_BoostParseAndConvert)->Arg(0)->Arg(1);

}  // namespace bench_records

int main(int argc, char** argv) {
  using namespace bench_records;
  if (!bench_paired::run_benchmarks(argc, argv)) return 0;
  // Labels in the order of input's indexes; a change to one must be made in the other.
  const char* names[] = {"record_1KiB", "document_1MiB", "strings_1MiB"};
  for (int i = 0; i < 3; ++i) {
    const std::string& text = input(i);
    auto ours = [&] {
      auto v = nuvra::json::parse(text);
      benchmark::DoNotOptimize(v);
    };
    auto baseline = [&] {
      boost::system::error_code ec;
      auto v = boost::json::parse(text, ec);
      benchmark::DoNotOptimize(v);
    };
    // Our side goes first and the baseline second; swapping them would invert the printed ratio.
    bench_paired::print_ratio((std::string("reader ") + names[i]).c_str(),
                              bench_paired::paired_ratio(ours, baseline));
  }
  // Stops before the string input, for the same reason as the record benchmarks above.
  for (int i = 0; i < 2; ++i) {
    const std::string& text = input(i);
    auto ours = [&] {
      auto r = nuvra::from_json_text<Record>(text);
      benchmark::DoNotOptimize(r);
    };
    auto baseline = [&] {
      boost::system::error_code ec;
      auto v = boost::json::parse(text, ec);
      Record r;
      benchmark::DoNotOptimize(convert(v, r));
      benchmark::DoNotOptimize(r);
    };
    bench_paired::print_ratio((std::string("typed record from text ") + names[i]).c_str(),
                              bench_paired::paired_ratio(ours, baseline));
  }
  return 0;
}
