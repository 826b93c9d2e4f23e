// Hostile heads and names through the content and name checks: byte 0 picks
// the extension, the rest is the data (and, as text, a file name).
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

#include "fileformat_check.h"
#include "rules_check_uk.h"
#include "system_uk.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const char* const kExts[] = {"",    "mxf", "mp3", "mp4", "mov", "avi", "wav", "jpg",
                                      "tga", "fli", "tif", "xml", "clp", "dbf", "txt", "mpg",
                                      "doc", "ifo", "exe", "abc"};
  // An empty input has no byte to choose an extension with, and size - 1 would wrap round.
  if (size == 0) return 0;
  const char* ext = kExts[data[0] % (sizeof kExts / sizeof kExts[0])];
  const unsigned char* body = data + 1;
  const int len = static_cast<int>(size - 1);
  CheckFileHead(ext, body, len);
  TextCheckState st{};
  // The data goes in as two chunks with one shared state, so a two-byte character can be split at
  // the middle. The second length is len - len / 2 so that an odd length loses no byte: 7 gives 3
  // and 4.
  CheckFileData(body, len / 2, "txt", &st);
  CheckFileData(body + len / 2, len - len / 2, "txt", &st);

  const std::string text(reinterpret_cast<const char*>(body), static_cast<size_t>(len));
  FileRulesInfo rule{};
  rule.rulestype = RULES_SMB_FILE;
  rule.control_dir = 2;
  rule.filename_days = 3;
  // Input as long as the field fills it completely and leaves no ending zero; shorter input is
  // followed by the zeros from rule{}. The readers of both list fields thus meet terminated and
  // unterminated text.
  std::memcpy(rule.filetypes, text.data(), text.size() < sizeof rule.filetypes ? text.size() : sizeof rule.filetypes);
  std::memcpy(rule.timesegs, text.data(), text.size() < sizeof rule.timesegs ? text.size() : sizeof rule.timesegs);
  OtherMonitorParam param{};
  param.ftpcheckfiletype = 1;
  // The view points at the local rule and param, which outlive both calls below.
  const FileRulesView view{&rule, 1, &param};
  const unsigned char ip[4] = {1, 2, 3, 4};
  CheckFileExtName(view, ext, ip, ip, 0, RULES_SMB_FILE);
  CheckFileNameDays(view, ext, text.c_str(), ip, ip, 0, RULES_SMB_FILE);
  int32_t nums[15];
  ConvertCharArraytoLongArray(text.c_str(), '-', nums);
  char buf[64];
  strrpl(buf, text.c_str(), "\r\n", "", sizeof buf);
  return 0;
}
