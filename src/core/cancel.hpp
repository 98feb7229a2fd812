// Cancellation of a running job. The binding layer runs every job in a task group that it cancels
// when the user interrupts the call; the voxel loops stop at their next voxel, and loops whose
// single iterations can run for long (the active-set and FISTA iterations) look between steps.
#pragma once

#include <exception>

#include <tbb/task_group.h>

namespace vistrel {

// Thrown by the voxel loops once their job was cancelled, so that nothing after the loop works on
// partial results; the binding layer catches it and raises the interruption instead.
struct Cancelled : std::exception {
  const char* what() const noexcept override { return "cancelled"; }
};

// True when the job this thread works for was cancelled (false outside any job). A few
// nanoseconds: cheap enough once per voxel or per solver step.
inline bool cancel_requested() { return tbb::is_current_task_group_canceling(); }

inline void throw_if_cancelled() {
  if (cancel_requested()) throw Cancelled();
}

}  // namespace vistrel
