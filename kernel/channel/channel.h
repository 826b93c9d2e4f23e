// The channel to the daemon: an AF_UNIX datagram socket carrying netlink-style
// frames, its receive thread and the sending of frames to the last sender.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>

#include "zel_records.h"

// Binds the AF_UNIX datagram socket at `path` (an old socket file there is
// replaced) and starts the thread that feeds kernel_receive. 1 ok, -1 failed.
int create_netlink(const char* path);
// Stops the receive thread, closes the socket and forgets the peer. Result 1.
int close_netlink();
// One received frame (`len` bytes as received). `from`/`fromlen`: the sender's
// address, remembered as the peer for events; null in replay.
void kernel_receive(const unsigned char* frame, size_t len, const void* from = nullptr,
                    size_t fromlen = 0);
// Sends one 992-byte payload as a 2064-byte frame to the last sender.
// 0 handed over (or nothing known to send to), -1 no buffer.
int send_data_to_user(const void* payload, int len);

// An event (a log entry, a debug text): held while the daemon cannot take it
// and sent, in order, when it can (see SetHeldFrameLimit). Same results.
int send_event_to_user(const void* payload, int len);

// Event frames held while no daemon takes them: at most this many (0: none;
// beyond it the newest are dropped and counted).
inline constexpr size_t kDefaultHeldFrames = 16384;
void SetHeldFrameLimit(size_t frames);
struct HeldFrameCounts {
  size_t held = 0;         // waiting now
  size_t unconfirmed = 0;  // sent, not yet confirmed stored
  bool confirming = false;  // the daemon confirms what it stored
  uint64_t dropped = 0;    // lost to the limit
  uint64_t delivered = 0;  // sent after waiting
};
HeldFrameCounts HeldFrames();

// Port id of the last sender (0 before the first message): status and tests.
uint32_t ChannelPeerPid();
// Whether a daemon has spoken, so that frames have somewhere to go.
bool ChannelPeerKnown();

// Where outgoing frames go instead of the socket (replay's --events file,
// tests). Called under the channel's send lock, so frames arrive in order.
// An empty function restores the socket.
using FrameSink = std::function<void(const ChannelFrame& frame)>;
void SetFrameSink(FrameSink sink);
