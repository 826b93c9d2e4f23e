#include "flow_marks.h"

#include <arpa/inet.h>
#include <linux/netfilter.h>
#include <linux/netfilter/nf_tables.h>
#include <linux/netfilter/nfnetlink.h>
#include <linux/netlink.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

#include "flow_bpf.h"
#include "rule_store.h"
#include "zel_conf.h"
#include "zel_proc.h"

namespace {

using Clock = std::chrono::steady_clock;
// A refresh is a burst of messages: a generation is installed only once the
// rules have stood this long, so a burst costs one emptying of the chain.
constexpr auto kQuiet = std::chrono::milliseconds(300);
constexpr auto kPoll = std::chrono::milliseconds(100);
// Keys a generation's set holds at most; a full set refuses new flows, which
// then stay queued.
constexpr unsigned kSetSize = 262144;
// A flow asks again for its keys this long after it last asked.
constexpr auto kAskAgain = std::chrono::seconds(1);
constexpr size_t kRecentSlots = 4096;
// Changes are sent once this many are waiting, whatever the batch holds.
constexpr size_t kSendAt = 256;
// New interfaces get the program this often.
constexpr auto kRescan = std::chrono::seconds(1);
const char* const kTable = "zel";
// Names the accept rule in FORWARD for whoever lists it.
const char* const kComment = "zel final flows";

FlowMarkSettings g_Settings;
std::thread g_Keeper;
std::mutex g_Lock;  // installing and emptying; the wait below
std::condition_variable g_Wake;
bool g_Stop = false;
bool g_Broken = false;  // the table could not be changed: nothing is installed any more
// The program carries final flows (else the sets); set before any generation.
std::atomic<bool> g_Bpf{false};
uint32_t g_Generation = 0;  // the last one installed, 0: none yet
// Store version (upper 40 bits) and generation (lower 24) in one word, so a
// queue thread reads a matching pair; 0: none installed.
std::atomic<uint64_t> g_Current{0};
std::atomic<bool> g_Replay{false};

// An SMB flow passes by its directions' stream windows, which only the
// program holds.
bool Windowed(const FinalFlow& f) { return f.kind == FlowKind::Smb && f.key.protocol == 6; }

// The sequence number and data length of the TCP segment at `ip` (`len`
// bytes, the IPv4 total length applied); false when its headers do not fit.
bool TcpData(const unsigned char* ip, uint32_t len, uint32_t* seq, uint32_t* data) {
  uint32_t ihl = (ip[0] & 0x0fu) * 4;
  if (len < ihl + 20) return false;
  uint32_t headers = ihl + (ip[ihl + 12] >> 4) * 4u;
  if (headers < ihl + 20 || headers > len) return false;
  const unsigned char* s = ip + ihl + 4;
  *seq = static_cast<uint32_t>(s[0]) << 24 | s[1] << 16 | s[2] << 8 | s[3];
  *data = len - headers;
  return true;
}

constexpr unsigned char kTcpFin = 0x01, kTcpSyn = 0x02, kTcpRst = 0x04;

// The transport ports and, for TCP, the flags of an IPv4 packet whose
// transport header the kernel's rules can read (not a later fragment); false
// when they cannot.
bool TransportOf(const unsigned char* ip, uint32_t len, FlowKey* key, unsigned char* tcp_flags) {
  if (len < 20 || ip[0] >> 4 != 4) return false;
  uint32_t ihl = (ip[0] & 0x0fu) * 4;
  if (((ip[6] << 8 | ip[7]) & 0x1fff) != 0) return false;
  key->protocol = ip[9];
  if (key->protocol == 6) {
    if (len < ihl + 14) return false;
    *tcp_flags = ip[ihl + 13];
  } else if (key->protocol != 17 || len < ihl + 4) {
    return false;
  }
  std::memcpy(&key->saddr, ip + 12, 4);
  std::memcpy(&key->daddr, ip + 16, 4);
  key->sport = static_cast<uint16_t>(ip[ihl] << 8 | ip[ihl + 1]);
  key->dport = static_cast<uint16_t>(ip[ihl + 2] << 8 | ip[ihl + 3]);
  return true;
}

int Run(const std::string& prefix, std::vector<std::string> args, bool quiet = false) {
  std::vector<std::string> argv = zel::SplitCommand(prefix);
  argv.insert(argv.end(), args.begin(), args.end());
  zel::ProcOptions opts;
  opts.capture_limit = 4096;
  zel::ProcResult r = zel::RunProgram(argv, opts);
  if (r.status != 0 && !quiet) {
    std::string text;
    for (const auto& a : argv) text += a + " ";
    std::fprintf(stderr, "zel_module: '%s' failed (%d): %s\n", text.c_str(), r.status,
                 r.output.c_str());
  }
  return r.status == 0 ? 0 : -1;
}
int Iptables(std::vector<std::string> args, bool quiet = false) {
  return Run(g_Settings.iptables, std::move(args), quiet);
}
int Nft(const std::string& script, bool quiet = false) { return Run(g_Settings.nft, {script}, quiet); }

std::string Hex(uint32_t v) {
  char buf[16];
  std::snprintf(buf, sizeof(buf), "0x%08x", v);
  return buf;
}

std::string SetName(const char* kind, uint32_t generation) {
  return std::string(kind) + "_" + std::to_string(generation);
}
const char* SetKind(uint8_t protocol) { return protocol == 17 ? "udp" : "tcp"; }

// The table's one chain: it clears bits of ours a packet brings from
// elsewhere, then (once a generation is installed) marks the members of that
// generation's sets. Members are looked up in the base chain itself, not in
// a chain jumped to: every forwarded packet passes here.
std::string ChainStart() {
  return std::string("flush chain ip ") + kTable + " final; add rule ip " + kTable +
         " final meta mark & " + Hex(kFlowMarkFinal) + " != 0 meta mark set meta mark & " +
         Hex(~kFlowMarkFinal);
}
std::string TableScript() {
  return std::string("add table ip ") + kTable + "; add chain ip " + kTable +
         " final { type filter hook forward priority filter - 10; policy accept; }; " +
         ChainStart();
}

// Segments that open or close a connection never match: they are queued.
std::string GenerationScript(uint32_t g, uint32_t old) {
  std::string s;
  for (const char* kind : {"tcp", "udp"})
    s += "add set ip " + std::string(kTable) + " " + SetName(kind, g) +
         " { type ipv4_addr . ipv4_addr . inet_service . inet_service; flags timeout; timeout " +
         std::to_string(kFlowKeyTimeout.count()) + "s; size " + std::to_string(kSetSize) + "; }; ";
  s += ChainStart() + "; ";
  const std::string rule = "add rule ip " + std::string(kTable) + " final ";
  const std::string tcp = "tcp flags & (fin | syn | rst) == 0 ip saddr . ip daddr . tcp sport . tcp dport @";
  s += rule + tcp + SetName("tcp", g) + " meta mark set meta mark | " + Hex(kFlowMarkFinal) + " accept; ";
  s += rule + "ip saddr . ip daddr . udp sport . udp dport @" + SetName("udp", g) +
       " meta mark set meta mark | " + Hex(kFlowMarkFinal) + " accept";
  if (old != 0)
    for (const char* kind : {"tcp", "udp"})
      s += "; delete set ip " + std::string(kTable) + " " + SetName(kind, old);
  return s;
}

// The accept of marked packets, at the head of FORWARD (before the queue
// rule) without a chain of its own: one jump less for every packet.
int AcceptRule(const char* op, bool quiet = false) {
  return Iptables({op, "FORWARD", "-m", "mark", "--mark", Hex(kFlowMarkFinal) + "/" + Hex(kFlowMarkFinal),
                   "-m", "comment", "--comment", kComment, "-j", "ACCEPT"},
                  quiet);
}

// Under g_Lock. When the table or the map cannot be changed, final flows end
// for the engine's life: the accept or the program goes, so no member passes
// under rules it was not judged by, and every packet is queued.
void GiveUpLocked() {
  g_Broken = true;
  g_Current.store(0, std::memory_order_release);
  if (g_Bpf)
    DetachBpfFlows();
  else
    AcceptRule("-D");
  std::fprintf(stderr, "zel_module: final flows off: every packet is queued\n");
}

void EmptyChainLocked() {
  uint64_t was = g_Current.exchange(0, std::memory_order_acq_rel);
  if (was == 0) return;
  if (g_Bpf ? !SetBpfGeneration(0) : Nft(ChainStart()) != 0) GiveUpLocked();
}

void InstallLocked(uint64_t version) {
  uint32_t g = NextFlowGeneration(g_Generation);
  if (g_Bpf ? !SetBpfGeneration(g) : Nft(GenerationScript(g, g_Generation)) != 0)
    return GiveUpLocked();
  g_Generation = g;
  g_Current.store(version << 24 | g, std::memory_order_release);
}

// Rule store hook: runs on the channel thread before a snapshot is published.
void BeforePublish() {
  std::lock_guard<std::mutex> lock(g_Lock);
  EmptyChainLocked();
}

void KeeperLoop() {
  uint64_t seen = ~0ull;
  Clock::time_point changed = Clock::now(), scanned = changed;
  std::unique_lock<std::mutex> lock(g_Lock);
  while (!g_Stop) {
    g_Wake.wait_for(lock, kPoll);
    if (g_Stop) break;
    if (g_Bpf && !g_Broken && Clock::now() - scanned >= kRescan) {
      AttachBpfToNewInterfaces();
      scanned = Clock::now();
    }
    uint64_t version = RuleStoreReader()->version & 0xffffffffffull;
    if (version != seen) {
      seen = version;
      changed = Clock::now();
      continue;
    }
    uint64_t current = g_Current.load(std::memory_order_relaxed);
    if (g_Broken || (current != 0 && current >> 24 == version) || Clock::now() - changed < kQuiet)
      continue;
    // Still the newest: a publication waits for g_Lock before it goes out.
    InstallLocked(version);
  }
}

uint32_t InstalledGeneration() {
  return static_cast<uint32_t>(g_Current.load(std::memory_order_acquire) & 0xffffff);
}

// One slot per UDP flow end pair, the lower end first; `seen` bit 0: the lower
// end sent, bit 1: the higher end sent.
struct UdpSlot {
  uint64_t version = 0;
  uint64_t low = 0, high = 0;  // address << 16 | port
  uint8_t seen = 0;
};
constexpr size_t kUdpSlots = 1024;

// Netlink message building (nfnetlink, nf_tables subsystem).
size_t BeginMessage(std::string& b, uint16_t type, uint16_t flags, uint32_t seq, uint8_t family,
                    uint16_t res_id) {
  size_t at = b.size();
  nlmsghdr h{0, type, static_cast<uint16_t>(NLM_F_REQUEST | flags), seq, 0};
  nfgenmsg g{family, NFNETLINK_V0, htons(res_id)};
  b.append(reinterpret_cast<const char*>(&h), sizeof h);
  b.append(reinterpret_cast<const char*>(&g), sizeof g);
  return at;
}
void EndMessage(std::string& b, size_t at) {
  auto len = static_cast<uint32_t>(b.size() - at);
  std::memcpy(&b[at], &len, sizeof len);
}
void PutAttribute(std::string& b, uint16_t type, const void* data, size_t len) {
  nlattr a{static_cast<uint16_t>(NLA_HDRLEN + len), type};
  b.append(reinterpret_cast<const char*>(&a), sizeof a);
  b.append(static_cast<const char*>(data), len);
  b.append(NLA_ALIGN(len) - len, '\0');
}
size_t BeginNest(std::string& b, uint16_t type) {
  size_t at = b.size();
  nlattr a{0, static_cast<uint16_t>(type | NLA_F_NESTED)};
  b.append(reinterpret_cast<const char*>(&a), sizeof a);
  return at;
}
void EndNest(std::string& b, size_t at) {
  auto len = static_cast<uint16_t>(b.size() - at);
  std::memcpy(&b[at], &len, sizeof len);
}

// A key as the set's concatenation holds it: each field in network order,
// padded to four bytes.
std::array<unsigned char, 16> KeyBytes(const FlowKey& k) {
  std::array<unsigned char, 16> out{};
  std::memcpy(&out[0], &k.saddr, 4);
  std::memcpy(&out[4], &k.daddr, 4);
  uint16_t sport = htons(k.sport), dport = htons(k.dport);
  std::memcpy(&out[8], &sport, 2);
  std::memcpy(&out[12], &dport, 2);
  return out;
}

// One message changing both directions of a flow in one set.
void PutElements(std::string& b, uint8_t msg, const std::string& set, const FlowKey& key,
                 uint32_t seq) {
  size_t at = BeginMessage(b, static_cast<uint16_t>(NFNL_SUBSYS_NFTABLES << 8 | msg),
                           msg == NFT_MSG_NEWSETELEM ? NLM_F_CREATE : 0, seq, NFPROTO_IPV4, 0);
  PutAttribute(b, NFTA_SET_ELEM_LIST_TABLE, kTable, std::strlen(kTable) + 1);
  PutAttribute(b, NFTA_SET_ELEM_LIST_SET, set.c_str(), set.size() + 1);
  size_t list = BeginNest(b, NFTA_SET_ELEM_LIST_ELEMENTS);
  for (const FlowKey& k : {key, key.Reversed()}) {
    size_t elem = BeginNest(b, NFTA_LIST_ELEM);
    size_t value = BeginNest(b, NFTA_SET_ELEM_KEY);
    auto bytes = KeyBytes(k);
    PutAttribute(b, NFTA_DATA_VALUE, bytes.data(), bytes.size());
    EndNest(b, value);
    EndNest(b, elem);
  }
  EndNest(b, list);
  EndMessage(b, at);
}

// Both ends of a flow in one order, whichever direction asks.
FlowKey Normalised(const FlowKey& k) {
  auto a = std::tie(k.saddr, k.sport), b = std::tie(k.daddr, k.dport);
  return b < a ? k.Reversed() : k;
}

}  // namespace

uint32_t NextFlowGeneration(uint32_t last) { return last >= kMaxFlowGeneration ? 1 : last + 1; }

uint32_t FlowGeneration(uint64_t store_version) {
  if (g_Replay.load(std::memory_order_relaxed)) return 1;
  uint64_t current = g_Current.load(std::memory_order_acquire);
  if (current == 0 || current >> 24 != (store_version & 0xffffffffffull)) return 0;
  return static_cast<uint32_t>(current & 0xffffff);
}

void UpdateFlowSets(FlowSets& sets, const unsigned char* ip, uint32_t len, bool accepted,
                    const FinalFlow& final_flow) {
  FlowKey key;
  unsigned char flags = 0;
  if (TransportOf(ip, len, &key, &flags) && key.protocol == 6 &&
      (flags & (kTcpFin | kTcpSyn | kTcpRst)) != 0) {
    sets.Remove(key, (flags & kTcpSyn) == 0);
    return;
  }
  if (accepted && final_flow.generation != 0) sets.Add(final_flow);
}

KernelFlowSets::KernelFlowSets() : recent_(new Recent[kRecentSlots]) {}

KernelFlowSets::~KernelFlowSets() {
  if (fd_ >= 0) close(fd_);
}

KernelFlowSets::Recent& KernelFlowSets::RecentSlot(const FlowKey& key) {
  uint64_t h = (static_cast<uint64_t>(key.saddr) << 32 | key.daddr) * 0x9e3779b97f4a7c15ull ^
               (static_cast<uint64_t>(key.sport) << 16 | key.dport) * 0xc2b2ae3d27d4eb4full;
  return recent_[(h >> 40) % kRecentSlots];
}

// The same as was added within the last second. Two empty windows are the
// same: the program passes no data by either.
bool KernelFlowSets::AddedLately(const Recent& slot, const FinalFlow& flow, bool reversed,
                                 Clock::time_point now) const {
  if (slot.generation != flow.generation || slot.kind != flow.kind || now - slot.at >= kAskAgain)
    return false;
  if (!Windowed(flow)) return true;
  const bool empty = slot.seq_start == slot.seq_end && flow.seq_start == flow.seq_end;
  // A window that only starts later within the one put in is held by it:
  // what lies between was judged data of the same message.
  const bool covered = slot.seq_end == flow.seq_end &&
                       flow.seq_start - slot.seq_start <= slot.seq_end - slot.seq_start;
  return slot.reversed == reversed && (empty || covered);
}

void KernelFlowSets::Add(const FinalFlow& flow) {
  if (Windowed(flow) && !g_Bpf.load(std::memory_order_relaxed)) return;
  const FlowKey normal = Normalised(flow.key);
  const bool reversed = !(normal == flow.key);
  Recent& slot = RecentSlot(normal);
  const auto now = Clock::now();
  if (slot.key == normal && (slot.closed || AddedLately(slot, flow, reversed, now))) return;
  slot = {normal, flow.generation, flow.kind, reversed, flow.seq_start, flow.seq_end, now, false};
  changes_.push_back({flow, 0});
  if (changes_.size() >= kSendAt) Send();
}

void KernelFlowSets::Remove(const FlowKey& key, bool closing) {
  const FlowKey normal = Normalised(key);
  Recent& slot = RecentSlot(normal);
  slot = {};
  if (closing) {
    slot.key = normal;
    slot.at = Clock::now();
    slot.closed = true;
  }
  uint32_t generation = InstalledGeneration();
  if (generation == 0) return;  // nothing passes now; the next generation starts empty
  FinalFlow withdrawn;
  withdrawn.key = key;
  changes_.push_back({withdrawn, generation});
  if (changes_.size() >= kSendAt) Send();
}

void KernelFlowSets::Send() {
  if (changes_.empty()) return;
  if (g_Bpf.load(std::memory_order_relaxed))
    SendToProgram();
  else
    SendToSets();
  changes_.clear();
}

namespace {

zel_flow_key ProgramKey(const FlowKey& k) {
  return {k.saddr, k.daddr, htons(k.sport), htons(k.dport), k.protocol};
}

// The entry of `f`'s direction, or (`reversed`) of the other one.
zel_flow_value ProgramValue(const FinalFlow& f, bool reversed, uint64_t expires) {
  zel_flow_value v{};
  v.generation = f.generation;
  v.kind = Windowed(f) ? ZEL_FLOW_SMB : ZEL_FLOW_FINAL;
  v.in_ifindex = reversed ? f.out_ifindex : f.in_ifindex;
  v.out_ifindex = reversed ? f.in_ifindex : f.out_ifindex;
  v.expires_ns = expires;
  if (Windowed(f)) {
    v.seq_start = f.seq_start;
    v.seq_end = f.seq_end;
  }
  return v;
}

uint64_t MonotonicNs() {
  timespec t{};
  clock_gettime(CLOCK_MONOTONIC, &t);
  return static_cast<uint64_t>(t.tv_sec) * 1000000000ull + static_cast<uint64_t>(t.tv_nsec);
}

}  // namespace

void KernelFlowSets::SendToProgram() {
  // The program's clock is CLOCK_MONOTONIC too.
  const uint64_t expires =
      MonotonicNs() + static_cast<uint64_t>(std::chrono::nanoseconds(kFlowKeyTimeout).count());
  std::vector<zel_flow_key> keys;
  std::vector<zel_flow_value> values;
  keys.reserve(changes_.size() * 2);
  values.reserve(changes_.size() * 2);
  for (const Change& c : changes_) {
    const FinalFlow& f = c.flow;
    const bool add = c.installed == 0;
    if (add && !(BpfForwards(f.in_ifindex) && BpfForwards(f.out_ifindex))) continue;
    keys.push_back(ProgramKey(f.key));
    values.push_back(add ? ProgramValue(f, false, expires) : zel_flow_value{});
    // An SMB window is its direction's alone; a withdrawal takes both.
    if (add && Windowed(f)) continue;
    keys.push_back(ProgramKey(f.key.Reversed()));
    values.push_back(add ? ProgramValue(f, true, expires) : zel_flow_value{});
  }
  // A refused write leaves a flow queued (its next packet asks again after a
  // second) or, for a withdrawal, keeps an entry of a generation that its
  // closing segment no longer reaches; then final flows end.
  if (!WriteBpfFlows(keys, values)) {
    std::lock_guard<std::mutex> lock(g_Lock);
    if (!g_Broken) GiveUpLocked();
  }
}

void KernelFlowSets::SendToSets() {
  // In the order the packets asked, as one transaction. One refused change
  // (a full set, a generation just replaced) undoes all of it: then the
  // withdrawals go again alone (they cannot be refused), and a flow whose
  // addition was undone asks again with its next packet after a second.
  std::string all, removals;
  for (const Change& c : changes_) {
    const FinalFlow& f = c.flow;
    if (c.installed == 0) {
      PutElements(all, NFT_MSG_NEWSETELEM, SetName(SetKind(f.key.protocol), f.generation), f.key,
                  ++seq_);
      continue;
    }
    // Added first, so the removal never fails on a key that is not there (a
    // failed message would undo the whole transaction).
    const std::string set = SetName("tcp", c.installed);
    for (std::string* to : {&all, &removals}) {
      PutElements(*to, NFT_MSG_NEWSETELEM, set, f.key, ++seq_);
      PutElements(*to, NFT_MSG_DELSETELEM, set, f.key, ++seq_);
    }
  }
  if (!SendBatch(all) && !removals.empty()) SendBatch(removals);
}

bool KernelFlowSets::SendBatch(const std::string& messages) {
  if (fd_ < 0) {
    fd_ = socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_NETFILTER);
    if (fd_ < 0) return false;
    int on = 1;  // a refusal returns only its header, not the whole message
    setsockopt(fd_, SOL_NETLINK, NETLINK_CAP_ACK, &on, sizeof on);
  }
  std::string batch;
  batch.reserve(messages.size() + 64);
  EndMessage(batch, BeginMessage(batch, NFNL_MSG_BATCH_BEGIN, 0, ++seq_, AF_UNSPEC,
                                 NFNL_SUBSYS_NFTABLES));
  batch += messages;
  EndMessage(batch, BeginMessage(batch, NFNL_MSG_BATCH_END, 0, ++seq_, AF_UNSPEC,
                                 NFNL_SUBSYS_NFTABLES));
  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  if (sendto(fd_, batch.data(), batch.size(), 0, reinterpret_cast<sockaddr*>(&kernel),
             sizeof kernel) < 0)
    return false;
  // The kernel answers only refusals, before sendto returns: a set that is
  // full or gone leaves those flows queued, which is always sound.
  bool taken = true;
  alignas(nlmsghdr) char answer[4096];
  for (ssize_t n; (n = recv(fd_, answer, sizeof answer, MSG_DONTWAIT)) > 0;) {
    int left = static_cast<int>(n);
    for (auto* h = reinterpret_cast<nlmsghdr*>(answer); NLMSG_OK(h, left); h = NLMSG_NEXT(h, left))
      if (h->nlmsg_type == NLMSG_ERROR &&
          static_cast<const nlmsgerr*>(NLMSG_DATA(h))->error != 0)
        taken = false;
  }
  return taken;
}

void ReplayFlowSets::Add(const FinalFlow& flow) {
  if (Windowed(flow)) {
    smb_[flow.key] = {flow.seq_start, flow.seq_end};
    return;
  }
  final_.insert(flow.key);
  final_.insert(flow.key.Reversed());
}

void ReplayFlowSets::Remove(const FlowKey& key, bool) {
  for (const FlowKey& k : {key, key.Reversed()}) {
    final_.erase(k);
    smb_.erase(k);
  }
}

bool ReplayFlowSets::KernelAccepts(const unsigned char* ip, uint32_t len) const {
  FlowKey key;
  unsigned char flags = 0;
  if (!TransportOf(ip, len, &key, &flags)) return false;
  if (key.protocol == 6 && (flags & (kTcpFin | kTcpSyn | kTcpRst)) != 0) return false;
  if (final_.count(key) != 0) return true;
  auto smb = smb_.find(key);
  uint32_t seq = 0, data = 0;
  return smb != smb_.end() && TcpData(ip, len, &seq, &data) &&
         zel_smb_segment_passes(seq, data, smb->second.start, smb->second.end) != 0;
}

bool UdpFlowPassedBothWays(uint64_t store_version, uint32_t saddr, uint32_t daddr, uint16_t sport,
                           uint16_t dport) {
  thread_local std::array<UdpSlot, kUdpSlots> slots;
  const uint64_t from = static_cast<uint64_t>(saddr) << 16 | sport;
  const uint64_t to = static_cast<uint64_t>(daddr) << 16 | dport;
  const uint64_t low = std::min(from, to), high = std::max(from, to);
  const uint8_t bit = from == low ? 1 : 2;
  uint64_t h = (low * 0x9e3779b97f4a7c15ull) ^ (high * 0xc2b2ae3d27d4eb4full);
  UdpSlot& slot = slots[(h >> 32) % kUdpSlots];
  if (slot.version != store_version || slot.low != low || slot.high != high)
    slot = {store_version, low, high, 0};
  slot.seen |= bit;
  // A datagram to itself (same address and port) has one end: never final.
  return slot.seen == 3;
}

void SetReplayFlowMarks(bool on) { g_Replay.store(on); }

int StartFlowMarks(const FlowMarkSettings& settings) {
  g_Settings = settings;
  g_Generation = 0;
  g_Broken = false;
  // Left by an engine that died: its members must not outlive it.
  Nft(std::string("delete table ip ") + kTable, true);
  for (int i = 0; i < 8 && AcceptRule("-D", true) == 0; ++i) {
  }
  RemoveLeftBpfFilters();
  g_Bpf = settings.bpf && StartBpfFlows(settings.bpf_links) == 0;
  if (settings.bpf && !g_Bpf)
    std::fprintf(stderr, "zel_module: final flows go through the nftables sets instead\n");
  if (!g_Bpf && (Nft(TableScript()) != 0 || AcceptRule("-I") != 0)) {
    StopFlowMarks();
    return -1;
  }
  g_Stop = false;
  SetBeforePublish(&BeforePublish);
  g_Keeper = std::thread(KeeperLoop);
  return 0;
}

void StopFlowMarks() {
  if (g_Settings.iptables.empty()) return;
  SetBeforePublish(nullptr);
  {
    std::lock_guard<std::mutex> lock(g_Lock);
    g_Stop = true;
    g_Current.store(0, std::memory_order_release);
  }
  g_Wake.notify_all();
  if (g_Keeper.joinable()) g_Keeper.join();
  if (g_Bpf) {
    ReleaseBpfFlows();
    g_Bpf = false;
  } else {
    AcceptRule("-D", true);
    Nft(std::string("delete table ip ") + kTable, true);
  }
  g_Settings = {};
}
