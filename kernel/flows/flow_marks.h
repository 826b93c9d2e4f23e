// Final flows: a flow whose verdict nothing later can change leaves the queue
// and is passed by the kernel itself, in one of two ways.
//
// BPF (flow_bpf.h, the default): the queue thread that judged such a flow's
// packet puts the flow's keys (its addresses and ports, both directions, each
// with the interfaces it was judged arriving on and leaving by) into the map
// of a tc program on the gateway's interfaces, which forwards a member's
// packets before netfilter. Of an SMB flow only the judged packet's direction
// goes in, with its stream window: the program passes only the segments whose
// data lie wholly within it (message data the analyser judged already) and
// those without data. The map's entries carry their generation; the program
// passes only those of the installed one.
//
// Sets: the keys go into an nftables set of the table "zel": tcp_N or udp_N
// of the installed generation N. That table's chain "final" (forward hook,
// before the iptables filter table) marks a member's packets (packet mark bit
// 30) and an iptables rule at the head of FORWARD, before the queue rule,
// accepts a marked packet; the rest is still queued. The sets hold no stream
// window, so an SMB flow is never a member there: all its segments are
// queued. The sets stay out of iptables' own table: iptables would list (and
// save) a rule reading a set without its lookup.
//
// A TCP segment that opens or closes a connection (SYN, FIN, RST) is never a
// member's: it is queued and withdraws the connection's keys, so a reused
// address and port pair is judged anew. Keys expire kFlowKeyTimeout after
// they were put in: an idle flow's next packet is judged again and puts them
// back.
//
// Every new rule snapshot (refresh, pause, any rule change) first withdraws
// every key (the program's generation word goes to 0, or the rules that read
// the sets leave the chain), so no flow keeps a verdict from old rules; once
// the rules have been quiet for a moment a new generation is installed. The
// engine's start and stop remove the program or the table, so a restart
// begins with no member. No connection tracking is involved.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <tuple>
#include <vector>

inline constexpr uint32_t kFlowMarkFinal = 0x40000000;
inline constexpr std::chrono::seconds kFlowKeyTimeout{300};

enum class FlowKind {
  Final,  // no later packet can change a decision or add a log entry
  Smb,    // only segments within its direction's stream window cannot
};

struct FlowMarkSettings {
  bool bpf = false;      // the tc program; where it cannot load, the sets
  bool bpf_links = true;  // attached through links where the kernel has them, else tc filters
  std::string iptables;  // command prefix, e.g. "iptables -w"
  std::string nft;       // command prefix, e.g. "nft"
};

// Loads the program, or installs the table and the accept rule (after the
// queue hook, so it comes first). 0, or -1 with a message (final flows stay
// off; the engine runs on).
int StartFlowMarks(const FlowMarkSettings& settings);
// Removes the program or the rules and the table, and stops the thread; after
// the queue threads stopped. Safe when not started.
void StopFlowMarks();

// The generation whose sets a flow judged on the snapshot of `store_version`
// goes into, or 0 when final flows are off or that snapshot's generation is
// not installed.
uint32_t FlowGeneration(uint64_t store_version);

// One direction of a flow: addresses in network order, ports in host order.
struct FlowKey {
  uint8_t protocol = 0;  // 6 TCP, 17 UDP
  uint32_t saddr = 0, daddr = 0;
  uint16_t sport = 0, dport = 0;
  FlowKey Reversed() const { return {protocol, daddr, saddr, dport, sport}; }
  auto Tie() const { return std::tie(protocol, saddr, daddr, sport, dport); }
  bool operator<(const FlowKey& o) const { return Tie() < o.Tie(); }
  bool operator==(const FlowKey& o) const { return Tie() == o.Tie(); }
};

// What the pipeline found for an accepted packet whose flow is final.
struct FinalFlow {
  uint32_t generation = 0;  // 0: nothing to add
  FlowKind kind = FlowKind::Final;
  FlowKey key;
  // The interfaces the packet arrived on and leaves by (0: not known; then
  // the BPF program passes none of the flow's packets).
  uint32_t in_ifindex = 0, out_ifindex = 0;
  // Smb: the stream window of the packet's direction (`key`) alone. Its
  // segments lying wholly within [seq_start, seq_end) (sequence numbers,
  // wrapping) hold only message data already judged; anything else,
  // every message header included, is queued. The other direction's
  // entry is left as it is.
  uint32_t seq_start = 0, seq_end = 0;
};

// The kernel's sets as a queue thread changes them.
class FlowSets {
 public:
  virtual ~FlowSets() = default;
  // Both directions of the flow become members of its generation; of an Smb
  // flow the packet's direction alone, with its window (replacing the one
  // it had).
  virtual void Add(const FinalFlow& flow) = 0;
  // Both directions of `key`'s flow stop being members of every kind (of
  // the generation installed now); `closing`: its connection ends (FIN, RST)
  // rather than begins (SYN).
  virtual void Remove(const FlowKey& key, bool closing) = 0;
};

// After a packet's verdict (the IPv4 packet at `ip`, `len` bytes): a TCP
// segment that opens or closes a connection withdraws its keys; an accepted
// packet of a final flow adds them.
void UpdateFlowSets(FlowSets& sets, const unsigned char* ip, uint32_t len, bool accepted,
                    const FinalFlow& final_flow);

// A queue thread's writer: changes collected while a receive batch is
// judged, sent to the kernel in order (one netlink transaction, or one map
// update) before the batch's verdicts. A flow added in the last second is
// not added again (its packets queued before the kernel took it over each
// ask) unless an SMB direction's window changed, nor a connection whose end
// was seen (its last acknowledgements would put the keys back until they
// expire). On the sets an SMB flow is not added at all.
class KernelFlowSets final : public FlowSets {
 public:
  KernelFlowSets();
  ~KernelFlowSets() override;
  KernelFlowSets(const KernelFlowSets&) = delete;
  KernelFlowSets& operator=(const KernelFlowSets&) = delete;

  void Add(const FinalFlow& flow) override;
  void Remove(const FlowKey& key, bool closing) override;
  void Send();

 private:
  struct Recent {
    FlowKey key;  // the flow's, in Normalised order
    uint32_t generation = 0;
    FlowKind kind = FlowKind::Final;
    // Smb: the direction added (`key` reversed or not) and its window.
    bool reversed = false;
    uint32_t seq_start = 0, seq_end = 0;
    std::chrono::steady_clock::time_point at;
    bool closed = false;
  };
  bool AddedLately(const Recent& slot, const FinalFlow& flow, bool reversed,
                   std::chrono::steady_clock::time_point now) const;
  struct Change {
    FinalFlow flow;  // generation 0: a withdrawal (of the generation installed)
    uint32_t installed = 0;
  };
  Recent& RecentSlot(const FlowKey& key);
  void SendToSets();
  void SendToProgram();
  // One transaction; false when the kernel refused any of it.
  bool SendBatch(const std::string& messages);

  int fd_ = -1;
  uint32_t seq_ = 0;
  std::vector<Change> changes_;  // in the order the packets asked
  std::unique_ptr<Recent[]> recent_;
};

// Replay: the kernel's final-flow rules in code (generation 1 always counts
// as installed), applied before the pipeline to prove them equivalent: the
// sets' for final flows, the program's stream windows for SMB flows. The BPF
// program passes a part of what this passes (it adds conditions on the
// interfaces, fragments, options, TTL and route), never more; the sets pass
// no SMB segment.
class ReplayFlowSets final : public FlowSets {
 public:
  void Add(const FinalFlow& flow) override;
  void Remove(const FlowKey& key, bool closing) override;
  // Whether the chains accept the packet at `ip` (`len` bytes, the IPv4
  // total length applied) unqueued.
  bool KernelAccepts(const unsigned char* ip, uint32_t len) const;

 private:
  struct Window {
    uint32_t start = 0, end = 0;
  };
  std::set<FlowKey> final_;        // the TCP and UDP sets
  std::map<FlowKey, Window> smb_;  // SMB directions and their windows
};

// Records that a UDP datagram (`saddr`:`sport` to `daddr`:`dport`, network
// order addresses) passed on the snapshot of `store_version`, and tells whether
// the other direction passed on that snapshot too: only then may the flow be
// final, since a reply is judged on its own addresses, ports and MAC. The
// memory is per queue thread (both directions of a flow share a queue under
// the address-pair hash; elsewhere the flow is simply never final) and a
// slot another flow takes is forgotten.
bool UdpFlowPassedBothWays(uint64_t store_version, uint32_t saddr, uint32_t daddr, uint16_t sport,
                           uint16_t dport);

// Replay: every snapshot counts as installed under generation 1.
void SetReplayFlowMarks(bool on);

// The next generation after `last` (1..kMaxFlowGeneration, never 0).
inline constexpr uint32_t kMaxFlowGeneration = 0xffffff;
uint32_t NextFlowGeneration(uint32_t last);
