// The engine's event logs: packet decisions batched per message, file
// decisions with repeats suppressed, debug texts; all sent over the channel.
#pragma once

#include <cstdint>

#include "file_hash.h"
#include "zel_records.h"

// Whether packet decisions are logged under these settings.
bool PacketLogEnabled(const LogParam& p);
// One packet decision, gathered per queue thread (no lock between threads) and
// sent by that thread ten at a time. 1 taken, 0 packet log off.
int WriteDataPacketLog(const char* srcip, const char* dstip, const char* protocol, uint16_t sport,
                       uint16_t dport, int32_t buffer_size, int action, int reason);
// The same for an IPv4 packet's addresses (network order): the entry keeps
// the numbers and gets its texts only when its batch is sent.
int WritePacketLog(uint32_t saddr, uint32_t daddr, const char* protocol, uint16_t sport,
                   uint16_t dport, int32_t buffer_size, int action, int reason);
// A file transfer refused because the engine has no configuration yet: sent
// at once whatever the (still empty) log settings say, one entry per flow.
// Before the daemon's first message the last ten wait for FlushNotConfiguredLog.
// 1 sent or held, 0 a repeat of the flow just logged.
int WriteNotConfiguredLog(const char* srcip, const char* dstip, const char* protocol, uint16_t sport,
                          uint16_t dport, int32_t buffer_size);
// Sends the refusals held until the daemon spoke (called once it has).
void FlushNotConfiguredLog();
// One file decision. Addresses: 4 bytes each, network order (as in the IPv4
// header); `name`: `name_len` bytes as on the wire; `code_type`: FileNameCode;
// `action` 0 passed 1 refused; `direction` 0 upload 1 download; `reason`:
// FileReason (sent as "%d" when refused); `protocol`: FileProtocol.
// 1 sent, 0 not (log off, empty or null name, null address, or a repeat).
int WriteFileTransLog(const uint32_t* addr1, const uint32_t* addr2, const unsigned char* name,
                      int name_len, int code_type, int action, int direction, int reason,
                      int protocol);
// The same for a transfer whose data the engine followed: the entry carries
// `hash` as it stands (null: none) and gives it the entry's number, which
// the file's end entry names.
int WriteFileTransLog(const uint32_t* addr1, const uint32_t* addr2, const unsigned char* name,
                      int name_len, int code_type, int action, int direction, int reason,
                      int protocol, FileHash* hash);
// A passed file ended: its end entry, with the hash and size of its data
// (not counted as a decision). 1 sent, 0 not (as above).
int WriteFileEndLog(const uint32_t* addr1, const uint32_t* addr2, const unsigned char* name,
                    int name_len, int code_type, int direction, int protocol,
                    const FileHash& hash);
// 0 same entry, -1 different.
int CompareWithLastLog(const FileTransLog& entry, const FileTransLog& last);
int CompareFileLog(const FileTransLog& entry, const FileTransLog& last);
// A debug text to the daemon (at most 255 characters are sent). Result 0.
int SendDebugInfo(const char* text);

// Drops the buffered packet log entries and the last file log entry (load and tests).
void ResetEventLogs();
