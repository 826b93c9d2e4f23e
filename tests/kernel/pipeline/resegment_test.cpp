// Every committed capture cut into other segments (random sizes, seeded, some
// joined first) and replayed through zel_module under the settings of its own
// replay test: the files judged are the same, with the same decisions, and no
// byte at or beyond the one at which the original refused a direction passes.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "analyser_fixture.h"
#include "resegment.h"
#include "smb_fixture.h"
#include "zel_test_frames.h"

namespace {

using resegment::Cutting;
using resegment::Rewritten;
using resegment::Span;
using zeltest::Frames;
using zeltest::ReplayRun;

const std::vector<std::string> kFolders = {"tests/kernel/smb/captures", "tests/kernel/ftp/captures",
                                           "tests/kernel/pipeline/captures",
                                           "tests/kernel/sft/captures"};

Frames SmbConfig(int head, int illegal) {
  Frames f;
  f.Add(zeltest::FrameLogParam(zeltest::LogsOn()))
      .Add(zeltest::FrameMonitorParam(smbtest::Monitor(head, illegal)))
      .Add(zeltest::FrameFileRule(smbtest::SmbRule(0, "mxf;mov;txt;null;")));
  return f;
}

Frames FtpConfig() {
  Frames f;
  f.Add(zeltest::FrameLogParam(zeltest::LogsOn()))
      .Add(zeltest::FrameMonitorParam(analysertest::Monitor(1, 1)))
      .Add(zeltest::FrameFileRule(analysertest::FileRule(RULES_FTP_FILE, 1, "exe")));
  return f;
}

// mxf and txt allowed over FTP and SMB, the rest refused, heads checked.
Frames UnjudgedConfig() {
  Frames f;
  f.Add(zeltest::FrameLogParam(zeltest::LogsOn()))
      .Add(zeltest::FrameMonitorParam(smbtest::Monitor(1, 0)))
      .Add(zeltest::FrameFileRule(analysertest::FileRule(RULES_FTP_FILE, 0, "mxf;txt;")))
      .Add(zeltest::FrameFileRule(smbtest::SmbRule(0, "mxf;txt;")));
  return f;
}

struct Row {
  std::string capture;  // relative to the source tree
  Frames config;
  std::string label;    // test name suffix
  // Set while the capture's cut replays are known to differ (why, in the
  // text): they must still differ somewhere, and what differs is printed.
  std::string todo = "";
};

// TODO marks: what each marked capture's cut replays show (see Row::todo).
const char* const kFtpTextAfterHead =
    "the file's head passes once its first 100 bytes have come and its pass entry is written "
    "then; the illegal text lies beyond them, so a run cut into small pieces logs that pass "
    "entry before the refusal, where the original (the file in one segment) logs the refusal "
    "alone";
// A capture replays no retransmission: what the engine holds back for the
// sender to send again with what follows never comes back in it.
const char* const kHeldBack =
    "a first piece too short to name the connection (or an AUTH cut) is held back for the "
    "sender to send again with what follows; the capture has no such retransmission, so the "
    "connection stays unjudged";

// The captures with the settings their replay tests use.
std::vector<Row> Rows() {
  std::vector<Row> rows;
  auto smb = [&](const std::string& version, const std::string& name, int head, int illegal,
                 const char* todo = "") {
    rows.push_back({"tests/kernel/smb/captures/" + version + "_" + name + ".pcap",
                    SmbConfig(head, illegal),
                    version + "_" + name + "_head" + std::to_string(head) + "_text" +
                        std::to_string(illegal),
                    todo});
  };
  for (const char* v : {"smb1", "smb2"}) {
    smb(v, "mxf", 1, 1);
    smb(v, "type", 1, 1);
    smb(v, "fake", 1, 1);
    smb(v, "fake", 0, 0);
    smb(v, "gbk", 1, 1);
    smb(v, "gbk", 1, 0);
    smb(v, "list", 1, 1);
    smb(v, "srvsvc", 1, 1);
  }
  smb("smb1", "impacket_mxf", 1, 1);
  smb("smb1", "impacket_fake", 1, 1);
  const std::vector<std::pair<const char*, const char*>> ftp = {
      {"pasv_retr", ""},      {"epsv_stor", ""}, {"port_retr", ""},
      {"eprt_stor", ""},      {"utf8_retr", ""}, {"mxf_stor", ""},
      {"exe_retr", ""},       {"fake_mxf_retr", ""}, {"gbk_stor", kFtpTextAfterHead},
      {"lower_exe_stor", ""}, {"lower_mxf_stor", ""}};
  for (const auto& [name, todo] : ftp)
    rows.push_back({std::string("tests/kernel/ftp/captures/") + name + ".pcap", FtpConfig(),
                    std::string("ftp_") + name, todo});
  const std::vector<std::pair<const char*, const char*>> unjudged = {
      {"smb3_sealed", kHeldBack}, {"smb2_port8445", kHeldBack}, {"ftp_tls_2121", kHeldBack}};
  for (const auto& [name, todo] : unjudged)
    rows.push_back({std::string("tests/kernel/pipeline/captures/") + name + ".pcap",
                    UnjudgedConfig(), std::string("unjudged_") + name, todo});
  return rows;
}

void PrintTo(const Row& row, std::ostream* os) { *os << row.label; }

// Seeded cuttings: single bytes, small and large pieces, with and without
// joining (the last mostly joins whole segments).
const std::vector<Cutting> kCuttings = {
    {1, 1, false},   {2, 2, true},     {3, 5, false},     {4, 40, true},
    {5, 100, false}, {6, 1460, true},  {7, 65535, true},  {8, 3, true},
};

std::string Describe(const Cutting& c) {
  return "seed " + std::to_string(c.seed) + ", pieces 1.." + std::to_string(c.max_piece) +
         (c.coalesce ? ", joined" : "");
}

std::string Printable(const char* bytes, size_t n) {
  std::string out;
  for (size_t i = 0; i < n; ++i) {
    const unsigned char ch = static_cast<unsigned char>(bytes[i]);
    if (ch == 0) continue;  // UTF-16 names read as their ASCII
    char hex[5];
    std::snprintf(hex, sizeof hex, "\\x%02x", ch);
    out += ch >= 0x20 && ch < 0x7f ? std::string(1, static_cast<char>(ch)) : std::string(hex);
  }
  return out;
}

// A file log row without its time.
std::string FileRow(const FileTransLog& e) {
  return Printable(e.ftp_file_name, static_cast<size_t>(std::clamp(e.file_name_len, 0, 256))) +
         " action=" + std::to_string(e.ftp_action) + " reason=" + e.log_content +
         " dir=" + std::to_string(e.ftp_up_or_down) + " proto=" + std::to_string(e.file_protocol_type) +
         " code=" + std::to_string(e.file_name_code_type) + " " + e.ftp_src_ip + " -> " + e.ftp_dst_ip;
}

std::vector<std::string> FileRows(const ReplayRun& run) {
  std::vector<std::string> rows;
  for (const FileTransLog& e : run.FileLog()) rows.push_back(FileRow(e));
  return rows;
}

ReplayRun ReplayRewritten(const Rewritten& r, const Frames& config) {
  ReplayRun run = zeltest::Replay(r.capture, config);
  EXPECT_EQ(run.exit_code, 0) << run.stderr_text;
  EXPECT_EQ(run.verdicts.size(), r.spans.size());
  return run;
}

// For each direction the original refused for good (a payload segment
// dropped, and every later one bringing new bytes too), the offset of the
// last byte of that first dropped segment: the judge had decided by then.
std::map<std::string, int64_t> RefusedFrom(const Rewritten& r, const ReplayRun& run) {
  std::map<std::string, int64_t> first;
  std::set<std::string> broken;
  std::map<std::string, int64_t> begin;
  for (size_t i = 0; i < r.spans.size() && i < run.verdicts.size(); ++i) {
    const Span& s = r.spans[i];
    if (s.stream.empty() || s.begin == s.end) continue;
    const bool dropped = run.verdicts[i] == "drop";
    auto it = first.find(s.stream);
    if (it == first.end()) {
      if (dropped) first[s.stream] = s.end - 1, begin[s.stream] = s.begin;
    } else if (!dropped && s.end > begin[s.stream]) {
      broken.insert(s.stream);  // a gap's drop or the like: no claim
    }
  }
  for (const auto& b : broken) first.erase(b);
  return first;
}

// Packets of the cut run that carry a byte at or beyond where the original
// had refused their direction, yet passed (the first few).
std::vector<std::string> PassedBeyondRefusal(const std::map<std::string, int64_t>& refused,
                                             const Rewritten& r, const ReplayRun& run) {
  std::vector<std::string> out;
  for (size_t i = 0; i < r.spans.size() && i < run.verdicts.size(); ++i) {
    const Span& s = r.spans[i];
    auto it = refused.find(s.stream);
    if (it == refused.end() || s.begin == s.end || s.end <= it->second) continue;
    if (run.verdicts[i] != "drop" && out.size() < 5)
      out.push_back("packet " + std::to_string(i + 1) + " (of record " + std::to_string(s.record + 1) +
                    ", " + s.stream + " bytes " +
                    std::to_string(s.begin) + ".." + std::to_string(s.end) + ", refused from " +
                    std::to_string(it->second) + ")");
  }
  return out;
}

std::string Path(const std::string& relative) { return std::string(ZEL_SOURCE_DIR) + "/" + relative; }

class Resegment : public ::testing::TestWithParam<Row> {};

// What a cut run did otherwise than the original; empty when alike.
std::string Difference(const std::vector<std::string>& want, const std::vector<std::string>& got,
                       const std::vector<std::string>& passed) {
  std::string out;
  if (got != want)
    out += "file log rows " + ::testing::PrintToString(got) + " instead of " +
           ::testing::PrintToString(want);
  if (!passed.empty()) out += (out.empty() ? "" : "; ") + std::string("passed: ") + ::testing::PrintToString(passed);
  return out;
}

TEST_P(Resegment, SameFileDecisionsWhereverTheSegmentsEnd) {
  const Row& row = GetParam();
  const Rewritten original = resegment::Original(Path(row.capture));
  const ReplayRun base = ReplayRewritten(original, row.config);
  const std::vector<std::string> want = FileRows(base);
  const auto refused = RefusedFrom(original, base);
  std::vector<std::string> differing;
  for (const Cutting& cutting : kCuttings) {
    const Rewritten cut = resegment::Cut(Path(row.capture), cutting);
    const ReplayRun run = ReplayRewritten(cut, row.config);
    const std::string diff = Difference(want, FileRows(run), PassedBeyondRefusal(refused, cut, run));
    if (diff.empty()) continue;
    differing.push_back(Describe(cutting) + ": " + diff);
    EXPECT_FALSE(row.todo.empty()) << Describe(cutting) << ": " << diff;
  }
  if (row.todo.empty()) return;
  EXPECT_FALSE(differing.empty()) << "no cutting differs any more: remove the mark (" << row.todo << ")";
  std::cout << row.label << " differs, as marked (" << row.todo << "):\n";
  for (const std::string& d : differing) std::cout << "  " << d << "\n";
}

INSTANTIATE_TEST_SUITE_P(Captures, Resegment, ::testing::ValuesIn(Rows()),
                         [](const ::testing::TestParamInfo<Row>& info) { return info.param.label; });

// A capture added to a folder is cut too: it needs its row above.
TEST(ResegmentCaptures, EveryCommittedCaptureHasARow) {
  std::set<std::string> listed;
  for (const Row& r : Rows()) listed.insert(r.capture);
  for (const std::string& folder : kFolders) {
    if (!std::filesystem::exists(Path(folder))) continue;
    for (const auto& entry : std::filesystem::directory_iterator(Path(folder))) {
      if (entry.path().extension() != ".pcap") continue;
      const std::string relative = folder + "/" + entry.path().filename().string();
      EXPECT_TRUE(listed.count(relative)) << relative << " has no row";
    }
  }
}

// The rewrite itself: every byte of every direction once, in order, in
// pieces no longer than asked; joining makes pieces longer than any segment
// of the capture.
TEST(ResegmentCaptures, CutsKeepEveryStreamByteInOrder) {
  const std::string capture = Path("tests/kernel/smb/captures/smb2_fake.pcap");
  const Rewritten original = resegment::Original(capture);
  std::map<std::string, int64_t> total;
  int64_t longest_segment = 0;
  for (const Span& s : original.spans) {
    if (s.stream.empty() || s.begin == s.end) continue;
    total[s.stream] = std::max(total[s.stream], s.end);
    longest_segment = std::max(longest_segment, s.end - s.begin);
  }
  for (const Cutting& cutting : kCuttings) {
    SCOPED_TRACE(Describe(cutting));
    const Rewritten cut = resegment::Cut(capture, cutting);
    std::map<std::string, int64_t> next;
    int64_t longest_piece = 0;
    for (const Span& s : cut.spans) {
      if (s.stream.empty() || s.begin == s.end) continue;
      EXPECT_LE(s.end - s.begin, static_cast<int64_t>(cutting.max_piece));
      if (next.count(s.stream)) {
        EXPECT_EQ(s.begin, next[s.stream]) << s.stream;
      }
      next[s.stream] = s.end;
      longest_piece = std::max(longest_piece, s.end - s.begin);
    }
    for (const auto& [stream, end] : total) EXPECT_EQ(next[stream], end) << stream;
    if (cutting.coalesce && cutting.max_piece > 2 * longest_segment) {
      EXPECT_GT(longest_piece, longest_segment);
    }
  }
}

}  // namespace
