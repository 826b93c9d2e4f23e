#include "analyser.h"

#include <cstring>

#include "ftp_check.h"
#include "sft_check.h"
#include "smb_check.h"

// The analyser table: a new analyser is one row here.
std::span<Analyser* const> Analysers() {
  static Analyser* const table[] = {&FtpAnalyser(), &SmbAnalyser(), &SftAnalyser()};
  return table;
}

Analyser* AnalyserNamed(const char* app_name) {
  for (Analyser* a : Analysers())
    if (std::strcmp(a->Name(), app_name) == 0) return a;
  return nullptr;
}
