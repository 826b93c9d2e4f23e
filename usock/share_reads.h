// Reads of a remote file's head, each in a child process that is stopped when
// the check's time is up. One peer has at most [network] share_reads_per_peer
// reads running at once, all peers together kMaxShareReads.
#pragma once

#include <cstdint>
#include <functional>

inline constexpr int kMaxShareReads = 64;

// Runs read(out, size) for peer (IPv4, network order) in a child process and
// copies its bytes into buf. Waits at most timeout_ms in all, for a free place
// and for the read; the bytes read, or -1 when the read failed or did not end
// in time. *unreachable (when given) tells whether the share's host did not
// answer: the read did not end in time, or failed (-1) with errno saying the
// connection could not be made.
int ReadShareHeadWithin(uint32_t peer, std::function<int(unsigned char* out, int size)> read,
                        unsigned char* buf, int size, int timeout_ms, bool* unreachable = nullptr);
// A longer job on a share for peer in a child process, under the same limits:
// job(out) writes its reports to out as it goes (>= 0: done, -1: failed).
// The bytes it wrote before it ended or the deadline passed are copied into
// buf (size at most); *late tells whether it was stopped at the deadline or
// found no place before it (-1 then). -1 also when it failed.
int RunShareJobWithin(uint32_t peer, std::function<int(int out)> job, unsigned char* buf, int size,
                      int timeout_ms, bool* late);
// The reads running now: for one peer, and in all.
int ShareReadsRunning(uint32_t peer);
int ShareReadsRunning();
// [network] share_reads_per_peer, at least 1.
int GetShareReadsPerPeer();
