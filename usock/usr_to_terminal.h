// Command server on the command port (type 1 heartbeats and type 16 file
// verification from any host, administrative types from this host only),
// and the file transfer verification.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>

#include "terminal_frame.h"

inline constexpr int kTerminalRecvSize = 2048;
inline constexpr int kMaxTerminalClients = 1024;

// A parsed type 16 body.
struct FileTransRequest {
  int32_t id;
  char srcip[21];
  char dstip[21];
  char username[31];
  char passwd[31];
  char protocol[11];
  int32_t upordown;
  int32_t pathlen;
  char pathname[256];
  int64_t filesize;
  int32_t headlen;
  unsigned char headdata[128];  // decoded head bytes
  int32_t headdata_cnt;
};

inline constexpr int kFileTransMaxLines = 20;
inline constexpr int kFileTransLineSize = 512;  // 511 characters and a terminator
inline constexpr int kRemoteHeadSize = 128;
inline constexpr int kRemotePathSize = 1024;  // a 255-byte GBK path grows in UTF-8

// Creates the listening socket on [network] command_port; 0 / -1 (logged, and
// the message in *why when given).
int create_sock_to_terminal(std::string* why = nullptr);
// The server loop (on the listening socket made at start, or one it makes);
// ends the daemon through ExitZEL when it stops.
int open_sock_to_terminal();
// Closes the listening socket.
void close_sock_to_terminal();
// The loop itself over the listening socket; each connection's bytes are read
// as a stream of frames (one may come in pieces, several in one piece). Returns -1 with the ending message in why
// (select failure), or 0 when stop became true (checked every second). A connection
// that finds the client table full is closed at once; the others are served on.
int serve_sock_to_terminal(const std::atomic<bool>* stop, std::string* why);
// The port the listening socket is bound to (0 when none).
int GetTerminalListenPort();
// Milliseconds a download check may wait for the remote share ([network] smb_timeout_ms).
int GetSmbHeadTimeoutMs();
// Milliseconds one download check may wait for the share in all ([network] verify_timeout_ms).
int GetVerifyTimeoutMs();

// Dispatches one received request; -1 for a missing or short frame, else 0.
// peer_addr is the peer's IPv4 address in network order.
int ProcessOneSocketMsg(const char* frame, int len, int sock, uint32_t peer_addr);

// Handlers, one per type: the frame and the peer's socket.
int Process_TerminalCon(const TerminalFrame* req, int sock);
int Process_Pause(const TerminalFrame* req, int sock);
int Process_ResetRules(const TerminalFrame* req, int sock);
int Process_RefreshRules(const TerminalFrame* req, int sock);
int Process_ModifySysTime(const TerminalFrame* req, int sock);
int Process_ModifyNet(const TerminalFrame* req, int sock);
int Process_ResetFactory(const TerminalFrame* req, int sock);
int Process_ImpCfg(const TerminalFrame* req, int sock);
int Process_NTPTime(const TerminalFrame* req, int sock);
int Process_FileTrans(const TerminalFrame* req, int sock);
int Process_RouteAdd(const TerminalFrame* req, int sock);
int Process_RouteDel(const TerminalFrame* req, int sock);
int Process_RouteRequest(const TerminalFrame* req, int sock);
int Process_RepairDBRequest(const TerminalFrame* req, int sock);

// Parses a type 16 body of len bytes into req (cleared first); 0, or -1 without req.
int SplitFileTransData(const char* text, int len, FileTransRequest* req);
// Splits text at sep into up to cap lines of 511 characters, skipping empty pieces;
// with sep '\r' a following '\n' is skipped. Returns the number of lines.
int MyConvertCharArraytoCharArray(const char* text, char sep, char (*lines)[kFileTransLineSize], int cap);
// The decision: 1 refuse, 0 pass; sets reason and protocol_type.
int CheckFileTransRules(FileTransRequest* req, int* reason, int* protocol_type);
// Splits \share\dir\file (GBK) into /share, /dir and file (UTF-8); each output holds kRemotePathSize bytes.
// 0, or -1 for a missing or empty path.
int SplitRemoteFilePath(const char* path, int len, char* share, char* dir, char* file);
// Writes one file transfer entry (log type 7) to the event log; WriteLog's result.
// signature: what the virus scanner named, if anything.
int WriteOneFileTransLog(const FileTransRequest* req, int action, int reason, int protocol_type,
                         const char* signature = nullptr);
