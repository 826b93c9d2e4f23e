// Prometheus text exposition format (version 0.0.4): one writer that keeps
// names, label values and help texts escaped the way scrapers expect.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>
#include <utility>

class PromWriter {
 public:
  using Labels = std::initializer_list<std::pair<std::string_view, std::string_view>>;

  // "# HELP" and "# TYPE" of one metric family; type is counter, gauge or histogram.
  void Family(std::string_view name, std::string_view type, std::string_view help);
  void Sample(std::string_view name, Labels labels, uint64_t value);
  void Sample(std::string_view name, Labels labels, double value);
  void Sample(std::string_view name, uint64_t value) { Sample(name, {}, value); }

  const std::string& Text() const { return out_; }
  std::string Take() { return std::move(out_); }

 private:
  void Head(std::string_view name, Labels labels);
  std::string out_;
};

// A label value with backslash, double quote and newline escaped.
std::string PromEscapeLabel(std::string_view value);
