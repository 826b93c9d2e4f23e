#include "sft_stream.h"

#include <algorithm>

#include "zel_codes.h"

namespace {

// A buffer this small is kept for the next cut header or head.
constexpr size_t kKeptBuffer = 128;

void Merge(Inspection& out, const Inspection& step) {
  if (step.verdict == Verdict::Block)
    out = step;
  else if (step.verdict == Verdict::Pass)
    out.verdict = Verdict::Pass;
}

Inspection Refused(int32_t reason) {
  Inspection r;
  r.verdict = Verdict::Block;
  r.reason = reason;
  return r;
}

bool StartsWithMagic(const unsigned char* p, uint32_t len) {
  return len >= 3 && p[0] == 'S' && p[1] == 'F' && p[2] == 'T';
}

}  // namespace

Inspection SftFraming::Feed(const unsigned char* p, uint32_t len, SftReader& reader, bool last) {
  if (phase_ == Phase::kTooLong) return Refused(PKT_STREAM_LIMIT);
  Inspection out;
  // Framing lost to bytes that are no message: read again from a segment
  // that begins with one, as a lone segment would be.
  if (phase_ == Phase::kLost) {
    if (!StartsWithMagic(p, len)) return out;
    phase_ = Phase::kHeader;
  }
  Bytes in{p, len};
  while (out.verdict != Verdict::Block && Step(in, reader, out)) {
  }
  if (last && out.verdict != Verdict::Block) Flush(reader, out);
  return out;
}

bool SftFraming::Step(Bytes& in, SftReader& reader, Inspection& out) {
  switch (phase_) {
    case Phase::kHeader: return Header(in, reader, out);
    case Phase::kBody: return Body(in, reader, out);
    case Phase::kFields: return Fields(in, reader, out);
    case Phase::kData: return Data(in, reader, out);
    case Phase::kSkip: return Skip(in);
    case Phase::kLost:
    case Phase::kTooLong:
      break;
  }
  return false;
}

bool SftFraming::Header(Bytes& in, SftReader& reader, Inspection& out) {
  const unsigned char* h = Gather(in, kSftHeaderSize);
  if (!h) return false;
  bool ok = SFT_AnalyseHead(h, kSftHeaderSize, &head_) == 0;
  Release();
  if (!ok) {
    phase_ = Phase::kLost;
    in.Take(in.left);
    return false;
  }
  reader.Began(head_);
  body_left_ = head_.body_len;
  switch (SFT_BodyKind(head_)) {
    case SftBody::kIgnored:
      phase_ = Phase::kSkip;
      break;
    case SftBody::kDisconnect:
      Merge(out, reader.Message(head_, in.p, 0));
      phase_ = Phase::kSkip;
      break;
    case SftBody::kConnection:
      phase_ = Phase::kBody;
      break;
    case SftBody::kTransfer:
    case SftBody::kData:
      phase_ = Phase::kFields;
      break;
  }
  return true;
}

// A connection body: its list is read as far as the buffer's bound.
bool SftFraming::Body(Bytes& in, SftReader& reader, Inspection& out) {
  uint32_t want = std::min(head_.body_len, kSftMaxFields);
  const unsigned char* b = GatherBody(in, want);
  if (!b) return false;
  Merge(out, reader.Message(head_, b, want));
  Release();
  phase_ = Phase::kSkip;
  return true;
}

bool SftFraming::Fields(Bytes& in, SftReader& reader, Inspection& out) {
  bool in_place = buf_.empty();
  const unsigned char* f = in_place ? in.p : buf_.data();
  uint32_t have = in_place ? std::min(in.left, body_left_) : static_cast<uint32_t>(buf_.size());
  SftFieldsScan scan = SFT_ScanUpDownFields(f, have, head_.body_len, kSftMaxFields);
  switch (scan.status) {
    case SftFieldsScan::kTooLong:
      // Refused for good: what follows could not be framed.
      Release();
      phase_ = Phase::kTooLong;
      out = Refused(PKT_STREAM_LIMIT);
      return false;
    case SftFieldsScan::kMalformed:
      // The reader counts it; the rest of the body goes unread.
      Merge(out, reader.Message(head_, f, have));
      Release();
      phase_ = Phase::kSkip;
      return true;
    case SftFieldsScan::kNeedMore:
      // Joined up to the next field's end, never into what follows it.
      return GatherBody(in, scan.length) != nullptr;
    case SftFieldsScan::kComplete:
      break;
  }
  const unsigned char* fields = GatherBody(in, scan.length);
  if (SFT_BodyKind(head_) == SftBody::kData) return ChunkBegins(fields, scan.length);
  Merge(out, reader.Message(head_, fields, scan.length));
  Release();
  phase_ = Phase::kSkip;
  return true;
}

bool SftFraming::ChunkBegins(const unsigned char* fields, uint32_t len) {
  SFTUpDownPacket pkt;
  SFT_AnalyseUpDownPacket(fields, len, &pkt);
  chunk_.head = head_;
  std::copy(pkt.fid, pkt.fid + 4, chunk_.fid);
  chunk_.offset = pkt.offset;
  chunk_.at = 0;
  chunk_.ends = false;
  data_left_ = std::min(pkt.chunk_len, body_left_);
  data_begun_ = false;
  Release();
  phase_ = Phase::kData;
  return true;
}

bool SftFraming::Data(Bytes& in, SftReader& reader, Inspection& out) {
  uint32_t n = std::min(in.left, data_left_);
  // The first piece is handed on even when empty: a refused file's chunk is
  // refused from its fields on.
  if (n == 0 && data_begun_) {
    if (data_left_ > 0) return false;
    phase_ = Phase::kSkip;
    return true;
  }
  data_begun_ = true;
  const unsigned char* d = in.Take(n);
  body_left_ -= n;
  data_left_ -= n;
  chunk_.ends = data_left_ == 0;
  Merge(out, reader.Data(chunk_, d, n));
  chunk_.at += n;
  return true;
}

bool SftFraming::Skip(Bytes& in) {
  uint32_t n = std::min(in.left, body_left_);
  in.Take(n);
  body_left_ -= n;
  if (body_left_ > 0) return false;
  phase_ = Phase::kHeader;
  return true;
}

// The end of a lone segment: a message it cut is read as far as it goes.
void SftFraming::Flush(SftReader& reader, Inspection& out) {
  static const unsigned char kNothing = 0;
  const unsigned char* b = buf_.empty() ? &kNothing : buf_.data();
  uint32_t n = static_cast<uint32_t>(buf_.size());
  switch (phase_) {
    case Phase::kBody:
    case Phase::kFields:
      Merge(out, reader.Message(head_, b, n));
      break;
    case Phase::kData:
      // What the segment held of the chunk is all there is of it.
      if (data_left_ > 0) {
        chunk_.ends = true;
        Merge(out, reader.Data(chunk_, b, 0));
      }
      break;
    default:
      break;
  }
  Release();
}

const unsigned char* SftFraming::Gather(Bytes& in, uint32_t want) {
  if (buf_.empty() && in.left >= want) return in.Take(want);
  uint32_t n = std::min(want - static_cast<uint32_t>(buf_.size()), in.left);
  if (n > 0 && buf_.capacity() < want) buf_.reserve(want);  // what is wanted, no more
  buf_.insert(buf_.end(), in.p, in.p + n);
  in.Take(n);
  return buf_.size() == want ? buf_.data() : nullptr;
}

const unsigned char* SftFraming::GatherBody(Bytes& in, uint32_t want) {
  uint32_t before = in.left;
  const unsigned char* b = Gather(in, want);
  body_left_ -= before - in.left;
  return b;
}

void SftFraming::Release() {
  if (buf_.capacity() > kKeptBuffer)
    std::vector<unsigned char>().swap(buf_);
  else
    buf_.clear();
}
