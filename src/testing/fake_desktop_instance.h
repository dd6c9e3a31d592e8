// A stand-in for the running desktop on its single-instance channel: it takes one hand-off,
// keeps the line and answers "ok", as the desktop's listener does.
#pragma once

#include <string>
#include <thread>

namespace nuvra::testing {

class FakeDesktopInstance {
 public:
  // Listens where the desktop of this test's environment would.
  FakeDesktopInstance();
  ~FakeDesktopInstance();
  FakeDesktopInstance(const FakeDesktopInstance&) = delete;
  FakeDesktopInstance& operator=(const FakeDesktopInstance&) = delete;

  bool listening() const { return fd_ >= 0; }
  // The line of the first hand-off, waiting for it; empty when the listener was stopped first.
  std::string line();

 private:
  int fd_ = -1;
  std::thread thread_;
  std::string line_;
};

}  // namespace nuvra::testing
