// The tavrel program: the loopback manager service.
#include <string>
#include <vector>

#include "aux_bins/tavrel/startup.h"

int main(int argc, char** argv) {
  std::vector<std::string> args(argv, argv + argc);
  nuvra::tavrel::run_tavrel_service(args);
}
