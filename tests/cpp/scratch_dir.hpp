// A private scratch directory for tests that write files, removed again at the end of the test.
#pragma once

#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>
#include <string>

#include <unistd.h>

struct ScratchDir {
  std::filesystem::path dir;
  explicit ScratchDir(const std::string& name) {
    dir = std::filesystem::temp_directory_path() / ("vistrel_" + name + "_" + std::to_string(::getpid()));
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir);
  }
  ~ScratchDir() { std::filesystem::remove_all(dir); }
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;
  // The names in `d` (the scratch directory itself by default).
  std::set<std::string> entries(const std::filesystem::path& d) const {
    std::set<std::string> out;
    for (const auto& e : std::filesystem::directory_iterator(d)) out.insert(e.path().filename().string());
    return out;
  }
  std::set<std::string> entries() const { return entries(dir); }
};

inline std::string read_file(const std::filesystem::path& p) {
  std::ifstream f(p, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
}
