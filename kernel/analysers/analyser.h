// Application analysers: each file-transfer protocol the engine follows is one
// object in one table (analysers.cpp). The pipeline names a connection's
// application from the table, hands its TCP payload to that analyser, and the
// engine's reset walks the table; nothing else lists the analysers.
//
// What an analyser declares:
//   Name()        the application name ("FTP/TCP"): firewall rules match it
//                 and the packet log shows it
//   Ports()       well-known TCP ports that name the application at either end
//   CustomPort()  the terminals' own port for it (a TerminalInfo field), if any
//   Follows()     connections it claims though no port names them (FTP's
//                 announced data connections, SFT's tracked connections)
//   Inspect()     the verdict on the next bytes of one direction of a
//                 connection, in stream order (see Flow::conn)
//   NewConnectionState()  the analyser's own state of one connection (its
//                 framing between segments), kept by the pipeline
//   NewThreadState()  its state shared by the connections of one queue
//                 thread (ThreadStateOf in tcp_stream.h), kept by the pipeline
//   Reset()       forgets every tracked connection and transfer
//   ResetsRefused()  whether a file refusal on this connection ends it with
//                 resets to both ends (connection_reset.h); by default not
//   Settled()     after an accepted segment: how much of the connection may
//                 pass in the kernel from then on (flow_marks.h); by default
//                 nothing, every segment is judged here
//
// Naming order, kept from before the table: the well-known ports of all
// analysers (source port first, then destination), then per analyser in table
// order its custom port, then its Follows().
//
// Content probe: ProbesContent() recognises the protocol from the first
// payload of a TCP connection that neither a port, a custom port nor Follows()
// named; such a connection gets this analyser as if on its own port
// (content_naming.h). Probes are tried in table order.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>

#include <optional>

#include "flow_marks.h"
#include "rule_store.h"
#include "system_k.h"
#include "zel_codes.h"

struct tcphdr;

// An address's dotted form, formatted the first time it is read: most
// packets never need it.
class AddressText {
 public:
  AddressText() = default;
  explicit AddressText(uint32_t addr) : addr_(addr), known_(true) {}
  operator const char*() const {  // stands where the text itself stood
    if (!known_) return "";
    if (text_[0] == '\0') FormatDottedAddress(addr_, text_);
    return text_;
  }

 private:
  uint32_t addr_ = 0;  // network order
  bool known_ = false;
  mutable char text_[16] = {};
};

// An analyser's own state of one followed TCP connection: what its framing
// keeps between segments (a header or line cut by a segment, what is left of
// a message). Built by the analyser, owned by the pipeline's connection entry
// (tcp_stream.h), dropped with it.
class ConnectionState {
 public:
  virtual ~ConnectionState() = default;
  // Bytes held in buffers now, for the connection's memory limits.
  virtual size_t BufferedBytes() const { return 0; }
};

// An analyser's state shared by the connections of one queue thread: what one
// connection learns for another (an announced data connection, a session's
// opens used on another connection of it). The address-pair queue hash keeps
// such connections on one thread, so nothing locks it. Built by the analyser,
// owned by the thread's stream table, dropped at the engine's reset.
class ThreadState {
 public:
  virtual ~ThreadState() = default;
};

// The connection a segment belongs to, as the pipeline decomposed it.
struct Flow {
  const struct tcphdr* tcp = nullptr;
  uint32_t saddr = 0, daddr = 0;  // network order
  uint16_t sport = 0, dport = 0;  // host order
  AddressText saddr_text;         // dotted forms of saddr and daddr
  AddressText daddr_text;
  // The payload itself when the packet may be changed in place (same length);
  // null when it may not.
  unsigned char* writable_payload = nullptr;
  // The stream: `conn` is the analyser's state of this connection, and the
  // payload handed to Inspect is the next bytes of direction `side` (0: from
  // the end that opened the connection, or was seen first) in order, starting
  // at sequence number `seq`; bytes already judged were cut off. Null when
  // the segment stands alone (a test's lone segment): it is read as if it
  // began a message.
  ConnectionState* conn = nullptr;
  int side = 0;
  uint32_t seq = 0;
  // Bytes of this direction just before `seq` that the kernel passed
  // unqueued within the window the analyser gave (Inspection::window).
  uint32_t unseen = 0;
};

// An analyser's answer for one segment: the verdict and the packet reason
// (PacketReason) the packet log records with it.
struct Inspection {
  Verdict verdict = Verdict::NoDecision;
  int32_t reason = PKT_PASSED;
  // With Block: refused by changing the payload in place (through
  // Flow::writable_payload) rather than by a drop; the packet goes on changed.
  bool rewritten = false;
  // With Block: held back, not judged: the stream stays where it was, so
  // the sender's retransmission (with what follows) is read as new bytes.
  bool held = false;
  // With a pass of an SMB-kind flow (Settled): this direction's segments
  // lying wholly before sequence number `pass_until` hold only message data
  // already judged and passed, which the kernel may forward unqueued.
  bool window = false;
  uint32_t pass_until = 0;
};

class Analyser {
 public:
  virtual ~Analyser() = default;
  virtual const char* Name() const = 0;
  virtual std::span<const uint16_t> Ports() const = 0;
  virtual int32_t TerminalInfo::*CustomPort() const { return nullptr; }
  virtual bool Follows(const Flow&) const { return false; }
  virtual Inspection Inspect(const unsigned char* payload, uint32_t len, const Flow& flow,
                             const RuleStore& rules) = 0;
  virtual void Reset() = 0;
  // A new connection's state; null: the analyser keeps none between segments.
  virtual std::unique_ptr<ConnectionState> NewConnectionState() const { return nullptr; }
  // The calling thread's state; null: the analyser keeps none.
  virtual std::unique_ptr<ThreadState> NewThreadState() const { return nullptr; }
  virtual std::optional<FlowKind> Settled(const Flow&) const { return std::nullopt; }
  virtual bool ResetsRefused(const Flow&) const { return false; }
  // Whether a connection's first payload is this protocol's (see above).
  virtual bool ProbesContent(const unsigned char*, uint32_t) const { return false; }
  // Whether a first payload too short to tell could still begin this
  // protocol's message: it is held back (dropped, so the sender sends it
  // again with what follows) rather than let a message start unseen.
  virtual bool ProbeWantsMore(const unsigned char*, uint32_t) const { return false; }
};

// Every analyser, in the order the pipeline consults them.
std::span<Analyser* const> Analysers();
// The analyser whose Name() is `app_name`, or null.
Analyser* AnalyserNamed(const char* app_name);

// The analysers' entry points answer 0 pass, 1 block, anything else (-1) no decision.
inline Verdict VerdictOfCode(int code) {
  return code == 0 ? Verdict::Pass : code == 1 ? Verdict::Block : Verdict::NoDecision;
}
inline int VerdictCode(Verdict v) {
  return v == Verdict::Pass ? 0 : v == Verdict::Block ? 1 : -1;
}
