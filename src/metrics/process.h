#pragma once

// Internal to the metrics library: the process's own figures.

#include <prometheus/metric_family.h>

#include <vector>

namespace metrics {

// Appends the standard process families (process_cpu_seconds_total,
// process_resident_memory_bytes, process_virtual_memory_bytes,
// process_open_fds, process_max_fds, process_start_time_seconds), read from
// /proc now. A figure that cannot be read is left out.
void AppendProcessFamilies(std::vector<prometheus::MetricFamily>& out);

}  // namespace metrics
