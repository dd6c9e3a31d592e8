// NuvraSandboxVMService: the sandbox VM service, its helper mode and its two probes.
#include <string>
#include <vector>

#include "platform/process.h"
#include "service/service_entry.h"

int main(int argc, char** argv) {
  // A desktop that goes away must not end the helper in the middle of a write.
  nuvra::platform::ignore_broken_pipe_signal();
  std::vector<std::string> args(argv, argv + argc);
  return nuvra::sandbox_vm::sandbox_service_entry(args);
}
