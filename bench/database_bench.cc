// The database connector against its baselines, paired rounds on one PostgreSQL server:
// - a 10,000-row query through the query action (rows as JSON, the whole result as a CSV copy)
//   vs PQexec plus the same conversion by hand, and vs that plus the copy's durable file write
//   (temporary file, fsync, rename), the floor the action cannot go below;
// - a 1,000-row query through the query action vs PQexec plus the same JSON rows by hand;
// - the read-only check of a 60 KB query vs one bare libpg_query parse of it.
#include <libpq-fe.h>
#include <pg_query.h>

#include <fcntl.h>
#include <unistd.h>

#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <string>

#include <boost/json.hpp>

#include "bench_dir.h"
#include "domain/connectors/database/database_actions.h"
#include "domain/connectors/database/postgres_test_server.h"
#include "domain/connectors/database/statement_check.h"
#include "paired.h"
#include "utils/json_writer.h"

namespace {

namespace bj = boost::json;
namespace db = nuvra::domain::connectors::database;

// The conversion the query action does, written out by hand over a PGresult: typed JSON rows
// for the first `keep` rows and, when asked, one CSV record a row into `text`.
std::size_t convert_by_hand(PGresult* r, int keep, bool csv, std::string& text) {
  bj::array rows;
  for (int row = 0; row < PQntuples(r); ++row) {
    const char* id = PQgetvalue(r, row, 0);
    const char* name = PQgetvalue(r, row, 1);
    const char* price = PQgetvalue(r, row, 2);
    const bool flag = PQgetvalue(r, row, 3)[0] == 't';
    if (row < keep) {
      std::int64_t n = 0;
      std::from_chars(id, id + std::strlen(id), n);
      double p = 0;
      std::from_chars(price, price + std::strlen(price), p);
      rows.push_back(bj::array{n, name, p, flag});
    }
    if (csv) {
      text += id;
      text += ',';
      text += name;
      text += ',';
      text += price;
      text += flag ? ",true\n" : ",false\n";
    }
  }
  return nuvra::json::write(bj::value(std::move(rows))).size() + text.size();
}

// What the copy starts with: the byte order mark and the header of the columns.
constexpr std::string_view kCsvHead = "\xEF\xBB\xBFid,name,price,flag\n";

void query_pairs(const std::filesystem::path& dir) {
  db::testing::PostgresTestServer server;
  if (server.error()) {
    std::printf("database pairs skipped: %s\n", server.error()->c_str());
    return;
  }
  server.exec(
      "CREATE TABLE rows10k AS SELECT g AS id, 'name ' || g AS name, (g * 0.5)::float8 AS price, "
      "g % 3 = 0 AS flag FROM generate_series(1, 10000) g");
  auto settings = *db::database_settings_from_values(
      "app:database:1", "postgres",
      {{"host", "127.0.0.1"},
       {"port", std::to_string(server.port())},
       {"database", "postgres"},
       {"username", db::testing::PostgresTestServer::kUser},
       {"tls", "disable"}},
      {{"password", db::testing::PostgresTestServer::kPassword}});
  const std::string conninfo = server.conninfo();
  db::DatabaseChatContext chat;
  chat.thread_id = "bench";
  chat.run_id = "run-1";
  const auto analysis = dir / "Chat" / "s" / "analysis" / "run-1";
  chat.analysis_folder = [&](std::string_view,
                             std::string_view) -> nuvra::Result<std::filesystem::path> {
    return analysis;
  };
  for (auto [label, sql, csv] :
       {std::tuple{"10,000-row query (JSON rows and CSV copy) vs PQexec + the same conversion",
                   "SELECT id, name, price, flag FROM rows10k", true},
        std::tuple{"1,000-row query vs PQexec + the same JSON conversion",
                   "SELECT id, name, price, flag FROM rows10k WHERE id <= 1000", false}}) {
    const bj::value input = bj::object{{"sql", sql}, {"limit", 1000}, {"saveCsv", csv}};
    const std::string text(sql);
    auto ours = [&] {
      auto out = db::run_database_query_action(
          settings, input, chat, std::chrono::steady_clock::now() + std::chrono::seconds(45));
      if (!out) {
        std::fprintf(stderr, "%s\n", out.error().text().c_str());
        std::abort();
      }
    };
    std::string copy;
    auto base = [&] {
      PGconn* c = PQconnectdb(conninfo.c_str());
      PGresult* r = PQexec(c, text.c_str());
      if (PQresultStatus(r) != PGRES_TUPLES_OK) std::abort();
      copy.clear();
      benchmark::DoNotOptimize(convert_by_hand(r, 1000, csv, copy));
      PQclear(r);
      PQfinish(c);
    };
    bench_paired::print_ratio(label, bench_paired::paired_ratio(ours, base, 15));
    if (!csv) continue;
    // The same, with the copy written as the action must write it: whole, flushed, renamed.
    const auto floor_dir = dir / "floor";
    std::filesystem::create_directories(floor_dir);
    auto durable = [&] {
      base();
      const auto temporary = floor_dir / ".copy.part";
      const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
      if (fd < 0 || ::write(fd, kCsvHead.data(), kCsvHead.size()) !=
                        static_cast<ssize_t>(kCsvHead.size()) ||
          ::write(fd, copy.data(), copy.size()) != static_cast<ssize_t>(copy.size()) ||
          ::fsync(fd) != 0 || ::close(fd) != 0 ||
          std::rename(temporary.c_str(), (floor_dir / "copy.csv").c_str()) != 0) {
        std::abort();
      }
    };
    // The floor writes what the action writes: its copy's bytes, checked once.
    {
      auto out = db::run_database_query_action(
          settings, input, chat, std::chrono::steady_clock::now() + std::chrono::seconds(45));
      durable();
      const bj::value* path =
          out ? out->output.as_object().if_contains("csv") : nullptr;
      std::string theirs;
      if (path != nullptr && path->is_object() && path->as_object().contains("path")) {
        const std::string file(path->as_object().at("path").as_string());
        const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
        char buffer[65536];
        for (ssize_t n; fd >= 0 && (n = ::read(fd, buffer, sizeof buffer)) > 0;)
          theirs.append(buffer, static_cast<std::size_t>(n));
        if (fd >= 0) ::close(fd);
      }
      if (theirs != std::string(kCsvHead) + copy) {
        std::fprintf(stderr, "the action's copy has %zu bytes, the floor's %zu\n", theirs.size(),
                     kCsvHead.size() + copy.size());
        std::exit(1);
      }
    }
    bench_paired::print_ratio(
        "10,000-row query (JSON rows and CSV copy) vs PQexec + the same conversion + the copy's "
        "durable write (goal >= 0.77)",
        bench_paired::paired_ratio(ours, durable, 15));
  }
}

void check_pair() {
  std::string sql =
      "SELECT o.id, o.total FROM orders o JOIN customers c ON c.id = o.customer_id WHERE o.id IN (";
  for (int i = 0; sql.size() < 60 * 1024; ++i) sql += std::to_string(i) + ", ";
  sql += "0)";
  auto ours = [&] {
    auto names = db::check_read_only_statement(db::DatabaseEngine::kPostgres, sql);
    if (!names) std::abort();
    benchmark::DoNotOptimize(names->size());
  };
  auto base = [&] {
    PgQueryParseResult r = pg_query_parse(sql.c_str());
    benchmark::DoNotOptimize(r.parse_tree);
    pg_query_free_parse_result(r);
  };
  bench_paired::print_ratio("60 KB statement check vs one bare libpg_query parse",
                            bench_paired::paired_ratio(ours, base, 21));
}

}  // namespace

int main(int argc, char** argv) {
  if (!bench_paired::run_benchmarks(argc, argv)) return 0;
  nuvra_bench::BenchDir dir("nuvra-database-bench");
  check_pair();
  query_pairs(dir.path());
  return 0;
}
