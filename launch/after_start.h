// What the starter still does for a program after it runs, on a worker thread of
// its own so the caller of LaunchProgram is never held for it. Where no thread can
// be made, each call tries once in the caller, and WaitForGroupWrites goes on there.
#pragma once

#include "core/unique_fd.h"
#include "launch/launch_types.h"
#include "launch/scope_client.h"

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <sys/types.h>

namespace vlx32::after_start {

// Writes `nice` to `autogroup` (an open /proc/PID/autogroup, program `pid`'s) as soon
// as the kernel's rate limit lets it, retrying every 10 ms; gives up on any other
// error, or after kGroupWriteBound (launch_types.h); drops it without a word once
// the program has exited (`exited`, its pidfd, readable; or the write's ESRCH). The kernel grants one group write
// per 100 ms to all processes without CAP_SYS_ADMIN together, so a burst of N starts
// needs about N / 10 seconds.
void DeferGroupNice(UniqueFd autogroup, UniqueFd exited, pid_t pid, int nice);

// WaitForGroupWrites (launcher.h): waits for the writes DeferGroupNice queued, for at
// most `bound`, making them here where no worker thread could be made; returns those
// given up since the last call.
std::vector<UnsetGroupNice> WaitForGroupWrites(std::chrono::milliseconds bound);

// HandOverGroupWrites (launcher.h): for a process about to exit, the writes still
// waiting go to a process of their own, forked here; where none can be made, waits
// as WaitForGroupWrites does.
std::vector<UnsetGroupNice> HandOverGroupWrites(
    int errFd, const std::function<std::string(const UnsetGroupNice&)>& lineWhenGivenUp,
    std::chrono::milliseconds bound);

// Polls `follower` until it has finished (see ScopeFollower). A late one's end is
// kept for WaitForLateScopes, with `cpuWeight` as the scope's weight where it is not
// idle, and told under VLX32_DEBUG=scope (ReportLateScope).
void FollowScope(std::unique_ptr<ScopeFollower> follower, int cpuWeight);

// WaitForLateScopes (launcher.h): waits until every follower has finished, for at
// most `bound`, polling them here where no worker thread could be made.
std::vector<LateScope> WaitForLateScopes(std::chrono::milliseconds bound);

// Reaps `pid`, a started program that was re-parented to this process (which is
// PID 1 of its namespace or a child subreaper), once it exits. No other child of
// this process is ever waited for.
void ReapWhenExited(pid_t pid);

// Whether this process inherits the programs it starts once their intermediate
// child exits: PID 1 of a PID namespace, or a child subreaper.
bool AdoptsOrphans();

}  // namespace vlx32::after_start
