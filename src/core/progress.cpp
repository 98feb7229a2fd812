/*
 * Formats progress and completion lines and runs Heartbeat, whose background thread passes a
 * progress line to the sink once per interval. The Heartbeat and its thread share one Shared block
 * through a shared_ptr: tick() bumps its atomic counter, the thread reads it, and stop_reporter()
 * raises the stop flag and joins. finish() releases the block, so tick() and done() must not
 * follow it.
 */
#include "core/progress.hpp"

#include <unistd.h>

#include "zvf/format.hpp"

namespace vistrel {

void stderr_sink(std::string_view line) {
  // One write call per line so concurrent reporters never interleave within a line.
  const char* p = line.data();
  std::size_t left = line.size();
  // A partial write resumes where it stopped; an error or a zero-byte result drops the rest of the
  // line.
  while (left > 0) {
    ssize_t w = ::write(2, p, left);
    if (w <= 0) break;
    p += w;
    left -= static_cast<std::size_t>(w);
  }
}

std::string progress_line(std::string_view label, std::uint64_t done, std::uint64_t total, double elapsed_s) {
  const double percent = static_cast<double>(done) * 100.0 / static_cast<double>(total);
  std::string eta = "--:--:--";
  if (done > 0 && done < total) {
    // Remaining items times mean time per item: 25 of 100 done after 50 s gives 75 × 2 = 150 s.
    const double secs = static_cast<double>(total - done) * (elapsed_s / static_cast<double>(done));
    eta = zvf::fmt_hms(static_cast<std::uint64_t>(secs));
  }
  return "[" + std::string(label) + "] " + std::to_string(done) + "/" + std::to_string(total) + " (" +
         zvf::fmt_fixed(percent, 1) + "%) elapsed=" + zvf::fmt_hms(static_cast<std::uint64_t>(elapsed_s)) +
         " eta=" + eta + "\n";
}

std::string done_line(std::string_view label, std::uint64_t done, std::uint64_t total, double elapsed_s) {
  const double percent = total == 0 ? 100.0 : static_cast<double>(done) * 100.0 / static_cast<double>(total);
  return "[" + std::string(label) + "] done " + std::to_string(done) + "/" + std::to_string(total) + " (" +
         zvf::fmt_fixed(percent, 1) + "%) elapsed=" + zvf::fmt_hms(static_cast<std::uint64_t>(elapsed_s)) +
         "\n";
}

namespace {
double seconds_since(std::chrono::steady_clock::time_point t) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t).count();
}
}  // namespace

Heartbeat::Heartbeat(std::string label, std::uint64_t total, std::chrono::milliseconds interval, bool quiet,
                     LineSink sink)
    : shared_(std::make_shared<Shared>()) {
  shared_->label = std::move(label);
  shared_->total = total;
  shared_->start = std::chrono::steady_clock::now();
  shared_->quiet = quiet;
  shared_->sink = std::move(sink);
  // Quiet or empty work starts no thread, so progress_line, which unlike done_line does not
  // special-case it, never sees a zero total from here.
  if (quiet || total == 0) return;
  using namespace std::chrono;
  try {
    reporter_ = std::thread([sh = shared_, interval] {
      // Steps of at most 200 ms bound how long stop_reporter waits on the join, however long the
      // interval.
      const auto step = interval < milliseconds(200) ? interval : milliseconds(200);
      auto deadline = steady_clock::now() + interval;
      while (!sh->stop.load()) {
        std::this_thread::sleep_for(step);  // resumes after signals for the remaining time
        if (sh->stop.load()) break;
        if (steady_clock::now() >= deadline) {
          sh->sink(progress_line(sh->label, sh->done.load(std::memory_order_relaxed), sh->total, seconds_since(sh->start)));
          // The next deadline counts from after the sink returns, so a slow sink spaces lines out
          // rather than bunching them.
          deadline = steady_clock::now() + interval;
        }
      }
    });
  } catch (const std::system_error&) {
    // No reporter thread could be started: run without progress lines.
  }
}

void Heartbeat::stop_reporter() {
  if (!shared_) return;
  shared_->stop.store(true);
  if (reporter_.joinable()) reporter_.join();
}

Heartbeat::~Heartbeat() { stop_reporter(); }

void Heartbeat::finish() && {
  // Joining first keeps the done line after every progress line.
  stop_reporter();
  if (!shared_->quiet)
    shared_->sink(done_line(shared_->label, shared_->done.load(), shared_->total, seconds_since(shared_->start)));
  shared_.reset();
}

}  // namespace vistrel
