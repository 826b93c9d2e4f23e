// SMB2 analyser: the transfer table and the handlers of CREATE, READ, WRITE
// and CLOSE, for the first message of a segment and one compounded message.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "smb2_analyse.h"
#include "smb_common.h"
#include "smb_table.h"

// One followed transfer: the client and server with the protocol's ids are
// its key.
struct SMB2Transfer {
  SMBPeers peers;
  uint64_t create_message_id;
  uint32_t tree_id;
  uint64_t session_id;
  unsigned char file_id[kSMB2FileIdSize];  // zero until the CREATE response
  uint64_t read_message_id;
  uint64_t read_offset;
  SMBTransfer t;  // direction 0 until the first read or write
};

// Its record in the table.
using SMB2FileData = SMBRecord<SMB2Transfer>;

// The SMB2 transfers of one queue thread (at most kSMBMaxFileData).
using SMB2Table = SMBTrackTable<SMB2FileData>;

// Verdict for one SMB2 message; the
// packet reason goes to *reason. `table` is the calling thread's (SmbSessions).
Verdict CheckSMB2(SMB2Table& table, const unsigned char* msg, uint32_t len, uint32_t saddr,
                  uint32_t daddr, int* reason, SMBChunkPlace place = {});

// The handlers. `msg` starts at the command's header.
struct SMB2Context {
  SMB2Table& table;
  const RuleStore& rules;
  const SMB2Header& head;
  int position;  // 0 first in the segment, 1 compounded after it
  uint32_t saddr, daddr;
  int* reason;
  Verdict* verdict;
  SMBChunkPlace place = {};
};
int ProcessOneSMB2HeadPacket(SMB2Table& table, const RuleStore& rules, const SMBReader& msg,
                             uint32_t saddr, uint32_t daddr, int* reason, Verdict* verdict,
                             SMBChunkPlace place = {});
int ProcessSMB2CreateAndX_Request(const SMBReader& msg, const SMB2Context& c);
int ProcessSMB2CreateAndX_Response(const SMBReader& msg, const SMB2Context& c);
int ProcessSMB2ReadAndX_Request(const SMBReader& msg, const SMB2Context& c);
int ProcessSMB2ReadAndX_Response(const SMBReader& msg, const SMB2Context& c);
int ProcessSMB2WriteAndX_Request(const SMBReader& msg, const SMB2Context& c);
int ProcessSMB2Cmd_FIDClose(const SMBReader& msg, const SMB2Context& c);

// Table operations. Add: 0, or -1 when full or memory is
// short (reason 12).
int AddOneSMB2FileData(const SMB2Context& c, const SMBFileName& name, int* reason);
void RemoveOneSMB2Data(SMB2Table& table, SMB2FileData* rec);
void AutoCleanOverTimeSMB2Info(SMB2Table& table);
// The record, or null.
SMB2FileData* FindSMB2FIDInfoPos(const SMB2Context& c, const unsigned char* file_id);
SMB2FileData* FindSMB2_ReadInfo_Pos(const SMB2Context& c, uint64_t read_message_id);
// The same for an asynchronous response, which carries no tree id.
SMB2FileData* FindSMB2_AsyncReadInfo_Pos(const SMB2Context& c, uint64_t read_message_id);
