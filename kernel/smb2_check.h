// SMB2 analyser: the transfer table and the handlers of CREATE, READ, WRITE
// and CLOSE, for the first message of a segment and one compounded message.
#pragma once

#include <cstdint>
#include <mutex>

#include "smb2_analyse.h"
#include "smb_common.h"

struct SMB2FileData {
  uint64_t create_message_id;
  uint32_t tree_id;
  uint64_t session_id;
  unsigned char file_id[kSMB2FileIdSize];  // zero until the CREATE response
  uint64_t read_message_id;
  uint64_t read_offset;
  SMBTransfer t;  // direction 0 until the first read or write
};

// Records in use stay packed at the front in order of creation. Every access
// holds g_SMB2FileDataLock.
extern SMB2FileData g_SMB2FileData[kSMBMaxFileData];
extern int g_nSMB2FileDataCnt;
extern std::mutex g_SMB2FileDataLock;

// Verdict for one SMB2 message (1 drop, 0 pass, -1 nothing to say); the
// packet reason goes to *reason. Takes the table lock for the whole segment.
int CheckSMB2(const unsigned char* msg, uint32_t len, uint32_t saddr, uint32_t daddr, int* reason);

// The handlers (table lock held). `msg` starts at the command's header.
struct SMB2Context {
  const RuleStore& rules;
  const SMB2Header& head;
  int position;  // 0 first in the segment, 1 compounded after it
  uint32_t saddr, daddr;
  int* reason;
  int* verdict;
};
int ProcessOneSMB2HeadPacket(const RuleStore& rules, const SMBReader& msg, uint32_t saddr,
                             uint32_t daddr, int* reason, int* verdict);
int ProcessSMB2CreateAndX_Request(const SMBReader& msg, const SMB2Context& c);
int ProcessSMB2CreateAndX_Response(const SMBReader& msg, const SMB2Context& c);
int ProcessSMB2ReadAndX_Request(const SMBReader& msg, const SMB2Context& c);
int ProcessSMB2ReadAndX_Response(const SMBReader& msg, const SMB2Context& c);
int ProcessSMB2WriteAndX_Request(const SMBReader& msg, const SMB2Context& c);
int ProcessSMB2Cmd_FIDClose(const SMBReader& msg, const SMB2Context& c);

// Table operations (table lock held). Add: 0, or -1 when full (reason 12).
int AddOneSMB2FileData(const SMB2Header& head, const SMBFileName& name, int* reason);
void RemoveOneSMB2Data(int index);
void AutoCleanOverTimeSMB2Info();
// Index of the record, or -1.
int FindSMB2FIDInfoPos(uint32_t tree_id, uint64_t session_id, const unsigned char* file_id);
int FindSMB2_ReadInfo_Pos(uint32_t tree_id, uint64_t session_id, uint64_t read_message_id);
// The same for an asynchronous response, which carries no tree id.
int FindSMB2_ReadInfo_Pos(uint64_t session_id, uint64_t read_message_id);

// Empties the table (engine unload, tests).
void ClearSMB2FileData();
// Transfers tracked now (takes the lock; for the counters).
int SMB2TrackedTransfers();
