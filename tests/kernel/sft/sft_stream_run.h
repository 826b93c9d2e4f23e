// Feeds the two directions of one SFT connection through an analyser, cut
// into segments as given, with the connection's own state, and keeps what
// came out: the first refusal and the file log rows.
#pragma once

#include <cstdint>
#include <cstring>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "channel.h"
#include "event_log.h"
#include "kernel_to_usr.h"
#include "rule_store.h"
#include "sft_check.h"
#include "zel_records.h"

namespace sftrun {

// Bytes of one direction (0: from the requester) handed over at once.
struct Segment {
  int side;
  std::string bytes;
};

struct Outcome {
  bool refused = false;
  int32_t reason = 0;            // of the refusal
  std::vector<std::string> log;  // file log rows as "action reason direction name src dst"
  bool operator==(const Outcome&) const = default;
};

inline std::ostream& operator<<(std::ostream& os, const Outcome& o) {
  os << (o.refused ? "refused " + std::to_string(o.reason) : std::string("passed"));
  for (const std::string& r : o.log) os << " [" << r << "]";
  return os;
}

inline std::string Row(const FileTransLog& e) {
  // A passed file's end entry: its size and hash state.
  if (e.entry_kind == 1)
    return "end " + std::to_string(e.file_size) + " " + std::to_string(e.hash_state) + " " +
           std::string(e.ftp_file_name, static_cast<size_t>(e.file_name_len));
  std::string reason = e.log_content[0] ? e.log_content : "-";
  return std::to_string(e.ftp_action) + " " + reason + " " +
         std::to_string(e.ftp_up_or_down) + " " +
         std::string(e.ftp_file_name, static_cast<size_t>(e.file_name_len)) + " " +
         e.ftp_src_ip + " " + e.ftp_dst_ip;
}

// Side 0 goes from `requester` to `peer`. Stops at the first refusal: the
// stream layer refuses the rest of that direction itself.
inline Outcome Run(Sft& sft, const std::vector<Segment>& segments, uint32_t requester,
                   uint32_t peer) {
  Outcome out;
  SetFrameSink([&out](const ChannelFrame& f) {
    if (f.payload.type != MSG_FILE_LOG) return;
    FileTransLog e;
    std::memcpy(&e, f.payload.body, sizeof e);
    out.log.push_back(Row(e));
  });
  sft.Reset();
  ResetEventLogs();  // a row like the last one of an earlier run is not written again
  std::unique_ptr<ConnectionState> state = sft.NewConnectionState();
  RuleStoreReader rules;
  for (const Segment& s : segments) {
    Flow f;
    f.conn = state.get();
    f.side = s.side;
    f.saddr = s.side == 0 ? requester : peer;
    f.daddr = s.side == 0 ? peer : requester;
    Inspection r = sft.Inspect(reinterpret_cast<const unsigned char*>(s.bytes.data()),
                               static_cast<uint32_t>(s.bytes.size()), f, *rules);
    if (r.verdict == Verdict::Block) {
      out.refused = true;
      out.reason = r.reason;
      break;
    }
  }
  SetFrameSink({});
  return out;
}

}  // namespace sftrun
