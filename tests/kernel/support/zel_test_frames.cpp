/*
 * Builds the inputs of a replay and runs the module on them. Configuration records become
 * fixed-size channel frames, and packets are assembled from the transport header outwards and
 * stored as capture records. Replay writes both to a temporary directory, and ReplayFiles starts
 * the module as a child process and parses the files it leaves into a ReplayRun, whose methods
 * decode the events on demand. Two things are shared by the whole process: the sequence numbers
 * TcpPacket continues from call to call, and the time zone set at start-up.
 */
#include "zel_test_frames.h"

#include <arpa/inet.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <mutex>
#include <tuple>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "text_split.h"

namespace zeltest {
namespace {

// Copies at most N - 1 bytes over a zeroed field, so the text is always terminated: "abcdef" in a
// field of 4 becomes "abc".
template <size_t N>
void Put(char (&field)[N], const std::string& text) {
  std::memset(field, 0, N);
  std::memcpy(field, text.data(), std::min(text.size(), N - 1));
}

// The result is in network byte order, so its bytes can be copied into a header as they are. Text
// that is no dotted address throws.
uint32_t Addr(const std::string& dotted) {
  in_addr a{};
  if (inet_pton(AF_INET, dotted.c_str(), &a) != 1) throw std::invalid_argument(dotted);
  return a.s_addr;
}

// Overwrites two existing bytes, high byte first; the string must already reach past off + 1.
void Be16(std::string& s, size_t off, uint16_t v) {
  s[off] = static_cast<char>(v >> 8);
  s[off + 1] = static_cast<char>(v & 0xff);
}

// The Internet checksum: the one's complement of the 16-bit sum with carries folded back in. Bytes
// ff ff 00 02 sum to 0x10001, fold to 0x0002 and give 0xfffd. The checksum field must be zero in
// the data passed in.
uint16_t Checksum(const std::string& data) {
  uint32_t sum = 0;
  for (size_t i = 0; i + 1 < data.size(); i += 2)
    sum += static_cast<uint8_t>(data[i]) << 8 | static_cast<uint8_t>(data[i + 1]);
  // An odd last byte counts as the high half of a word padded with zero.
  if (data.size() % 2) sum += static_cast<uint8_t>(data.back()) << 8;
  while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
  return static_cast<uint16_t>(~sum);
}

// A file that cannot be opened reads as empty, so output the module did not write turns into empty
// lists rather than an error.
std::string Slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

}  // namespace

// Every frame has the full fixed size, whatever the body needs. A body that is too long is cut to
// fit, while count is stored as given, so callers must keep the two in agreement.
ChannelFrame MakeFrame(int32_t type, int32_t count, const void* body, size_t body_len,
                       uint32_t pid, int32_t reserved) {
  ChannelFrame f;
  // Zeroing first keeps padding and the unused rest of the body free of stray bytes, so equal
  // arguments give equal frames.
  std::memset(&f, 0, sizeof(f));
  f.header.nlmsg_len = kFrameSize;
  f.header.nlmsg_pid = pid;
  f.payload.type = type;
  f.payload.count = count;
  f.payload.reserved = reserved;
  if (body != nullptr)
    std::memcpy(f.payload.body, body, std::min(body_len, sizeof(f.payload.body)));
  return f;
}

ChannelFrame FrameFirewallRule(const FirewallRulesInfo& r) {
  return MakeFrame(MSG_FIREWALL_RULE, 1, &r, sizeof(r));
}
ChannelFrame FrameFileRule(const FileRulesInfo& r) { return MakeFrame(MSG_FILE_RULE, 1, &r, sizeof(r)); }
ChannelFrame FrameLocalNet(const LocalNetInfo& n) { return MakeFrame(MSG_LOCAL_NET, 1, &n, sizeof(n)); }
// The position of the first terminal within the full list travels in the reserved field, which is
// how the parts made by AddTerminals differ.
ChannelFrame FrameTerminals(const std::vector<TerminalInfo>& t, int32_t first) {
  return MakeFrame(MSG_TERMINALS, static_cast<int32_t>(t.size()), t.data(),
                   t.size() * sizeof(TerminalInfo), kDaemonPid, first);
}
ChannelFrame FrameNetSegBans(const std::vector<NetSegForbidInfo>& b) {
  return MakeFrame(MSG_NETSEG_FORBID, static_cast<int32_t>(b.size()), b.data(),
                   b.size() * sizeof(NetSegForbidInfo));
}
ChannelFrame FrameLogParam(const LogParam& p) { return MakeFrame(MSG_LOG_PARAM, 1, &p, sizeof(p)); }
ChannelFrame FrameMonitorParam(const OtherMonitorParam& p) {
  return MakeFrame(MSG_OTHER_MONITOR, 1, &p, sizeof(p));
}
ChannelFrame FramePause(int32_t v) { return MakeFrame(MSG_PAUSE, 1, &v, sizeof(v)); }
ChannelFrame FrameReset() {
  int32_t one = 1;
  return MakeFrame(MSG_RESET, 1, &one, sizeof(one));
}
ChannelFrame FrameDebugSwitch(int32_t v) { return MakeFrame(MSG_DEBUG_SWITCH, 1, &v, sizeof(v)); }

LogParam LogsOn() { return LogParam{1, 1, 1, 1, 30}; }

Frames& Frames::AddTerminals(const std::vector<TerminalInfo>& terminals) {
  // An empty list still sends one frame with count 0; the loop below would send none.
  if (terminals.empty()) return Add(FrameTerminals({}));
  // With a limit of 50, say, 120 terminals become frames of 50, 50 and 20 whose first positions
  // are 0, 50 and 100.
  for (size_t i = 0; i < terminals.size(); i += kMaxTerminalsPerMsg) {
    size_t n = std::min<size_t>(kMaxTerminalsPerMsg, terminals.size() - i);
    Add(FrameTerminals({terminals.begin() + i, terminals.begin() + i + n},
                       static_cast<int32_t>(i)));
  }
  return *this;
}

// The frames lie end to end with no separator, the same layout ReplayFiles expects of the events
// file.
std::string Frames::Bytes() const {
  return std::string(reinterpret_cast<const char*>(frames.data()),
                     frames.size() * sizeof(ChannelFrame));
}

void Frames::Write(const std::string& path) const {
  std::ofstream(path, std::ios::binary) << Bytes();
}

LocalNetInfo MakeLocalNet(const std::string& ip, const std::string& name) {
  LocalNetInfo n{};
  Put(n.name, name);
  Put(n.ip, ip);
  Put(n.netmask, "255.255.255.0");
  return n;
}

// The id and host name are the same for every terminal made here, so tests must tell terminals
// apart by address or MAC.
TerminalInfo MakeTerminal(const std::string& ip, const std::string& mac, int32_t bind,
                          int32_t ftp_port, int32_t sft_port) {
  TerminalInfo t{};
  Put(t.id, "1");
  Put(t.host_name, "host");
  Put(t.ip, ip);
  Put(t.mac, mac);
  t.ifbind = bind;
  t.ftp_port = ftp_port;
  t.sft_port = sft_port;
  return t;
}

// Missing parts stay 0, so "10.1" gives 10, 1, 0, 0 and an empty text four zeros. Parts after the
// fourth are ignored, and a part that is not a number throws from stoi.
void SetScope(int32_t (&bound)[4], const std::string& dotted) {
  for (auto& b : bound) b = 0;
  if (dotted.empty()) return;
  auto parts = SplitNonEmpty(dotted, '.');
  for (size_t i = 0; i < 4 && i < parts.size(); ++i) bound[i] = std::stoi(parts[i]);
}

FirewallRulesInfo MakeFirewallRule(int32_t stop, const std::string& protocol,
                                   const std::string& src_from, const std::string& src_to,
                                   const std::string& dst_from, const std::string& dst_to,
                                   const std::string& srcports, const std::string& destports,
                                   const std::string& timesegs, int32_t forbid) {
  FirewallRulesInfo r{};
  Put(r.rulesid, "r");
  r.control_way = stop;
  SetScope(r.src_ip_start, src_from);
  // An empty end repeats the start, so naming only src_from gives a range of one address. If both
  // are empty, both ends are all zeros.
  SetScope(r.src_ip_end, src_to.empty() ? src_from : src_to);
  SetScope(r.dst_ip_start, dst_from);
  SetScope(r.dst_ip_end, dst_to.empty() ? dst_from : dst_to);
  Put(r.protocol_type, protocol);
  auto sp = SplitNonEmpty(srcports, ';');
  for (size_t i = 0; i < sp.size() && i < kMaxPortTokens; ++i) Put(r.srcports[i], sp[i]);
  // Capped like the loop above, so the count never exceeds the tokens stored.
  r.srcports_cnt = static_cast<int32_t>(std::min<size_t>(sp.size(), kMaxPortTokens));
  auto dp = SplitNonEmpty(destports, ';');
  for (size_t i = 0; i < dp.size() && i < kMaxPortTokens; ++i) Put(r.destports[i], dp[i]);
  r.destports_cnt = static_cast<int32_t>(std::min<size_t>(dp.size(), kMaxPortTokens));
  Put(r.timesegs, timesegs);
  r.rules_forbid = forbid;
  return r;
}

Mac ParseMac(const std::string& text) {
  Mac m{};
  unsigned v[6] = {};
  // The separators are matched but not assigned, so a full match returns 6. Dashes and colons both
  // work, even mixed.
  if (std::sscanf(text.c_str(), "%x%*1[-:]%x%*1[-:]%x%*1[-:]%x%*1[-:]%x%*1[-:]%x", &v[0], &v[1],
                  &v[2], &v[3], &v[4], &v[5]) != 6)
    throw std::invalid_argument(text);
  for (int i = 0; i < 6; ++i) m.b[i] = static_cast<unsigned char>(v[i]);
  return m;
}

std::string IPv4Packet(const std::string& src, const std::string& dst, uint8_t protocol,
                       const std::string& transport) {
  std::string ip(20, '\0');
  // Version 4 and a header of five 32-bit words, which is 20 bytes without options.
  ip[0] = 0x45;
  Be16(ip, 2, static_cast<uint16_t>(20 + transport.size()));
  ip[8] = 64;
  ip[9] = static_cast<char>(protocol);
  uint32_t s = Addr(src), d = Addr(dst);
  std::memcpy(&ip[12], &s, 4);
  std::memcpy(&ip[16], &d, 4);
  // Must come last: the sum covers the finished header while its own field is still zero.
  Be16(ip, 10, Checksum(ip));
  return ip + transport;
}

namespace {

// Each direction of a test's connection numbers its bytes on from where its
// last segment ended, as a sender would, so the engine reads them as a stream.
// The acknowledgement is the next byte of the other direction.
std::pair<uint32_t, uint32_t> NextSequence(const std::string& src, const std::string& dst,
                                           uint16_t sport, uint16_t dport, uint8_t flags,
                                           size_t len) {
  // The table lasts as long as the process, so a later test that reuses the same addresses and
  // ports carries on from the numbers an earlier one left.
  static std::mutex lock;
  static std::map<std::tuple<std::string, std::string, uint16_t, uint16_t>, uint32_t> next;
  std::lock_guard<std::mutex> g(lock);
  auto [it, fresh] = next.try_emplace({src, dst, sport, dport}, 1000u);
  uint32_t seq = it->second;
  // SYN and FIN take up one number. A first SYN gets 1000, the next segment with 5 bytes gets
  // 1001, and the one after that 1006.
  it->second += static_cast<uint32_t>(len) + ((flags & (kSyn | kFin)) ? 1 : 0);
  auto back = next.find({dst, src, dport, sport});
  // Until the other direction has sent something there is nothing to acknowledge, and the number
  // is 0.
  return {seq, back == next.end() ? 0u : back->second};
}

}  // namespace

std::string TcpPacketAt(const std::string& src, const std::string& dst, uint16_t sport,
                        uint16_t dport, uint8_t flags, uint32_t seq, const std::string& payload,
                        uint32_t ack) {
  std::string tcp(20, '\0');
  Be16(tcp, 0, sport);
  Be16(tcp, 2, dport);
  // Writes both numbers high byte first: 1000 is 0x3e8 and becomes 00 00 03 e8.
  for (int i = 0; i < 4; ++i) {
    tcp[4 + i] = static_cast<char>(seq >> (24 - 8 * i));
    tcp[8 + i] = static_cast<char>(ack >> (24 - 8 * i));
  }
  // A data offset of five words, so the payload starts right after these 20 bytes.
  tcp[12] = 0x50;
  tcp[13] = static_cast<char>(flags);
  Be16(tcp, 14, 65535);
  return IPv4Packet(src, dst, 6, tcp + payload);
}

// Each call moves its direction on, so packets must be built in the order they are meant to be
// sent, and calling twice with the same arguments gives two consecutive segments. To repeat or
// reorder a segment, use TcpPacketAt, which leaves the shared numbers alone.
std::string TcpPacket(const std::string& src, const std::string& dst, uint16_t sport,
                      uint16_t dport, uint8_t flags, const std::string& payload) {
  auto [seq, ack] = NextSequence(src, dst, sport, dport, flags, payload.size());
  return TcpPacketAt(src, dst, sport, dport, flags, seq, payload, ack);
}

// Rewrites only the header and keeps the whole payload, so the caller passes a packet that already
// holds just the piece belonging at this offset. The header is taken to be 20 bytes long.
std::string Fragment(const std::string& ip_packet, uint16_t offset, bool more) {
  std::string ip = ip_packet.substr(0, 20);
  // The field counts units of 8 bytes, so offset must be a multiple of 8. Offset 1480 with more to
  // come gives 185 with the more-fragments bit 0x2000, or 0x20b9.
  Be16(ip, 6, static_cast<uint16_t>((offset / 8) | (more ? 0x2000 : 0)));
  // The old checksum has to be cleared, or it would be summed into the new one.
  Be16(ip, 10, 0);
  Be16(ip, 10, Checksum(ip));
  return ip + ip_packet.substr(20);
}

std::string UdpPacket(const std::string& src, const std::string& dst, uint16_t sport,
                      uint16_t dport, const std::string& payload) {
  std::string udp(8, '\0');
  Be16(udp, 0, sport);
  Be16(udp, 2, dport);
  // The length includes the 8 header bytes. The checksum stays zero, which in UDP over IPv4 means
  // that none was computed.
  Be16(udp, 4, static_cast<uint16_t>(8 + payload.size()));
  return IPv4Packet(src, dst, 17, udp + payload);
}

std::string IcmpPacket(const std::string& src, const std::string& dst, uint8_t type) {
  std::string icmp(8, '\0');
  icmp[0] = static_cast<char>(type);
  // Covers the ICMP bytes alone: for type 8 the only non-zero word is 0x0800, so the checksum is
  // 0xf7ff.
  Be16(icmp, 2, Checksum(icmp));
  return IPv4Packet(src, dst, 1, icmp);
}

std::string EthFrame(const Mac& src_mac, const std::string& ip_packet) {
  std::string eth(14, '\0');
  for (int i = 0; i < 6; ++i) eth[i] = static_cast<char>(0x02);
  std::memcpy(&eth[6], src_mac.b, 6);
  // EtherType 0x0800, IPv4.
  eth[12] = 0x08;
  eth[13] = 0x00;
  return eth + ip_packet;
}

Capture& Capture::Add(int64_t seconds, const std::string& ip_packet, const Mac& mac) {
  // Link type 1 is Ethernet and needs the frame header; for other link types the packet is stored
  // bare and mac is unused.
  records_.emplace_back(seconds, link_type_ == 1 ? EthFrame(mac, ip_packet) : ip_packet);
  return *this;
}

// Bytes are stored untouched whatever the link type, so a caller with an Ethernet capture supplies
// the frame header too.
Capture& Capture::AddRaw(int64_t seconds, const std::string& bytes) {
  records_.emplace_back(seconds, bytes);
  return *this;
}

std::string Capture::Bytes() const {
  std::string out;
  // Words go out in the host's byte order; a pcap reader learns that order from the magic number
  // written first.
  auto word = [&](uint32_t v) { out.append(reinterpret_cast<const char*>(&v), 4); };
  word(0xa1b2c3d4);
  word(2 | 4u << 16);  // version 2.4
  word(0);
  word(0);
  word(262144);
  word(link_type_);
  for (const auto& [sec, bytes] : records_) {
    word(static_cast<uint32_t>(sec));
    word(0);
    // Captured length and original length are the same, so no record counts as truncated.
    word(static_cast<uint32_t>(bytes.size()));
    word(static_cast<uint32_t>(bytes.size()));
    out += bytes;
  }
  return out;
}

void Capture::Write(const std::string& path) const {
  std::ofstream(path, std::ios::binary) << Bytes();
}

template <typename T>
static std::vector<T> Entries(const std::vector<ChannelFrame>& events, int32_t type) {
  std::vector<T> out;
  for (const auto& f : events) {
    if (f.payload.type != type) continue;
    // The count comes from the frame, so it is limited to what the body can hold; a negative one
    // yields no entries.
    int n = std::min<int>(f.payload.count, sizeof(f.payload.body) / sizeof(T));
    for (int i = 0; i < n; ++i) {
      T e;
      // Copied out because the body is plain bytes and need not be aligned for T.
      std::memcpy(&e, f.payload.body + i * sizeof(T), sizeof(T));
      out.push_back(e);
    }
  }
  return out;
}

std::vector<MonitorCase> ReplayRun::PacketLog() const {
  return Entries<MonitorCase>(events, MSG_MONITOR_CASES);
}
static std::vector<FileTransLog> FileEntries(const std::vector<ChannelFrame>& events,
                                             int32_t kind) {
  std::vector<FileTransLog> out;
  for (const FileTransLog& e : Entries<FileTransLog>(events, MSG_FILE_LOG))
    if (e.entry_kind == kind) out.push_back(e);
  return out;
}
std::vector<FileTransLog> ReplayRun::FileLog() const {
  return FileEntries(events, FILE_ENTRY_DECISION);
}
std::vector<FileTransLog> ReplayRun::FileEnds() const {
  return FileEntries(events, FILE_ENTRY_END);
}
std::vector<std::string> ReplayRun::DebugTexts() const {
  std::vector<std::string> out;
  for (const auto& f : events)
    if (f.payload.type == MSG_DEBUG_TEXT)
      out.emplace_back(reinterpret_cast<const char*>(f.payload.body),
                       strnlen(reinterpret_cast<const char*>(f.payload.body), 256));
  return out;
}
std::vector<int32_t> ReplayRun::EventTypes() const {
  std::vector<int32_t> out;
  for (const auto& f : events) out.push_back(f.payload.type);
  return out;
}

namespace {
// Transcripts name times in one zone whatever the host's: UTC+8, for the
// replays (which inherit it) and the in-process engine alike.
const bool g_FixedZone = [] { return setenv("TZ", "CST-8", 1) == 0; }();
}  // namespace

std::string ZelModulePath() { return ZEL_TEST_MODULE_PATH; }

// Runs the module on existing files and waits for it to end. A non-zero exit does not throw; it is
// left in exit_code with stderr_text beside it for the test to judge.
ReplayRun ReplayFiles(const std::string& pcap, const std::string& frames_path,
                      const std::vector<std::string>& extra) {
  char tmpl[] = "/tmp/zel_replay_XXXXXX";
  // mkdtemp replaces the X characters in place, so tmpl must be a writable array and holds the
  // real path afterwards.
  if (mkdtemp(tmpl) == nullptr) throw std::runtime_error("mkdtemp");
  std::string dir = tmpl;
  std::string events = dir + "/events", verdicts = dir + "/verdicts", err = dir + "/stderr";
  std::string resets = dir + "/resets";
  std::vector<std::string> args = {ZelModulePath(), "--replay", pcap};
  if (!frames_path.empty()) args.insert(args.end(), {"--config", frames_path});
  args.insert(args.end(), {"--events", events, "--verdicts", verdicts, "--resets", resets});
  args.insert(args.end(), extra.begin(), extra.end());

  ReplayRun run;
  pid_t pid = fork();
  if (pid == 0) {
    // Descriptors survive execv, so the module's own error output lands in the file read back
    // below.
    FILE* e = std::freopen(err.c_str(), "w", stderr);
    (void)e;
    std::vector<char*> argv;
    // The pointers refer to the strings in args, which must stay unchanged until execv.
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    execv(argv[0], argv.data());
    // Reached only if execv fails. _exit skips the exit handlers and buffered output copied from
    // the parent, and the test sees exit code 127.
    _exit(127);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  // A death by signal is reported as in a shell: signal 11 becomes 139.
  run.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  std::istringstream lines(Slurp(verdicts));
  std::string line;
  // The number the next packet line must carry; resent lines do not advance it.
  size_t n = 1;
  while (std::getline(lines, line)) {
    std::istringstream words(line);
    std::string first, verdict, mark, records;
    words >> first >> verdict;
    // Here the second word names the packets and the third is the verdict, so the variable called
    // verdict holds the packets. n - 1 is the number of packets judged so far, which tells
    // Transcript where to put the line.
    if (first == "resent") {
      words >> mark;  // the verdict follows the packets named
      run.resent.push_back({n - 1, verdict, mark});
      continue;
    }
    // Packet lines must run 1, 2, 3 without gaps, because verdicts are later looked up by
    // position.
    if (verdict.empty() || std::stoul(first) != n)
      throw std::runtime_error("bad verdict line: " + line);
    words >> mark >> records;
    run.verdicts.push_back(verdict);
    // An empty entry keeps joined the same length as verdicts, so one index serves both.
    run.joined.push_back(mark == "joined" ? records : "");
    ++n;
  }
  std::istringstream reset_lines(Slurp(resets));
  while (std::getline(reset_lines, line)) run.resets.push_back(line);
  std::string ev = Slurp(events);
  // The division drops an incomplete frame at the end, as a module that stopped in mid-write could
  // leave.
  run.events.resize(ev.size() / sizeof(ChannelFrame));
  if (!run.events.empty())
    std::memcpy(run.events.data(), ev.data(), run.events.size() * sizeof(ChannelFrame));
  run.stderr_text = Slurp(err);
  // Only after every output file has been read into run.
  std::filesystem::remove_all(dir);
  return run;
}

// Works in a directory of its own, separate from the one ReplayFiles creates for output. The
// frames file is written and passed even when config holds no frames.
ReplayRun Replay(const Capture& capture, const Frames& config,
                 const std::vector<std::string>& extra) {
  char tmpl[] = "/tmp/zel_input_XXXXXX";
  if (mkdtemp(tmpl) == nullptr) throw std::runtime_error("mkdtemp");
  std::string dir = tmpl;
  capture.Write(dir + "/in.pcap");
  config.Write(dir + "/frames");
  ReplayRun run = ReplayFiles(dir + "/in.pcap", dir + "/frames", extra);
  std::filesystem::remove_all(dir);
  return run;
}

}  // namespace zeltest
