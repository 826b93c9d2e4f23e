// File verification against the real database: rules stored in t_ftprules,
// pushed by a refresh (to a recording engine socket), then type 16 requests.
#pragma once

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <map>
#include <string>

#include "fake_engine.h"
#include "svc_fixture.h"
#include "test_db.h"
#include "usr_to_kernel.h"
#include "usr_to_terminal.h"

namespace svc {

// Writes two lower-case digits per byte, high half first, so byte 0x4d becomes "4d". It stops
// after max bytes, so a longer input yields at most 256 digits by default.
inline std::string Hex(const std::string& bytes, size_t max = 128) {
  static const char* k = "0123456789abcdef";
  std::string out;
  for (size_t i = 0; i < bytes.size() && i < max; ++i) {
    // Without the cast a negative char would give a negative index into k.
    unsigned char c = static_cast<unsigned char>(bytes[i]);
    out += k[c >> 4];
    out += k[c & 15];
  }
  return out;
}

// A missing file comes back as an empty string, not as an error, because ReadFile does not check
// the stream.
inline std::string Fixture(const std::string& rel) {
  return ReadFile(std::string(ZEL_SOURCE_DIR) + "/tests/common/fixtures/" + rel);
}

// A type 16 body in the client's key order.
struct Body {
  int id = 1;
  std::string srcip = "192.168.0.10", dstip = "192.168.1.20", user = "editor", passwd = "pw",
              protocol = "smb", path = "\\media\\news\\clip.mxf", head;
  int upordown = 0;
  Body& Id(int v) { id = v; return *this; }
  Body& Src(std::string v) { srcip = std::move(v); return *this; }
  Body& Dst(std::string v) { dstip = std::move(v); return *this; }
  Body& User(std::string u, std::string p) { user = std::move(u); passwd = std::move(p); return *this; }
  Body& Proto(std::string v) { protocol = std::move(v); return *this; }
  Body& Down() { upordown = 1; return *this; }
  Body& Path(std::string v) { path = std::move(v); return *this; }
  Body& HeadData(std::string v) { head = std::move(v); return *this; }
  // filesize tells the full head size while headlen and the hex text stop at 128 bytes: a 200-byte
  // head gives filesize=200, headlen=128 and 256 digits.
  std::string Text() const {
    return "id=" + std::to_string(id) + "\nsrcip=" + srcip + "\ndstip=" + dstip + "\nusername=" + user +
           "\npasswd=" + passwd + "\nprotocol=" + protocol + "\nupordown=" + std::to_string(upordown) +
           "\npathlen=" + std::to_string(path.size()) + "\npathname=" + path + "\nfilesize=" +
           std::to_string(head.size()) + "\nheadlen=" + std::to_string(std::min<size_t>(head.size(), 128)) +
           "\nheaddata=" + Hex(head) + "\n";
  }
};

// Sets up in a fixed order: the rows are stored before RefreshRules loads them, and the engine
// socket is bound before the refresh sends to it. The destructor closes the channel while engine
// still exists.
class VerifyDb {
 public:
  // rules: extra rows for t_ftprules (rulesid, rulesname, control_dir, control_way, rulestype, filetypes).
  explicit VerifyDb(const std::string& rules, const std::string& extra_conf = "") {
    // extra_conf continues the [paths] section unless it opens a section of its own.
    EXPECT_EQ(t.Open("[paths]\ninterfaces_file = " + (t.dir() / "interfaces") + "\n" + extra_conf), 0);
    // rules is pasted into the statement as it stands, so it must be a list of bracketed tuples in
    // this column order.
    t.admin().Exec("INSERT INTO t_ftprules (rulesid, rulesname, control_dir, control_way, rulestype, filetypes)"
                   " VALUES " + rules);
    t.admin().Exec("UPDATE t_other_monitor_param SET default_ftpfiletype_action = 1, ftpcheckfiletype = 1,"
                   " ftpcheckfilehead = 1");
    engine = std::make_unique<ztest::FakeEngine>(t.dir() / "engine.sock");
    EXPECT_EQ(create_sock_to_kernel(), 0);
    EXPECT_EQ(RefreshRules(), 0);
    // The flag is global to the process, so a value left by an earlier test is cleared here.
    g_bPauseMonitor = 0;
  }
  ~VerifyDb() { close_sock_to_kernel(); }

  // One type 16 request through the handler; the reply bytes.
  std::string Ask(const std::string& body) {
    // The handler answers on sv[0] before it returns, so its reply already waits in sv[1] and can
    // be read without blocking.
    int sv[2];
    EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
    TerminalFrame req{};
    req.type = CMD_FILE_TRANS;
    req.len = static_cast<int32_t>(body.size());
    // The copy is capped at the frame's data, but len keeps the body's real size.
    std::memcpy(req.data, body.data(), std::min(body.size(), sizeof req.data));
    Process_FileTrans(&req, sv[0]);
    char buf[256];
    ssize_t n = recv(sv[1], buf, sizeof buf, MSG_DONTWAIT);
    close(sv[0]);
    close(sv[1]);
    return n > 0 ? std::string(buf, static_cast<size_t>(n)) : std::string();
  }
  std::string Ask(const Body& b) { return Ask(b.Text()); }

  // The event log rows of file transfers, one text each.
  std::vector<std::string> FileLog() {
    std::vector<std::string> out;
    for (auto& r : t.admin().Rows(
             "SELECT log_type, log_content, ftp_action, ftp_up_or_down, file_protocol_type, ftp_src_ip,"
             " ftp_dst_ip, ftp_file_name FROM t_log_info WHERE log_type = '7' ORDER BY seq")) {
      std::string s;
      // The separator depends on s being non-empty. That works because the first column is '7', so
      // a later empty column still shows, as in "7||0".
      for (auto& v : r) s += (s.empty() ? "" : "|") + v;
      out.push_back(s);
    }
    return out;
  }
  void ClearLog() { t.admin().Exec("DELETE FROM t_log_info"); }

  // Declared before engine, so it is destroyed after it; the engine's socket lies in this object's
  // folder.
  ztest::TestDb t;
  std::unique_ptr<ztest::FakeEngine> engine;
};

}  // namespace svc
