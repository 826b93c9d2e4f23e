// The engine's final-flow program run by the kernel on packets of the test's
// own (BPF_PROG_TEST_RUN), in a network namespace of this process: two veth
// interfaces, 10.1.0.0/24 on d0 and 10.2.0.0/24 on d1, a neighbour on each.
// The program is started as the engine starts it (final flows through BPF),
// so the queue threads' writer fills its map too.
#include <arpa/inet.h>
#include <bpf/bpf.h>
#include <gtest/gtest.h>
#include <linux/pkt_cls.h>
#include <net/if.h>
#include <net/if_arp.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <array>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "flow_bpf.h"
#include "flow_marks.h"
#include "rule_store.h"

namespace {

using Mac = std::array<uint8_t, 6>;
// The same addresses as in the permanent neighbour entries of the suite's setup, so a redirected
// frame can be checked for the server's MAC.
constexpr Mac kClientMac{2, 0, 0, 0, 1, 2}, kServerMac{2, 0, 0, 0, 2, 2};
// The tests build the other cases around this number: 4 is an older generation, 6 the next one,
// and 0 stands for a withdrawn entry or no generation installed.
constexpr uint32_t kGeneration = 5;
// TC_ACT_UNSPEC is -1, while Run returns the verdict unsigned, so the cast makes the two
// comparable.
constexpr uint32_t kUnspec = static_cast<uint32_t>(TC_ACT_UNSPEC);

// If the interface cannot be queried the result stays all zeros; nothing is reported here.
Mac MacOf(const char* name) {
  Mac mac{};
  int fd = socket(AF_INET, SOCK_DGRAM, 0);
  ifreq req{};
  std::snprintf(req.ifr_name, sizeof req.ifr_name, "%s", name);
  if (ioctl(fd, SIOCGIFHWADDR, &req) == 0) std::memcpy(mac.data(), req.ifr_hwaddr.sa_data, 6);
  close(fd);
  return mac;
}

// The result is in network byte order, so it can be copied straight into an IP header or a flow
// key without htonl.
uint32_t Addr(const char* text) {
  in_addr a{};
  inet_pton(AF_INET, text, &a);
  return a.s_addr;
}

// Entry expiry times are absolute values of this monotonic clock, so a change of the wall clock
// does not move them.
uint64_t NowNs() {
  timespec t{};
  clock_gettime(CLOCK_MONOTONIC, &t);
  return static_cast<uint64_t>(t.tv_sec) * 1000000000ull + static_cast<uint64_t>(t.tv_nsec);
}

// Once the engine's keeper installed its first generation (it then leaves
// the generation word to the tests while no rule changes).
bool FirstGenerationInstalled() {
  // Up to 100 tries with 50 ms between them, so about five seconds before giving up.
  for (int i = 0; i < 100; ++i) {
    {
      // The reader lives in its own block so that it is gone before the sleep and a fresh one is
      // taken on each try.
      RuleStoreReader rules;
      if (FlowGeneration(rules->version) != 0) return true;
    }
    usleep(50'000);
  }
  return false;
}

// The Internet checksum: the one's complement of the sum of big-endian 16-bit words, with carries
// folded back in. Over a header whose checksum field is already filled in correctly it gives 0,
// which is how a test verifies a rewritten header. The length must be even, because bytes are read
// in pairs.
uint16_t HeaderChecksum(const uint8_t* ip, size_t len) {
  uint32_t sum = 0;
  for (size_t i = 0; i < len; i += 2) sum += static_cast<uint32_t>(ip[i] << 8 | ip[i + 1]);
  while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
  return static_cast<uint16_t>(~sum);
}

// One frame, from the client (10.1.0.2) to the server (10.2.0.2) arriving on
// d0 unless changed.
struct Frame {
  Mac to;
  uint8_t protocol = 6;
  uint16_t sport = 40000, dport = 445;
  uint8_t tcp_flags = 0x10;  // ACK
  uint32_t seq = 0;
  int tcp_option_words = 0;
  // Changes just the field written into the TCP header, not the bytes laid out, so a test can make
  // the header lie about where the data begin.
  uint8_t data_offset = 0;  // in words; 0: the header's own
  std::vector<uint8_t> payload;
  uint8_t ttl = 64;
  // The whole 16-bit field, flags and offset together: 0x2000 is "more fragments", and 0x0010 is
  // an offset of 16 units of 8 bytes, 128 bytes.
  uint16_t frag_off = 0x4000;  // DF
  int option_words = 0;
  bool bad_checksum = false;
  bool zero_length = false;
  const char* saddr = "10.1.0.2";
  const char* daddr = "10.2.0.2";

  // Lays out Ethernet, IPv4, then TCP or an 8-byte UDP header, then the payload. The buffer starts
  // zeroed, so whatever is not set stays 0, the TCP or UDP checksum included. The source MAC is
  // the client's even for frames from the server.
  std::vector<uint8_t> Bytes() const {
    const size_t ihl = 20 + 4 * option_words, l4 = protocol == 6 ? 20 + 4 * tcp_option_words : 8;
    std::vector<uint8_t> f(14 + ihl + l4 + payload.size(), 0);
    std::memcpy(&f[0], to.data(), 6);
    std::memcpy(&f[6], kClientMac.data(), 6);
    // With the zero left in the next byte this is EtherType 0x0800, IPv4.
    f[12] = 0x08;
    uint8_t* ip = &f[14];
    // Version 4 and the header length in words: 20 bytes give 0x45, one option word makes 24 bytes
    // and 0x46.
    ip[0] = static_cast<uint8_t>(0x40 | ihl / 4);
    // The claimed length alone changes here; the frame keeps all its bytes.
    const size_t total = zero_length ? 0 : ihl + l4 + payload.size();
    ip[2] = static_cast<uint8_t>(total >> 8);
    ip[3] = static_cast<uint8_t>(total);
    ip[6] = static_cast<uint8_t>(frag_off >> 8);
    ip[7] = static_cast<uint8_t>(frag_off);
    ip[8] = ttl;
    ip[9] = protocol;
    uint32_t s = Addr(saddr), d = Addr(daddr);
    std::memcpy(ip + 12, &s, 4);
    std::memcpy(ip + 16, &d, 4);
    // The other three bytes of each word stay 0, which ends the option list.
    for (int i = 0; i < option_words; ++i) ip[20 + 4 * i] = 1;  // no-operation
    // Must follow every other header field and come while bytes 10 and 11 are still 0, or the sum
    // would be wrong.
    uint16_t sum = HeaderChecksum(ip, ihl);
    if (bad_checksum) sum ^= 0x0101;
    ip[10] = static_cast<uint8_t>(sum >> 8);
    ip[11] = static_cast<uint8_t>(sum);
    uint8_t* l = ip + ihl;
    l[0] = static_cast<uint8_t>(sport >> 8);
    l[1] = static_cast<uint8_t>(sport);
    l[2] = static_cast<uint8_t>(dport >> 8);
    l[3] = static_cast<uint8_t>(dport);
    if (protocol == 6) {
      for (int i = 0; i < 4; ++i) l[4 + i] = static_cast<uint8_t>(seq >> (24 - 8 * i));
      // The offset sits in the upper four bits, in words: a plain 20-byte header gives 0x50, three
      // option words make 32 bytes and 0x80.
      l[12] = static_cast<uint8_t>((data_offset != 0 ? data_offset : l4 / 4) << 4);
      l[13] = tcp_flags;
      for (size_t i = 20; i < l4; ++i) l[i] = 1;  // no-operation
    } else {
      // The UDP length counts its own header: 100 bytes of payload give 108.
      l[4] = static_cast<uint8_t>((8 + payload.size()) >> 8);
      l[5] = static_cast<uint8_t>(8 + payload.size());
    }
    std::copy(payload.begin(), payload.end(), l + l4);
    return f;
  }
};

// The suite builds the network and starts the engine once; each test then sets the generation and
// writes its own entries. The fixture does not clear the map between tests, so entries of an
// earlier test may still be there, and new scenarios should take ports of their own.
class FinalFlowProgram : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // Returning here leaves root_ false, and every test skips. The namespace must be entered
    // before anything else: the shell commands and threads started later from this thread inherit
    // it.
    if (geteuid() != 0 || unshare(CLONE_NEWNET) != 0) return;
    // The commands are chained, so the first failure fails the whole setup. The two addresses also
    // bring the connected routes, and the permanent neighbours make ARP needless, as nobody
    // answers on the far ends.
    const char* setup =
        "ip link set lo up && ip link add d0 type veth peer name p0 && "
        "ip link add d1 type veth peer name p1 && ip link set p0 up && ip link set p1 up && "
        "ip link set d0 up && ip link set d1 up && ip addr add 10.1.0.1/24 dev d0 && "
        "ip addr add 10.2.0.1/24 dev d1 && echo 1 > /proc/sys/net/ipv4/ip_forward && "
        "ip neigh add 10.1.0.2 lladdr 02:00:00:00:01:02 dev d0 nud permanent && "
        "ip neigh add 10.2.0.2 lladdr 02:00:00:00:02:02 dev d1 nud permanent";
    FlowMarkSettings bpf;
    bpf.bpf = true;
    bpf.iptables = "iptables -w";
    bpf.nft = "nft";
    // The order matters: the interfaces must exist before the engine starts, and the program and
    // first generation are looked for after it has.
    ready_ = std::system(setup) == 0 && StartFlowMarks(bpf) == 0 && BpfProgramFd() >= 0 &&
             FirstGenerationInstalled();
    // Set even when the setup failed, so that a broken setup as root fails the tests instead of
    // skipping them.
    root_ = true;
  }
  static void TearDownTestSuite() { StopFlowMarks(); }

  void SetUp() override {
    if (!root_) GTEST_SKIP() << "needs root";
    ASSERT_TRUE(ready_) << "no namespace with the program loaded";
    d0_ = if_nametoindex("d0");
    d1_ = if_nametoindex("d1");
    gateway_ = MacOf("d0");
    // Replaces whatever generation the engine or the previous test left.
    ASSERT_TRUE(SetBpfGeneration(kGeneration));
  }

  // Both directions of the client's flow to the server on `dport`, judged
  // arriving on d0 and leaving by d1.
  void Member(uint8_t protocol, uint16_t dport, uint32_t kind, uint32_t generation = kGeneration,
              uint64_t expires = 0, uint32_t out = 0) {
    // 0 asks for the default of 60 seconds from now, so a test for an expired entry must pass a
    // non-zero time in the past.
    if (expires == 0) expires = NowNs() + 60'000'000'000ull;
    if (out == 0) out = d1_;
    // Addresses and ports are both in network order in this key, hence htons beside Addr.
    zel_flow_key there{Addr("10.1.0.2"), Addr("10.2.0.2"), htons(40000), htons(dport), protocol};
    zel_flow_key back{there.daddr, there.saddr, there.dport, there.sport, protocol};
    // The reverse entry swaps the interfaces along with the addresses and ports. The last two
    // values, the sequence window, are 0 here.
    ASSERT_TRUE(WriteBpfFlows({there, back}, {{generation, kind, d0_, out, expires, 0, 0},
                                               {generation, kind, out, d0_, expires, 0, 0}}));
  }

  // One direction of the client's SMB connection to the server, with its
  // window: the client's (arriving on d0) or the server's (`back`, on d1).
  void SmbDirection(uint32_t seq_start, uint32_t seq_end, bool back = false) {
    // Writes one entry, not a pair, so that each direction can be given or denied a window
    // separately.
    zel_flow_key there{Addr("10.1.0.2"), Addr("10.2.0.2"), htons(40000), htons(445), 6};
    zel_flow_key key = back ? zel_flow_key{there.daddr, there.saddr, there.dport, there.sport, 6} : there;
    const uint32_t in = back ? d1_ : d0_, out = back ? d0_ : d1_;
    ASSERT_TRUE(WriteBpfFlows({key}, {{kGeneration, ZEL_FLOW_SMB, in, out, NowNs() + 60'000'000'000ull,
                                       seq_start, seq_end}}));
  }

  Frame To(uint16_t dport, uint8_t protocol = 6) {
    Frame f;
    f.to = gateway_;
    f.dport = dport;
    f.protocol = protocol;
    return f;
  }
  // The server's segment of the client's connection to `port`, arriving on d1.
  Frame FromServer(uint16_t port = 445) {
    Frame f;
    f.to = MacOf("d1");
    f.saddr = "10.2.0.2";
    f.daddr = "10.1.0.2";
    f.sport = port;
    f.dport = 40000;
    return f;
  }

  // The program's verdict on `frame` arriving on `ingress` (d0 unless given).
  uint32_t Run(const Frame& frame, uint32_t ingress = 0) {
    // Hands the frame to the kernel's test run and keeps what came out in out_, replacing the
    // previous run's bytes; look at out_ before calling Run again.
    std::vector<uint8_t> in = frame.Bytes();
    // Leaves room for a frame that comes out longer than it went in; it is trimmed below to the
    // size the kernel reports.
    out_.assign(in.size() + 64, 0);
    __sk_buff ctx{};
    // The context carries the arrival interface, as no real device delivers this frame.
    ctx.ifindex = ingress != 0 ? ingress : d0_;
    ctx.ingress_ifindex = ctx.ifindex;
    bpf_test_run_opts opts{};
    opts.sz = sizeof opts;
    opts.data_in = in.data();
    opts.data_size_in = static_cast<uint32_t>(in.size());
    opts.data_out = out_.data();
    opts.data_size_out = static_cast<uint32_t>(out_.size());
    opts.ctx_in = &ctx;
    opts.ctx_size_in = sizeof ctx;
    // A failed test run marks the test failed but does not stop it, and a verdict is still
    // returned.
    EXPECT_EQ(bpf_prog_test_run_opts(BpfProgramFd(), &opts), 0) << std::strerror(errno);
    out_.resize(opts.data_size_out);
    return opts.retval;
  }

  // Static, as the suite's setup fills them once for all tests; the members below are new for each
  // test.
  static inline bool root_ = false, ready_ = false;
  uint32_t d0_ = 0, d1_ = 0;
  Mac gateway_{};
  std::vector<uint8_t> out_;
};

TEST_F(FinalFlowProgram, MemberIsRoutedWithItsTtlLoweredAndNewAddresses) {
  Member(6, 5001, ZEL_FLOW_FINAL);
  Frame f = To(5001);
  f.payload.assign(100, 'x');
  ASSERT_EQ(Run(f), static_cast<uint32_t>(TC_ACT_REDIRECT));
  // 34 bytes are the Ethernet and IPv4 headers, the furthest the checks below read.
  ASSERT_GE(out_.size(), 34u);
  EXPECT_EQ(Mac({out_[0], out_[1], out_[2], out_[3], out_[4], out_[5]}), kServerMac);
  EXPECT_EQ(Mac({out_[6], out_[7], out_[8], out_[9], out_[10], out_[11]}), MacOf("d1"));
  EXPECT_EQ(out_[14 + 8], 63);
  // Summing the header with its stored checksum gives 0 only if the checksum was updated along
  // with the TTL.
  EXPECT_EQ(HeaderChecksum(&out_[14], 20), 0) << "the lowered TTL's checksum";

  Member(17, 5003, ZEL_FLOW_FINAL);
  EXPECT_EQ(Run(To(5003, 17)), static_cast<uint32_t>(TC_ACT_REDIRECT));
}

TEST_F(FinalFlowProgram, WhatTheKernelMustSeeGoesTheUsualWay) {
  Member(6, 5001, ZEL_FLOW_FINAL);
  struct Case {
    const char* what;
    void (*change)(Frame&);
  } cases[] = {
      {"SYN", [](Frame& f) { f.tcp_flags = 0x02; }},
      {"SYN-ACK", [](Frame& f) { f.tcp_flags = 0x12; }},
      {"FIN", [](Frame& f) { f.tcp_flags = 0x11; }},
      {"RST", [](Frame& f) { f.tcp_flags = 0x04; }},
      {"another port", [](Frame& f) { f.dport = 5002; }},
      {"a first fragment", [](Frame& f) { f.frag_off = 0x2000; }},
      {"a later fragment", [](Frame& f) { f.frag_off = 0x0010; }},
      {"IP options", [](Frame& f) { f.option_words = 1; }},
      {"TTL 1", [](Frame& f) { f.ttl = 1; }},
      {"a bad header checksum", [](Frame& f) { f.bad_checksum = true; }},
      {"another host's MAC", [](Frame& f) { f.to = {2, 0, 0, 0, 9, 9}; }},
      {"total length 0", [](Frame& f) { f.zero_length = true; }},
      {"UDP to the TCP member's port", [](Frame& f) { f.protocol = 17; }},
  };
  // Each case changes one thing in a frame that would otherwise match, so a refusal points to that
  // change.
  for (const Case& c : cases) {
    Frame f = To(5001);
    c.change(f);
    EXPECT_EQ(Run(f), kUnspec) << c.what;
  }
  // The control: the unchanged frame is still redirected, so the refusals above do not come from a
  // missing entry.
  EXPECT_EQ(Run(To(5001)), static_cast<uint32_t>(TC_ACT_REDIRECT)) << "the member itself";
  EXPECT_EQ(Run(To(5001), d1_), kUnspec) << "arriving on the other interface";
}

TEST_F(FinalFlowProgram, OnlyTheInstalledGenerationWhileUnexpiredAndOnItsRoute) {
  Member(6, 6001, ZEL_FLOW_FINAL, kGeneration - 1);
  EXPECT_EQ(Run(To(6001)), kUnspec) << "an older generation's entry";
  Member(6, 6002, ZEL_FLOW_FINAL, 0);
  EXPECT_EQ(Run(To(6002)), kUnspec) << "a withdrawn entry";
  Member(6, 6003, ZEL_FLOW_FINAL, kGeneration, NowNs() - 1);
  EXPECT_EQ(Run(To(6003)), kUnspec) << "an expired entry";
  Member(6, 6004, ZEL_FLOW_FINAL, kGeneration, 0, d0_);
  EXPECT_EQ(Run(To(6004)), kUnspec) << "judged leaving by another interface than its route";

  Member(6, 6005, ZEL_FLOW_FINAL);
  ASSERT_EQ(Run(To(6005)), static_cast<uint32_t>(TC_ACT_REDIRECT));
  // The entry stays in the map untouched; changing this one word is enough to stop it matching.
  ASSERT_TRUE(SetBpfGeneration(0));
  EXPECT_EQ(Run(To(6005)), kUnspec) << "while no generation is installed";
  ASSERT_TRUE(SetBpfGeneration(kGeneration + 1));
  EXPECT_EQ(Run(To(6005)), kUnspec) << "after the next generation is installed";
  ASSERT_TRUE(SetBpfGeneration(kGeneration));

  Frame unreachable = To(6005);
  unreachable.daddr = "10.2.0.3";  // no neighbour entry
  EXPECT_EQ(Run(unreachable), kUnspec) << "a destination without a neighbour";
}

// An SMB direction's segment passes only when its data lie wholly within the
// window the engine wrote for that direction; a message header, wherever it
// sits, lies outside. A segment without data passes wherever it is.
TEST_F(FinalFlowProgram, SmbSegmentsPassOnlyInsideTheirDirectionsWindow) {
  constexpr uint32_t kRedirect = TC_ACT_REDIRECT;
  enum Data { kBytes, kHeader, kKeepAlive };
  struct Case {
    const char* what;
    // The window runs from start up to but not including end, modulo 2^32. Sequence 1000 with 400
    // bytes exactly fills 1000 to 1400, while 1001 with 400 is one byte too far. From 0xffffff00
    // to 0x100 is 0x200 bytes, so 0xfffffff0 with 0x20 bytes ends at 0x10, inside.
    uint32_t start, end, seq, len;
    uint32_t verdict;
    Data data = kBytes;  // what the payload begins with
    void (*change)(Frame&) = nullptr;
  } cases[] = {
      {"inside", 1000, 1400, 1100, 100, kRedirect},
      {"exactly filling it", 1000, 1400, 1000, 400, kRedirect},
      {"straddling the start", 1000, 1400, 900, 200, kUnspec},
      {"straddling the end", 1000, 1400, 1300, 200, kUnspec},
      {"one byte past the end", 1000, 1400, 1001, 400, kUnspec},
      {"before the window", 1000, 1400, 500, 100, kUnspec},
      {"a header at the end", 1000, 1400, 1400, 64, kUnspec, kHeader},
      {"a header after a keep-alive", 1000, 1400, 1404, 64, kUnspec, kHeader},
      {"a header further on", 1000, 1400, 2100, 64, kUnspec, kHeader},
      {"a header half the sequence space away", 1000, 1400, 0x80000400, 64, kUnspec, kHeader},
      {"a keep-alive at the end", 1000, 1400, 1400, 4, kUnspec, kKeepAlive},
      {"header bytes inside: message data", 1000, 1400, 1100, 100, kRedirect, kHeader},
      {"inside, after TCP options", 1000, 1400, 1000, 400, kRedirect, kBytes,
       [](Frame& f) { f.tcp_option_words = 3; }},
      {"a data offset under the header's", 1000, 1400, 1100, 100, kUnspec, kBytes,
       [](Frame& f) { f.data_offset = 4; }},
      {"a data offset past the packet", 1000, 1400, 1100, 20, kUnspec, kBytes,
       [](Frame& f) { f.data_offset = 15; }},
      {"across 2^32", 0xffffff00, 0x100, 0xfffffff0, 0x20, kRedirect},
      {"filling a window across 2^32", 0xffffff00, 0x100, 0xffffff00, 0x200, kRedirect},
      {"after 2^32, up to the end", 0xffffff00, 0x100, 0x80, 0x80, kRedirect},
      {"after 2^32, straddling the end", 0xffffff00, 0x100, 0xf0, 0x20, kUnspec},
      {"straddling the start before 2^32", 0xffffff00, 0x100, 0xfffffef0, 0x20, kUnspec},
      {"after 2^32, a header at the end", 0xffffff00, 0x100, 0x100, 64, kUnspec, kHeader},
      {"an empty window", 1400, 1400, 1400, 100, kUnspec},
      {"no data, inside", 1000, 1400, 1100, 0, kRedirect},
      {"no data, outside", 1000, 1400, 5000, 0, kRedirect},
      {"no data, an empty window", 1400, 1400, 1400, 0, kRedirect},
  };
  // A NetBIOS session message holding an SMB2 header; a session keep-alive.
  const std::vector<uint8_t> header = {0, 0, 0, 0x40, 0xfe, 'S', 'M', 'B', 0x40, 0};
  const std::vector<uint8_t> keep_alive = {0x85, 0, 0, 0};
  for (const Case& c : cases) {
    // Every case writes the same key, so its window replaces that of the case before.
    SmbDirection(c.start, c.end);
    Frame f = To(445);
    f.seq = c.seq;
    f.payload.assign(c.len, 0x55);
    if (c.data != kBytes) {
      const std::vector<uint8_t>& start = c.data == kHeader ? header : keep_alive;
      // Overwrites the first bytes of the payload, so a case's len must be at least 10 for a
      // header and 4 for a keep-alive.
      std::copy(start.begin(), start.end(), f.payload.begin());
    }
    // Applied last, so a case can override anything set above.
    if (c.change != nullptr) c.change(f);
    EXPECT_EQ(Run(f), c.verdict) << c.what;
  }

  // The window is the client's direction's alone: the server's segments
  // have no entry and are queued, with data or without, until it gets one.
  SmbDirection(1000, 1400);
  Frame reply = FromServer();
  reply.seq = 1100;
  EXPECT_EQ(Run(reply, d1_), kUnspec) << "no data, the other direction";
  reply.payload.assign(100, 0x55);
  EXPECT_EQ(Run(reply, d1_), kUnspec) << "data the client's window would hold, the other direction";
  // An entry with start equal to end holds no data, yet it lets the server's segments without data
  // through, as the last check shows.
  SmbDirection(7000, 7000, true);
  EXPECT_EQ(Run(reply, d1_), kUnspec) << "data, the other direction's empty window";
  reply.payload.clear();
  EXPECT_EQ(Run(reply, d1_), kRedirect) << "no data, the other direction with its entry";
}

// The queue threads' writer puts an SMB flow's window into the entry of the
// judged packet's direction alone, anew whenever it moves; the other
// direction's entry stays as it was; a withdrawal takes both directions.
TEST_F(FinalFlowProgram, WriterKeepsEachSmbDirectionsOwnWindow) {
  constexpr uint32_t kRedirect = TC_ACT_REDIRECT;
  // A port of its own keeps these entries apart from those the other SMB test wrote for 445.
  constexpr uint16_t kPort = 2445;
  // This key takes its ports in host order, unlike zel_flow_key, which needs htons.
  const FlowKey client{6, Addr("10.1.0.2"), Addr("10.2.0.2"), 40000, kPort};
  KernelFlowSets writer;
  // Gives the writer one judged direction and sends at once, so the following check sees the
  // result. For the server the key and both interfaces are reversed.
  auto add = [&](bool from_server, uint32_t seq_start, uint32_t seq_end) {
    FinalFlow f;
    f.generation = kGeneration;
    f.kind = FlowKind::Smb;
    f.key = from_server ? client.Reversed() : client;
    f.in_ifindex = from_server ? d1_ : d0_;
    f.out_ifindex = from_server ? d0_ : d1_;
    f.seq_start = seq_start;
    f.seq_end = seq_end;
    writer.Add(f);
    writer.Send();
  };
  auto client_at = [&](uint32_t seq) {
    Frame f = To(kPort);
    f.seq = seq;
    f.payload.assign(100, 0x55);
    return Run(f);
  };
  // A length of 0 makes a bare acknowledgement, which needs an entry but not a place in its
  // window.
  auto server_at = [&](uint32_t seq, size_t len) {
    Frame f = FromServer(kPort);
    f.seq = seq;
    f.payload.assign(len, 0x55);
    return Run(f, d1_);
  };

  add(false, 1000, 1400);
  EXPECT_EQ(client_at(1100), kRedirect) << "inside the client's window";
  EXPECT_EQ(server_at(1100, 100), kUnspec) << "the server's data: no entry of its own";
  EXPECT_EQ(server_at(1100, 0), kUnspec) << "the server's acknowledgement: no entry of its own";
  add(false, 1400, 1800);
  // The new window, 1400 to 1800, replaces the old one rather than extending it, so 1100 is now
  // outside.
  EXPECT_EQ(client_at(1100), kUnspec) << "the window moved within the second";
  EXPECT_EQ(client_at(1500), kRedirect) << "inside the moved window";
  add(true, 7000, 7400);
  EXPECT_EQ(server_at(7100, 100), kRedirect) << "inside the server's own window";
  // Adding the server's window must not disturb the client's entry, still 1400 to 1800.
  EXPECT_EQ(client_at(1500), kRedirect) << "the client's window stays";
  // Given the client's key alone, yet the server's entry must go too, as the last check confirms.
  writer.Remove(client, false);
  writer.Send();
  EXPECT_EQ(client_at(1500), kUnspec) << "the client's window withdrawn";
  EXPECT_EQ(server_at(7100, 100), kUnspec) << "the server's window withdrawn";
}

}  // namespace
