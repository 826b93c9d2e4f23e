// Records that cross between the engine and the daemons, byte for byte.
//
// Every record here is copied verbatim into the 992-byte payload of a
// 2064-byte channel frame, so the layouts are fixed: little-endian integers,
// 8-bit texts NUL-terminated inside their field and zero-filled to its end.
// The offsets are checked at compile time below; do not reorder fields.
#pragma once

#include <cstddef>
#include <cstdint>
#include <linux/netlink.h>

// Table capacities of the engine's rule store (also the daemon's load limits).
inline constexpr int kMaxFirewallRules = 50;
// The engine's firewall table: a rule whose port list has more than 15 tokens
// travels as several copies, so the table has room beyond the 50 rules the
// database side loads (every rule with up to 30 tokens in both lists fits).
inline constexpr int kMaxFirewallRecords = 4 * kMaxFirewallRules;
inline constexpr int kMaxFileRules = 50;
inline constexpr int kMaxTerminals = 30;
inline constexpr int kMaxNetSegForbid = 10;
inline constexpr int kMaxLocalNets = 16;
inline constexpr int kMaxPortTokens = 15;   // per port list of a firewall rule
inline constexpr int kTokenSlot = 21;       // 20 characters and a terminator
inline constexpr int kMaxMonitorCasesPerMsg = 10;
inline constexpr int kMaxTerminalsPerMsg = 10;
// Hash lists: digests per channel message and entries per list.
inline constexpr int kHashDigestsPerMsg = 30;
inline constexpr int kMaxHashRules = 1000000;

// Channel frame.
inline constexpr int kFrameSize = 2064;
inline constexpr int kNetlinkHeaderSize = 16;
inline constexpr int kPayloadSize = 992;
inline constexpr int kPayloadBodySize = 980;
inline constexpr int kFrameSpareSize = kFrameSize - kNetlinkHeaderSize - kPayloadSize;  // 1056
inline constexpr int kMaxDebugText = 255;

// Message types of the channel (D daemon, E engine).
enum KernelMessageType : int32_t {
  MSG_FIREWALL_RULE = 6,      // D->E one FirewallRulesInfo, appended
  MSG_FILE_RULE = 7,          // D->E one FileRulesInfo, appended
  MSG_LOG_PARAM = 9,          // D->E LogParam
  MSG_OTHER_MONITOR = 10,     // D->E OtherMonitorParam
  MSG_PAUSE = 12,             // D->E int32 pause value
  MSG_RESET = 14,             // D->E int32, not read
  MSG_LOCAL_NET = 16,         // D->E one LocalNetInfo, appended
  MSG_TERMINALS = 18,         // D->E n TerminalInfo, replace
  MSG_NETSEG_FORBID = 19,     // D->E n NetSegForbidInfo, replace
  MSG_MONITOR_CASES = 21,     // E->D n MonitorCase
  MSG_FILE_LOG = 22,          // E->D one FileTransLog
  MSG_DEBUG_SWITCH = 23,      // D->E int32
  MSG_DEBUG_TEXT = 24,        // E->D text, at most 255 characters
  // The start-up handshake: the engine speaks only when spoken to, so the
  // daemon asks (25) and the engine answers who it is and whether it holds a
  // full configuration (26). A refresh is bracketed by 27 and 28 carrying one
  // number: only an engine that saw both holds the whole of it.
  MSG_ENGINE_PROBE = 25,      // D->E uint32 probe number
  MSG_ENGINE_STATE = 26,      // E->D EngineState
  MSG_CONFIG_BEGIN = 27,      // D->E uint32 refresh number, before anything else of it
  MSG_CONFIG_DONE = 28,       // D->E uint32 refresh number, after everything else of it
  MSG_EVENTS_STORED = 29,     // D->E uint32: the events (E->D frames with nlmsg_seq) up to this number are stored
  // One hash list as binary digests: HashListHeader, then `count` 32-byte
  // SHA-256 digests. The first message (first 0) replaces the list, each
  // further one continues it; the list takes effect once `total` arrived.
  MSG_HASH_LIST = 30,         // D->E HashListHeader + count digests
};

#pragma pack(push, 4)

// The engine's answer to a probe.
struct EngineState {
  uint32_t start_id[2];  // chosen anew at every engine start
  int32_t configured;    // 1 once a whole refresh arrived since that start
  uint32_t generation;   // number of the last whole refresh, 0 none
  uint32_t probe;        // the probe answered
};

struct FirewallRulesInfo {
  char rulesid[12];
  int32_t control_way;              // 0 pass, non-zero stop
  int32_t src_ip_start[4];          // one octet per integer, first octet first
  int32_t src_ip_end[4];
  int32_t dst_ip_start[4];
  int32_t dst_ip_end[4];
  char protocol_type[16];
  char srcports[kMaxPortTokens][kTokenSlot];
  char pad1;
  int32_t srcports_cnt;
  char destports[kMaxPortTokens][kTokenSlot];
  char pad2;
  int32_t destports_cnt;
  char timesegs[204];
  int32_t rules_forbid;             // 0 enabled, non-zero disabled
};

struct FileRulesInfo {
  char rulesid[12];
  int32_t control_dir;              // 0 upload, 1 download, 2 both
  int32_t control_way;              // 0 pass, 1 stop
  int32_t src_ip_start[4];
  int32_t src_ip_end[4];
  int32_t dst_ip_start[4];
  int32_t dst_ip_end[4];
  int32_t rulestype;                // RulesType
  char filetypes[504];              // "ext;ext;..." filetypes then customfiletypes
  int64_t file_max_size;            // kilobytes; the daemon sends 0
  char ftpcmds[104];
  int32_t filename_days;
  char timesegs[204];
  int32_t rules_forbid;
};

struct TerminalInfo {
  char id[9];
  char host_name[31];
  char ip[16];
  char mac[24];                     // lower case
  int32_t ifbind;
  int32_t need_client_con;
  int32_t ftp_port;                 // custom FTP port, <= 0 none
  int32_t sft_port;                 // custom SFT port, <= 0 none
};

struct NetSegForbidInfo {
  int32_t seq;
  int32_t netseg1;                  // interface numbers count from 1
  int32_t netseg2;
};

struct LocalNetInfo {
  char name[62];
  char ip[21];
  char netmask[21];
  char gateway[21];
  char dns[21];
};

struct OtherMonitorParam {
  int32_t default_firewallrules_action;
  int32_t default_ftpcmd_action;
  int32_t default_ftpfiletype_action;
  int32_t ftpcheckfiletype;
  int32_t ftpcheckfilehead;
  int32_t ftpcheckfilesize;
  int32_t ftpcheckfileillegalchar;
};

struct LogParam {
  int32_t ifsave_log;
  int32_t save_filelog;             // log type 7 listed in log_save_types
  int32_t save_packetlog;           // log type 8 listed
  int32_t save_syslog;              // log type 1 listed
  int32_t log_save_days;
};

struct MonitorCase {
  char srcip[16];
  char dstip[16];
  char packet_type[10];
  uint16_t srcport;
  uint16_t dstport;
  uint16_t pad;
  int32_t packet_size;
  int32_t action;                   // 0 passed, 1 dropped
  int32_t stopreason;               // PacketReason
  char time[28];                    // "%04d-%02d-%02d %02d:%02d:%02d"
};

struct FileTransLog {
  int32_t log_type;
  char log_content[201];
  char log_datetime[62];
  char oper_ip[16];
  char oper_user_id[9];
  char oper_user_name[32];
  int32_t oper_type;
  int32_t oper_result;
  char ftp_src_ip[16];
  char ftp_dst_ip[16];
  char ftp_file_name[256];          // bytes as on the wire, not necessarily terminated
  int32_t file_name_len;
  int32_t file_name_code_type;      // FileNameCode
  int32_t ftp_up_or_down;           // 0 upload, 1 download
  int32_t ftp_action;               // 0 passed, 1 refused
  int32_t file_protocol_type;       // FileProtocol
  int32_t connect_action;
  int32_t event_time;               // seconds since 1970 (UTC)
  int32_t reserved;
  // The data the engine followed: their SHA-256 and size, and what the hash
  // stands for (FileHashState: 0 none, the digest is zero and file_size the
  // bytes counted while [engine] file_hash is off; 1 partial; 2
  // whole). An end entry (entry_kind 1) comes when a passed file ends and
  // completes the decision entry that carried the same entry_no.
  unsigned char sha256[32];
  int64_t file_size;
  int32_t hash_state;
  int32_t entry_kind;               // FileEntryKind
  uint32_t entry_no;                // engine-wide, 0 none
  // The name the virus scanner gave the file's bytes (FILE_VIRUS_FOUND), else empty.
  char signature[128];
};
// The entry before it carried a signature (a spool may still hold such records).
inline constexpr size_t kFileTransLogUnsigned = 704;

// Which list a hash rule belongs to (column hash_action of the hash table).
enum HashListKind : int32_t { HASH_LIST_DENY = 0, HASH_LIST_ALLOW = 1 };

struct HashListHeader {
  int32_t list;    // HashListKind
  uint32_t first;  // index in the list of the first digest carried
  uint32_t total;  // entries of the whole list
};

struct KernelMessage {
  int32_t type;
  int32_t count;
  int32_t reserved;
  unsigned char body[kPayloadBodySize];
};

struct ChannelFrame {
  struct nlmsghdr header;           // len 2064, type 0, flags (an engine event's run), seq (its number, else 0), port id of the sender
  KernelMessage payload;
  unsigned char spare[kFrameSpareSize];
};

#pragma pack(pop)

// What a file log entry's hash stands for (FileTransLog.hash_state).
enum FileHashState : int32_t {
  HASH_NONE = 0,     // no data followed: no hash
  HASH_PARTIAL = 1,  // the bytes seen, not (known to be) the whole file
  HASH_WHOLE = 2,    // every byte of the file from its first to its end
};

// Kinds of a file log entry.
enum FileEntryKind : int32_t { FILE_ENTRY_DECISION = 0, FILE_ENTRY_END = 1 };

// Name texts of the file log entry.
enum FileNameCode : int32_t { NAME_CODE_GBK = 0, NAME_CODE_UTF16LE = 2, NAME_CODE_UTF8 = 3 };

#define ZEL_CHECK_FIELD(T, f, off) static_assert(offsetof(T, f) == (off), #T "." #f " offset")

static_assert(sizeof(struct nlmsghdr) == kNetlinkHeaderSize);

static_assert(sizeof(FirewallRulesInfo) == 944);
ZEL_CHECK_FIELD(FirewallRulesInfo, control_way, 12);
ZEL_CHECK_FIELD(FirewallRulesInfo, src_ip_start, 16);
ZEL_CHECK_FIELD(FirewallRulesInfo, src_ip_end, 32);
ZEL_CHECK_FIELD(FirewallRulesInfo, dst_ip_start, 48);
ZEL_CHECK_FIELD(FirewallRulesInfo, dst_ip_end, 64);
ZEL_CHECK_FIELD(FirewallRulesInfo, protocol_type, 80);
ZEL_CHECK_FIELD(FirewallRulesInfo, srcports, 96);
ZEL_CHECK_FIELD(FirewallRulesInfo, pad1, 411);
ZEL_CHECK_FIELD(FirewallRulesInfo, srcports_cnt, 412);
ZEL_CHECK_FIELD(FirewallRulesInfo, destports, 416);
ZEL_CHECK_FIELD(FirewallRulesInfo, pad2, 731);
ZEL_CHECK_FIELD(FirewallRulesInfo, destports_cnt, 732);
ZEL_CHECK_FIELD(FirewallRulesInfo, timesegs, 736);
ZEL_CHECK_FIELD(FirewallRulesInfo, rules_forbid, 940);

static_assert(sizeof(FileRulesInfo) == 916);
ZEL_CHECK_FIELD(FileRulesInfo, control_dir, 12);
ZEL_CHECK_FIELD(FileRulesInfo, control_way, 16);
ZEL_CHECK_FIELD(FileRulesInfo, src_ip_start, 20);
ZEL_CHECK_FIELD(FileRulesInfo, src_ip_end, 36);
ZEL_CHECK_FIELD(FileRulesInfo, dst_ip_start, 52);
ZEL_CHECK_FIELD(FileRulesInfo, dst_ip_end, 68);
ZEL_CHECK_FIELD(FileRulesInfo, rulestype, 84);
ZEL_CHECK_FIELD(FileRulesInfo, filetypes, 88);
ZEL_CHECK_FIELD(FileRulesInfo, file_max_size, 592);
ZEL_CHECK_FIELD(FileRulesInfo, ftpcmds, 600);
ZEL_CHECK_FIELD(FileRulesInfo, filename_days, 704);
ZEL_CHECK_FIELD(FileRulesInfo, timesegs, 708);
ZEL_CHECK_FIELD(FileRulesInfo, rules_forbid, 912);

static_assert(sizeof(TerminalInfo) == 96);
ZEL_CHECK_FIELD(TerminalInfo, host_name, 9);
ZEL_CHECK_FIELD(TerminalInfo, ip, 40);
ZEL_CHECK_FIELD(TerminalInfo, mac, 56);
ZEL_CHECK_FIELD(TerminalInfo, ifbind, 80);
ZEL_CHECK_FIELD(TerminalInfo, need_client_con, 84);
ZEL_CHECK_FIELD(TerminalInfo, ftp_port, 88);
ZEL_CHECK_FIELD(TerminalInfo, sft_port, 92);

static_assert(sizeof(NetSegForbidInfo) == 12);
ZEL_CHECK_FIELD(NetSegForbidInfo, netseg1, 4);
ZEL_CHECK_FIELD(NetSegForbidInfo, netseg2, 8);

static_assert(sizeof(LocalNetInfo) == 146);
ZEL_CHECK_FIELD(LocalNetInfo, ip, 62);
ZEL_CHECK_FIELD(LocalNetInfo, netmask, 83);
ZEL_CHECK_FIELD(LocalNetInfo, gateway, 104);
ZEL_CHECK_FIELD(LocalNetInfo, dns, 125);

static_assert(sizeof(OtherMonitorParam) == 28);
static_assert(sizeof(LogParam) == 20);

static_assert(sizeof(MonitorCase) == 88);
ZEL_CHECK_FIELD(MonitorCase, dstip, 16);
ZEL_CHECK_FIELD(MonitorCase, packet_type, 32);
ZEL_CHECK_FIELD(MonitorCase, srcport, 42);
ZEL_CHECK_FIELD(MonitorCase, dstport, 44);
ZEL_CHECK_FIELD(MonitorCase, packet_size, 48);
ZEL_CHECK_FIELD(MonitorCase, action, 52);
ZEL_CHECK_FIELD(MonitorCase, stopreason, 56);
ZEL_CHECK_FIELD(MonitorCase, time, 60);

static_assert(sizeof(FileTransLog) == 832);
ZEL_CHECK_FIELD(FileTransLog, log_content, 4);
ZEL_CHECK_FIELD(FileTransLog, log_datetime, 205);
ZEL_CHECK_FIELD(FileTransLog, oper_ip, 267);
ZEL_CHECK_FIELD(FileTransLog, oper_user_id, 283);
ZEL_CHECK_FIELD(FileTransLog, oper_user_name, 292);
ZEL_CHECK_FIELD(FileTransLog, oper_type, 324);
ZEL_CHECK_FIELD(FileTransLog, oper_result, 328);
ZEL_CHECK_FIELD(FileTransLog, ftp_src_ip, 332);
ZEL_CHECK_FIELD(FileTransLog, ftp_dst_ip, 348);
ZEL_CHECK_FIELD(FileTransLog, ftp_file_name, 364);
ZEL_CHECK_FIELD(FileTransLog, file_name_len, 620);
ZEL_CHECK_FIELD(FileTransLog, file_name_code_type, 624);
ZEL_CHECK_FIELD(FileTransLog, ftp_up_or_down, 628);
ZEL_CHECK_FIELD(FileTransLog, ftp_action, 632);
ZEL_CHECK_FIELD(FileTransLog, file_protocol_type, 636);
ZEL_CHECK_FIELD(FileTransLog, connect_action, 640);
ZEL_CHECK_FIELD(FileTransLog, event_time, 644);
ZEL_CHECK_FIELD(FileTransLog, reserved, 648);
ZEL_CHECK_FIELD(FileTransLog, sha256, 652);
ZEL_CHECK_FIELD(FileTransLog, file_size, 684);
ZEL_CHECK_FIELD(FileTransLog, hash_state, 692);
ZEL_CHECK_FIELD(FileTransLog, entry_kind, 696);
ZEL_CHECK_FIELD(FileTransLog, entry_no, 700);
ZEL_CHECK_FIELD(FileTransLog, signature, kFileTransLogUnsigned);

static_assert(sizeof(KernelMessage) == kPayloadSize);
ZEL_CHECK_FIELD(KernelMessage, count, 4);
ZEL_CHECK_FIELD(KernelMessage, reserved, 8);
ZEL_CHECK_FIELD(KernelMessage, body, 12);

static_assert(sizeof(ChannelFrame) == kFrameSize);
ZEL_CHECK_FIELD(ChannelFrame, payload, 16);
ZEL_CHECK_FIELD(ChannelFrame, spare, 1008);

// Every record that travels in a body fits it.
static_assert(sizeof(FirewallRulesInfo) <= kPayloadBodySize);
static_assert(sizeof(FileTransLog) <= kPayloadBodySize);
static_assert(kMaxTerminalsPerMsg * sizeof(TerminalInfo) <= kPayloadBodySize);
static_assert(kMaxMonitorCasesPerMsg * sizeof(MonitorCase) <= kPayloadBodySize);
static_assert(sizeof(HashListHeader) == 12);
static_assert(sizeof(HashListHeader) + kHashDigestsPerMsg * 32 <= kPayloadBodySize);

#undef ZEL_CHECK_FIELD
