// The file transfer verification (type 16): parsing the request, the decision
// and its event log entry.
#include <arpa/inet.h>
#include <netinet/in.h>

#include <algorithm>
#include <chrono>
#include <cctype>
#include <climits>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "db/db_log.h"
#include "db/db_rules.h"
#include "daemon_counters.h"
#include "daemon_settings.h"
#include "debuglog.h"
#include "file_verify.h"
#include "rules_check_uk.h"
#include "share_reads.h"
#include "smb_head.h"
#include "system.h"
#include "system_uk.h"
#include "terminal_reply.h"
#include "transfer_judge.h"
#include "unreachable_hosts.h"
#include "usr_to_kernel.h"
#include "usr_to_terminal.h"
#include "zel_codes.h"

namespace {

// Copies at most size - 1 bytes of value, terminated. A key line without '='
// gives an empty value whose data may be null, which memcpy must not see.
void CopyText(char* dst, size_t size, std::string_view value) {
  // size must be at least 1, because size - 1 would wrap around for 0.
  size_t n = std::min(value.size(), size - 1);
  if (n > 0) std::memcpy(dst, value.data(), n);
  dst[n] = '\0';
}

// Leading decimal digits (an optional sign first); none gives 0. Saturates.
int64_t LeadingNumber(std::string_view v) {
  size_t i = 0;
  while (i < v.size() && (v[i] == ' ' || v[i] == '\t')) ++i;
  bool neg = false;
  if (i < v.size() && (v[i] == '-' || v[i] == '+')) neg = v[i++] == '-';
  int64_t n = 0;
  for (; i < v.size() && std::isdigit(static_cast<unsigned char>(v[i])); ++i) {
    int d = v[i] - '0';
    // Tested before multiplying, so that n * 10 + d cannot overflow. With n = 922337203685477580,
    // a next digit 7 still fits and gives INT64_MAX exactly, while 8 saturates.
    if (n > (INT64_MAX - d) / 10) {
      n = INT64_MAX;
      break;
    }
    n = n * 10 + d;
  }
  return neg ? -n : n;
}

int32_t LeadingInt(std::string_view v) {
  // Out-of-range numbers stick to the nearest limit instead of wrapping: 4294967297 gives
  // 2147483647, not 1.
  return static_cast<int32_t>(std::clamp<int64_t>(LeadingNumber(v), INT32_MIN, INT32_MAX));
}

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// A pair gives the value of its leading hex digits, or 0.
unsigned char HexPair(std::string_view pair) {
  // "4G" gives 4 and "G4" gives 0. Callers pass at most two characters, as the result is cut to
  // one byte.
  unsigned v = 0;
  for (char c : pair) {
    int d = HexDigit(c);
    if (d < 0) break;
    v = v * 16 + static_cast<unsigned>(d);
  }
  return static_cast<unsigned char>(v);
}

// Percent-encodes one path piece of an smb:// address.
std::string UrlPiece(std::string_view s) {
  static const char* kHex = "0123456789ABCDEF";
  std::string out;
  // Taken as unsigned char so that bytes above 0x7F give valid indexes into kHex. A space (0x20)
  // becomes %20; a slash is kept, so a directory of several levels stays one piece.
  for (unsigned char c : s) {
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~' || c == '/') {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

bool SameSegment(const FileTransRequest& req, unsigned char* src, unsigned char* dst) {
  // Zeroed first so that the bytes are defined whatever the conversion does with the text. The
  // caller goes on using both addresses for the name check.
  std::memset(src, 0, 4);
  std::memset(dst, 0, 4);
  IPConvert1(req.srcip, src);
  IPConvert1(req.dstip, dst);
  return IfIPSameNetSeg(src, dst) == 1;
}

// The extension after the last '.', lower case, at most 10 characters.
std::string Extension(const char* path) {
  // "a.tar.GZ" gives "gz". A path ending in a dot gives an empty string, the same as a path
  // without one.
  const char* dot = std::strrchr(path, '.');
  if (!dot) return {};
  std::string ext(dot + 1, strnlen(dot + 1, 10));
  for (char& c : ext) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return ext;
}

// A download's file on its share; none when its path names no file or its
// host did not answer a check a moment ago.
std::optional<ShareFile> ShareFileOf(const FileTransRequest& req, in_addr* host) {
  char share[kRemotePathSize], dir[kRemotePathSize], file[kRemotePathSize];
  int len = std::clamp(static_cast<int>(req.pathlen), 0, static_cast<int>(strnlen(req.pathname, 255)));
  if (SplitRemoteFilePath(req.pathname, len, share, dir, file) != 0) return std::nullopt;
  if (share[0] == '\0' || file[0] == '\0') return std::nullopt;
  if (inet_pton(AF_INET, req.dstip, host) != 1) return std::nullopt;
  if (HostRecentlyUnreachable(host->s_addr)) return std::nullopt;
  return ShareFile{req.dstip, UrlPiece(share), UrlPiece(dir), UrlPiece(file), req.username, req.passwd};
}

// Download check: the first bytes of the remote file, read for peer (network
// order) within the check's time. -1 when it cannot be read.
// With digest, the file is read whole and hashed: buf then gets its head.
int ReadRemoteHead(const FileTransRequest& req, uint32_t peer, unsigned char* buf, int size,
                   unsigned char* digest = nullptr) {
  in_addr a{};
  std::optional<ShareFile> f = ShareFileOf(req, &a);
  if (!f) return -1;
  int step_ms = GetSmbHeadTimeoutMs();
  // The child hands back the digest first, then the head.
  const int skip = digest ? 32 : 0;
  auto read = [&](unsigned char* out, int n) {
    int got = ReadSmbFileHead(f->host.c_str(), f->share.c_str(), f->dir.c_str(), f->file.c_str(), f->user.c_str(),
                              f->passwd.c_str(), out + skip, n - skip, step_ms, digest ? out : nullptr);
    return got < 0 ? got : got + skip;
  };
  std::vector<unsigned char> got_bytes(static_cast<size_t>(size + skip));
  bool unreachable = false;
  int got = ReadShareHeadWithin(peer, read, got_bytes.data(), size + skip, GetVerifyTimeoutMs(), &unreachable);
  if (unreachable) NoteHostUnreachable(a.s_addr);
  if (got < skip) return -1;
  if (digest) std::memcpy(digest, got_bytes.data(), 32);
  std::memcpy(buf, got_bytes.data() + skip, static_cast<size_t>(got - skip));
  return got - skip;
}

// Download check: the whole file through the scanner, in what is left of the
// check's time. A file that cannot be read from its share is not scanned.
ScanVerdict ScanRemoteFile(const FileTransRequest& req, uint32_t peer, const zel::ScannerSettings& s,
                           std::chrono::steady_clock::time_point started) {
  in_addr a{};
  std::optional<ShareFile> f = ShareFileOf(req, &a);
  if (!f) return {};
  auto spent = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started);
  int left = std::max(0, GetVerifyTimeoutMs() - static_cast<int>(spent.count()));
  std::optional<zel::ScanResult> r = ScanShareFile(*f, peer, s, left);
  return r ? VerdictOfScan(*r, s) : ScanVerdict{};
}

// The rules of the last refresh, copied so that a refresh meanwhile cannot tear
// them, with the share and the event log as the daemon reaches them.
struct LastRefresh {
  std::unique_ptr<FileRulesInfo[]> rules = std::make_unique<FileRulesInfo[]>(kMaxFileRules);
  int count = GetFileRulesCopy(rules.get());
  OtherMonitorParam param = GetAllOtherMonitorParam();
  // The lists are replaced whole, never changed: holding them keeps them.
  std::shared_ptr<const std::vector<HashDigest>> lists[2];
  bool allow_overrides = Settings().Read([this](const DaemonSettings::Values& v) {
    for (int k : {HASH_LIST_DENY, HASH_LIST_ALLOW}) lists[k] = v.hash_list[k];
    return v.hash_allow_overrides != 0;
  });
  zel::ScannerSettings scanner = GetScannerSettings();
  std::chrono::steady_clock::time_point started = std::chrono::steady_clock::now();

  VerifyContext For(uint32_t peer) const {
    const auto view = [](const auto& l) { return l ? ViewOf(*l) : HashListView{}; };
    VerifyContext ctx{FileRulesView{rules.get(), count, &param},
                      [peer](const FileTransRequest& r, unsigned char* buf, int size) {
                        return ReadRemoteHead(r, peer, buf, size);
                      },
                      [](const FileTransRequest& r, int action, int reason, int protocol_type) {
                        WriteOneFileTransLog(&r, action, reason, protocol_type);
                      },
                      [peer](const FileTransRequest& r, unsigned char* buf, int size, unsigned char* digest) {
                        return ReadRemoteHead(r, peer, buf, size, digest);
                      },
                      HashLists{view(lists[HASH_LIST_DENY]), view(lists[HASH_LIST_ALLOW])},
                      allow_overrides,
                      nullptr};
    if (scanner.on)
      ctx.scan_file = [peer, s = scanner, t = started](const FileTransRequest& r) {
        return ScanRemoteFile(r, peer, s, t);
      };
    return ctx;
  }
};

// The type 16 handler. With share_wanted, a check that would read its share
// stops there: *share_wanted is set and nothing is sent or logged.
int AnswerFileTrans(const TerminalFrame* req, int sock, uint32_t peer, bool* share_wanted) {
  const auto started = std::chrono::steady_clock::now();
  if (req->len < 1) {
    Reply(sock, "0");
    return 0;
  }
  char text[kTerminalDataSize + 1] = {};
  int len = std::min(static_cast<int>(req->len), kTerminalDataSize);
  std::memcpy(text, req->data, static_cast<size_t>(len));
  FileTransRequest ftr;
  SplitFileTransData(text, len, &ftr);

  int result = 0, reason = FILE_PASSED, ptype = FILE_PROTO_SMB;
  std::string signature;
  if (g_bPauseMonitor.load() == 0) {
    LastRefresh last;
    VerifyContext ctx = last.For(peer);
    if (share_wanted) {
      ctx.read_head = [share_wanted](const FileTransRequest&, unsigned char*, int) {
        *share_wanted = true;
        return -1;
      };
      ctx.read_whole = [share_wanted](const FileTransRequest&, unsigned char*, int, unsigned char*) {
        *share_wanted = true;
        return -1;
      };
      if (ctx.scan_file)
        ctx.scan_file = [share_wanted](const FileTransRequest&) {
          *share_wanted = true;
          return ScanVerdict{};
        };
    }
    result = CheckFileTransRules(&ftr, ctx, &reason, &ptype, &signature);
    // Nothing of the decision is written before the head is read.
    if (share_wanted && *share_wanted) return 0;
  }
  std::string reply = DebugText("id=%d\nresult=%d\nreason=%d", ftr.id, result, reason);
  if (!SendReply(sock, reply.data(), reply.size())) return -1;
  ObserveVerifyLatency(std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count());
  if (result == 1) WriteOneFileTransLog(&ftr, 1, reason, ptype, signature.c_str());
  return 0;
}

}  // namespace

int GetSmbHeadTimeoutMs() {
  long ms = GetHostConf().Num("network", "smb_timeout_ms");
  // Whatever the configuration says, the result lies between 100 ms and 10 minutes; a setting of 0
  // gives 100.
  return static_cast<int>(std::clamp(ms, 100L, 600000L));
}

int GetVerifyTimeoutMs() {
  long ms = GetHostConf().Num("network", "verify_timeout_ms");
  return static_cast<int>(std::clamp(ms, 100L, 600000L));
}

int Process_FileTrans(const TerminalFrame* req, int sock) { return VerifyFileTrans(req, sock, 0); }

int VerifyFileTrans(const TerminalFrame* req, int sock, uint32_t peer) { return AnswerFileTrans(req, sock, peer, nullptr); }

bool VerifyFileTransWithoutShare(const TerminalFrame* req, int sock) {
  bool share_wanted = false;
  AnswerFileTrans(req, sock, 0, &share_wanted);
  return !share_wanted;
}

int MyConvertCharArraytoCharArray(const char* text, char sep, char (*lines)[kFileTransLineSize], int cap) {
  if (!text || !lines || cap <= 0) return 0;
  int count = 0;
  std::string cur;
  // Empty lines are skipped and lines beyond cap are dropped, so "a\n\nb" fills two entries. The
  // count is therefore the number of stored lines, not of separators.
  auto flush = [&] {
    if (!cur.empty() && count < cap) {
      CopyText(lines[count], kFileTransLineSize, cur);
      ++count;
    }
    cur.clear();
  };
  for (const char* p = text;; ++p) {
    if (*p == '\0') {
      flush();
      break;
    }
    if (*p == sep) {
      flush();
      // Swallows the second half of a CR LF pair, which would otherwise begin the next line.
      if (sep == '\r' && p[1] == '\n') ++p;
      continue;
    }
    // The excess of an overlong line is discarded up to the next separator, so it cannot turn up
    // as a line of its own.
    if (cur.size() < kFileTransLineSize - 1) cur += *p;
  }
  return count;
}

int SplitFileTransData(const char* text, int len, FileTransRequest* req) {
  if (!req) return -1;
  // Keys that the request lacks keep 0 or an empty string. The same goes for empty text, which
  // still returns 0; -1 is for a null req alone.
  std::memset(req, 0, sizeof *req);
  if (!text || len <= 0) return 0;
  std::string body(text, strnlen(text, static_cast<size_t>(std::min(len, kTerminalDataSize))));
  char lines[kFileTransMaxLines][kFileTransLineSize];
  int n = MyConvertCharArraytoCharArray(body.c_str(), '\n', lines, kFileTransMaxLines);
  for (int i = 0; i < n; ++i) {
    std::string_view line(lines[i]);
    // Matches key as a prefix of the line and takes what follows the first '=' behind it: "id = 7"
    // gives " 7", whose blank LeadingNumber skips. None of the keys below is a prefix of another,
    // so the order of the tests does not matter, but a new key must keep to that. When a key is
    // repeated, the last line wins.
    auto value = [&](std::string_view key, std::string_view* v) {
      if (line.compare(0, key.size(), key) != 0) return false;
      size_t eq = line.find('=', key.size());
      *v = eq == std::string_view::npos ? std::string_view() : line.substr(eq + 1);
      return true;
    };
    std::string_view v;
    if (value("id", &v)) req->id = LeadingInt(v);
    else if (value("srcip", &v)) CopyText(req->srcip, sizeof req->srcip, v);
    else if (value("dstip", &v)) CopyText(req->dstip, sizeof req->dstip, v);
    else if (value("username", &v)) CopyText(req->username, sizeof req->username, v);
    else if (value("passwd", &v)) CopyText(req->passwd, sizeof req->passwd, v);
    else if (value("protocol", &v)) CopyText(req->protocol, sizeof req->protocol, v);
    else if (value("upordown", &v)) req->upordown = LeadingInt(v);
    else if (value("pathlen", &v)) req->pathlen = LeadingInt(v);
    else if (value("pathname", &v)) CopyText(req->pathname, sizeof req->pathname, v);
    else if (value("filesize", &v)) req->filesize = LeadingNumber(v);
    else if (value("headlen", &v)) req->headlen = LeadingInt(v);
    else if (value("headdata", &v)) {
      int cnt = 0;
      // Two characters make one byte, and a lone last digit makes one too: "1A2B3" gives 0x1A,
      // 0x2B and 0x03. Digits beyond kRemoteHeadSize bytes are ignored.
      for (size_t k = 0; k < v.size() && cnt < kRemoteHeadSize; k += 2)
        req->headdata[cnt++] = HexPair(v.substr(k, 2));
      // The count comes from the decoded bytes and not from the client's headlen, so it cannot
      // exceed what headdata holds.
      req->headdata_cnt = cnt;
    }
  }
  return 0;
}

int SplitRemoteFilePath(const char* path, int len, char* share, char* dir, char* file) {
  // Cleared before the checks, so that a caller finds empty strings after a failure.
  if (share) share[0] = '\0';
  if (dir) dir[0] = '\0';
  if (file) file[0] = '\0';
  if (!path || len <= 0 || !share || !dir || !file) return -1;
  size_t n = strnlen(path, static_cast<size_t>(std::min(len, 255)));
  char utf8[kRemotePathSize] = {};
  // Converted before separators are looked for: the second byte of a GBK character can be 0x5C,
  // the value of a backslash, and would split a name in two.
  if (n == 0 || g2utf8(path, n, utf8, sizeof utf8) != 0) return -1;
  std::string s(utf8);
  if (s.empty()) return -1;
  std::replace(s.begin(), s.end(), '\\', '/');
  // The search starts at 1 so that a leading separator stays with the share. "\share\docs\a.txt"
  // gives "/share", "/docs" and "a.txt"; "\share\a.txt" leaves dir empty.
  size_t first = s.find('/', 1);
  size_t last = s.rfind('/');
  // With a single component there is no share to name, so just file is filled and the call still
  // succeeds.
  if (first == std::string::npos) {
    CopyText(file, kRemotePathSize, last == std::string::npos ? s : s.substr(last + 1));
    return 0;
  }
  CopyText(share, kRemotePathSize, s.substr(0, first));
  if (last > first) CopyText(dir, kRemotePathSize, s.substr(first, last - first));
  CopyText(file, kRemotePathSize, s.substr(last + 1));
  return 0;
}

// The head check after the name: true when it refuses (*reason set);
// *log_pass when a pass is to be logged.
// A download's file as the daemon read it from the share: its first bytes
// (n < 0: not read whole) and its digest.
struct WholeFile {
  unsigned char head[kRemoteHeadSize] = {};
  int n = -1;
  unsigned char digest[32] = {};
};

// The head check after the name: true when it refuses (*reason set);
// *log_pass when a pass is to be logged. `overridden`: a refusal the allow
// list lifts.
template <class Overridden>
static bool JudgeHead(const FileTransRequest& req, const VerifyContext& ctx, const TransferPolicy& policy,
               const OtherMonitorParam& param, const std::string& ext, const WholeFile& whole,
               TransferState& state, const Overridden& overridden, int* reason, bool* log_pass) {
  if (ext.empty()) return false;
  // The head the client sent; for an SMB download the daemon reads it from the share.
  const unsigned char* head = req.headdata;
  int n = req.headdata_cnt;
  unsigned char remote[kRemoteHeadSize] = {};
  if (policy.kind == RULES_SMB_FILE && req.upordown != DIR_UPLOAD) {
    if (!TransferHeadWanted(policy, param)) return false;
    if (whole.n >= 0) {
      n = whole.n;
      head = whole.head;
    } else {
      n = ctx.read_head ? ctx.read_head(req, remote, kRemoteHeadSize) : -1;
      // An unreachable share or a missing file passes.
      if (n < 0) return false;
      head = remote;
    }
  }
  TransferJudgement j = JudgeTransferChunk(state, policy, param, ext.c_str(), head, static_cast<uint32_t>(n), true);
  *log_pass = j.log == FileLogEntry::Passed;
  if (j.verdict != Verdict::Block || overridden(j)) return false;
  *reason = j.file_reason;
  return true;
}

// The file on the share is what the client will copy: a download is scanned
// whole (an upload's file is not on the share yet). 1 refused (*reason,
// *signature), 0 passed and logged by the setting, -1 clean or not scanned.
static int JudgeScan(const FileTransRequest& req, const VerifyContext& ctx, const TransferPolicy& policy,
              int log_type, int* reason, std::string* signature) {
  if (!ctx.scan_file || policy.kind != RULES_SMB_FILE || req.upordown == DIR_UPLOAD) return -1;
  ScanVerdict v = ctx.scan_file(req);
  if (v.refuse) {
    *reason = v.reason;
    if (signature) *signature = v.signature;
    return 1;
  }
  if (v.reason == FILE_PASSED) return -1;
  // Passed by the setting: the log says why.
  if (ctx.log) ctx.log(req, 0, v.reason, log_type);
  return 0;
}

int CheckFileTransRules(FileTransRequest* req, int* reason, int* protocol_type) {
  // The temporary LastRefresh lives until the end of this full expression, so the pointers in its
  // context stay valid during the call.
  return CheckFileTransRules(req, LastRefresh().For(0), reason, protocol_type);
}

int CheckFileTransRules(FileTransRequest* req, const VerifyContext& ctx, int* reason, int* protocol_type,
                        std::string* signature) {
  int dummy_reason = 0, dummy_type = 0;
  if (!reason) reason = &dummy_reason;
  if (!protocol_type) protocol_type = &dummy_type;
  *reason = FILE_PASSED;
  if (!req) return 0;
  unsigned char src[4], dst[4];
  if (SameSegment(*req, src, dst)) return 0;

  struct ProtoRow {
    const char* name;
    const TransferPolicy* policy;
    int log_type;
  } rows[] = {{"ftp", &kFtpVerify, FILE_PROTO_FTP},
              {"smb", &kSmbVerify, FILE_PROTO_SMB},
              {"sft", &kSftVerify, FILE_PROTO_SFT}};
  const ProtoRow* proto = nullptr;
  for (const auto& r : rows)
    if (std::strncmp(req->protocol, r.name, 3) == 0) proto = &r;
  if (!proto) return 0;
  *protocol_type = proto->log_type;
  const TransferPolicy& policy = *proto->policy;

  const OtherMonitorParam no_settings{};
  FileRulesView view = ctx.rules;
  if (!view.param) view.param = &no_settings;
  const OtherMonitorParam& param = *view.param;

  std::string ext = Extension(req->pathname);
  TransferState state{};
  TransferJudgement j = JudgeTransferName(&state, policy, view, ext.c_str(), nullptr, src, dst,
                                          req->upordown, ctx.hashes);
  const bool from_share = policy.kind == RULES_SMB_FILE && req->upordown != DIR_UPLOAD;
  // The share's file read whole, once a list could decide it.
  const bool allow_applies = ctx.allow_overrides && !ctx.hashes.allow.empty();
  WholeFile whole;
  if (from_share && (!ctx.hashes.deny.empty() || allow_applies) && ctx.read_whole) {
    whole.n = ctx.read_whole(*req, whole.head, kRemoteHeadSize, whole.digest);
    if (whole.n >= 0 && ctx.hashes.deny.Contains(whole.digest)) {
      *reason = FILE_HASH_DENIED;
      return 1;
    }
  }
  // What an allowed hash overrides: the type and the head, nothing else (not the scanner).
  const bool allowed = whole.n >= 0 && allow_applies && ctx.hashes.allow.Contains(whole.digest);
  auto overridden = [&](const TransferJudgement& r) {
    return allowed && (r.file_reason == FILE_TYPE_BLOCKED || r.file_reason == FILE_HEAD_BLOCKED);
  };
  if (j.verdict == Verdict::Block && !overridden(j)) {
    *reason = j.file_reason;
    return 1;
  }
  bool log_pass = false;
  if (j.verdict != Verdict::Block &&
      JudgeHead(*req, ctx, policy, param, ext, whole, state, overridden, reason, &log_pass))
    return 1;
  if (int scanned = JudgeScan(*req, ctx, policy, proto->log_type, reason, signature); scanned >= 0)
    return scanned;
  // Refusals are logged once the reply is out (Process_FileTrans).
  if (log_pass && ctx.log) ctx.log(*req, 0, FILE_PASSED, proto->log_type);
  return 0;
}

int WriteOneFileTransLog(const FileTransRequest* req, int action, int reason, int protocol_type,
                         const char* signature) {
  if (!req) return -1;
  FileTransLog e{};
  e.log_type = 7;
  CopyText(e.ftp_src_ip, sizeof e.ftp_src_ip, std::string_view(req->srcip, strnlen(req->srcip, 15)));
  CopyText(e.ftp_dst_ip, sizeof e.ftp_dst_ip, std::string_view(req->dstip, strnlen(req->dstip, 15)));
  const char* name = std::strrchr(req->pathname, '\\');
  name = name ? name + 1 : req->pathname;
  size_t nlen = strnlen(name, 255);
  std::memcpy(e.ftp_file_name, name, nlen);
  e.file_name_len = static_cast<int32_t>(nlen);
  e.file_name_code_type = 1;  // GBK as the client sent it
  e.ftp_up_or_down = req->upordown;
  e.ftp_action = action;
  e.file_protocol_type = protocol_type;
  // A pass carries its reason where a setting passed what would be refused.
  if (action == 1 || reason != FILE_PASSED) CopyText(e.log_content, sizeof e.log_content, std::to_string(reason));
  if (signature) CopyText(e.signature, sizeof e.signature, signature);
  CopyText(e.log_datetime, sizeof e.log_datetime, LocalTimeText());
  return WriteLog(&e);
}
