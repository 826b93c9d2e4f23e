// Engine frames and rule texts from hostile input: nothing may crash or read
// out of bounds. No database is reachable, so writers stop at their connect.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

#include "db/db_access.h"
#include "db/db_rules.h"
#include "debuglog.h"
#include "usr_to_kernel.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static bool init = [] {
    DbSettings s;
    s.socket = "/nonexistent/zel_fuzz.sock";
    SetDbSettings(s);
    SetDebugLogDir("/nonexistent");
    return true;
  }();
  (void)init;
  unsigned char frame[kFrameSize] = {};
  std::memcpy(frame, data, size < sizeof frame ? size : sizeof frame);
  DispatchKernelFrame(frame, static_cast<long>(size < sizeof frame ? sizeof frame : size));

  std::string text(reinterpret_cast<const char*>(data), size);
  text = text.substr(0, text.find('\0'));
  int32_t start[4], end[4], nums[20];
  ConvertIpScopeFromchartoInt(text.c_str(), start, end);
  ConvertCharArraytoIntArray(text.c_str(), ';', nums, 20);
  ConvertCharArraytoIntArray(text.c_str(), '\r', nums, 4);
  char segs[204];
  ConvertTimeIDsToTimeSegs(text.c_str(), segs, sizeof segs);
  return 0;
}
