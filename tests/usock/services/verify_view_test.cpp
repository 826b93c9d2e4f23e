// The verification's decision from a rules view passed in: no database, no
// globals; the share and the event log are reached through the context.
#include <gtest/gtest.h>

#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "file_hash.h"
#include "file_verify.h"
#include "svc_fixture.h"

namespace {

// A missing file gives an empty string, which as Recorder::share_head would mean an unreadable
// share.
std::string Fixture(const std::string& rel) {
  return svc::ReadFile(std::string(ZEL_SOURCE_DIR) + "/tests/common/fixtures/" + rel);
}

// way 0 passes the listed types and 1 stops them; kind ties the rule to one protocol. Fields not
// set here stay zero.
FileRulesInfo Rule(const char* id, int way, int kind, const char* types) {
  FileRulesInfo r{};
  // The copies are unbounded, so id and types must fit their fields with the closing null.
  std::strcpy(r.rulesid, id);
  r.control_dir = 2;
  r.control_way = way;
  r.rulestype = kind;
  std::strcpy(r.filetypes, types);
  return r;
}

// Pass rules for mxf and jpg by SMB, mxf by SFT and FTP, a stop rule for exe;
// anything else is refused by the default action.
struct Rules {
  // The same four rules as the database test's kRules, built in memory. A test may replace an
  // entry before it takes a view.
  FileRulesInfo rules[4] = {Rule("00000001", 0, RULES_SMB_FILE, "mxf;jpg"), Rule("00000002", 0, RULES_SFT_FILE, "mxf"),
                            Rule("00000003", 0, RULES_FTP_FILE, "mxf"), Rule("00000004", 1, RULES_SMB_FILE, "exe")};
  // Filled by position, so the values depend on the field order of OtherMonitorParam.
  OtherMonitorParam param{0, 0, 1, 1, 1, 0, 0};
  // The view points into this object, so the Rules must outlive it, and the 4 must match the size
  // of the array.
  FileRulesView view() const { return FileRulesView{rules, 4, &param}; }
};

// Builds a request between two different segments, so that the rules apply. updown is 0 for an
// upload and 1 for a download; a download is given an empty head, because its content has to come
// from the share.
FileTransRequest Request(const char* protocol, int updown, const char* path, const std::string& head) {
  FileTransRequest r{};
  r.id = 1;
  std::strcpy(r.srcip, "192.168.0.10");
  std::strcpy(r.dstip, "192.168.1.20");
  std::strcpy(r.protocol, protocol);
  r.upordown = updown;
  std::strcpy(r.pathname, path);
  r.pathlen = static_cast<int32_t>(std::strlen(path));
  // Capping the count first keeps the copy below inside headdata; a longer head loses its tail.
  r.headdata_cnt = static_cast<int32_t>(std::min<size_t>(head.size(), kRemoteHeadSize));
  std::memcpy(r.headdata, head.data(), static_cast<size_t>(r.headdata_cnt));
  return r;
}

// Hashes the bytes in one piece with the file_hash.h functions. The tests' list entries and the
// recorder's share digest both come from here, so they match when the contents are equal.
HashDigest Sha256(const std::string& bytes) {
  FileHash h{};
  FileHashAdd(h, 0, reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<uint32_t>(bytes.size()));
  HashDigest d{};
  FileHashDigest(h, d.b);
  return d;
}

// The context's share and log, recorded.
struct Recorder {
  std::string share_head;  // what the share holds; empty: unreadable
  int reads = 0, whole_reads = 0;
  std::vector<std::string> log;
  // May be filled in any order, since For sorts them.
  std::vector<HashDigest> deny, allow;
  bool allow_overrides = false;
  // The scanner's outcome for every file; none: scanning off.
  std::optional<zel::ScanResult> scan;
  zel::ScannerSettings scanner;
  int scans = 0;
  // Builds a context whose callbacks write into this recorder and whose hash views refer to its
  // lists. The recorder must therefore stay in place, with both lists unchanged, while the context
  // is in use. The tests pass the result straight into the check, so it lives just for that call.
  VerifyContext For(const Rules& r) {
    // Sorting comes before ViewOf, so that the views show the lists in their final order.
    SortHashList(&deny);
    SortHashList(&allow);
    VerifyContext ctx{r.view(),
                         [this](const FileTransRequest&, unsigned char* buf, int size) {
                           // Counted before the failure return, so a failed attempt shows too: the
                           // unreadable share case expects one read.
                           ++reads;
                           if (share_head.empty()) return -1;
                           // Returns the number of bytes copied, which is less than size when the
                           // share holds a short head.
                           int n = std::min(size, static_cast<int>(share_head.size()));
                           std::memcpy(buf, share_head.data(), static_cast<size_t>(n));
                           return n;
                         },
                         [this](const FileTransRequest& q, int action, int reason, int type) {
                           // One line as path, action, reason and protocol type: an sft pass of
                           // a.mxf ends in "|0|0|2".
                           log.push_back(std::string(q.pathname) + "|" + std::to_string(action) + "|" +
                                         std::to_string(reason) + "|" + std::to_string(type));
                         },
                         [this](const FileTransRequest&, unsigned char* buf, int size, unsigned char* digest) {
                           // The digest covers all of share_head even when buf takes just its
                           // beginning. Giving both in one call lets the head be checked without a
                           // second read, which is why the hash cases with a successful whole read
                           // expect reads to be 0.
                           ++whole_reads;
                           if (share_head.empty()) return -1;
                           HashDigest d = Sha256(share_head);
                           std::memcpy(digest, d.b, 32);
                           int n = std::min(size, static_cast<int>(share_head.size()));
                           std::memcpy(buf, share_head.data(), static_cast<size_t>(n));
                           return n;
                         },
                         HashLists{ViewOf(deny), ViewOf(allow)},
                         allow_overrides,
                         nullptr};
    // With no outcome set, no scanner callback is assigned, and the other tests run that way.
    if (scan)
      ctx.scan_file = [this](const FileTransRequest&) {
        // The recorded outcome still goes through VerdictOfScan, so the effect of fail_closed is
        // that of the real code and not of this stub.
        ++scans;
        return VerdictOfScan(*scan, scanner);
      };
    return ctx;
  }
};

// The expected type is 0 for ftp, 1 for smb, 2 for sft and -1 for an unknown protocol. Refusals
// expect an empty log, as the check does not report them through the context; of these cases just
// the sft pass does. The reads column shows that an upload is judged from its own head, and that a
// download refused by type never touches the share.
TEST(VerifyView, DecisionsFromTheViewPassedIn) {
  const std::string mxf = Fixture("heads/sample.mxf"), exe = Fixture("exe/pe.head"), jpg = Fixture("heads/sample.jpg");
  struct Case {
    const char* what;
    FileTransRequest req;
    std::string share;  // the download's head on the share
    int result, reason, type, reads;  // type: the log's protocol type, -1 when none
    std::vector<std::string> log;
  } cases[] = {
      {"smb upload, mxf head", Request("smb", 0, "\\m\\news.mxf", mxf), "", 0, 0, 1, 0, {}},
      {"smb upload, jpg head on mxf", Request("smb", 0, "\\m\\news.mxf", jpg), "", 1, 2, 1, 0, {}},
      {"stop rule", Request("smb", 0, "\\m\\tool.exe", exe), "", 1, 1, 1, 0, {}},
      {"default refuses", Request("smb", 0, "\\m\\clip.avi", mxf), "", 1, 1, 1, 0, {}},
      {"unknown protocol", Request("nfs", 0, "\\m\\tool.exe", exe), "", 0, 0, -1, 0, {}},
      {"ftp checks the type only", Request("ftp", 0, "\\m\\news.mxf", exe), "", 0, 0, 0, 0, {}},
      {"sft head refused", Request("sft", 0, "\\m\\news.mxf", exe), "", 1, 2, 2, 0, {}},
      {"sft pass is logged", Request("sft", 0, "\\in\\a.mxf", mxf), "", 0, 0, 2, 0, {"\\in\\a.mxf|0|0|2"}},
      {"smb download, head from the share", Request("smb", 1, "\\m\\n\\a.mxf", ""), mxf, 0, 0, 1, 1, {}},
      {"smb download, refused head", Request("smb", 1, "\\m\\n\\a.mxf", ""), exe, 1, 2, 1, 1, {}},
      {"smb download, unreadable share passes", Request("smb", 1, "\\m\\n\\a.mxf", ""), "", 0, 0, 1, 1, {}},
      {"smb download, type refused before any read", Request("smb", 1, "\\m\\n\\a.avi", ""), mxf, 1, 1, 1, 0, {}},
  };
  Rules rules;
  for (auto& c : cases) {
    // A new recorder for each case starts the counters and the log from zero, while the rules are
    // shared because no case changes them.
    Recorder rec;
    rec.share_head = c.share;
    // Starting at -1 exposes a reason that is never written, since a pass must report 0.
    int reason = -1, type = -1;
    EXPECT_EQ(CheckFileTransRules(&c.req, rec.For(rules), &reason, &type), c.result) << c.what;
    EXPECT_EQ(reason, c.reason) << c.what;
    EXPECT_EQ(type, c.type) << c.what;
    EXPECT_EQ(rec.reads, c.reads) << c.what;
    EXPECT_EQ(rec.log, c.log) << c.what;
  }
}

// A download's whole file goes through the scanner after the name and head
// checks; its verdict refuses, or passes and is logged where fail_closed = 0.
TEST(VerifyView, DownloadsAreScannedWhole) {
  // The scans column proves the order: a type or head refusal expects 0 scans although the outcome
  // is set to Found. With fail_closed off, a file that could not be scanned returns reason 0, but
  // its log line keeps the cause, 11 for unavailable and 12 for too large. A found signature
  // refuses under either setting.
  const std::string mxf = Fixture("heads/sample.mxf"), exe = Fixture("exe/pe.head");
  using zel::ScanOutcome;
  struct Case {
    const char* what;
    FileTransRequest req;
    std::string share;
    ScanOutcome outcome;
    bool fail_closed;
    int result, reason, scans;
    std::string signature;
    std::vector<std::string> log;
  } cases[] = {
      {"clean", Request("smb", 1, "\\m\\a.mxf", ""), mxf, ScanOutcome::Clean, true, 0, 0, 1, "", {}},
      {"found", Request("smb", 1, "\\m\\a.mxf", ""), mxf, ScanOutcome::Found, true, 1, FILE_VIRUS_FOUND, 1,
       "Test.Sig", {}},
      {"found, even with fail_closed = 0", Request("smb", 1, "\\m\\a.mxf", ""), mxf, ScanOutcome::Found, false,
       1, FILE_VIRUS_FOUND, 1, "Test.Sig", {}},
      {"unavailable refuses", Request("smb", 1, "\\m\\a.mxf", ""), mxf, ScanOutcome::Unavailable, true, 1,
       FILE_SCANNER_UNAVAILABLE, 1, "", {}},
      {"too large refuses", Request("smb", 1, "\\m\\a.mxf", ""), mxf, ScanOutcome::TooLarge, true, 1,
       FILE_SCAN_TOO_LARGE, 1, "", {}},
      {"unavailable with fail_closed = 0 passes, logged", Request("smb", 1, "\\m\\a.mxf", ""), mxf,
       ScanOutcome::Unavailable, false, 0, 0, 1, "", {"\\m\\a.mxf|0|11|1"}},
      {"too large with fail_closed = 0 passes, logged", Request("smb", 1, "\\m\\a.mxf", ""), mxf,
       ScanOutcome::TooLarge, false, 0, 0, 1, "", {"\\m\\a.mxf|0|12|1"}},
      {"a head refusal comes first", Request("smb", 1, "\\m\\a.mxf", ""), exe, ScanOutcome::Found, true, 1,
       FILE_HEAD_BLOCKED, 0, "", {}},
      {"a type refusal comes first", Request("smb", 1, "\\m\\a.avi", ""), mxf, ScanOutcome::Found, true, 1,
       FILE_TYPE_BLOCKED, 0, "", {}},
      {"an upload's file is not on the share yet", Request("smb", 0, "\\m\\a.mxf", mxf), "",
       ScanOutcome::Found, true, 0, 0, 0, "", {}},
  };
  Rules rules;
  for (auto& c : cases) {
    SCOPED_TRACE(c.what);
    Recorder rec;
    rec.share_head = c.share;
    // Must be set before For, which assigns the scanner callback when an outcome is present. The
    // signature is given for Found alone, so the other cases also check that none is reported.
    rec.scan = zel::ScanResult{c.outcome, c.outcome == ScanOutcome::Found ? "Test.Sig" : "", ""};
    rec.scanner.fail_closed = c.fail_closed;
    int reason = -1, type = -1;
    std::string signature;
    // signature is an optional last argument that the other tests leave out; it must stay empty
    // unless something was found.
    EXPECT_EQ(CheckFileTransRules(&c.req, rec.For(rules), &reason, &type, &signature), c.result);
    EXPECT_EQ(reason, c.reason);
    EXPECT_EQ(rec.scans, c.scans);
    EXPECT_EQ(signature, c.signature);
    EXPECT_EQ(rec.log, c.log);
  }
}

// The settings of the view decide: without the head check no share is read
// and a wrong head passes; another table gives another verdict.
TEST(VerifyView, TheSettingsAndRulesOfTheViewDecide) {
  // Both requests carry executable content under an mxf name, one on the share and one in its own
  // head data, so with the head check on they would be refused.
  const std::string exe = Fixture("exe/pe.head");
  Rules rules;
  rules.param.ftpcheckfilehead = 0;
  Recorder rec;
  rec.share_head = exe;
  FileTransRequest down = Request("smb", 1, "\\m\\n\\a.mxf", "");
  FileTransRequest up = Request("smb", 0, "\\m\\n\\a.mxf", exe);
  int reason = -1;
  // The type argument may be null when the caller does not need it.
  EXPECT_EQ(CheckFileTransRules(&down, rec.For(rules), &reason, nullptr), 0);
  EXPECT_EQ(CheckFileTransRules(&up, rec.For(rules), &reason, nullptr), 0);
  // One recorder serves both calls, so this covers the download and the upload together.
  EXPECT_EQ(rec.reads, 0);

  Rules stop_all;
  // Replaces the SMB pass rule by a stop rule for mxf. The sft and ftp rules still pass mxf but do
  // not count for an SMB request.
  stop_all.rules[0] = Rule("00000001", 1, RULES_SMB_FILE, "mxf");
  EXPECT_EQ(CheckFileTransRules(&up, rec.For(stop_all), &reason, nullptr), 1);
  // The head check is on in this table and the head is wrong as well, so this reason shows that
  // the type is judged first.
  EXPECT_EQ(reason, FILE_TYPE_BLOCKED);
  // Same segment: no rule is consulted at all.
  FileTransRequest local = up;
  std::strcpy(local.dstip, "192.168.0.200");
  EXPECT_EQ(CheckFileTransRules(&local, rec.For(stop_all), &reason, nullptr), 0);
}

// The hash lists: a denied download is refused whatever its name or head;
// an allowed one passes what only its type or head refused, where the
// setting says so. Only a download is on the share for the daemon to hash.
TEST(VerifyView, HashListsDecideDownloadsReadWhole) {
  // The two read counters tell which path was taken. A list that can affect the result costs one
  // whole read, and the head is then judged from that same read. An allow list with the setting
  // off causes no whole read, so the avi is refused by name with both counters at 0. If the whole
  // read fails, the plain head read is tried next, giving 1 and 1, and a share that is still
  // unreadable passes.
  const std::string mxf = Fixture("heads/sample.mxf"), exe = Fixture("exe/pe.head");
  // The digests cover exactly the bytes used as share content, so a case matches a list when it
  // names the digest of its own share.
  const HashDigest mxf_hash = Sha256(mxf), exe_hash = Sha256(exe);
  struct Case {
    const char* what;
    FileTransRequest req;
    std::string share;
    std::vector<HashDigest> deny, allow;
    bool overrides;
    int result, reason, whole_reads, reads;
  } cases[] = {
      {"denied download, good head and type", Request("smb", 1, "\\m\\a.mxf", ""), mxf, {mxf_hash}, {}, false,
       1, FILE_HASH_DENIED, 1, 0},
      {"denied hash, another file passes", Request("smb", 1, "\\m\\a.mxf", ""), mxf, {exe_hash}, {}, false, 0, 0,
       1, 0},
      {"denied hash, but an upload: not on the share", Request("smb", 0, "\\m\\a.mxf", mxf), "", {mxf_hash}, {},
       false, 0, 0, 0, 0},
      {"deny list before the allow list", Request("smb", 1, "\\m\\a.mxf", ""), mxf, {mxf_hash}, {mxf_hash}, true,
       1, FILE_HASH_DENIED, 1, 0},
      {"allowed hash overrides the type", Request("smb", 1, "\\m\\a.avi", ""), mxf, {}, {mxf_hash}, true, 0, 0,
       1, 0},
      {"allowed hash overrides the head", Request("smb", 1, "\\m\\a.mxf", ""), exe, {}, {exe_hash}, true, 0, 0,
       1, 0},
      {"allowed hash, the setting off: type refused, nothing read", Request("smb", 1, "\\m\\a.avi", ""), mxf, {},
       {mxf_hash}, false, 1, FILE_TYPE_BLOCKED, 0, 0},
      {"allowed list, another file keeps its refusal", Request("smb", 1, "\\m\\a.mxf", ""), exe, {},
       {mxf_hash}, true, 1, FILE_HEAD_BLOCKED, 1, 0},
      {"lists empty: only the head is read", Request("smb", 1, "\\m\\a.mxf", ""), exe, {}, {}, true, 1,
       FILE_HEAD_BLOCKED, 0, 1},
      {"unreadable share with a deny list: the head read decides", Request("smb", 1, "\\m\\a.mxf", ""), "",
       {mxf_hash}, {}, false, 0, 0, 1, 1},
  };
  Rules rules;
  for (auto& c : cases) {
    Recorder rec;
    rec.share_head = c.share;
    // The lists are copied in before For is called, because the context takes its views there.
    rec.deny = c.deny;
    rec.allow = c.allow;
    rec.allow_overrides = c.overrides;
    int reason = 0;
    EXPECT_EQ(CheckFileTransRules(&c.req, rec.For(rules), &reason, nullptr), c.result) << c.what;
    EXPECT_EQ(reason, c.reason) << c.what;
    EXPECT_EQ(rec.whole_reads, c.whole_reads) << c.what;
    EXPECT_EQ(rec.reads, c.reads) << c.what;
  }
}

}  // namespace
