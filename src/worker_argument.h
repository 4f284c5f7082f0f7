// The test and conversion of the --workers argument.
#ifndef UDP_ECHO_WORKER_ARGUMENT_H
#define UDP_ECHO_WORKER_ARGUMENT_H

// Accepts a decimal number from 1 to `most`, with nothing before or after
// it, or "auto": the processors this process may run on (its CPU affinity,
// so that a container's CPU set counts), no more than the CPU quota of its
// cgroups allows (cgroup v2's cpu.max, v1's cpu.cfs_quota_us and
// cpu.cfs_period_us, the smallest along its cgroup's path), rounded up, at
// least one and at most `most`. Returns whether it was accepted; `count` is
// set only then.
bool parse_worker_count(const char *argument, int most, int *count);

#endif
