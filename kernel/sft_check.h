// SFT analyser: connection and transfer tracking with file checks.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <shared_mutex>

#include "sft_analyse.h"
#include "track_table.h"
#include "transfer_judge.h"

// 0 pass, 1 block, anything else no decision. Addresses are in network order.
int CheckSFTProtocol(const unsigned char* payload, uint32_t len, uint32_t saddr, uint32_t daddr,
                     int* reason);
// 0 when the packet belongs to a tracked SFT connection.
int SFT_CheckIfSFTConnProtocol(const char* saddr_text, const char* daddr_text, uint16_t sport,
                               uint16_t dport);
// Frees both tracking lists. 0.
int UnInitSFT();
// The SFT analyser of the table (analyser.h): the SFT port or a terminal's SFT
// port, and the connections announced in a connection's address lists.
class Analyser;
Analyser& SftAnalyser();

inline constexpr int kSftMaxRecords = 10000;
inline constexpr int64_t kSftConnStaleSeconds = 300;
inline constexpr int64_t kSftFileStaleSeconds = 120;
inline constexpr int kSftRecordNameMax = 203;

struct SFTConnInfo;

// One endpoint of a connection record; also its entry in the endpoint index.
struct SFTConnEndpoint {
  char addr[kSftAddrText + 1] = {};
  uint16_t port = 0;
  int32_t seen = 0;  // the address is one end of the packet that carried the list

  SFTConnInfo* owner = nullptr;
  uint32_t addr4 = 0;  // the text parsed, for the index
  TrackLink<SFTConnEndpoint> by_endpoint;
  uint32_t bucket = 0;
};

struct SFTEndpointList {
  int count = 0;
  SFTConnEndpoint entries[kSftMaxEndpoints];
};

struct SFTConnInfo {
  unsigned char mid[4] = {};
  SFTEndpointList peer;       // from the acknowledgement
  SFTEndpointList requester;  // from the request
  int64_t last_activity = 0;

  TrackLink<SFTConnInfo> order, lru, by_mid;
  uint32_t mid_bucket = 0;
  std::unique_ptr<SFTConnInfo> dead_next;
};

struct SFTFileData {
  unsigned char mid[4] = {};
  unsigned char fid[4] = {};
  uint32_t first_addr = 0, second_addr = 0;
  int32_t direction = 0;
  char file_name[kSftRecordNameMax + 1] = {};
  int32_t name_len = 0;
  char ext[kSftExtMax + 1] = {};
  int32_t code_type = 1;
  TransferState judge = {};
  int64_t last_activity = 0;

  TrackLink<SFTFileData> order, lru, by_key, by_mid;
  uint32_t key_bucket = 0, mid_bucket = 0;
  std::unique_ptr<SFTFileData> dead_next;
};

extern int g_nSFTConnInfoCnt;
extern int g_nSFTFileDataCnt;
SFTConnInfo* SftConnListHead();
SFTFileData* SftFileListHead();

// The operations below expect the caller to hold this lock (the three entry
// points above take it themselves).
std::unique_lock<std::shared_mutex> SftTableLock();

// Handlers: the decision goes to *result (0 pass, 1 block), untouched for no
// decision. Internal result 0.
int SFT_ProcessCmd(const unsigned char* body, uint32_t len, uint32_t saddr, uint32_t daddr,
                   const SFTHead& head, int* reason, int* result);
int SFT_ProcessCmd_Con(const unsigned char* body, uint32_t len, uint32_t saddr, uint32_t daddr,
                       const SFTHead& head, int* reason, int* result);
int SFT_ProcessCmd_Conn_IPInfo_Req(const unsigned char* body, uint32_t len, uint32_t saddr,
                                   uint32_t daddr, const SFTHead& head);
int SFT_ProcessCmd_Conn_VerifyConn_Ack(const unsigned char* body, uint32_t len, uint32_t saddr,
                                       uint32_t daddr, const SFTHead& head);
int SFT_ProcessCmd_DisConn_Req(const SFTHead& head);
int SFT_ProcessCmd_Upload(const unsigned char* body, uint32_t len, uint32_t saddr, uint32_t daddr,
                          const SFTHead& head, int* reason, int* result);
int SFT_ProcessCmd_Upload_ACK(const unsigned char* body, uint32_t len, const SFTHead& head);
int SFT_ProcessCmd_Download(const unsigned char* body, uint32_t len, uint32_t saddr,
                            uint32_t daddr, const SFTHead& head, int* reason, int* result);
int SFT_ProcessCmd_UpDownload_Init(const unsigned char* body, uint32_t len, uint32_t saddr,
                                   uint32_t daddr, const SFTHead& head, int direction,
                                   int* reason, int* result);
int SFT_ProcessCmd_UpDownload_Succ(const unsigned char* body, uint32_t len, const SFTHead& head);
int SFT_ProcessCmd_Data(const unsigned char* body, uint32_t len, const SFTHead& head, int* reason,
                        int* result);

int SFT_CheckIfIpPortInConn(const char* addr_text, uint16_t port, int count,
                            const SFTConnEndpoint* entries);
SFTConnInfo* SFT_FindConInfo_ByMID(const unsigned char* mid);
SFTFileData* SFT_FindFileInfos_ByMIDFID(const unsigned char* mid, const unsigned char* fid);
SFTConnInfo* SFT_AddOneConnInfo(const unsigned char* mid);
SFTFileData* SFT_AddOneFileData(const SFTHead& head, const SFTUpDownPacket& body, const char* ext,
                                int ext_len, int direction, int* reason);
int SFT_RemoveOneConnInfoByMID(const unsigned char* mid);
int SFT_RemoveFileInfoByMID(const unsigned char* mid);
int SFT_RemoveOneFileDataByMIDFID(const unsigned char* mid, const unsigned char* fid);
int SFT_RemoveFileInfoByNode(SFTFileData* rec);
int SFT_AutoCleanOverTimeConnInfo();
int SFT_AutoCleanOverTimeFileInfo();

// Messages whose body did not parse.
uint64_t SftMalformedCount();
