// The transfer judge: one table of transfers across the protocols, each a
// sequence of calls with the judgement every call must give. The rows pin how
// the protocols differ (where the pass is logged, what is scanned, when the
// record is done).
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "transfer_judge.h"

namespace {

using Bytes = std::vector<unsigned char>;

// A pass rule for mxf, txt and wav files of every kind, one for mpg files
// whose names must carry a date within 3 days; everything else is refused.
struct Rules {
  std::vector<FileRulesInfo> rules;
  OtherMonitorParam param{};
  // Each kind gets its own pair of rules, six in all, so every protocol in the tables meets the
  // same type lists. The three flags become the 0 or 1 settings that the judge reads.
  Rules(bool head, bool illegal, bool size) {
    for (int kind : {RULES_FTP_FILE, RULES_SFT_FILE, RULES_SMB_FILE}) {
      rules.push_back(Rule(kind, "mxf;txt;wav;", 0));
      rules.push_back(Rule(kind, "mpg;", 3));
    }
    // The default action refuses and the type check is on, which is what makes exe a refused type
    // although no rule names it.
    param.default_ftpfiletype_action = 1;
    param.ftpcheckfiletype = 1;
    param.ftpcheckfilehead = head;
    param.ftpcheckfileillegalchar = illegal;
    param.ftpcheckfilesize = size;
  }
  // The zeroed record leaves control_way at 0, a pass rule, and the address scopes empty, so any
  // address fits. A days value of 0 means that no date is asked of the name.
  static FileRulesInfo Rule(int kind, const char* types, int days) {
    FileRulesInfo r{};
    r.rulestype = kind;
    r.control_dir = DIR_BOTH;
    std::strncpy(r.filetypes, types, sizeof r.filetypes - 1);
    r.filename_days = days;
    return r;
  }
  // Borrows the rules and settings, so the Rules object must live as long as the view is in use.
  FileRulesView view() const {
    return FileRulesView{rules.data(), static_cast<int>(rules.size()), &param};
  }
};

// Names the judge function a step calls and how. kName passes the state and kNameNoState a null
// one; kNoRoom asks for the judgement when there is no room to track; kHead and kMore send a chunk
// with the head flag set or clear.
enum Call { kName, kNameNoState, kNoRoom, kHead, kMore };

// file_reason is compared only when log is not None; in the other rows its value has no effect on
// the test.
struct Want {
  Verdict verdict;
  int reason;  // packet reason or kReasonKept
  FileLogEntry log;
  int file_reason;
  bool flag;  // track for the name, finished for a chunk
};

struct Step {
  Call call;
  Bytes data;  // chunks only
  Want want;
};

// The steps of one case run in order on the same TransferState, so a later step's result depends
// on the earlier ones.
struct Case {
  const char* what;
  const TransferPolicy* policy;
  bool head, illegal, size;  // the monitor settings
  const char* ext;
  const char* name;
  std::vector<Step> steps;
  int head_examined;  // the state afterwards
};

// Short names that keep the rows of the tables below readable.
constexpr Verdict P = Verdict::Pass, B = Verdict::Block, N = Verdict::NoDecision;
constexpr FileLogEntry kNone = FileLogEntry::None, kPassed = FileLogEntry::Passed,
                       kRefused = FileLogEntry::Refused;
constexpr int K = kReasonKept;

const Bytes kMxfHead = {0x06, 0x0E, 0x2B, 0x34, 0x02, 0x05, 0x01, 0x01};
const Bytes kNotMxf = {'h', 'e', 'l', 'l', 'o'};
const Bytes kCleanText = {'a', 'b', 'c'};
// 0x81 opens a two-byte character and 0x7F cannot close one, so the text scan refuses this pair.
const Bytes kIllegalText = {0x81, 0x7F};
// A WAVE head behind one pad byte.
const Bytes kPaddedWav = {0x00, 'R', 'I', 'F', 'F', 0, 0, 0, 0, 'W', 'A', 'V', 'E'};

// The flags after the policy are head check, text scan and size check; the number closing a case
// is head_examined. For example, FTP with the head check on refuses "hello" as an mxf head and
// logs it. The real head sent next is still blocked, but with no second entry and with the reason
// left as it was.
const std::vector<Case>& Cases() {
  // Rows with the same input and another policy are meant to be read against each other. With the
  // head check off and the text scan on, FTP still refuses 81 7F, while SMB passes it and is
  // finished with the record. SFT does not scan the text even with both settings on.
  static const std::vector<Case> cases = {
      // ---- the name ---------------------------------------------------------
      {"FTP: a refused type is logged once per data connection", &kFtpTransfer, 0, 0, 0, "exe",
       "a.exe",
       {{kName, {}, {B, PKT_FILE_TYPE, kRefused, FILE_TYPE_BLOCKED, false}},
        {kName, {}, {B, PKT_FILE_TYPE, kNone, FILE_TYPE_BLOCKED, false}}},
       0},
      {"FTP: a refusal without a data connection is not logged", &kFtpTransfer, 0, 0, 0, "exe",
       "a.exe", {{kNameNoState, {}, {B, PKT_FILE_TYPE, kNone, FILE_TYPE_BLOCKED, false}}}, 0},
      {"FTP: the date in the name is a rule", &kFtpTransfer, 0, 0, 0, "mpg", "clip.mpg",
       {{kName, {}, {B, PKT_FILENAME_DATE, kRefused, FILE_NAMING_RULE, false}}}, 0},
      {"FTP: the data connection is followed whatever the settings", &kFtpTransfer, 0, 0, 0,
       "mxf", "a.mxf", {{kName, {}, {N, K, kNone, FILE_PASSED, true}}}, 0},
      {"SFT: no date rule; untracked, the pass is logged at the name", &kSftTransfer, 0, 0, 0,
       "mpg", "clip.mpg", {{kNameNoState, {}, {N, K, kPassed, FILE_PASSED, false}}}, 0},
      {"SFT: every refused type is logged", &kSftTransfer, 1, 0, 0, "exe", "a.exe",
       {{kNameNoState, {}, {B, PKT_FILE_TYPE, kRefused, FILE_TYPE_BLOCKED, false}},
        {kNameNoState, {}, {B, PKT_FILE_TYPE, kRefused, FILE_TYPE_BLOCKED, false}}},
       0},
      {"SMB: tracked while the size check is on", &kSmbTransfer, 0, 0, 1, "mxf", "a.mxf",
       {{kNameNoState, {}, {N, K, kNone, FILE_PASSED, true}},
        {kNoRoom, {}, {B, K, kRefused, FILE_CONCURRENCY_LIMIT, false}}},
       0},
      {"verification: the head follows the name; no pass entry at the name", &kSmbVerify, 0, 0,
       0, "mxf", "a.mxf", {{kNameNoState, {}, {N, K, kNone, FILE_PASSED, true}}}, 0},
      {"verification: a refused type", &kSftVerify, 1, 0, 0, "exe", "a.exe",
       {{kNameNoState, {}, {B, PKT_FILE_TYPE, kRefused, FILE_TYPE_BLOCKED, false}}}, 0},

      // ---- the data ---------------------------------------------------------
      {"FTP: the pass is logged at the first data; every chunk passes; the record stays",
       &kFtpTransfer, 1, 0, 0, "mxf", "a.mxf",
       {{kHead, kMxfHead, {P, K, kPassed, FILE_PASSED, false}},
        {kMore, kNotMxf, {P, K, kNone, FILE_PASSED, false}}},
       1},
      {"FTP: a refused head; later data refused with the packet's own reason", &kFtpTransfer, 1,
       0, 0, "mxf", "a.mxf",
       {{kHead, kNotMxf, {B, PKT_FILE_HEAD, kRefused, FILE_HEAD_BLOCKED, false}},
        {kMore, kMxfHead, {B, K, kNone, FILE_PASSED, false}}},
       1},
      {"FTP: text scanned without the head check; the head waits for the check", &kFtpTransfer,
       0, 1, 0, "txt", "a.txt",
       {{kHead, kCleanText, {P, K, kPassed, FILE_PASSED, false}},
        {kMore, kIllegalText, {B, PKT_ILLEGAL_TEXT, kRefused, FILE_ILLEGAL_TEXT, false}}},
       0},
      {"FTP: no pad byte before a head", &kFtpTransfer, 1, 0, 0, "wav", "a.wav",
       {{kHead, kPaddedWav, {B, PKT_FILE_HEAD, kRefused, FILE_HEAD_BLOCKED, false}}}, 1},
      {"SFT: the record is done after the head", &kSftTransfer, 1, 1, 0, "mxf", "a.mxf",
       {{kHead, kMxfHead, {P, K, kPassed, FILE_PASSED, true}}}, 1},
      {"SFT: a text file keeps its record but its text is not scanned", &kSftTransfer, 1, 1, 0,
       "txt", "a.txt",
       {{kHead, kCleanText, {P, K, kPassed, FILE_PASSED, false}},
        {kMore, kIllegalText, {N, K, kNone, FILE_PASSED, false}},
        {kHead, kCleanText, {N, K, kNone, FILE_PASSED, false}}},
       1},
      {"SFT: nothing is judged while the head check is off", &kSftTransfer, 0, 1, 1, "mxf",
       "a.mxf", {{kHead, kNotMxf, {N, K, kNone, FILE_PASSED, false}}}, 0},
      {"SFT: a refused head; later data refused as already refused", &kSftTransfer, 1, 0, 0,
       "mxf", "a.mxf",
       {{kHead, kNotMxf, {B, PKT_FILE_HEAD, kRefused, FILE_HEAD_BLOCKED, false}},
        {kMore, kMxfHead, {B, PKT_ALREADY_REFUSED, kNone, FILE_PASSED, false}}},
       1},
      {"SMB: text is scanned chunk after chunk", &kSmbTransfer, 1, 1, 0, "txt", "a.txt",
       {{kHead, kCleanText, {P, K, kPassed, FILE_PASSED, false}},
        {kMore, kCleanText, {N, K, kNone, FILE_PASSED, false}},
        {kMore, kIllegalText, {B, PKT_ILLEGAL_TEXT, kRefused, FILE_ILLEGAL_TEXT, false}},
        {kMore, kCleanText, {B, PKT_ALREADY_REFUSED, kNone, FILE_PASSED, false}}},
       1},
      {"SMB: text is scanned only with the head check; the head counts as examined",
       &kSmbTransfer, 0, 1, 0, "txt", "a.txt",
       {{kHead, kIllegalText, {P, K, kPassed, FILE_PASSED, true}}}, 1},
      {"SMB: the head is tried again after a pad byte", &kSmbTransfer, 1, 0, 0, "wav", "a.wav",
       {{kHead, kPaddedWav, {P, K, kPassed, FILE_PASSED, true}}}, 1},
      {"SMB: a chunk without the head passes with the entry", &kSmbTransfer, 1, 0, 0, "mxf",
       "a.mxf", {{kMore, kNotMxf, {P, K, kPassed, FILE_PASSED, true}}}, 0},
      {"SFT verification: the head, then the pass entry", &kSftVerify, 1, 0, 0, "mxf", "a.mxf",
       {{kHead, kMxfHead, {P, K, kPassed, FILE_PASSED, true}}}, 1},
      {"SFT verification: the pass is logged with the head check off", &kSftVerify, 0, 0, 0,
       "mxf", "a.mxf", {{kHead, kNotMxf, {P, K, kPassed, FILE_PASSED, true}}}, 1},
      {"SMB verification: a refused head; no pass entry otherwise", &kSmbVerify, 1, 0, 0, "mxf",
       "a.mxf",
       {{kHead, kNotMxf, {B, PKT_FILE_HEAD, kRefused, FILE_HEAD_BLOCKED, false}}}, 1},
      {"SMB verification: a head that fits", &kSmbVerify, 1, 0, 0, "mxf", "a.mxf",
       {{kHead, kMxfHead, {P, K, kNone, FILE_PASSED, true}}}, 1},
      {"FTP verification: the head is not examined", &kFtpVerify, 1, 1, 0, "mxf", "a.mxf",
       {{kHead, kNotMxf, {P, K, kNone, FILE_PASSED, true}}}, 0},
  };
  return cases;
}

TEST(TransferJudge, ProtocolTable) {
  // The rules have empty scopes, so these addresses do not influence any verdict.
  const unsigned char src[4] = {192, 168, 0, 2}, dst[4] = {192, 168, 1, 3};
  for (const Case& c : Cases()) {
    Rules rules(c.head, c.illegal, c.size);
    // Created once per case and not per step: log-once entries and lasting refusals exist only
    // because the state carries over.
    TransferState state{};
    int n = 0;
    for (const Step& s : c.steps) {
      TransferJudgement j;
      switch (s.call) {
        case kName:
        case kNameNoState:
          // Whether the state is passed matters for FTP: with it the first refusal is logged and
          // the second is not, and without it no entry is asked for at all.
          j = JudgeTransferName(s.call == kName ? &state : nullptr, *c.policy, rules.view(), c.ext,
                                c.name, src, dst, DIR_UPLOAD);
          break;
        case kNoRoom: j = JudgeTransferNoRoom(); break;
        case kHead:
        case kMore:
          // The head flag comes from the step and not from the bytes, so a case can begin with
          // kMore to stand for a transfer whose head was not delivered.
          j = JudgeTransferChunk(state, *c.policy, rules.param, c.ext, s.data.data(),
                                 static_cast<uint32_t>(s.data.size()), s.call == kHead);
          break;
      }
      std::string where = std::string(c.what) + ", step " + std::to_string(++n);
      EXPECT_EQ(j.verdict, s.want.verdict) << where;
      EXPECT_EQ(j.packet_reason, s.want.reason) << where;
      EXPECT_EQ(j.log, s.want.log) << where;
      // Without an entry there is nothing to write the file reason into, so it is left unchecked.
      if (j.log != FileLogEntry::None) {
        EXPECT_EQ(j.file_reason, s.want.file_reason) << where;
      }
      // A chunk reports whether its record is done, a name whether the file is to be tracked. The
      // row has one flag for both, so the call decides which field it is compared with.
      bool flag = s.call == kHead || s.call == kMore ? j.finished : j.track;
      EXPECT_EQ(flag, s.want.flag) << where;
    }
    // Checked after the last step, since some cases send several chunks and the value describes
    // the whole transfer.
    EXPECT_EQ(state.head_examined, c.head_examined) << c.what;
  }
}

// ---- data by file offset ------------------------------------------------------

// A data call at `offset`, or the file's end.
struct DataStep {
  uint64_t offset;
  Bytes data;
  Want want;  // flag: finished
};
// The largest 64-bit value, which no row uses as a real offset. The test turns it into a call to
// JudgeTransferEnd.
constexpr uint64_t kEnd = ~uint64_t{0};

// Unlike Case it has no head flag per step: the judge has to work out from the offsets which bytes
// belong to the head.
struct DataCase {
  std::string what;
  const TransferPolicy* policy;
  bool head, illegal;  // the monitor settings (the size check is on)
  const char* ext;
  std::vector<DataStep> steps;
};

// Pads the given bytes to the wanted size. With the default size the 8 bytes of kMxfHead become a
// full head of 100 bytes, 92 of them spaces. A start longer than the size would be cut. The copy
// taken by value leaves the constant untouched.
Bytes Head(Bytes start, size_t size = kFileHeadBytes, unsigned char fill = 0x20) {
  start.resize(size, fill);
  return start;
}
// from + n must not exceed the size of b, as nothing checks it. Part(kExe, 40, 60) ends exactly at
// byte 100.
Bytes Part(const Bytes& b, size_t from, size_t n) {
  return Bytes(b.begin() + static_cast<long>(from), b.begin() + static_cast<long>(from + n));
}

// These have to stand below kMxfHead and kPaddedWav, because objects in one source file are
// initialized in the order of their definitions.
const Bytes kMxf = Head(kMxfHead);
const Bytes kExe = Head({'M', 'Z', 0x90, 0x00});  // an executable named .mxf
const Bytes kWavPadded = Head(kPaddedWav);

const Want kWait{N, K, kNone, FILE_PASSED, false};          // head not yet complete
// Holds the same values as kWait. The two names let a row say whether the judge is still gathering
// the head or has already judged it.
const Want kQuiet{N, K, kNone, FILE_PASSED, false};         // judged, nothing to say
const Want kPassEntry{P, K, kPassed, FILE_PASSED, false};   // the pass entry
const Want kHeadRefused{B, PKT_FILE_HEAD, kRefused, FILE_HEAD_BLOCKED, false};
// For bytes that arrive past a gap, or that differ from head bytes already seen. The log entry is
// the same as for a refused head; only the packet reason tells them apart.
const Want kUnseen{B, PKT_HEAD_UNSEEN, kRefused, FILE_HEAD_BLOCKED, false};
// Carries no log entry, so one refused file gives one refusal in the log however many writes
// follow.
const Want kStillRefused{B, PKT_ALREADY_REFUSED, kNone, FILE_PASSED, false};
const Want kTextRefused{B, PKT_ILLEGAL_TEXT, kRefused, FILE_ILLEGAL_TEXT, false};
// Works on a copy, so the shared constants keep their flag cleared.
Want Ended(Want w) {
  w.flag = true;
  return w;
}

// The head written one byte at a time: every byte but the last waits.
std::vector<DataStep> Bytewise(const Bytes& head, Want last) {
  std::vector<DataStep> steps;
  // Step i writes one byte at offset i. For a head of 100 bytes, offsets 0 to 98 expect kWait and
  // offset 99, which completes it, expects the judgement in last.
  for (size_t i = 0; i < head.size(); ++i)
    steps.push_back({i, Part(head, i, 1), i + 1 < head.size() ? kWait : last});
  return steps;
}

// Appends the steps of b to a copy of a, so generated steps can be followed by handwritten ones.
std::vector<DataStep> Then(std::vector<DataStep> a, const std::vector<DataStep>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

const std::vector<DataCase>& DataCases() {
  // Needed only while the static table is built on the first call, since each step keeps its own
  // copy of the bytes.
  const Bytes more(300, 'x');
  // The head is complete at 100 bytes. In the two-write row, 40 bytes wait, then a write at 40
  // brings the other 60 plus fill and is refused as an executable. A write at 90 after a pass is
  // fine because bytes 90 to 99 are unchanged. In the text rows 0x81 at offset 100 pairs with a
  // write at 101, but not with one at 4096.
  static const std::vector<DataCase> cases = {
      // ---- the head, whatever writes carry it -------------------------------
      {"head in one write, more data after it", &kSmbTransfer, 1, 0, "mxf",
       {{0, Head(kMxfHead, 4096), kPassEntry}, {4096, more, kQuiet}, {kEnd, {}, Ended(kQuiet)}}},
      {"executable head in one write", &kSmbTransfer, 1, 0, "mxf",
       {{0, Head(kExe, 4096), kHeadRefused}, {4096, more, kStillRefused}}},
      {"head one byte at a time", &kSmbTransfer, 1, 0, "mxf", Bytewise(kMxf, kPassEntry)},
      {"executable head one byte at a time: the write completing it is refused", &kSmbTransfer,
       1, 0, "mxf",
       Then(Bytewise(kExe, kHeadRefused), {{kFileHeadBytes, more, kStillRefused}})},
      {"head in two writes, the first of 40 bytes", &kSmbTransfer, 1, 0, "mxf",
       {{0, Part(kExe, 0, 40), kWait}, {40, Head(Part(kExe, 40, 60), 4000), kHeadRefused}}},
      {"offset 8 first: a hole in the head", &kSmbTransfer, 1, 0, "mxf",
       {{8, Part(kExe, 8, 92), kUnseen}, {0, Part(kExe, 0, 8), kStillRefused}}},
      {"head written last: data beyond the head first", &kSmbTransfer, 1, 0, "mxf",
       {{kFileHeadBytes, more, kUnseen}, {0, kMxf, kStillRefused}}},
      {"a hole after some head bytes", &kSmbTransfer, 1, 0, "mxf",
       {{0, Part(kMxf, 0, 10), kWait}, {20, Part(kMxf, 20, 80), kUnseen}}},
      {"head bytes sent again unchanged", &kSmbTransfer, 1, 0, "mxf",
       {{0, Part(kMxf, 0, 50), kWait}, {0, kMxf, kPassEntry}, {0, Part(kMxf, 0, 30), kQuiet}}},
      {"head bytes changed while gathering", &kSmbTransfer, 1, 0, "mxf",
       {{0, Part(kMxf, 0, 50), kWait}, {0, kExe, kUnseen}}},
      {"head written again after it passed", &kSmbTransfer, 1, 0, "mxf",
       {{0, kMxf, kPassEntry}, {kFileHeadBytes, more, kQuiet}, {0, Part(kExe, 0, 2), kUnseen}}},
      {"a write straddling the head's end after it passed", &kSmbTransfer, 1, 0, "mxf",
       {{0, kMxf, kPassEntry}, {90, Head(Part(kMxf, 90, 10), 50), kQuiet}}},
      {"pad byte before the head, gathered in pieces", &kSmbTransfer, 1, 0, "wav",
       {{0, Part(kWavPadded, 0, 5), kWait}, {5, Part(kWavPadded, 5, 95), kPassEntry}}},
      {"FTP: no pad byte before the head", &kFtpTransfer, 1, 0, "wav",
       {{0, Part(kWavPadded, 0, 5), kWait}, {5, Part(kWavPadded, 5, 95), kHeadRefused}}},

      // ---- a file shorter than the head -------------------------------------
      {"short file judged at its end", &kSmbTransfer, 1, 0, "mxf",
       {{0, kMxfHead, kWait}, {kEnd, {}, Ended(kPassEntry)}}},
      {"short executable refused at its end", &kSmbTransfer, 1, 0, "mxf",
       {{0, Part(kExe, 0, 10), kWait}, {kEnd, {}, Ended(kHeadRefused)}}},
      {"short file with a pad byte", &kSmbTransfer, 1, 0, "wav",
       {{0, kPaddedWav, kWait}, {kEnd, {}, Ended(kPassEntry)}}},
      {"empty file: nothing to judge", &kSmbTransfer, 1, 0, "mxf", {{kEnd, {}, Ended(kQuiet)}}},
      {"end of a refused file says nothing more", &kSmbTransfer, 1, 0, "mxf",
       {{8, kMxfHead, kUnseen}, {kEnd, {}, Ended(kQuiet)}}},
      {"FTP: short file, the pass entry at the end", &kFtpTransfer, 1, 0, "mxf",
       {{0, kMxfHead, kWait}, {kEnd, {}, Ended(kPassEntry)}}},
      {"SFT: short file refused at its end", &kSftTransfer, 1, 0, "mxf",
       {{0, Part(kExe, 0, 10), kWait}, {kEnd, {}, Ended(kHeadRefused)}}},

      // ---- the head check off: order is free --------------------------------
      {"check off: data beyond the head first", &kSmbTransfer, 0, 0, "mxf",
       {{8, Part(kExe, 8, 92), Ended(kPassEntry)}, {0, Part(kExe, 0, 8), Ended(kQuiet)}}},
      {"FTP, check off: every chunk passes, the record stays", &kFtpTransfer, 0, 0, "mxf",
       {{0, Part(kExe, 0, 10), {P, K, kPassed, FILE_PASSED, false}},
        {10, more, {P, K, kNone, FILE_PASSED, false}}}},
      {"SFT, check off: nothing judged", &kSftTransfer, 0, 0, "mxf",
       {{8, kExe, kQuiet}, {0, kExe, kQuiet}}},

      // ---- protocols ----------------------------------------------------------
      {"FTP: in pieces, the pass entry once the head is judged", &kFtpTransfer, 1, 0, "mxf",
       {{0, Part(kMxf, 0, 3), kWait},
        {3, Head(Part(kMxf, 3, 97), 1000), kPassEntry},
        {1000, more, {P, K, kNone, FILE_PASSED, false}}}},
      {"SFT: only the write completing the head is judged", &kSftTransfer, 1, 0, "mxf",
       {{0, Part(kMxf, 0, 60), kWait}, {60, Head(Part(kMxf, 60, 40), 400), kPassEntry},
        {400, more, kQuiet}, {0, Part(kExe, 0, 4), kUnseen}}},

      // ---- text across chunks -------------------------------------------------
      {"illegal pair cut by two writes", &kSmbTransfer, 1, 1, "txt",
       {{0, Head({'a'}, 99), kWait}, {99, {0x81}, kPassEntry}, {100, {0x7F, 'b'}, kTextRefused}}},
      {"legal pair cut by two writes", &kSmbTransfer, 1, 1, "txt",
       {{0, Head({'a'}, 100), kPassEntry}, {100, {0xB0}, kQuiet}, {101, {0xA1, 'b'}, kQuiet}}},
      {"illegal pair cut inside the head, bytes one at a time", &kSmbTransfer, 1, 1, "txt",
       {{0, {'a'}, kWait}, {1, {0x81}, kWait}, {2, {0x7F}, kTextRefused}}},
      {"a held byte does not pair with a write elsewhere", &kSmbTransfer, 1, 1, "txt",
       {{0, Head({'a'}, 100), kPassEntry}, {100, {0x81}, kQuiet}, {4096, {0x7F}, kQuiet}}},
      {"FTP: illegal pair cut by segments, the head check off", &kFtpTransfer, 0, 1, "txt",
       {{0, {'a', 0xFF}, kPassEntry}, {2, {0x40}, kTextRefused}}},
  };
  return cases;
}

TEST(TransferJudge, DataByOffset) {
  for (const DataCase& c : DataCases()) {
    Rules rules(c.head, c.illegal, true);
    // One state for all steps of a case, since the gathered head bytes and the held text byte have
    // to survive from one write to the next.
    TransferState state{};
    int n = 0;
    for (const DataStep& s : c.steps) {
      // The end step carries no data and goes to JudgeTransferEnd, the place where a file shorter
      // than the head gets its judgement.
      TransferJudgement j =
          s.offset == kEnd
              ? JudgeTransferEnd(state, *c.policy, rules.param, c.ext)
              : JudgeTransferData(state, *c.policy, rules.param, c.ext, s.offset, s.data.data(),
                                  static_cast<uint32_t>(s.data.size()));
      std::string where = c.what + ", step " + std::to_string(++n);
      EXPECT_EQ(j.verdict, s.want.verdict) << where;
      EXPECT_EQ(j.packet_reason, s.want.reason) << where;
      EXPECT_EQ(j.log, s.want.log) << where;
      if (j.log != FileLogEntry::None) {
        EXPECT_EQ(j.file_reason, s.want.file_reason) << where;
      }
      // There are no name calls in this table, so the flag stands for finished in every row.
      EXPECT_EQ(j.finished, s.want.flag) << where;
    }
  }
}

// Writes in order give the same verdict and entry for a head written at once
// as for the same bytes cut at every point into two writes.
TEST(TransferJudge, HeadCutAnywhere) {
  Rules rules(true, false, false);
  for (const Bytes* file : {&kMxf, &kExe}) {
    // Runs from 1 to 99, so neither of the two writes is empty and the first alone cannot complete
    // the head. With cut 40 the second write starts at offset 40 and brings 60 bytes.
    for (uint32_t cut = 1; cut < kFileHeadBytes; ++cut) {
      TransferState state{};
      TransferJudgement first =
          JudgeTransferData(state, kSmbTransfer, rules.param, "mxf", 0, file->data(), cut);
      // Holds for the executable too: nothing is refused before the whole head is there, although
      // its first bytes already differ.
      EXPECT_EQ(first.verdict, N) << cut;
      TransferJudgement second = JudgeTransferData(state, kSmbTransfer, rules.param, "mxf", cut,
                                                   file->data() + cut, kFileHeadBytes - cut);
      EXPECT_EQ(second.verdict, file == &kMxf ? P : B) << cut;
      EXPECT_EQ(second.log, file == &kMxf ? kPassed : kRefused) << cut;
    }
  }
}

// Random writes of an allowed file and of an executable under one name: the
// receiver, holding what the judge let through, never keeps a head the check
// refuses; the allowed file written in order, cut anywhere, always passes.
TEST(TransferJudge, RandomWritesNeverLeaveARefusedHead) {
  // Three times the head's length, so random writes fall inside the head, across its end and
  // beyond it.
  constexpr uint32_t kSize = 300;
  // Both files have the same fill, so they differ only in their first 8 bytes. A write taken from
  // bad at offset 8 or later carries the same bytes as good and may rightly pass.
  const Bytes good = Head(kMxfHead, kSize, 'x'), bad = Head({'M', 'Z', 0x90, 0x00}, kSize, 'x');
  Rules rules(true, false, false);
  // The seed is fixed and the sequence of mt19937 is defined by the standard, so the same trial
  // draws the same numbers on every run.
  std::mt19937 rng(33);
  // Returns true for a refusal. Pass and NoDecision both count as let through, because in both
  // cases the bytes reach the receiver.
  auto write = [&](TransferState& state, const Bytes& file, uint32_t off, uint32_t len) {
    return JudgeTransferData(state, kSmbTransfer, rules.param, "mxf", off, file.data() + off, len)
               .verdict == B;
  };
  for (int trial = 0; trial < 3000; ++trial) {
    TransferState state{};
    Bytes receiver;
    uint32_t next = 0;
    bool refused = false;
    for (int w = 0; w < 8 && !refused && next < kSize; ++w) {
      const Bytes& file = rng() % 4 == 0 ? bad : good;
      // About half of the writes continue where the last one ended, so that heads do get
      // completed; the others land anywhere and produce holes and rewrites.
      uint32_t off = rng() % 2 ? next : static_cast<uint32_t>(rng() % kSize);
      // off is below kSize, so the divisor is at least 1 and the write stays within the file. At
      // offset 290 the length is 1 to 10.
      uint32_t len = 1 + static_cast<uint32_t>(rng() % std::min<uint32_t>(120, kSize - off));
      refused = write(state, file, off, len);
      // Leaves before the copy, so the receiver holds nothing that the judge refused.
      if (refused) break;
      // A write beyond the current end leaves zeros in the gap, as a hole in a file would read. If
      // the judge let a hole in the head through, the check below would meet those zeros.
      if (receiver.size() < off + len) receiver.resize(off + len, 0);
      std::copy_n(file.begin() + off, len, receiver.begin() + off);
      next = off + len;
    }
    // Fewer than 100 bytes may have arrived, and such a head is still waiting. Without this call
    // the start of an executable could stay in the receiver unjudged.
    if (!refused) refused = JudgeTransferEnd(state, kSmbTransfer, rules.param, "mxf").verdict == B;
    if (refused || receiver.empty()) continue;
    int n = static_cast<int>(std::min<size_t>(receiver.size(), kFileHeadBytes));
    // The SMB policy accepts one pad byte before the head, so the receiver's bytes may fit from
    // the first or from the second byte on.
    bool fits = CheckFileHead("mxf", receiver.data(), n) == 0 ||
                CheckFileHead("mxf", receiver.data() + 1, n - 1) == 0;
    EXPECT_TRUE(fits) << "trial " << trial;
  }
  // The other half of the promise: writes in order must not be refused. Lengths of at most 60 mean
  // that the head of 100 bytes takes at least two writes.
  for (int trial = 0; trial < 300; ++trial) {
    TransferState state{};
    for (uint32_t off = 0; off < kSize;) {
      uint32_t len = 1 + static_cast<uint32_t>(rng() % std::min<uint32_t>(60, kSize - off));
      // Stops at the first refusal, because a refused state would also block every later write and
      // bury the offset that matters.
      ASSERT_FALSE(write(state, good, off, len)) << "trial " << trial << ", offset " << off;
      off += len;
    }
    // The pass entry must have been made by the writes themselves, as JudgeTransferEnd is not
    // called here and 300 bytes are more than a full head.
    EXPECT_EQ(state.logged, 1) << "trial " << trial;
  }
}

// The head is wanted when the policy examines heads and the head check is on. FTP verification
// does not examine them, so the answer is false even with the check on, in line with its row in
// the protocol table.
TEST(TransferJudge, HeadWanted) {
  Rules on(true, false, false), off(false, false, false);
  EXPECT_TRUE(TransferHeadWanted(kSmbVerify, on.param));
  EXPECT_FALSE(TransferHeadWanted(kSmbVerify, off.param));
  EXPECT_FALSE(TransferHeadWanted(kFtpVerify, on.param));
}

}  // namespace
