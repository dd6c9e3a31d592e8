// A plain HTTP/1.1 site on loopback that serves the files below one folder by relative path (GET
// and HEAD, one request a connection), standing for a public web site in download tests.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <thread>

namespace nuvra::testing {

class FileSite {
 public:
  explicit FileSite(std::filesystem::path folder);
  ~FileSite();
  FileSite(const FileSite&) = delete;
  FileSite& operator=(const FileSite&) = delete;
  std::uint16_t port() const { return port_; }
  int requests() const { return requests_; }

 private:
  void serve();
  std::filesystem::path folder_;
  int listener_ = -1;
  std::uint16_t port_ = 0;
  std::atomic<int> requests_{0};
  std::thread thread_;
};

}  // namespace nuvra::testing
