// The processors that the server may use, for --workers auto.
#ifndef UDP_ECHO_PROCESSOR_QUOTA_H
#define UDP_ECHO_PROCESSOR_QUOTA_H

// The processors this process may run on (its CPU affinity, so that a
// container's CPU set counts), no more than the CPU quota of its cgroups
// allows (cgroup v2's cpu.max, v1's cpu.cfs_quota_us and cpu.cfs_period_us,
// the smallest along its cgroup's path), rounded up, at least one and at
// most `most`. False where the affinity cannot be read.
bool processors_to_run_on(int most, int *count);

#endif
