#include "event_log.h"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <mutex>

#include "channel.h"
#include "counters.h"
#include "rule_store.h"
#include "system_k.h"

namespace {

// Each queue thread gathers its own packet log entries and sends a full
// batch itself: no lock on the packet path. A flow stays on one queue, so the
// repeat of a flow's last entry is still caught within the thread's batch.
// A reset moves the generation on; a thread's batch of an older generation is
// dropped at its next entry.
struct PacketLogBatch {
  MonitorCase cases[kMaxMonitorCasesPerMsg];
  // An entry given by numbers keeps them here; its texts are written when
  // the batch is sent.
  uint32_t addrs[kMaxMonitorCasesPerMsg][2];
  bool numeric[kMaxMonitorCasesPerMsg];
  int count = 0;
  uint64_t generation = 0;
};
std::atomic<uint64_t> g_PacketLogGeneration{1};

PacketLogBatch& ThreadPacketLog() {
  thread_local PacketLogBatch batch;
  uint64_t now = g_PacketLogGeneration.load(std::memory_order_acquire);
  if (batch.generation != now) {
    batch.count = 0;
    batch.generation = now;
  }
  return batch;
}

std::mutex g_LastFileLogLock;
FileTransLog g_LastFileTransLog{};
// End entries are compared among themselves, so the decision entries' repeats
// are caught as before.
FileTransLog g_LastFileEndLog{};

// Entry numbers count from 1 each run (replays stay alike); the daemon
// completes a row only if the end entry names the same file and peers, so a
// number of an earlier run does not complete another file's row.
std::atomic<uint32_t> g_NextEntryNo{1};

uint32_t NextEntryNo() {
  uint32_t n;
  do n = g_NextEntryNo.fetch_add(1, std::memory_order_relaxed);
  while (n == 0);
  return n;
}

bool FileLogOn(const LogParam& p) {
  return p.ifsave_log != 0 && p.save_filelog != 0 && p.log_save_days > 0;
}

// Copies text into a fixed field, cut to fit and terminated.
template <size_t N>
void CopyField(char (&dst)[N], const char* src) {
  std::memset(dst, 0, N);
  if (src != nullptr) std::strncpy(dst, src, N - 1);
}

void FormatAddress(const uint32_t* addr, char (&out)[16]) {
  unsigned char b[4];
  std::memcpy(b, addr, 4);
  std::memset(out, 0, sizeof(out));
  std::snprintf(out, sizeof(out), "%d.%d.%d.%d", b[0], b[1], b[2], b[3]);
}

int SendMessage(int32_t type, int32_t count, const void* body, size_t body_len) {
  KernelMessage msg{};
  msg.type = type;
  msg.count = count;
  std::memcpy(msg.body, body, std::min(body_len, sizeof(msg.body)));
  return send_event_to_user(&msg, sizeof(msg));
}

// GetCurrentTime, formatted once per second per thread.
void CurrentTimeText(char (&out)[28]) {
  thread_local int64_t cached_second = -1;
  thread_local char cached[20];
  int64_t now = GetCurrentSecTime();
  if (now != cached_second) {
    GetCurrentTime(cached);
    cached_second = now;
  }
  std::memset(out, 0, sizeof(out));
  std::memcpy(out, cached, sizeof(cached));
}

bool SameFlow(const MonitorCase& a, const MonitorCase& b) {
  return std::strcmp(a.srcip, b.srcip) == 0 && std::strcmp(a.dstip, b.dstip) == 0 &&
         a.srcport == b.srcport && a.dstport == b.dstport;
}

MonitorCase MakeMonitorCase(const char* srcip, const char* dstip, const char* protocol, uint16_t sport,
                            uint16_t dport, int32_t buffer_size, int action, int reason) {
  MonitorCase entry{};
  CopyField(entry.srcip, srcip);
  CopyField(entry.dstip, dstip);
  CopyField(entry.packet_type, protocol);
  entry.srcport = sport;
  entry.dstport = dport;
  entry.packet_size = buffer_size;
  entry.action = action;
  entry.stopreason = reason;
  CurrentTimeText(entry.time);
  return entry;
}

}  // namespace

bool PacketLogEnabled(const LogParam& p) {
  return p.ifsave_log != 0 && p.save_packetlog != 0 && p.log_save_days > 0;
}

namespace {

// An entry to log: its texts, or for WritePacketLog its addresses.
struct PacketLogEntry {
  MonitorCase entry;
  bool numeric;
  uint32_t addrs[2];
};

void WriteAddressTexts(const uint32_t (&addrs)[2], MonitorCase& entry) {
  FormatDottedAddress(addrs[0], entry.srcip);
  FormatDottedAddress(addrs[1], entry.dstip);
}

bool SameFlowAsLast(const PacketLogBatch& batch, const PacketLogEntry& e) {
  const int last = batch.count - 1;
  const MonitorCase& prev = batch.cases[last];
  if (prev.srcport != e.entry.srcport || prev.dstport != e.entry.dstport) return false;
  if (batch.numeric[last] && e.numeric)
    return batch.addrs[last][0] == e.addrs[0] && batch.addrs[last][1] == e.addrs[1];
  MonitorCase a = prev, b = e.entry;
  if (batch.numeric[last]) WriteAddressTexts(batch.addrs[last], a);
  if (e.numeric) WriteAddressTexts(e.addrs, b);
  return SameFlow(a, b);
}

void SendPacketLogBatch(PacketLogBatch& batch) {
  for (int i = 0; i < batch.count; ++i)
    if (batch.numeric[i]) WriteAddressTexts(batch.addrs[i], batch.cases[i]);
  SendMessage(MSG_MONITOR_CASES, kMaxMonitorCasesPerMsg, batch.cases, sizeof(batch.cases));
  batch.count = 0;
}

// A repeat of the flow just logged replaces its entry; a full batch is sent.
int AddPacketLogEntry(const PacketLogEntry& e) {
  PacketLogBatch& batch = ThreadPacketLog();
  int slot = batch.count > 0 && SameFlowAsLast(batch, e) ? batch.count - 1 : batch.count++;
  batch.cases[slot] = e.entry;
  batch.numeric[slot] = e.numeric;
  batch.addrs[slot][0] = e.addrs[0];
  batch.addrs[slot][1] = e.addrs[1];
  if (batch.count == kMaxMonitorCasesPerMsg) SendPacketLogBatch(batch);
  return 1;
}

bool PacketLogOn() {
  RuleStoreReader rules;
  return PacketLogEnabled(rules->g_LogParam);
}

}  // namespace

int WriteDataPacketLog(const char* srcip, const char* dstip, const char* protocol, uint16_t sport,
                       uint16_t dport, int32_t buffer_size, int action, int reason) {
  if (!PacketLogOn()) return 0;
  return AddPacketLogEntry(PacketLogEntry{
      MakeMonitorCase(srcip, dstip, protocol, sport, dport, buffer_size, action, reason), false, {}});
}

int WritePacketLog(uint32_t saddr, uint32_t daddr, const char* protocol, uint16_t sport,
                   uint16_t dport, int32_t buffer_size, int action, int reason) {
  if (!PacketLogOn()) return 0;
  return AddPacketLogEntry(PacketLogEntry{
      MakeMonitorCase(nullptr, nullptr, protocol, sport, dport, buffer_size, action, reason), true,
      {saddr, daddr}});
}

namespace {

// Refusals before the daemon ever spoke have nowhere to go yet: the last few
// wait for its first message.
std::mutex g_NotConfiguredLock;
MonitorCase g_LastNotConfigured{};
MonitorCase g_HeldNotConfigured[kMaxMonitorCasesPerMsg];
int g_nHeldNotConfigured = 0;

}  // namespace

int WriteNotConfiguredLog(const char* srcip, const char* dstip, const char* protocol, uint16_t sport,
                          uint16_t dport, int32_t buffer_size) {
  MonitorCase entry = MakeMonitorCase(srcip, dstip, protocol, sport, dport, buffer_size, 1, PKT_NOT_CONFIGURED);
  {
    std::lock_guard<std::mutex> guard(g_NotConfiguredLock);
    if (SameFlow(g_LastNotConfigured, entry)) return 0;  // retransmissions of one refused connection
    g_LastNotConfigured = entry;
    if (!ChannelPeerKnown()) {
      if (g_nHeldNotConfigured < kMaxMonitorCasesPerMsg) g_HeldNotConfigured[g_nHeldNotConfigured++] = entry;
      return 1;
    }
  }
  SendMessage(MSG_MONITOR_CASES, 1, &entry, sizeof(entry));
  return 1;
}

void FlushNotConfiguredLog() {
  MonitorCase held[kMaxMonitorCasesPerMsg];
  int n;
  {
    std::lock_guard<std::mutex> guard(g_NotConfiguredLock);
    n = g_nHeldNotConfigured;
    std::memcpy(held, g_HeldNotConfigured, sizeof(held));
    g_nHeldNotConfigured = 0;
  }
  if (n > 0) SendMessage(MSG_MONITOR_CASES, n, held, sizeof(held));
}

int CompareFileLog(const FileTransLog& entry, const FileTransLog& last) {
  bool same = entry.file_name_len == last.file_name_len &&
              entry.file_name_len >= 0 &&
              entry.file_name_len <= static_cast<int32_t>(sizeof(entry.ftp_file_name)) &&
              std::memcmp(entry.ftp_file_name, last.ftp_file_name, entry.file_name_len) == 0 &&
              entry.ftp_up_or_down == last.ftp_up_or_down && entry.ftp_action == last.ftp_action &&
              entry.file_protocol_type == last.file_protocol_type &&
              entry.file_name_code_type == last.file_name_code_type &&
              std::strncmp(entry.ftp_src_ip, last.ftp_src_ip, sizeof(entry.ftp_src_ip)) == 0 &&
              std::strncmp(entry.ftp_dst_ip, last.ftp_dst_ip, sizeof(entry.ftp_dst_ip)) == 0 &&
              std::strncmp(entry.log_content, last.log_content, sizeof(entry.log_content)) == 0;
  return same ? 0 : -1;
}

int CompareWithLastLog(const FileTransLog& entry, const FileTransLog& last) {
  return CompareFileLog(entry, last);
}

namespace {

FileTransLog FileEntry(const uint32_t* addr1, const uint32_t* addr2, const unsigned char* name,
                       int name_len, int code_type, int action, int direction, int protocol) {
  FileTransLog entry{};
  entry.log_type = 7;
  FormatAddress(addr1, entry.ftp_src_ip);
  FormatAddress(addr2, entry.ftp_dst_ip);
  // Longer names keep their first 256 bytes, the size of the field.
  int n = std::min(name_len, static_cast<int>(sizeof(entry.ftp_file_name)));
  std::memcpy(entry.ftp_file_name, name, n);
  entry.file_name_len = n;
  entry.file_name_code_type = code_type;
  entry.ftp_up_or_down = direction;
  entry.ftp_action = action;
  entry.file_protocol_type = protocol;
  GetCurrentTime(entry.log_datetime);
  entry.event_time = static_cast<int32_t>(GetCurrentSecTime());
  return entry;
}

void PutHash(FileTransLog& entry, const FileHash& hash) {
  entry.hash_state = FileHashStateOf(hash);
  entry.file_size = static_cast<int64_t>(hash.size);  // counted also while hashing is off
  if (entry.hash_state == HASH_NONE) return;
  FileHashDigest(hash, entry.sha256);
}

bool FileLogWanted() {
  RuleStoreReader rules;
  return FileLogOn(rules->g_LogParam);
}

// Sends the entry unless it repeats the last one of its kind.
int SendFileEntry(const FileTransLog& entry, FileTransLog& last) {
  std::lock_guard<std::mutex> lock(g_LastFileLogLock);
  if (CompareWithLastLog(entry, last) == 0 &&
      (entry.entry_kind != FILE_ENTRY_END ||
       std::memcmp(entry.sha256, last.sha256, sizeof entry.sha256) == 0))
    return 0;
  SendMessage(MSG_FILE_LOG, 1, &entry, sizeof(entry));
  last = entry;
  return 1;
}

}  // namespace

int WriteFileTransLog(const uint32_t* addr1, const uint32_t* addr2, const unsigned char* name,
                      int name_len, int code_type, int action, int direction, int reason,
                      int protocol) {
  return WriteFileTransLog(addr1, addr2, name, name_len, code_type, action, direction, reason,
                           protocol, nullptr);
}

int WriteFileTransLog(const uint32_t* addr1, const uint32_t* addr2, const unsigned char* name,
                      int name_len, int code_type, int action, int direction, int reason,
                      int protocol, FileHash* hash) {
  if (name == nullptr || name_len <= 0 || addr1 == nullptr || addr2 == nullptr) return 0;
  CountFileDecision(protocol, action == 0 ? 0 : reason);
  if (!FileLogWanted()) return 0;
  FileTransLog entry =
      FileEntry(addr1, addr2, name, name_len, code_type, action, direction, protocol);
  if (action == 1) std::snprintf(entry.log_content, sizeof(entry.log_content), "%d", reason);
  if (hash != nullptr) {
    PutHash(entry, *hash);
    hash->entry_no = entry.entry_no = NextEntryNo();
  }
  return SendFileEntry(entry, g_LastFileTransLog);
}

int WriteFileEndLog(const uint32_t* addr1, const uint32_t* addr2, const unsigned char* name,
                    int name_len, int code_type, int direction, int protocol,
                    const FileHash& hash) {
  if (name == nullptr || name_len <= 0 || addr1 == nullptr || addr2 == nullptr) return 0;
  if (!FileLogWanted()) return 0;
  FileTransLog entry = FileEntry(addr1, addr2, name, name_len, code_type, 0, direction, protocol);
  entry.entry_kind = FILE_ENTRY_END;
  entry.entry_no = hash.entry_no;
  PutHash(entry, hash);
  return SendFileEntry(entry, g_LastFileEndLog);
}

int SendDebugInfo(const char* text) {
  if (text == nullptr) return 0;
  char area[kMaxDebugText + 1] = {};
  std::strncpy(area, text, kMaxDebugText);
  SendMessage(MSG_DEBUG_TEXT, 1, area, sizeof(area));
  return 0;
}

void ResetEventLogs() {
  g_PacketLogGeneration.fetch_add(1, std::memory_order_acq_rel);
  {
    std::lock_guard<std::mutex> lock(g_NotConfiguredLock);
    g_LastNotConfigured = MonitorCase{};
    g_nHeldNotConfigured = 0;
  }
  std::lock_guard<std::mutex> lock(g_LastFileLogLock);
  g_LastFileTransLog = FileTransLog{};
  g_LastFileEndLog = FileTransLog{};
  g_NextEntryNo.store(1, std::memory_order_relaxed);
}
