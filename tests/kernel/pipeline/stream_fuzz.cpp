#include "stream_fuzz.h"

#include <algorithm>
#include <array>
#include <vector>

#include "judge_packet.h"
#include "main_k.h"
#include "smb_fixture.h"

namespace streamfuzz {
namespace {

using smbtest::Ids2;
using zeltest::kAck;
using zeltest::kPsh;
using zeltest::kSyn;

const char* const kClient = "192.168.0.10";
const char* const kServer = "192.168.1.20";
constexpr uint16_t kClientPort = 50001, kServerPort = 445;
const std::string kKeepAlive("\x85\0\0\0", 4);

// One direction's bytes as its sender has them, and what passed of them.
struct Side {
  bool up = true;
  std::string bytes;
  uint32_t first = 0;           // sequence number of bytes[0]
  std::vector<bool> framing;    // headers, bodies and names: bytes the judge reads whatever the cut
  std::vector<bool> passed;     // some passed segment carried the byte at each offset
  std::vector<bool> changed;    // some passed segment carried another byte there
  std::vector<int> kept;        // the byte the first passed copy carried, -1 none
  std::vector<bool> conflict;   // two passed copies carried different bytes
};

struct Phase {
  bool up;
  size_t begin, end;
};

// What the in-order stream refuses: an .exe opened, an executable's head
// written to an allowed name, or read from one.
enum class Refused { kName, kWrittenHead, kReadHead };

// The transfer: its two directions, the order their parts go in (the last
// part ends with the refused message), and where that message lies.
struct Transfer {
  Side client, server;
  std::vector<Phase> phases;
  size_t refused_end = 0;
  Side& Refusing() { return phases.back().up ? client : server; }
};

// Appends `part` to the side's bytes (behind a keep-alive when asked) as
// the next phase.
// the next phase; its last `data` bytes are file data, not framing.
void AddPart(Transfer& t, bool up, const std::string& ka, const std::string& part, size_t data = 0) {
  Side& s = up ? t.client : t.server;
  const size_t begin = s.bytes.size();
  s.bytes += ka + part;
  s.framing.resize(s.bytes.size() - data, true);
  s.framing.resize(s.bytes.size(), false);
  t.phases.push_back({up, begin, s.bytes.size()});
}

Transfer Build(Refused kind, bool keep_alives, uint32_t base) {
  Transfer t;
  t.client.first = base + 1;
  t.server.first = (base ^ 0x5A5A5A5Au) + 1;
  t.server.up = false;
  const std::string ka = keep_alives ? kKeepAlive : "";
  const std::string exe = smbtest::kExeHead + std::string(100, 'x');
  Ids2 open, next;
  next.mid = 2;
  if (kind == Refused::kName) {
    AddPart(t, true, ka, smbtest::Create2(open, "clip.mxf") + ka + smbtest::Create2(next, "tool.exe"));
  } else {
    AddPart(t, true, ka, smbtest::Create2(open, "clip.mxf"));
    AddPart(t, false, "", smbtest::Create2Response(open, smbtest::FileId(1)));
    if (kind == Refused::kWrittenHead) {
      AddPart(t, true, ka, smbtest::Write2(next, smbtest::FileId(1), 0, exe), exe.size());
    } else {
      AddPart(t, true, ka, smbtest::Read2(next, smbtest::FileId(1), 0));
      AddPart(t, false, ka, smbtest::Read2Response(next, exe), exe.size());
    }
  }
  t.refused_end = t.phases.back().end;
  for (Side* s : {&t.client, &t.server}) {
    s->passed.assign(s->bytes.size(), false);
    s->changed.assign(s->bytes.size(), false);
    s->kept.assign(s->bytes.size(), -1);
    s->conflict.assign(s->bytes.size(), false);
  }
  return t;
}

int Send(Side& side, const Side& other, size_t at, std::string piece) {
  const char* src = side.up ? kClient : kServer;
  const char* dst = side.up ? kServer : kClient;
  const uint16_t sport = side.up ? kClientPort : kServerPort, dport = side.up ? kServerPort : kClientPort;
  const uint32_t ack = other.first + static_cast<uint32_t>(other.bytes.size());
  const int verdict = zeltest::JudgePacket(zeltest::TcpPacketAt(
      src, dst, sport, dport, kAck | kPsh, side.first + static_cast<uint32_t>(at), piece, ack));
  if (verdict != kVerdictAccept) return verdict;
  for (size_t i = 0; i < piece.size(); ++i) {
    const size_t o = at + i;
    const int byte = static_cast<unsigned char>(piece[i]);
    side.passed[o] = true;
    if (piece[i] != side.bytes[o]) side.changed[o] = true;
    if (side.kept[o] < 0) side.kept[o] = byte;
    if (side.kept[o] != byte) side.conflict[o] = true;
  }
  return verdict;
}

void Handshake(const Transfer& u) {
  UnInit();
  zeltest::JudgePacket(zeltest::TcpPacketAt(kClient, kServer, kClientPort, kServerPort, kSyn,
                                            u.client.first - 1));
  zeltest::JudgePacket(zeltest::TcpPacketAt(kServer, kClient, kServerPort, kClientPort, kSyn | kAck,
                                            u.server.first - 1, "", u.client.first));
}

// The receiver has bytes [0, end) as sent, whichever copy of an overlap it
// keeps: every byte passed, and no passed copy of one was changed.
bool DeliveredTrue(const Side& s, size_t end) {
  for (size_t i = 0; i < end; ++i)
    if (!s.passed[i] || s.changed[i]) return false;
  return true;
}

// Where two passed copies of a byte the judge read differ, the stream
// before it having passed unchanged (so its framing, and what is read
// there, is the sender's): one of them was not the byte judged. -1: none.
long ChangedJudgedByte(const Side& s) {
  for (size_t i = 0; i < s.bytes.size(); ++i) {
    if (s.conflict[i] && s.framing[i]) return static_cast<long>(i);
    if (s.changed[i] || !s.passed[i]) return -1;
  }
  return -1;
}

// The cuts one phase's ops make; the phase ends with all its bytes sent once
// more in one segment, as a sender's last retransmission would.
class PhaseRun {
 public:
  PhaseRun(Transfer& u, const Phase& p)
      : side_(p.up ? u.client : u.server), other_(p.up ? u.server : u.client), p_(p), sent_(p.begin) {}
  bool Done() const { return sent_ >= p_.end; }
  void Op(const uint8_t op[4]) {
    const size_t len = (op[0] & 0x80) ? 1u + op[1] : 1u + op[1] % 64;
    const size_t step = 1u + op[2] % 64;
    switch (op[0] % 4) {
      case 0: Ahead(len); break;
      case 1: Piece(sent_ > p_.begin + step ? sent_ - step : p_.begin, len, op[3]); break;  // again
      case 2: Piece(sent_ + step, len); break;  // beyond a gap
      default:  // the later piece first, then both
        Piece(sent_ + len, step);
        Ahead(len + step);
    }
  }
  void Finish() {
    Piece(p_.begin, p_.end - p_.begin);
    sent_ = p_.end;
  }

 private:
  void Piece(size_t at, size_t len, uint8_t change = 0) {
    if (at >= p_.end) return;
    len = std::min(len, p_.end - at);
    std::string piece = side_.bytes.substr(at, len);
    if (change & 1) piece[(change >> 1) % len] ^= static_cast<char>(change | 1);
    Send(side_, other_, at, piece);
  }
  void Ahead(size_t len) {
    Piece(sent_, len);
    sent_ = std::min(p_.end, sent_ + len);
  }

  Side& side_;
  const Side& other_;
  Phase p_;
  size_t sent_;
};

// The in-order stream, each part in one segment: the last must be refused,
// or the property below claims nothing.
bool InOrderRefuses(Refused kind, bool keep_alives) {
  Transfer t = Build(kind, keep_alives, 1000);
  Handshake(t);
  int last = kVerdictAccept;
  for (const Phase& p : t.phases) {
    Side& s = p.up ? t.client : t.server;
    last = Send(s, p.up ? t.server : t.client, p.begin, s.bytes.substr(p.begin, p.end - p.begin));
  }
  return last == kVerdictDrop;
}

// The first byte: bit 0 a head (else a name), bit 1 keep-alives, bit 2 the
// head read (else written).
Refused KindOf(uint8_t b) {
  if (!(b & 1)) return Refused::kName;
  return (b & 4) ? Refused::kReadHead : Refused::kWrittenHead;
}

void Configure() {
  SetFrameSink([](const ChannelFrame&) {});
  SetEngineWallClock(smbtest::kT);
  smbtest::StandardRules(smbtest::Monitor(1, 1));
}

}  // namespace

std::string JudgeCutTransfer(const uint8_t* data, size_t size) {
  static const bool configured = (Configure(), true);
  (void)configured;
  if (size < 5) return "";
  const Refused kind = KindOf(data[0]);
  const bool keep_alives = data[0] & 2;
  static const std::array<bool, 6> premise = {
      InOrderRefuses(Refused::kName, false),        InOrderRefuses(Refused::kName, true),
      InOrderRefuses(Refused::kWrittenHead, false), InOrderRefuses(Refused::kWrittenHead, true),
      InOrderRefuses(Refused::kReadHead, false),    InOrderRefuses(Refused::kReadHead, true)};
  if (!premise[static_cast<size_t>(kind) * 2 + keep_alives]) return "the in-order stream is not refused";
  const uint32_t base = static_cast<uint32_t>(data[1]) << 24 | data[2] << 16 | data[3] << 8 | data[4];
  Transfer t = Build(kind, keep_alives, base);
  Handshake(t);
  size_t pos = 5;
  bool earlier_true = true;  // every part before the refused one arrived as sent
  for (const Phase& p : t.phases) {
    PhaseRun run(t, p);
    for (; !run.Done() && pos + 4 <= size; pos += 4) run.Op(data + pos);
    run.Finish();
    if (&p != &t.phases.back()) earlier_true = earlier_true && DeliveredTrue(p.up ? t.client : t.server, p.end);
  }
  for (const Side* s : {&t.client, &t.server})
    if (long at = ChangedJudgedByte(*s); at >= 0)
      return std::string(kChangedJudgedByte) + " (" + (s->up ? "client" : "server") + " offset " +
             std::to_string(at) + ")";
  if (earlier_true && DeliveredTrue(t.Refusing(), t.refused_end))
    return std::string("the refused message reached the ") + (t.phases.back().up ? "server" : "client") +
           " whole";
  return "";
}

}  // namespace streamfuzz
