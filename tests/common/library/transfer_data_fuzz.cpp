// Writes at hostile offsets through the transfer judge. Byte 0 picks the
// protocol and the settings; then each write is an offset (2 bytes), a length
// (1 byte) and a source (1 byte: the bytes of an allowed file or of an
// executable). A receiver keeps what the judge lets through; once the
// transfer ends unrefused, the head it keeps must pass the head check.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "transfer_judge.h"

namespace {

constexpr size_t kFileSize = 1024;

std::vector<unsigned char> File(bool executable) {
  std::vector<unsigned char> f(kFileSize, 'x');
  const unsigned char mxf[] = {0x06, 0x0E, 0x2B, 0x34};
  const unsigned char exe[] = {'M', 'Z', 0x90, 0x00};
  std::copy_n(executable ? exe : mxf, 4, f.begin());
  return f;
}

bool HeadFits(const TransferPolicy& policy, const std::vector<unsigned char>& r) {
  int n = static_cast<int>(std::min<size_t>(r.size(), kFileHeadBytes));
  if (CheckFileHead("mxf", r.data(), n) == 0) return true;
  return policy.head_pad_byte && CheckFileHead("mxf", r.data() + 1, n - 1) == 0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const std::vector<unsigned char> kGood = File(false), kBad = File(true);
  static const TransferPolicy* const kPolicies[] = {&kSmbTransfer, &kFtpTransfer, &kSftTransfer};
  if (size == 0) return 0;
  const TransferPolicy& policy = *kPolicies[data[0] % 3];
  OtherMonitorParam param{};
  param.ftpcheckfilehead = (data[0] & 4) ? 0 : 1;
  param.ftpcheckfileillegalchar = (data[0] & 8) ? 1 : 0;
  TransferState state{};
  std::vector<unsigned char> receiver;
  bool refused = false;
  for (size_t i = 1; i + 4 <= size && !refused; i += 4) {
    const size_t off = (data[i] | data[i + 1] << 8) % kFileSize;
    const size_t len = std::min<size_t>(data[i + 2], kFileSize - off);
    const std::vector<unsigned char>& src = (data[i + 3] & 1) ? kBad : kGood;
    TransferJudgement j = JudgeTransferData(state, policy, param, "mxf", off, src.data() + off,
                                            static_cast<uint32_t>(len));
    refused = j.verdict == Verdict::Block;
    if (refused || len == 0) continue;
    if (receiver.size() < off + len) receiver.resize(off + len, 0);
    std::copy_n(src.begin() + static_cast<long>(off), len, receiver.begin() + static_cast<long>(off));
  }
  if (!refused) refused = JudgeTransferEnd(state, policy, param, "mxf").verdict == Verdict::Block;
  if (!refused && param.ftpcheckfilehead != 0 && !receiver.empty() && !HeadFits(policy, receiver))
    std::abort();
  return 0;
}
