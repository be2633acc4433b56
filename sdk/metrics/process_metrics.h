#ifndef SDK_METRICS_PROCESS_METRICS_H_
#define SDK_METRICS_PROCESS_METRICS_H_

#include "sdk/metrics/registry.h"

namespace metrics {

// The process's standard families, read from /proc at each scrape:
// process_cpu_seconds_total, process_resident_memory_bytes,
// process_virtual_memory_bytes, process_open_fds, process_max_fds,
// process_start_time_seconds, and process_threads.
void CollectProcess(Families& out);

}  // namespace metrics

#endif  // SDK_METRICS_PROCESS_METRICS_H_
