// SMB1 analyser: the transfer table and the handlers of NT Create AndX,
// Read AndX, Write AndX and Close.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "smb1_analyse.h"
#include "smb_common.h"
#include "smb_table.h"

// One followed transfer: the client and server with the protocol's ids are
// its key.
struct SMB1Transfer {
  SMBPeers peers;
  uint16_t read_tid, read_pid, read_uid, read_mid;
  uint16_t create_tid, create_pid, create_uid, create_mid;
  uint16_t fid;  // 0 until the create response
  SMBTransfer t;
};

// Its record in the table.
using SMBFileData = SMBRecord<SMB1Transfer>;

// The SMB1 transfers of one queue thread (at most kSMBMaxFileData).
using SMB1Table = SMBTrackTable<SMBFileData>;

// Verdict for one SMB1 message; the
// packet reason goes to *reason. `table` is the calling thread's (SmbSessions).
Verdict CheckSMB1(SMB1Table& table, const unsigned char* msg, uint32_t len, uint32_t saddr,
                  uint32_t daddr, int* reason, SMBChunkPlace place = {});

// The handlers. `params` starts at the parameter block;
// `msg` is the whole message, for data placed by offsets from its start.
struct SMB1Context {
  SMB1Table& table;
  const RuleStore& rules;
  const SMB1Header& head;
  const SMBReader& msg;
  uint32_t saddr, daddr;
  int* reason;
  Verdict* verdict;
  SMBChunkPlace place = {};
  int position = 0;  // 0 the message's first command, 1 and on chained by AndX
};
int ProcessCreateAndX_Request(const SMBReader& params, const SMB1Context& c);
int ProcessCreateAndX_Response(const SMBReader& params, const SMB1Context& c);
int ProcessReadAndX_Request(const SMBReader& params, const SMB1Context& c);
int ProcessReadAndX_Response(const SMBReader& params, const SMB1Context& c);
int ProcessWriteAndX_Request(const SMBReader& params, const SMB1Context& c);
int ProcessCmd_FIDClose(const SMBReader& params, const SMB1Context& c);

// Table operations. Add: 0, or -1 when full (reason 12)
// or memory short.
int AddOneSMBFileData(const SMB1Context& c, const SMBFileName& name, int string_kind,
                      int direction, int* reason);
void RemoveOneSMBData(SMB1Table& table, SMBFileData* rec);
void AutoCleanOverTimeInfo(SMB1Table& table);
