// Progress reporting on standard error: a reporter thread prints a line per interval.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <thread>

namespace vistrel {

// Receives one complete line (with its newline); the default writes it to standard error in one call.
using LineSink = std::function<void(std::string_view)>;
void stderr_sink(std::string_view line);

// "[{label}] {done}/{total} ({percent}%) elapsed={elapsed} eta={eta}\n"
std::string progress_line(std::string_view label, std::uint64_t done, std::uint64_t total, double elapsed_s);
// "[{label}] done {done}/{total} ({percent}%) elapsed={elapsed}\n"
std::string done_line(std::string_view label, std::uint64_t done, std::uint64_t total, double elapsed_s);

class Heartbeat {
 public:
  Heartbeat(std::string label, std::uint64_t total, std::chrono::milliseconds interval, bool quiet,
            LineSink sink = stderr_sink);
  Heartbeat(Heartbeat&&) noexcept = default;
  Heartbeat& operator=(Heartbeat&&) noexcept = default;
  // Discarding without finish ends the reporter without a final line.
  ~Heartbeat();

  // One finished work item; lock-free, callable from any thread.
  void tick() { shared_->done.fetch_add(1, std::memory_order_relaxed); }
  std::uint64_t done() const { return shared_->done.load(std::memory_order_relaxed); }
  bool has_reporter() const { return reporter_.joinable(); }
  // Ends the reporter and prints the done line (unless quiet).
  void finish() &&;

 private:
  struct Shared {
    std::string label;
    std::uint64_t total;
    std::atomic<std::uint64_t> done{0};
    std::chrono::steady_clock::time_point start;
    bool quiet;
    std::atomic<bool> stop{false};
    LineSink sink;
  };
  void stop_reporter();
  std::shared_ptr<Shared> shared_;
  std::thread reporter_;
};

}  // namespace vistrel
