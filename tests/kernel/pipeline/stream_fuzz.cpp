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
  std::vector<bool> passed;     // some passed segment carried the byte at each offset
  std::vector<bool> changed;    // some passed segment carried another byte there
};

struct Phase {
  bool up;
  size_t begin, end;
};

// The upload: its two directions, the order their parts go in, and the
// message the in-order stream refuses (client offsets).
struct Upload {
  Side client, server;
  std::vector<Phase> phases;
  size_t refused_begin = 0, refused_end = 0;
};

Upload Build(bool by_head, bool keep_alives, uint32_t base) {
  Upload u;
  u.client.first = base + 1;
  u.server.first = (base ^ 0x5A5A5A5Au) + 1;
  u.server.up = false;
  const std::string ka = keep_alives ? kKeepAlive : "";
  Ids2 open, next;
  next.mid = 2;
  u.client.bytes = ka + smbtest::Create2(open, "clip.mxf");
  const size_t first_part = u.client.bytes.size();
  const std::string refused = by_head
      ? smbtest::Write2(next, smbtest::FileId(1), 0, smbtest::kExeHead + std::string(100, 'x'))
      : smbtest::Create2(next, "tool.exe");
  u.client.bytes += ka;
  u.refused_begin = u.client.bytes.size();
  u.client.bytes += refused;
  u.refused_end = u.client.bytes.size();
  if (by_head) {
    u.server.bytes = smbtest::Create2Response(open, smbtest::FileId(1));
    u.phases = {{true, 0, first_part}, {false, 0, u.server.bytes.size()},
                {true, first_part, u.client.bytes.size()}};
  } else {
    u.phases = {{true, 0, u.client.bytes.size()}};
  }
  for (Side* s : {&u.client, &u.server}) {
    s->passed.assign(s->bytes.size(), false);
    s->changed.assign(s->bytes.size(), false);
  }
  return u;
}

int Send(Side& side, const Side& other, size_t at, std::string piece) {
  const std::string& src = side.up ? kClient : kServer;
  const std::string& dst = side.up ? kServer : kClient;
  const uint16_t sport = side.up ? kClientPort : kServerPort, dport = side.up ? kServerPort : kClientPort;
  const uint32_t ack = other.first + static_cast<uint32_t>(other.bytes.size());
  const int verdict = zeltest::JudgePacket(zeltest::TcpPacketAt(
      src, dst, sport, dport, kAck | kPsh, side.first + static_cast<uint32_t>(at), piece, ack));
  if (verdict != kVerdictAccept) return verdict;
  for (size_t i = 0; i < piece.size(); ++i) {
    side.passed[at + i] = true;
    if (piece[i] != side.bytes[at + i]) side.changed[at + i] = true;
  }
  return verdict;
}

void Handshake(const Upload& u) {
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

// The cuts one phase's ops make; the phase ends with all its bytes sent once
// more in one segment, as a sender's last retransmission would.
class PhaseRun {
 public:
  PhaseRun(Upload& u, const Phase& p)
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
// or the properties below claim nothing.
bool InOrderRefuses(bool by_head, bool keep_alives) {
  Upload u = Build(by_head, keep_alives, 1000);
  Handshake(u);
  int last = kVerdictAccept;
  for (const Phase& p : u.phases) {
    Side& s = p.up ? u.client : u.server;
    last = Send(s, p.up ? u.server : u.client, p.begin, s.bytes.substr(p.begin, p.end - p.begin));
  }
  return last == kVerdictDrop;
}

void Configure() {
  SetFrameSink([](const ChannelFrame&) {});
  SetEngineWallClock(smbtest::kT);
  smbtest::StandardRules(smbtest::Monitor(1, 1));
}

}  // namespace

std::string JudgeCutUpload(const uint8_t* data, size_t size) {
  static const bool configured = (Configure(), true);
  (void)configured;
  if (size < 5) return "";
  const bool by_head = data[0] & 1, keep_alives = data[0] & 2;
  static const std::array<bool, 4> premise = {InOrderRefuses(false, false), InOrderRefuses(true, false),
                                              InOrderRefuses(false, true), InOrderRefuses(true, true)};
  if (!premise[data[0] & 3]) return "the in-order stream is not refused";
  const uint32_t base = static_cast<uint32_t>(data[1]) << 24 | data[2] << 16 | data[3] << 8 | data[4];
  Upload u = Build(by_head, keep_alives, base);
  Handshake(u);
  size_t pos = 5;
  bool earlier_true = true;  // every part before the refused one arrived as sent
  for (const Phase& p : u.phases) {
    PhaseRun run(u, p);
    for (; !run.Done() && pos + 4 <= size; pos += 4) run.Op(data + pos);
    run.Finish();
    const Side& s = p.up ? u.client : u.server;
    if (p.end < u.refused_end || !p.up) earlier_true = earlier_true && DeliveredTrue(s, p.end);
  }
  if (earlier_true && DeliveredTrue(u.client, u.refused_end))
    return "the refused message reached the server whole";
  return "";
}

}  // namespace streamfuzz
