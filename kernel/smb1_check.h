// SMB1 analyser: the transfer table and the handlers of NT Create AndX,
// Read AndX, Write AndX and Close.
#pragma once

#include <cstdint>
#include <mutex>

#include "smb1_analyse.h"
#include "smb_common.h"

struct SMBFileData {
  uint16_t read_tid, read_pid, read_uid, read_mid;
  uint16_t create_tid, create_pid, create_uid, create_mid;
  uint16_t fid;  // 0 until the create response
  SMBTransfer t;
};

// Records in use stay packed at the front in order of creation. Every access
// holds g_SMBFileDataLock.
extern SMBFileData g_SMBFileData[kSMBMaxFileData];
extern int g_nSMBFileDataCnt;
extern std::mutex g_SMBFileDataLock;

// Verdict for one SMB1 message (1 drop, 0 pass, -1 nothing to say); the
// packet reason goes to *reason. Takes the table lock for the whole message.
int CheckSMB1(const unsigned char* msg, uint32_t len, uint32_t saddr, uint32_t daddr, int* reason);

// The handlers (table lock held). `params` starts at the parameter block;
// `msg` is the whole message, for data placed by offsets from its start.
struct SMB1Context {
  const RuleStore& rules;
  const SMB1Header& head;
  const SMBReader& msg;
  uint32_t saddr, daddr;
  int* reason;
  int* verdict;
};
int ProcessCreateAndX_Request(const SMBReader& params, const SMB1Context& c);
int ProcessCreateAndX_Response(const SMBReader& params, const SMB1Context& c);
int ProcessReadAndX_Request(const SMBReader& params, const SMB1Context& c);
int ProcessReadAndX_Response(const SMBReader& params, const SMB1Context& c);
int ProcessWriteAndX_Request(const SMBReader& params, const SMB1Context& c);
int ProcessCmd_FIDClose(const SMBReader& params, const SMB1Context& c);

// Table operations (table lock held). Add: 0, or -1 when full (reason 12).
int AddOneSMBFileData(const SMB1Header& head, const SMBFileName& name, int string_kind,
                      int direction, int* reason);
void RemoveOneSMBData(int index);
void AutoCleanOverTimeInfo();

// Empties the table (engine unload, tests).
void ClearSMBFileData();
