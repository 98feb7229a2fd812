// Running native work with the interpreter lock released, on the default pool or a per-call pool,
// interruptible with Ctrl-C.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <type_traits>

#include "python/pyheaders.hpp"

namespace vistrel::py {

// The number of processors this process may run on: its affinity mask, bounded by the CPU quota of
// its control group when one is set. At least 1.
std::size_t usable_cpus();

// The workers of a call's own pool for n_threads: max(n_threads, 1), capped at usable_cpus().
int pool_size(std::uint64_t n_threads);

// A non-owning reference to the job of one call.
struct JobRef {
  void (*call)(void*);
  void* job;
};

// See run(); the job is called as ref.call(ref.job).
bool run_job(std::optional<std::uint64_t> n_threads, JobRef ref);

// Runs job() (which must touch no Python object) with the interpreter lock released: with
// n_threads nullopt its parallel loops use the process-wide default pool, otherwise a new pool of
// max(n_threads, 1) workers, capped at usable_cpus(), that is shut down when the job ends. While
// the job runs the calling thread looks for pending signals a few times a second; when a signal
// handler raises (KeyboardInterrupt on Ctrl-C) the job is cancelled, its workers are waited for and
// that exception is returned. The lock is re-acquired on every path. Returns false with a Python
// exception set when the pool could not be built, the job threw (python/guard.hpp maps it) or the
// call was interrupted; whatever the job produced is then to be discarded.
//
// Cancellation reaches the job through cancel_requested() (core/cancel.hpp): the voxel loops
// (core/voxel_loop.hpp) stop at their next chunk and throw Cancelled.
template <class Job>
bool run(std::optional<std::uint64_t> n_threads, Job&& job) {
  using J = std::remove_reference_t<Job>;
  void* p = const_cast<void*>(static_cast<const void*>(std::addressof(job)));
  return run_job(n_threads, JobRef{[](void* q) { (*static_cast<J*>(q))(); }, p});
}

}  // namespace vistrel::py
