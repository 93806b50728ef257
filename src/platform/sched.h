// The agent's place in the CPU scheduler: beside the server it watches, never
// ahead of it.
//
//   platform::PreferBatchScheduling();  // first thing in main, before any thread
#pragma once

namespace qm::platform {

// Moves the calling thread from the normal policy to SCHED_BATCH, at the same nice
// value; threads it starts afterwards inherit it. A batch thread that is woken (a
// tick handed on, a reply arrived) does not preempt the thread running on its CPU,
// often the server's own; it runs at that thread's next turn, a few milliseconds at
// most. That is what cuts the agent's context switches: without it, every hand-off
// of the per-second path preempted the thread that made it. A policy other than
// the normal one (set by the operator: idle, batch, real-time) is left as it is.
// True when the thread runs SCHED_BATCH afterwards.
bool PreferBatchScheduling();

}  // namespace qm::platform
