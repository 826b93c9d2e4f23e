/*
 * Remembers for a while which hosts did not answer, as a map from host to the time its hold ends,
 * guarded by one mutex. A lapsed entry goes when its host is asked about or when a full map needs
 * room.
 */
#include "unreachable_hosts.h"

#include <algorithm>
#include <chrono>
#include <mutex>
#include <unordered_map>

#include "system.h"

namespace {

using Clock = std::chrono::steady_clock;

// Bounded: a flood naming ever new hosts only pushes out the oldest.
constexpr size_t kMaxHosts = 4096;

struct Hosts {
  std::mutex mu;
  std::unordered_map<uint32_t, Clock::time_point> until;
};
Hosts& hosts() {
  static Hosts h;
  return h;
}

// At most an hour; 0 makes NoteHostUnreachable remember nothing.
Clock::duration Hold() {
  return std::chrono::seconds(std::clamp(GetHostConf().Num("network", "unreachable_hold_s"), 0L, 3600L));
}

}  // namespace

bool HostRecentlyUnreachable(uint32_t host) {
  Hosts& h = hosts();
  std::lock_guard<std::mutex> lock(h.mu);
  auto it = h.until.find(host);
  if (it == h.until.end()) return false;
  if (Clock::now() < it->second) return true;
  h.until.erase(it);
  return false;
}

void NoteHostUnreachable(uint32_t host) {
  Clock::duration hold = Hold();
  if (hold.count() == 0) return;
  auto now = Clock::now();
  Hosts& h = hosts();
  std::lock_guard<std::mutex> lock(h.mu);
  if (h.until.size() >= kMaxHosts) {
    // Only a full map is swept. If nothing has lapsed, the entry ending soonest goes, so 4096
    // become 4095 before the insert.
    std::erase_if(h.until, [&](const auto& e) { return e.second <= now; });
    if (h.until.size() >= kMaxHosts) {
      auto oldest = std::min_element(h.until.begin(), h.until.end(),
                                     [](const auto& a, const auto& b) { return a.second < b.second; });
      h.until.erase(oldest);
    }
  }
  h.until[host] = now + hold;
}

void ForgetUnreachableHosts() {
  Hosts& h = hosts();
  std::lock_guard<std::mutex> lock(h.mu);
  h.until.clear();
}
