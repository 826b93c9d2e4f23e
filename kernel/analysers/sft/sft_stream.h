// SFT framing: the messages of one direction of a connection, found in its
// byte stream wherever the segments cut it. Headers, connection bodies and
// transfer fields are joined in a bounded buffer; chunk data is handed on as
// it comes, at its place in the file. What the messages mean is the
// reader's (sft_check).
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "analyser.h"
#include "sft_analyse.h"

// The most of one message the framing buffers: a transfer's fields before
// its data, or a connection message's body. Transfer fields beyond it are
// refused (PKT_STREAM_LIMIT); a longer connection body is read this far.
inline constexpr uint32_t kSftMaxFields = 16384;

// Where a piece of chunk data lies.
struct SftChunk {
  SFTHead head;
  unsigned char fid[4];
  uint64_t offset;  // the chunk's offset in the file
  uint32_t at;      // the piece's first byte within the chunk's data
  bool ends;        // the piece ends the chunk's data (or the lone segment)
};

// What the framing hands on, in stream order.
class SftReader {
 public:
  virtual ~SftReader() = default;
  // A header was read.
  virtual void Began(const SFTHead& head) = 0;
  // A message read whole: a connection body (its first kSftMaxFields bytes),
  // a transfer's fields, a disconnection (no body), or a body whose fields
  // do not parse.
  virtual Inspection Message(const SFTHead& head, const unsigned char* body, uint32_t len) = 0;
  // A piece of a chunk's data (bounded by the chunk's length and by its
  // message), as the segment brings it.
  virtual Inspection Data(const SftChunk& chunk, const unsigned char* data, uint32_t len) = 0;
};

// One direction's framing.
class SftFraming {
 public:
  // The next bytes of the direction. A refusal stops the reading there.
  // `last`: nothing follows (a segment standing alone), so a message it cuts
  // is read as far as it goes.
  Inspection Feed(const unsigned char* p, uint32_t len, SftReader& reader, bool last);
  size_t BufferedBytes() const { return buf_.capacity(); }

 private:
  enum class Phase : uint8_t { kHeader, kBody, kFields, kData, kSkip, kLost, kTooLong };
  struct Bytes {
    const unsigned char* p;
    uint32_t left;
    const unsigned char* Take(uint32_t n) {
      const unsigned char* at = p;
      p += n;
      left -= n;
      return at;
    }
  };

  // Each step reads what it can; false when it waits for more bytes.
  bool Step(Bytes& in, SftReader& reader, Inspection& out);
  bool Header(Bytes& in, SftReader& reader, Inspection& out);
  bool Body(Bytes& in, SftReader& reader, Inspection& out);
  bool Fields(Bytes& in, SftReader& reader, Inspection& out);
  bool ChunkBegins(const unsigned char* fields, uint32_t len);
  bool Data(Bytes& in, SftReader& reader, Inspection& out);
  bool Skip(Bytes& in);
  void Flush(SftReader& reader, Inspection& out);

  // `want` bytes from the input: in place when nothing is buffered and the
  // input holds them all, else joined in the buffer; null until all are there.
  const unsigned char* Gather(Bytes& in, uint32_t want);
  // The same for bytes of the current body.
  const unsigned char* GatherBody(Bytes& in, uint32_t want);
  void Release();

  Phase phase_ = Phase::kHeader;
  SFTHead head_{};
  uint32_t body_left_ = 0;  // bytes of the current body not read yet
  SftChunk chunk_{};
  uint32_t data_left_ = 0;  // bytes of the chunk's data not handed on yet
  bool data_begun_ = false;
  std::vector<unsigned char> buf_;
};

// The framing of both directions of one SFT connection.
class SftConnection final : public ConnectionState {
 public:
  SftFraming& Side(int side) { return sides_[side & 1]; }
  size_t BufferedBytes() const override {
    return sides_[0].BufferedBytes() + sides_[1].BufferedBytes();
  }

 private:
  SftFraming sides_[2];
};
