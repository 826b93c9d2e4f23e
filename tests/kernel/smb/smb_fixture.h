// SMB analyser tests: configuration through the channel handlers, the engine
// clock pinned, the frames the engine sends kept, and builders for SMB1 and
// SMB2 messages as they arrive in one segment (NetBIOS header first).
#pragma once

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <cstring>
#include <mutex>
#include <memory>
#include <string>
#include <vector>

#include "frame_recorder.h"
#include "kernel_to_usr.h"
#include "smb1_check.h"
#include "smb2_check.h"
#include "smb_check.h"
#include "system_k.h"
#include "system_uk.h"
#include "zel_test_frames.h"

namespace smbtest {

// The instant at which each test starts: SetUp pins the engine's clock to it, and AdvanceClock
// counts on from it.
inline constexpr int64_t kT = 1773532800;  // 2026-03-15 00:00:00 UTC

inline uint32_t Addr(const char* dotted) {
  in_addr a{};
  inet_pton(AF_INET, dotted, &a);
  return a.s_addr;
}
inline const uint32_t kClient = Addr("192.168.0.10");
inline const uint32_t kServer = Addr("192.168.1.20");

// The file type check is on in every configuration built here; the parameters switch the other
// checks. With default_refuse at 1, a type that no rule names is refused.
inline OtherMonitorParam Monitor(int head, int illegal, int size = 0, int default_refuse = 1) {
  OtherMonitorParam p{};
  p.ftpcheckfiletype = 1;
  p.default_ftpfiletype_action = default_refuse;
  p.ftpcheckfilehead = head;
  p.ftpcheckfilesize = size;
  p.ftpcheckfileillegalchar = illegal;
  return p;
}

// An SMB file rule for any addresses at any time.
inline FileRulesInfo SmbRule(int stop, const char* types, int dir = DIR_BOTH) {
  // Value-initialised, so each field not set below is zero or empty. `stop` also goes into the id:
  // SmbRule(0, ...) is "smb0".
  FileRulesInfo r{};
  std::snprintf(r.rulesid, sizeof r.rulesid, "smb%d", stop);
  r.rulestype = RULES_SMB_FILE;
  r.control_way = stop;
  r.control_dir = dir;
  std::snprintf(r.filetypes, sizeof r.filetypes, "%s", types);
  return r;
}

inline void Send(const ChannelFrame& f) {
  kernel_receive(reinterpret_cast<const unsigned char*>(&f), sizeof f);
}

// Allowed: mxf, mov, txt and files without extension; everything else is
// refused by the default action.
inline void StandardRules(const OtherMonitorParam& p) {
  // Resetting comes first, so that no rule or parameter of an earlier test is left beside the ones
  // sent next.
  ResetAllRulesParam();
  Send(zeltest::FrameLogParam(zeltest::LogsOn()));
  Send(zeltest::FrameMonitorParam(p));
  Send(zeltest::FrameFileRule(SmbRule(0, "mxf;mov;txt;null;")));
}

// Right for ASCII only, since the high byte is always zero. "clip.mxf" becomes 16 bytes, without a
// terminator; a caller that needs one appends it.
inline std::string U16(const std::string& ascii) {
  std::string out;
  for (char ch : ascii) {
    out += ch;
    out += '\0';
  }
  return out;
}

// Little-endian appenders.
inline void Put(std::string& s, uint64_t v, int width) {
  for (int i = 0; i < width; ++i) s += static_cast<char>((v >> (8 * i)) & 0xFF);
}
// Overwrites in place, where Put appends, and grows the string with zeros if the field ends past
// it. PutAt(p, 16, 0x12019F, 4) leaves 9F 01 12 00 at bytes 16 to 19.
inline void PutAt(std::string& s, size_t off, uint64_t v, int width) {
  if (s.size() < off + width) s.resize(off + width, '\0');
  for (int i = 0; i < width; ++i) s[off + i] = static_cast<char>((v >> (8 * i)) & 0xFF);
}

// The length is 24 bits, big-endian, unlike the little-endian SMB fields, and does not count these
// four bytes: a 300-byte message is preceded by 00 00 01 2C.
inline std::string NetBIOS(const std::string& msg) {
  std::string s;
  s += '\0';
  s += static_cast<char>((msg.size() >> 16) & 0xFF);
  s += static_cast<char>((msg.size() >> 8) & 0xFF);
  s += static_cast<char>(msg.size() & 0xFF);
  return s + msg;
}

// ---- SMB1 ------------------------------------------------------------------------
struct Ids1 {
  // A response belongs to a request through these ids, so a test passes the same values to both
  // builders.
  uint16_t tid = 1, pid = 100, uid = 7, mid = 1;
};

// Builds the 32-byte header and joins `params` to it, which begins at the word count. An offset in
// a params string is therefore 32 less than the same offset in the message, which is how
// DataOffset counts.
inline std::string Smb1(uint8_t cmd, bool response, const Ids1& id, const std::string& params,
                        uint32_t status = 0, bool unicode = true) {
  std::string h("\xffSMB", 4);
  h += static_cast<char>(cmd);
  Put(h, status, 4);
  // Bit 0x80 marks a reply.
  h += static_cast<char>(response ? 0x98 : 0x18);
  // Bit 0x8000 says that strings are UTF-16; the rest of the flags stay the same.
  Put(h, unicode ? 0xC807 : 0x4807, 2);
  h.append(12, '\0');  // PID high, security features, reserved
  Put(h, id.tid, 2);
  Put(h, id.pid, 2);
  Put(h, id.uid, 2);
  Put(h, id.mid, 2);
  return NetBIOS(h + params);
}

inline std::string Create1Params(const std::string& name_bytes, uint32_t access = 0x12019F,
                                 uint32_t disposition = 5, uint32_t options = 0x40,
                                 bool unicode = true) {
  // Byte 0 is the word count, 24 words fill bytes 1 to 48, and the byte count is at 49. The name
  // would start at message offset 32 + 51 = 83, so a Unicode name gets one pad byte to reach an
  // even offset. The byte count includes that pad: "clip.mxf" with its terminator is 18 bytes,
  // giving 19.
  std::string p(51, '\0');
  p[0] = 24;
  PutAt(p, 16, access, 4);
  PutAt(p, 36, disposition, 4);
  PutAt(p, 40, options, 4);
  PutAt(p, 49, name_bytes.size() + (unicode ? 1 : 0), 2);
  if (unicode) p += '\0';
  return p + name_bytes;
}
inline std::string Create1(const Ids1& id, const std::string& name, uint32_t disposition = 5,
                           uint32_t access = 0x12019F, uint32_t options = 0x40) {
  return Smb1(kSMB1CmdNtCreateAndX, false, id,
              Create1Params(U16(name) + std::string(2, '\0'), access, disposition, options));
}
inline std::string Create1Response(const Ids1& id, uint16_t fid, uint8_t directory = 0,
                                   uint32_t status = 0) {
  // A failed create has no words and no bytes: a zero word count and a zero two-byte byte count.
  if (status) return Smb1(kSMB1CmdNtCreateAndX, true, id, std::string(3, '\0'), status);
  // 34 words end at byte 68, whose last byte is the directory flag; the byte count after them
  // stays zero.
  std::string p(71, '\0');
  p[0] = 34;
  PutAt(p, 6, fid, 2);
  p[68] = static_cast<char>(directory);
  return Smb1(kSMB1CmdNtCreateAndX, true, id, p);
}
// `gap` bytes lie between the byte count's pad and the data; DataOffset and
// DataLength (with its high part) say where the data are unless given.
inline std::string Write1(const Ids1& id, uint16_t fid, uint32_t offset, const std::string& data,
                          const std::string& gap = "", int data_offset = -1,
                          int64_t data_length = -1) {
  // 14 words, the byte count at 29 and a pad at 31 make 32 bytes, so without a gap the data start
  // at 32 + 32 = 64.
  std::string p(32, '\0');
  p[0] = 14;
  // Any negative length means the real size; zero is a length like any other. The value is split
  // over two fields: 0x12345 is stored as 1 in the high part and 0x2345 in the low.
  uint64_t len = data_length < 0 ? data.size() : static_cast<uint64_t>(data_length);
  PutAt(p, 5, fid, 2);
  PutAt(p, 7, offset, 4);
  PutAt(p, 19, len >> 16, 2);
  PutAt(p, 21, len & 0xFFFF, 2);
  PutAt(p, 23, data_offset < 0 ? 64 + gap.size() : static_cast<size_t>(data_offset), 2);
  // Counts the bytes really appended, plus the pad, even if the caller gave another offset or
  // length, so a test can make the fields disagree.
  PutAt(p, 29, gap.size() + data.size() + 1, 2);
  return Smb1(kSMB1CmdWriteAndX, false, id, p + gap + data);
}
inline std::string Read1(const Ids1& id, uint16_t fid, uint32_t offset) {
  std::string p(27, '\0');
  p[0] = 12;
  PutAt(p, 5, fid, 2);
  PutAt(p, 7, offset, 4);
  return Smb1(kSMB1CmdReadAndX, false, id, p);
}
inline std::string Read1Response(const Ids1& id, const std::string& data, uint32_t status = 0,
                                 const std::string& gap = "") {
  std::string p(27, '\0');
  p[0] = 12;
  PutAt(p, 11, data.size(), 2);
  // The 32-byte header, these 27 bytes and the pad added below put the data at 60. Only the low 16
  // bits of the length are written, so `data` must stay below 64 KiB.
  PutAt(p, 13, 60 + gap.size(), 2);
  PutAt(p, 25, gap.size() + data.size() + 1, 2);
  return Smb1(kSMB1CmdReadAndX, true, id, p + '\0' + gap + data, status);
}
inline std::string Close1(const Ids1& id, uint16_t fid) {
  std::string p(9, '\0');
  p[0] = 3;
  PutAt(p, 1, fid, 2);
  return Smb1(kSMB1CmdClose, false, id, p);
}

// ---- SMB2 ------------------------------------------------------------------------
struct Ids2 {
  uint64_t mid = 1;
  uint32_t tree = 5;
  uint64_t session = 0x1122334455667788ull;
};

// The fields add up to 64 bytes, the size stated in the first one after the magic; the body
// builders count their offsets from that. `next` is the distance from this header to the following
// one in a compound, and zero in the last message.
inline std::string Smb2Header(uint16_t cmd, bool response, const Ids2& id, uint32_t status = 0,
                              uint32_t next = 0) {
  std::string h("\xfeSMB", 4);
  Put(h, 64, 2);
  Put(h, 1, 2);
  Put(h, status, 4);
  Put(h, cmd, 2);
  Put(h, 1, 2);
  Put(h, response ? 1 : 0, 4);
  Put(h, next, 4);
  Put(h, id.mid, 8);
  Put(h, 0xFEFF, 4);
  Put(h, id.tree, 4);
  Put(h, id.session, 8);
  h.append(16, '\0');
  return h;
}
// The two 8-byte halves differ for n below 0x80, so mixing them up shows: FileId(7) has 07 at byte
// 0 and 87 at byte 8.
inline std::string FileId(uint8_t n) {
  std::string id(16, '\0');
  id[0] = static_cast<char>(n);
  id[8] = static_cast<char>(0x80 | n);
  return id;
}

// Bare messages (no NetBIOS header), to be joined into compounds.
inline std::string Create2Msg(const Ids2& id, const std::string& name_bytes,
                              uint32_t access = 0x12019F, uint32_t options = 0x40,
                              uint32_t next = 0) {
  std::string b(56, '\0');
  // The stated size is one more than the fixed part, as SMB2 counts a byte of the variable part
  // that follows; the other bodies with 49, 89 and 17 do the same.
  PutAt(b, 0, 57, 2);
  PutAt(b, 24, access, 4);
  PutAt(b, 36, 5, 4);
  PutAt(b, 40, options, 4);
  // The name follows the header and fixed body, at 120. It has no terminator, since its length
  // field bounds it, and no padding is added, so a caller building a compound must align the next
  // message itself.
  PutAt(b, 44, 64 + 56, 2);
  PutAt(b, 46, name_bytes.size(), 2);
  return Smb2Header(kSMB2CmdCreate, false, id, 0, next) + b + name_bytes;
}
inline std::string Create2Response(const Ids2& id, const std::string& file_id,
                                   uint32_t attributes = 0x20, uint32_t status = 0) {
  if (status) return NetBIOS(Smb2Header(kSMB2CmdCreate, true, id, status) + std::string(9, '\0'));
  std::string b(88, '\0');
  PutAt(b, 0, 89, 2);
  PutAt(b, 56, attributes, 4);
  // `file_id` must be exactly 16 bytes, as FileId makes it; another length would shift the fields
  // after it.
  b.replace(64, 16, file_id);
  return NetBIOS(Smb2Header(kSMB2CmdCreate, true, id) + b);
}
inline std::string Write2Msg(const Ids2& id, const std::string& file_id, uint64_t offset,
                             const std::string& data) {
  std::string b(48, '\0');
  PutAt(b, 0, 49, 2);
  PutAt(b, 2, 64 + 48, 2);
  PutAt(b, 4, data.size(), 4);
  PutAt(b, 8, offset, 8);
  b.replace(16, 16, file_id);
  return Smb2Header(kSMB2CmdWrite, false, id) + b + data;
}
inline std::string Read2(const Ids2& id, const std::string& file_id, uint64_t offset) {
  std::string b(48, '\0');
  PutAt(b, 0, 49, 2);
  PutAt(b, 4, 1024, 4);
  PutAt(b, 8, offset, 8);
  b.replace(16, 16, file_id);
  return NetBIOS(Smb2Header(kSMB2CmdRead, false, id) + b + '\0');
}
inline std::string Read2Response(const Ids2& id, const std::string& data, uint32_t status = 0) {
  std::string b(16, '\0');
  PutAt(b, 0, 17, 2);
  // The data offset is a single byte here: 64 of header and 16 of body.
  b[2] = 80;
  PutAt(b, 4, data.size(), 4);
  return NetBIOS(Smb2Header(kSMB2CmdRead, true, id, status) + b + data);
}
inline std::string Close2(const Ids2& id, const std::string& file_id) {
  std::string b(24, '\0');
  PutAt(b, 0, 24, 2);
  b.replace(8, 16, file_id);
  return NetBIOS(Smb2Header(kSMB2CmdClose, false, id) + b);
}
inline std::string Create2(const Ids2& id, const std::string& name, uint32_t access = 0x12019F,
                           uint32_t options = 0x40) {
  return NetBIOS(Create2Msg(id, U16(name), access, options));
}
inline std::string Write2(const Ids2& id, const std::string& file_id, uint64_t offset,
                          const std::string& data) {
  return NetBIOS(Write2Msg(id, file_id, offset, data));
}

// ---- Fixture -----------------------------------------------------------------------
struct Decision {
  // Compared as a pair, so a test fails on the right verdict with the wrong reason; the stream
  // operator lets gtest print both.
  int verdict;
  int reason;
  bool operator==(const Decision&) const = default;
};
inline std::ostream& operator<<(std::ostream& os, const Decision& d) {
  return os << "{" << d.verdict << "," << d.reason << "}";
}

// Up and Down differ only in the address order they hand to Judge, which runs the current analyser
// on one segment. Records1, Records2, Record1 and Record2 then show what that left in its session
// tables.
class SmbTest : public ::testing::Test, protected zeltest::FrameRecorder {
 protected:
  // Every test judges with an analyser of its own.
  void SetUp() override {
    smb_ = std::make_unique<Smb>();
    current_ = smb_.get();
    smb_->Reset();  // this thread's tables, kept by the analyser's address, start empty
    ResetEventLogs();
    SetEngineWallClock(kT);
    SetClockSource(&GetCurrentSecTime);
    StartRecording();
    StandardRules(Monitor(1, 1));
  }
  void TearDown() override {
    StopRecording();
    SetEngineWallClock(-1);
    SetClockSource(nullptr);
    current_ = nullptr;
    // The tables must be cleared while the object still exists; the next line destroys it.
    smb_->Reset();
    smb_.reset();
  }
  // Steps add up: advancing by 10 and then by 5 leaves the clock at kT + 15.
  void AdvanceClock(int64_t seconds) { SetEngineWallClock(now_ += seconds); }
  // Forgets every transfer, as between two sessions.
  void ResetAnalyser() { smb_->Reset(); }
  Smb& Analyser() { return *smb_; }

  // A message from the client (request) or the server (response).
  Decision Up(const std::string& segment) { return Judge(segment, kClient, kServer); }
  Decision Down(const std::string& segment) { return Judge(segment, kServer, kClient); }
 public:
  // Static, so that code without the fixture object can call it, but usable only between SetUp and
  // TearDown, while current_ is set.
  static int Records1() { return static_cast<int>(current_->Sessions().smb1.Snapshot().size()); }
  static int Records2() { return static_cast<int>(current_->Sessions().smb2.Snapshot().size()); }
  static Decision Judge(const std::string& segment, uint32_t saddr, uint32_t daddr) {
    // A preset that no expected decision here uses, so a check that leaves the reason unwritten
    // does not match kNone or kPassed.
    int reason = -99;
    int v = VerdictCode(current_->Check(reinterpret_cast<const unsigned char*>(segment.data()),
                                        static_cast<uint32_t>(segment.size()), saddr, daddr,
                                        &reason));
    return {v, reason};
  }

 protected:
  // The calling thread's records, in creation order (copies).
  SMB1Transfer Record1(int i) { return smb_->Sessions().smb1.Snapshot().at(static_cast<size_t>(i)); }
  // at() throws if there are not more than `i` records, so a missing record fails the test instead
  // of reading past the end.
  SMB2Transfer Record2(int i) { return smb_->Sessions().smb2.Snapshot().at(static_cast<size_t>(i)); }

 private:
  int64_t now_ = kT;
  std::unique_ptr<Smb> smb_;
  // One pointer for all threads, not owning: smb_ holds the object.
  inline static Smb* current_ = nullptr;
};

inline const Decision kNone{-1, 0};
inline const Decision kPassed{0, 0};

// An executable's first bytes and a clip's, as long as the head the check
// reads (a shorter first write leaves the head to the next).
inline const std::string kExeHead =
    std::string("MZ\x90\x00\x03\x00\x00\x00\x04\x00\x00\x00\xff\xff", 14) + std::string(86, '\0');
// The explicit length takes the 17 bytes of the literal, and the filler brings it to 100, the same
// size as kExeHead.
inline const std::string kMxfHead =
    std::string("\x06\x0e\x2b\x34\x02\x05\x01\x01\x0d\x01\x02\x01 clip", 17) + std::string(83, 'c');

}  // namespace smbtest
