/*
 * Builds the text by appending to one string: Family writes the two header lines, and Sample lets
 * Head write the name, labels and a blank before adding the value. The order of lines is the order
 * of calls, so a family has to be written before its samples.
 */
#include "prom_text.h"

#include <cmath>
#include <cstdio>

std::string PromEscapeLabel(std::string_view value) {
  std::string out;
  out.reserve(value.size());
  for (char c : value) {
    if (c == '\\') out += "\\\\";
    else if (c == '"') out += "\\\"";
    else if (c == '\n') out += "\\n";
    else out += c;
  }
  return out;
}

void PromWriter::Family(std::string_view name, std::string_view type, std::string_view help) {
  out_ += "# HELP ";
  out_ += name;
  out_ += ' ';
  // A double quote stays as it is here, unlike in a label value, which is itself quoted.
  for (char c : help) {
    if (c == '\\') out_ += "\\\\";
    else if (c == '\n') out_ += "\\n";
    else out_ += c;
  }
  out_ += "\n# TYPE ";
  out_ += name;
  out_ += ' ';
  out_ += type;
  out_ += '\n';
}

void PromWriter::Head(std::string_view name, Labels labels) {
  out_ += name;
  if (labels.size() == 0) {
    out_ += ' ';
    return;
  }
  out_ += '{';
  bool first = true;
  for (const auto& [k, v] : labels) {
    if (!first) out_ += ',';
    first = false;
    out_ += k;
    out_ += "=\"";
    out_ += PromEscapeLabel(v);
    out_ += '"';
  }
  out_ += "} ";
}

void PromWriter::Sample(std::string_view name, Labels labels, uint64_t value) {
  Head(name, labels);
  out_ += std::to_string(value);
  out_ += '\n';
}

void PromWriter::Sample(std::string_view name, Labels labels, double value) {
  Head(name, labels);
  if (std::isinf(value)) {
    out_ += value > 0 ? "+Inf" : "-Inf";
  } else if (std::isnan(value)) {
    out_ += "NaN";
  } else {
    char buf[64];
    // 17 significant digits bring a double back exactly; 0.1 is written as 0.10000000000000001.
    std::snprintf(buf, sizeof buf, "%.17g", value);
    out_ += buf;
  }
  out_ += '\n';
}
