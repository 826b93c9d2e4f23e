#include "sft_tracker.h"

#include <cstring>

#include "system_uk.h"

namespace {

uint32_t Word(const unsigned char* b) {
  uint32_t v;
  std::memcpy(&v, b, 4);
  return v;
}
uint64_t FileKey(const unsigned char* mid, const unsigned char* fid) {
  return static_cast<uint64_t>(Word(mid)) << 32 | Word(fid);
}
uint64_t EndpointKey(uint32_t addr4, uint16_t port) {
  return static_cast<uint64_t>(addr4) << 16 | port;
}
uint32_t ParseAddr(const char* text) {
  unsigned char b[4] = {};
  IPConvert1(text, b);
  return Word(b);
}
bool Stale(int64_t last, int64_t now, int64_t limit) {
  int64_t d = now - last;
  return d >= limit || d <= -limit;
}
bool InList(const SFTEndpointList& list, uint32_t addr4, uint16_t port) {
  for (int i = 0; i < list.count; ++i)
    if (list.entries[i].addr4 == addr4 && list.entries[i].port == port) return true;
  return false;
}

}  // namespace

void SftTracker::Own(uint64_t owner, std::shared_ptr<SftTotals> totals) {
  if (owner_ == owner) return;
  Clear();
  owner_ = owner;
  totals_ = std::move(totals);
}

void SftTracker::Clear() {
  if (totals_) totals_->files.fetch_sub(static_cast<int64_t>(files_.size()), std::memory_order_relaxed);
  files_.clear();
  conns_.clear();
  endpoints_.clear();
  conns_swept_ = files_swept_ = -1;
}

// ---- Connection records ----------------------------------------------------------

SFTConnInfo* SftTracker::FindConn(const unsigned char* mid) const {
  if (!mid) return nullptr;
  auto it = conns_.find(Word(mid));
  return it == conns_.end() ? nullptr : it->second.get();
}

SFTConnInfo* SftTracker::AddConn(const unsigned char* mid, int64_t now) {
  if (!mid) return nullptr;
  SweepConns(now);
  if (conns_.size() > static_cast<size_t>(kSftMaxRecords - 1)) return nullptr;
  auto rec = std::make_unique<SFTConnInfo>();
  std::memcpy(rec->mid, mid, 4);
  rec->last_activity = now;
  SFTConnInfo* at = rec.get();
  conns_[Word(mid)] = std::move(rec);
  return at;
}

void SftTracker::RemoveConn(const unsigned char* mid) {
  auto it = mid ? conns_.find(Word(mid)) : conns_.end();
  if (it == conns_.end()) return;
  Unindex(it->second.get(), it->second->peer);
  Unindex(it->second.get(), it->second->requester);
  conns_.erase(it);
}

void SftTracker::Unindex(const SFTConnInfo* rec, SFTEndpointList& list) {
  for (int i = 0; i < list.count; ++i) {
    auto it = endpoints_.find(EndpointKey(list.entries[i].addr4, list.entries[i].port));
    if (it == endpoints_.end()) continue;
    std::vector<EndpointRef>& refs = it->second;
    for (size_t j = 0; j < refs.size(); ++j)
      if (refs[j].conn == rec && refs[j].peer == (&list == &rec->peer)) {
        refs[j] = refs.back();
        refs.pop_back();
        break;
      }
    if (refs.empty()) endpoints_.erase(it);
  }
  list.count = 0;
}

void SftTracker::StoreEndpoints(SFTConnInfo* rec, SFTEndpointList& list, const SFTConnPacket& pkt,
                                uint32_t saddr, uint32_t daddr) {
  Unindex(rec, list);
  const unsigned char* s = reinterpret_cast<const unsigned char*>(&saddr);
  const unsigned char* d = reinterpret_cast<const unsigned char*>(&daddr);
  const bool peer = &list == &rec->peer;
  for (int i = 0; i < pkt.count; ++i) {
    SFTConnEndpoint& e = list.entries[i];
    e = SFTConnEndpoint{};
    std::memcpy(e.addr, pkt.endpoints[i].addr, sizeof e.addr);
    e.port = pkt.endpoints[i].port;
    e.seen = IfIPMatch2(e.addr, s) || IfIPMatch2(e.addr, d) ? 1 : 0;
    e.addr4 = ParseAddr(e.addr);
    endpoints_[EndpointKey(e.addr4, e.port)].push_back(EndpointRef{rec, peer});
  }
  list.count = pkt.count;
}

bool SftTracker::Names(uint32_t s4, uint32_t d4, uint16_t sport, uint16_t dport) const {
  if (endpoints_.empty()) return false;
  auto a = endpoints_.find(EndpointKey(s4, sport));
  if (a == endpoints_.end()) return false;
  auto b = endpoints_.find(EndpointKey(d4, dport));
  if (b == endpoints_.end()) return false;
  // Search from the shorter list: a busy server endpoint may sit in
  // thousands of connections, its client's endpoint in one.
  const bool from_source = a->second.size() <= b->second.size();
  uint32_t other4 = from_source ? d4 : s4;
  uint16_t other_port = from_source ? dport : sport;
  for (const EndpointRef& r : (from_source ? a : b)->second)
    if (InList(r.peer ? r.conn->requester : r.conn->peer, other4, other_port)) return true;
  return false;
}

void SftTracker::SweepConns(int64_t now) {
  // Records turn stale only as seconds pass: one walk a second finds them all.
  if (now == conns_swept_) return;
  conns_swept_ = now;
  for (auto it = conns_.begin(); it != conns_.end();) {
    if (!Stale(it->second->last_activity, now, kSftConnStaleSeconds)) {
      ++it;
      continue;
    }
    Unindex(it->second.get(), it->second->peer);
    Unindex(it->second.get(), it->second->requester);
    it = conns_.erase(it);
  }
}

// ---- Transfer records ------------------------------------------------------------

SFTFileData* SftTracker::FindFile(const unsigned char* mid, const unsigned char* fid) const {
  if (!mid || !fid) return nullptr;
  auto it = files_.find(FileKey(mid, fid));
  return it == files_.end() ? nullptr : it->second.get();
}

SFTFileData* SftTracker::AddFile(const unsigned char* mid, const unsigned char* fid, int64_t now) {
  SweepFiles(now);
  if (files_.size() > static_cast<size_t>(kSftMaxRecords - 1)) return nullptr;
  auto rec = std::make_unique<SFTFileData>();
  std::memcpy(rec->mid, mid, 4);
  std::memcpy(rec->fid, fid, 4);
  rec->last_activity = now;
  SFTFileData* at = rec.get();
  auto [it, made] = files_.try_emplace(FileKey(mid, fid), std::move(rec));
  if (!made) return it->second.get();
  if (totals_) totals_->files.fetch_add(1, std::memory_order_relaxed);
  return at;
}

void SftTracker::EraseFile(std::map<uint64_t, std::unique_ptr<SFTFileData>>::iterator it) {
  files_.erase(it);
  if (totals_) totals_->files.fetch_sub(1, std::memory_order_relaxed);
}

void SftTracker::RemoveFile(const SFTFileData* rec) {
  if (!rec) return;
  auto it = files_.find(FileKey(rec->mid, rec->fid));
  if (it != files_.end() && it->second.get() == rec) EraseFile(it);
}

void SftTracker::RemoveFilesOf(const unsigned char* mid) {
  if (!mid) return;
  const uint64_t from = static_cast<uint64_t>(Word(mid)) << 32;
  for (auto it = files_.lower_bound(from); it != files_.end() && it->first >> 32 == from >> 32;)
    EraseFile(it++);
}

void SftTracker::SweepFiles(int64_t now) {
  if (now == files_swept_) return;
  files_swept_ = now;
  for (auto it = files_.begin(); it != files_.end();) {
    if (Stale(it->second->last_activity, now, kSftFileStaleSeconds))
      EraseFile(it++);
    else
      ++it;
  }
}
