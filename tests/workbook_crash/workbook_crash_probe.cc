// Creates charted workbooks one after the other until it is killed, announcing each one done.
#include <cstdio>

#include <boost/json.hpp>

#include "domain/chat_office/office_artifacts.h"
#include "utils/json_reader.h"
#include "wiring/app_migrations.h"

// Registers the migrations and parses one fixed workbook spec, then writes that spec as an xlsx
// artifact again and again. The loop has no successful end: the process leaves it through a write
// error, with code 1, or through a signal from outside. Code 2 means that the setup failed before
// the first write.
int main() {
  namespace co = nuvra::domain::chat_office;
  if (!nuvra::wiring::register_all_app_migrations()) return 2;
  auto workbook = nuvra::json::parse(R"({"sheets":[{"name":"Data",
    "columns":[{"key":"m"},{"key":"v"}],"rows":[["Jan",1],["Feb",2],["Mar",3]]}],"charts":[
    {"source":{"sheetName":"Data","categoryKey":"m","series":[{"valueKey":"v"}]},
     "target":{"sheetName":"Data","fromCell":"D2","toCell":"J12"}},
    {"type":"bar","source":{"sheetName":"Data","categoryKey":"m","series":[{"valueKey":"v"}]},
     "target":{"sheetName":"Data","fromCell":"D14","toCell":"J24"}},
    {"type":"column","source":{"sheetName":"Data","categoryKey":"m","series":[{"valueKey":"v"}]},
     "target":{"sheetName":"Data","fromCell":"L2","toCell":"R12"}}]})");
  if (!workbook) return 2;
  for (;;) {
    co::CreateChatOfficeArtifactInput in;
    in.title = "Crash book";
    in.format = "xlsx";
    in.workbook = *workbook;
    auto made = co::write_chat_office_artifact(in);
    if (!made) {
      std::fprintf(stderr, "%s\n", made.error().text().c_str());
      return 1;
    }
    std::printf("done %s\n", made->absolute_path.c_str());
    // stdout is buffered when it goes to a pipe or a file, so without the flush a kill would lose
    // the lines of workbooks already written.
    std::fflush(stdout);
  }
}
