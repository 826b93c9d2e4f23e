// FTP control connections as byte streams: the lines of each direction,
// whatever segments carry them, and what the analyser keeps of a connection
// between its segments.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "analyser.h"

// The longest line (LF included) a direction may send: far beyond any real
// command or reply, and as much as one direction may make the analyser hold.
inline constexpr uint32_t kFtpLineMax = 4096;

// One whole line: its bytes up to and including the LF.
struct FtpLine {
  const unsigned char* text = nullptr;
  uint32_t len = 0;
  // Where it starts in the segment; a cut line began in an earlier one, so
  // only its end is in this segment.
  uint32_t offset = 0;
  bool cut = false;
};

// The start of a line that a segment cut, held until its end comes.
class FtpLineBuffer {
 public:
  // What it holds, allocation included (a cut line is rare: none is kept).
  size_t size() const { return held_.empty() ? 0 : held_.capacity(); }
  void clear() { Release(held_); }

 private:
  friend class FtpLineReader;
  static void Release(std::string& s) { std::string().swap(s); }
  std::string held_;
};

// The whole lines of one segment in order, a held start joined to its end
// first; what follows the segment's last LF is held for the next segment.
class FtpLineReader {
 public:
  FtpLineReader(FtpLineBuffer& held, const unsigned char* p, uint32_t len)
      : held_(held.held_), p_(p), len_(p ? len : 0) {}
  ~FtpLineReader() {
    if (joined_) FtpLineBuffer::Release(held_);
  }
  FtpLineReader(const FtpLineReader&) = delete;
  FtpLineReader& operator=(const FtpLineReader&) = delete;
  // The next line (valid until the next call); false once the segment is
  // read, or when a line outgrows kFtpLineMax (TooLong(): nothing more is
  // read or held).
  bool Next(FtpLine* line);
  bool TooLong() const { return too_long_; }
  // Up to n of the first bytes of the line that starts now, held ones first.
  size_t Peek(unsigned char* out, size_t n) const;

 private:
  bool Refuse();
  std::string& held_;
  const unsigned char* p_;
  uint32_t len_;
  uint32_t pos_ = 0;
  bool joined_ = false;  // the held bytes were handed out as a line
  bool too_long_ = false;
};

// What a control connection's commands set for its later transfers.
struct FtpSession {
  int32_t code_type = 1;  // file names: 3 UTF-8, 2 UTF-16, 1 local multi-byte
  // REST with an offset other than 0, for the next transfer.
  bool restart_pending = false;
};

// The analyser's state of one connection (Flow::conn).
class FtpConnection final : public ConnectionState {
 public:
  struct Direction {
    FtpLineBuffer lines;
    bool sealed = false;  // TLS from here on: no lines to read
    bool overlong = false;  // a line outgrew kFtpLineMax: where lines start is lost
    // Inside a multi-line reply: its code ("123-" up to "123 ").
    char reply_code[3] = {};
    bool in_reply = false;
    // A data connection: bytes handed over so far, where the next begin in
    // the file.
    uint64_t data_bytes = 0;
    // A data segment held back (a head not yet complete): its bytes and
    // sequence number, until its retransmission comes.
    std::string held;
    uint32_t held_seq = 0;
  };
  Direction side[2];
  // A data connection's file ended (its end entry written).
  bool file_ended = false;
  // What the connection is, settled at its first segment: a data connection
  // was announced before it opened, a control connection opens before it
  // announces any. A record announced later for its ports changes nothing.
  enum class Kind : uint8_t { kUnknown, kControl, kData };
  Kind kind = Kind::kUnknown;
  FtpSession session;  // a control connection's

  size_t BufferedBytes() const override {
    size_t n = side[0].lines.size() + side[1].lines.size();
    for (const Direction& d : side)
      if (!d.held.empty()) n += d.held.capacity();
    return n;
  }
};
