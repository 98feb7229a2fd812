#include "python/run.hpp"

#include <sched.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <climits>
#include <condition_variable>
#include <exception>
#include <fstream>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>

#include <tbb/task_arena.h>
#include <tbb/task_group.h>

#include "python/guard.hpp"

namespace vistrel::py {
namespace {

// ceil(quota / period) of a cgroup v2 "cpu.max" file ("max 100000" when unlimited), or 0.
std::size_t quota_v2(const std::string& file) {
  std::ifstream in(file);
  std::string quota;
  double period = 0.0;
  if (!(in >> quota >> period) || quota == "max" || !(period > 0.0)) return 0;
  const double q = std::strtod(quota.c_str(), nullptr);
  return q > 0.0 ? static_cast<std::size_t>(std::ceil(q / period)) : 0;
}

// The same for cgroup v1 (a quota of -1 when unlimited).
std::size_t quota_v1(const std::string& dir) {
  std::ifstream q(dir + "/cpu.cfs_quota_us"), p(dir + "/cpu.cfs_period_us");
  double quota = 0.0, period = 0.0;
  if (!(q >> quota) || !(p >> period) || !(quota > 0.0) || !(period > 0.0)) return 0;
  return static_cast<std::size_t>(std::ceil(quota / period));
}

// The smallest CPU quota of this process's control group (0 when none is set).
std::size_t cgroup_quota() {
  std::size_t best = 0;
  auto take = [&best](std::size_t n) {
    if (n > 0 && (best == 0 || n < best)) best = n;
  };
  std::ifstream self("/proc/self/cgroup");
  std::string line;
  while (std::getline(self, line)) {
    const auto colon = line.rfind(':');
    if (colon == std::string::npos) continue;
    const std::string path = line.substr(colon + 1);
    if (line.rfind("0::", 0) == 0) {
      take(quota_v2("/sys/fs/cgroup" + path + "/cpu.max"));
    } else if (line.find("cpu") != std::string::npos) {
      take(quota_v1("/sys/fs/cgroup/cpu,cpuacct" + path));
      take(quota_v1("/sys/fs/cgroup/cpu" + path));
    }
  }
  take(quota_v2("/sys/fs/cgroup/cpu.max"));
  return best;
}

}  // namespace

std::size_t usable_cpus() {
  std::size_t n = std::max(1u, std::thread::hardware_concurrency());
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof(set), &set) == 0) n = static_cast<std::size_t>(std::max(CPU_COUNT(&set), 1));
  const std::size_t quota = cgroup_quota();
  if (quota > 0) n = std::min(n, quota);
  return n;
}

int pool_size(std::uint64_t n_threads) {
  // Capped before anything is built: a pool larger than the machine only costs memory and warnings.
  const std::uint64_t cap = std::min<std::uint64_t>(usable_cpus(), INT_MAX);
  return static_cast<int>(std::clamp<std::uint64_t>(n_threads, 1, cap));
}

bool run_job(std::optional<std::uint64_t> n_threads, JobRef ref) {
  std::optional<int> pool_size;
  if (n_threads) pool_size = py::pool_size(*n_threads);

  tbb::task_group_context context;  // cancelled when the call is interrupted
  std::mutex mutex;
  std::condition_variable finished;
  bool done = false;
  std::exception_ptr error;
  std::string pool_error;

  auto work = [&] {
    auto in_group = [&] {
      tbb::task_group group(context);
      group.run_and_wait([&] { ref.call(ref.job); });
    };
    try {
      if (!pool_size) {
        in_group();
      } else {
        tbb::task_arena arena(*pool_size);
        try {
          arena.initialize();
        } catch (const std::exception& e) {
          pool_error = e.what();
        }
        if (pool_error.empty()) arena.execute(in_group);
        arena.terminate();
      }
    } catch (...) {
      error = std::current_exception();
    }
    std::lock_guard<std::mutex> lock(mutex);
    done = true;
    finished.notify_all();
  };

  bool interrupted = false;
  PyThreadState* state = PyEval_SaveThread();
  std::thread worker;
  try {
    worker = std::thread(work);
  } catch (const std::system_error&) {
    work();  // no thread to spare: run here, without looking at signals
  }
  if (worker.joinable()) {
    std::unique_lock<std::mutex> lock(mutex);
    while (!finished.wait_for(lock, std::chrono::milliseconds(100), [&] { return done; })) {
      if (interrupted) continue;
      lock.unlock();
      PyEval_RestoreThread(state);
      const bool raised = PyErr_CheckSignals() < 0;  // runs the Python signal handlers
      state = PyEval_SaveThread();
      lock.lock();
      if (raised) {
        interrupted = true;
        context.cancel_group_execution();
      }
    }
    lock.unlock();
    worker.join();
  }
  PyEval_RestoreThread(state);

  if (interrupted) return false;  // the handler's exception is set; the job's outcome is void
  if (!pool_error.empty()) {
    set_error(PyExc_ValueError, pool_error);
    return false;
  }
  if (error) {
    set_error_from(error);
    return false;
  }
  return true;
}

}  // namespace vistrel::py
