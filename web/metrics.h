// The counters zel_usock publishes in the Prometheus text format.
#pragma once

#include <map>
#include <string>
#include <vector>

namespace web {

struct MetricSample {
  std::string name;
  std::map<std::string, std::string> labels;
  double value = 0;
};

// Tolerant reading: comments, blank lines, timestamps, escapes in label
// values and lines it cannot read are skipped; the rest is kept in order.
std::vector<MetricSample> ParsePrometheusText(const std::string& text);

// GET url ("http://host:port/path"); false with *error when nothing came.
bool FetchMetrics(const std::string& url, std::vector<MetricSample>* out, std::string* error);

}  // namespace web
