// The SFT records of one queue thread: connection records (by message id,
// and their endpoints for the naming of a connection's other ports) and
// transfer records (by message id and file id). A connection's control and
// data connections land on one thread by the address-pair queue hash, so
// nothing here locks.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <unordered_map>
#include <vector>

#include "analyser.h"
#include "sft_analyse.h"
#include "transfer_judge.h"

inline constexpr int kSftMaxRecords = 10000;
inline constexpr int64_t kSftConnStaleSeconds = 300;
inline constexpr int64_t kSftFileStaleSeconds = 120;
inline constexpr int kSftRecordNameMax = 203;

// One endpoint of a connection record.
struct SFTConnEndpoint {
  char addr[kSftAddrText + 1] = {};
  uint16_t port = 0;
  int32_t seen = 0;    // the address is one end of the packet that carried the list
  uint32_t addr4 = 0;  // the text parsed, for the index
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
  bool head_short = false;  // the head was judged on fewer bytes than the check reads
  int64_t last_activity = 0;
};

// What all threads' trackers of one analyser count together.
struct SftTotals {
  std::atomic<int64_t> files{0};
};

class SftTracker final : public ThreadState {
 public:
  SftTracker() = default;
  SftTracker(const SftTracker&) = delete;
  SftTracker& operator=(const SftTracker&) = delete;
  ~SftTracker() override { Clear(); }

  // The analyser instance and generation the records belong to; records of
  // another are dropped first.
  void Own(uint64_t owner, std::shared_ptr<SftTotals> totals);
  void Clear();

  int ConnCount() const { return static_cast<int>(conns_.size()); }
  int FileCount() const { return static_cast<int>(files_.size()); }

  SFTConnInfo* FindConn(const unsigned char* mid) const;
  // A new record (records idle kSftConnStaleSeconds go first), or null when
  // the table is full.
  SFTConnInfo* AddConn(const unsigned char* mid, int64_t now);
  void RemoveConn(const unsigned char* mid);
  // Stores a list's endpoints, marking those that are one end of the packet.
  void StoreEndpoints(SFTConnInfo* rec, SFTEndpointList& list, const SFTConnPacket& pkt,
                      uint32_t saddr, uint32_t daddr);
  // Whether the two endpoints lie in one record, one in each list.
  bool Names(uint32_t s4, uint32_t d4, uint16_t sport, uint16_t dport) const;

  SFTFileData* FindFile(const unsigned char* mid, const unsigned char* fid) const;
  // A new record (records idle kSftFileStaleSeconds go first), or null when
  // the table is full.
  SFTFileData* AddFile(const unsigned char* mid, const unsigned char* fid, int64_t now);
  void RemoveFile(const SFTFileData* rec);
  void RemoveFilesOf(const unsigned char* mid);
  void SweepConns(int64_t now);
  void SweepFiles(int64_t now);

 private:
  // An endpoint in the index: its record and its list.
  struct EndpointRef {
    const SFTConnInfo* conn;
    bool peer;
  };
  void Unindex(const SFTConnInfo* rec, SFTEndpointList& list);
  void EraseFile(std::map<uint64_t, std::unique_ptr<SFTFileData>>::iterator it);

  uint64_t owner_ = 0;
  std::shared_ptr<SftTotals> totals_;
  std::unordered_map<uint32_t, std::unique_ptr<SFTConnInfo>> conns_;
  // Ordered by message id, then file id: a message id's files lie together.
  std::map<uint64_t, std::unique_ptr<SFTFileData>> files_;
  std::unordered_map<uint64_t, std::vector<EndpointRef>> endpoints_;  // address, port
  int64_t conns_swept_ = -1, files_swept_ = -1;
};
