#include "connection_reset.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "zel_codes.h"

namespace {

constexpr uint8_t kTcpRstAck = 0x14;
constexpr uint8_t kProtoTCP = 6;
constexpr uint8_t kTtl = 64;

std::atomic<int> g_Socket{-1};
ResetSink g_Sink;
std::atomic<uint64_t> g_Sent{0}, g_Failed{0};

void Put16(unsigned char* p, uint16_t v) {
  p[0] = static_cast<unsigned char>(v >> 8);
  p[1] = static_cast<unsigned char>(v);
}
void Put32(unsigned char* p, uint32_t v) {
  Put16(p, static_cast<uint16_t>(v >> 16));
  Put16(p + 2, static_cast<uint16_t>(v));
}

// The one's complement sum of big-endian 16-bit words, not yet folded.
uint32_t SumWords(const unsigned char* p, size_t n, uint32_t sum = 0) {
  for (size_t i = 0; i + 1 < n; i += 2) sum += static_cast<uint32_t>(p[i] << 8 | p[i + 1]);
  if (n % 2) sum += static_cast<uint32_t>(p[n - 1] << 8);
  return sum;
}
uint16_t Fold(uint32_t sum) {
  while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
  return static_cast<uint16_t>(~sum);
}

}  // namespace

void BuildResetPacket(const ResetSegment& r, unsigned char out[kResetPacketSize]) {
  std::memset(out, 0, kResetPacketSize);
  unsigned char* ip = out;
  unsigned char* tcp = out + 20;
  ip[0] = 0x45;
  Put16(ip + 2, kResetPacketSize);
  Put16(ip + 6, 0x4000);  // don't fragment
  ip[8] = kTtl;
  ip[9] = kProtoTCP;
  std::memcpy(ip + 12, &r.saddr, 4);
  std::memcpy(ip + 16, &r.daddr, 4);
  Put16(ip + 10, Fold(SumWords(ip, 20)));
  Put16(tcp, r.sport);
  Put16(tcp + 2, r.dport);
  Put32(tcp + 4, r.seq);
  Put32(tcp + 8, r.ack);
  tcp[12] = 5 << 4;
  tcp[13] = kTcpRstAck;
  // Pseudo-header: addresses, protocol, TCP length.
  uint32_t sum = SumWords(ip + 12, 8) + kProtoTCP + 20;
  Put16(tcp + 16, Fold(SumWords(tcp, 20, sum)));
}

bool IsFileRefusal(int32_t reason) {
  switch (reason) {
    case PKT_FILE_TYPE:
    case PKT_FILE_HEAD:
    case PKT_ILLEGAL_TEXT:
    case PKT_FILENAME_DATE:
    case PKT_ALREADY_REFUSED:
    case PKT_RESUMED_TRANSFER:
    case PKT_HEAD_UNSEEN:
    case PKT_HASH_DENIED:
    case PKT_VIRUS_FOUND:
    case PKT_SCANNER_UNAVAILABLE:
    case PKT_SCAN_TOO_LARGE:
      return true;
    default:
      return false;
  }
}

void SetResetSink(ResetSink sink) { g_Sink = std::move(sink); }

bool OpenResetSocket() {
  // IPPROTO_RAW: the packet carries its own IP header.
  int fd = socket(AF_INET, SOCK_RAW | SOCK_NONBLOCK | SOCK_CLOEXEC, IPPROTO_RAW);
  if (fd < 0) {
    std::fprintf(stderr, "zel_module: no reset socket (%s): refused transfers end at their time-outs\n",
                 std::strerror(errno));
    return false;
  }
  if (int old = g_Socket.exchange(fd); old >= 0) close(old);
  return true;
}

void CloseResetSocket() {
  if (int fd = g_Socket.exchange(-1); fd >= 0) close(fd);
}

namespace {

void Send(const ResetSegment& r) {
  if (g_Sink) {
    g_Sink(r);
    g_Sent.fetch_add(1, std::memory_order_relaxed);
    return;
  }
  int fd = g_Socket.load(std::memory_order_relaxed);
  if (fd < 0) return;
  unsigned char packet[kResetPacketSize];
  BuildResetPacket(r, packet);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_addr.s_addr = r.daddr;
  // sendto on one socket is safe from every queue thread; a full buffer
  // loses the reset rather than stall the packet path.
  if (sendto(fd, packet, sizeof packet, 0, reinterpret_cast<const sockaddr*>(&to), sizeof to) ==
      static_cast<ssize_t>(sizeof packet))
    g_Sent.fetch_add(1, std::memory_order_relaxed);
  else
    g_Failed.fetch_add(1, std::memory_order_relaxed);
}

}  // namespace

void SendConnectionReset(uint32_t saddr, uint32_t daddr, uint16_t sport, uint16_t dport,
                         uint32_t receiver_next, uint32_t sender_next) {
  Send({saddr, daddr, sport, dport, receiver_next, sender_next});
  Send({daddr, saddr, dport, sport, sender_next, receiver_next});
}

uint64_t ResetsSent() { return g_Sent.load(std::memory_order_relaxed); }
uint64_t ResetsFailed() { return g_Failed.load(std::memory_order_relaxed); }
