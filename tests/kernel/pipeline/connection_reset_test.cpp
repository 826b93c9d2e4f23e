// The resets that end a refused transfer: the packets as crafted, and a real
// loopback connection that the kernel lets them end (or not, at a wrong
// sequence number).
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "connection_reset.h"
#include "zel_codes.h"

namespace {

uint32_t Addr(const char* dotted) {
  in_addr a{};
  inet_pton(AF_INET, dotted, &a);
  return a.s_addr;
}
uint16_t Get16(const unsigned char* p) { return static_cast<uint16_t>(p[0] << 8 | p[1]); }
uint32_t Get32(const unsigned char* p) {
  return static_cast<uint32_t>(Get16(p)) << 16 | Get16(p + 2);
}

// A header whose checksum is right sums, checksum included, to 0xffff.
uint16_t FoldedSum(const std::vector<unsigned char>& bytes) {
  uint32_t sum = 0;
  for (size_t i = 0; i + 1 < bytes.size(); i += 2) sum += Get16(&bytes[i]);
  while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
  return static_cast<uint16_t>(sum);
}

TEST(ConnectionReset, PacketFields) {
  struct Case {
    const char* name;
    ResetSegment r;
  };
  const Case cases[] = {
      {"lab addresses", {Addr("10.20.0.2"), Addr("10.10.0.2"), 21, 40312, 1000, 2000}},
      {"sequence numbers at the wrap", {Addr("192.168.1.200"), Addr("172.16.5.9"), 445, 50000,
                                        0xffffffffu, 0}},
      {"high bytes everywhere", {Addr("255.254.253.252"), Addr("1.2.3.4"), 65535, 1, 0x80000001u,
                                 0xfffffffeu}},
      {"zeros", {Addr("0.0.0.0"), Addr("0.0.0.0"), 0, 0, 0, 0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    unsigned char p[kResetPacketSize];
    BuildResetPacket(c.r, p);
    EXPECT_EQ(p[0], 0x45);
    EXPECT_EQ(Get16(p + 2), kResetPacketSize);
    EXPECT_EQ(p[9], IPPROTO_TCP);
    EXPECT_GT(p[8], 0) << "a TTL of 0 is dropped at the first hop";
    EXPECT_EQ(std::memcmp(p + 12, &c.r.saddr, 4), 0);
    EXPECT_EQ(std::memcmp(p + 16, &c.r.daddr, 4), 0);
    EXPECT_EQ(FoldedSum({p, p + 20}), 0xffff) << "IP checksum";
    const unsigned char* t = p + 20;
    EXPECT_EQ(Get16(t), c.r.sport);
    EXPECT_EQ(Get16(t + 2), c.r.dport);
    EXPECT_EQ(Get32(t + 4), c.r.seq);
    EXPECT_EQ(Get32(t + 8), c.r.ack);
    EXPECT_EQ(t[12] >> 4, 5);
    EXPECT_EQ(t[13], TH_RST | TH_ACK);
    std::vector<unsigned char> pseudo(p + 12, p + 20);
    pseudo.insert(pseudo.end(), {0, IPPROTO_TCP, 0, 20});
    pseudo.insert(pseudo.end(), t, t + 20);
    EXPECT_EQ(FoldedSum(pseudo), 0xffff) << "TCP checksum";
  }
}

TEST(ConnectionReset, BothEndsEachAtTheirNextByte) {
  std::vector<ResetSegment> sent;
  SetResetSink([&](const ResetSegment& r) { sent.push_back(r); });
  const uint32_t client = Addr("10.10.0.2"), server = Addr("10.20.0.2");
  // A refused upload segment from the client: the server expects its first
  // byte, the client what the server sent last.
  SendConnectionReset(client, server, 40312, 2121, 5000, 9000);
  SetResetSink({});
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0], (ResetSegment{client, server, 40312, 2121, 5000, 9000})) << "to the server";
  EXPECT_EQ(sent[1], (ResetSegment{server, client, 2121, 40312, 9000, 5000})) << "to the client";
}

TEST(ConnectionReset, FileRefusalsOnly) {
  for (int32_t r : {PKT_FILE_TYPE, PKT_FILE_HEAD, PKT_FILENAME_DATE, PKT_HASH_DENIED,
                    PKT_VIRUS_FOUND, PKT_HEAD_UNSEEN, PKT_RESUMED_TRANSFER})
    EXPECT_TRUE(IsFileRefusal(r)) << r;
  // The stream's own refusals leave the connection to its ends.
  for (int32_t r : {PKT_PASSED, PKT_STREAM_GAP, PKT_STREAM_CHANGED, PKT_STREAM_LIMIT,
                    PKT_FIREWALL, PKT_SEALED_SMB, PKT_FTP_TLS, PKT_TABLE_FULL})
    EXPECT_FALSE(IsFileRefusal(r)) << r;
}

// A loopback connection with a few bytes exchanged each way.
struct LoopbackPair {
  int listener = -1, client = -1, server = -1;
  uint16_t client_port = 0, server_port = 0;

  LoopbackPair() {
    listener = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    bind(listener, reinterpret_cast<sockaddr*>(&a), sizeof a);
    listen(listener, 1);
    getsockname(listener, reinterpret_cast<sockaddr*>(&a), &len);
    server_port = ntohs(a.sin_port);
    client = socket(AF_INET, SOCK_STREAM, 0);
    connect(client, reinterpret_cast<sockaddr*>(&a), sizeof a);
    server = accept(listener, nullptr, nullptr);
    getsockname(client, reinterpret_cast<sockaddr*>(&a), &len);
    client_port = ntohs(a.sin_port);
    char buf[8];
    (void)!write(client, "STOR", 4);
    (void)!read(server, buf, 4);
    (void)!write(server, "150 ok", 6);
    (void)!read(client, buf, 6);
  }
  ~LoopbackPair() {
    for (int fd : {listener, client, server})
      if (fd >= 0) close(fd);
  }
};

// The next byte a socket expects, as its kernel holds it (repair mode: root).
bool ReceiveNext(int fd, uint32_t* seq) {
  int on = 1, off = 0, queue = TCP_RECV_QUEUE;
  socklen_t len = sizeof *seq;
  if (setsockopt(fd, IPPROTO_TCP, TCP_REPAIR, &on, sizeof on) != 0) return false;
  bool ok = setsockopt(fd, IPPROTO_TCP, TCP_REPAIR_QUEUE, &queue, sizeof queue) == 0 &&
            getsockopt(fd, IPPROTO_TCP, TCP_QUEUE_SEQ, seq, &len) == 0;
  setsockopt(fd, IPPROTO_TCP, TCP_REPAIR, &off, sizeof off);
  return ok;
}

// ECONNRESET once the reset arrived; 0 when the connection still stands
// after the wait (bounded, not a measure of speed).
int ErrorAfterReset(int fd) {
  pollfd p{fd, POLLIN, 0};
  if (poll(&p, 1, 2000) <= 0) return 0;
  char c;
  return read(fd, &c, 1) < 0 ? errno : 0;
}

TEST(ConnectionReset, LoopbackKernelAcceptsOnlyAtTheNextByte) {
  struct Case {
    const char* name;
    uint32_t offset;  // added to each receiver's next byte
    int want;
  };
  const Case cases[] = {
      {"at the next byte: both ends reset", 0, ECONNRESET},
      {"one byte further: within the window, only challenged", 1, 0},
  };
  if (!OpenResetSocket()) GTEST_SKIP() << "no raw socket here";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LoopbackPair pair;
    uint32_t client_next = 0, server_next = 0;
    if (!ReceiveNext(pair.client, &client_next) || !ReceiveNext(pair.server, &server_next)) {
      CloseResetSocket();
      GTEST_SKIP() << "no repair mode to read the sequence numbers";
    }
    const uint32_t lo = htonl(INADDR_LOOPBACK);
    SendConnectionReset(lo, lo, pair.client_port, pair.server_port, server_next + c.offset,
                        client_next + c.offset);
    EXPECT_EQ(ErrorAfterReset(pair.server), c.want) << "server";
    EXPECT_EQ(ErrorAfterReset(pair.client), c.want) << "client";
  }
  CloseResetSocket();
}

}  // namespace
