// What SMB keeps per queue thread (the analyser's ThreadState): the transfer
// tables of both dialects and the sealed connections already logged. A file
// opened on one connection of a session may be written on another bound to
// it (SMB3 multichannel); the address-pair queue hash keeps both on one
// thread, so the tables are shared by that thread's connections, unlocked.
#pragma once

#include <cstddef>
#include <cstdint>

#include "analyser.h"
#include "smb1_check.h"
#include "smb2_check.h"

// Sealed connections already logged, so that one session gives one row
// however many of its messages are refused. Small and overwritten in turn:
// a session seen again after many others only logs again.
class SealedSessions {
 public:
  // True the first time the connection is seen.
  bool FirstTime(uint32_t client, uint32_t server, uint16_t client_port, uint16_t server_port) {
    Key k{client, server, client_port, server_port};
    for (const Key& e : keys_)
      if (e == k) return false;
    keys_[next_++ % kKept] = k;
    return true;
  }

 private:
  struct Key {
    uint32_t client = 0, server = 0;
    uint16_t client_port = 0, server_port = 0;
    bool operator==(const Key&) const = default;
  };
  static constexpr size_t kKept = 64;
  Key keys_[kKept];
  size_t next_ = 0;
};

class SmbSessions final : public ThreadState {
 public:
  SMB1Table smb1;
  SMB2Table smb2;
  SealedSessions sealed;
};
