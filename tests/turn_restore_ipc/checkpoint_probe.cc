// Captures for the checkpoint crash test, without end until it is killed: "<root> <round>"
// writes <root>/work/f-<round>-<i>.txt (4096 + i bytes of one letter) for i = 0, 1, ... and
// records each as a file checkpoint target of run r1 on thread t1. Exit 1: no database, 2: a
// capture failed, 3: the migrations, 4: usage.
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include <fmt/format.h>

#include "domain/chat_store/file_checkpoints.h"
#include "storage/app_database.h"
#include "testing/probe_ready.h"
#include "wiring/app_migrations.h"

int main(int argc, char** argv) {
  namespace fs = std::filesystem;
  using namespace nuvra;
  if (argc != 3) return 4;
  const fs::path root = argv[1];
  const int round = std::atoi(argv[2]);
  if (!wiring::register_all_app_migrations()) return 3;
  auto c = storage::open_app_database();
  if (!c) return 1;
  testing::say_probe_ready();
  for (int i = 0;; ++i) {
    const fs::path target = root / "work" / fmt::format("f-{}-{}.txt", round, i);
    fs::create_directories(target.parent_path());
    std::ofstream(target) << std::string(4096 + i, 'a' + round % 26);
    if (!domain::chat_store::record_file_checkpoint_target(*c, "t1", "r1", target.string())) {
      return 2;
    }
  }
}
