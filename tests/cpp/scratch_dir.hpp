// A fresh directory under the system's temporary directory, removed with everything in it at the
// end of the test, for tests that write files.
#pragma once

#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>
#include <string>

#include <unistd.h>

struct Scratch {
  std::filesystem::path dir;
  explicit Scratch(const char* name) {
    dir = std::filesystem::temp_directory_path() /
          (std::string("vistrel_export_") + name + "_" + std::to_string(::getpid()));
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir);
  }
  ~Scratch() { std::filesystem::remove_all(dir); }
  // The names in directory `d`.
  std::set<std::string> entries(const std::filesystem::path& d) const {
    std::set<std::string> out;
    for (const auto& e : std::filesystem::directory_iterator(d)) out.insert(e.path().filename().string());
    return out;
  }
};

inline std::string read_file(const std::filesystem::path& p) {
  std::ifstream f(p, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
}
