// Builds SFT messages from the wire format: 24-byte header, then a connection
// or transfer body; integers little-endian, texts length-prefixed.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace sftgen {

// Assembles SFT test messages as byte strings. The integer and text helpers build a connection or
// transfer body, Message puts the header before it, and the command builders choose the command
// and sub-command pair.
inline std::string U16(uint16_t v) { return std::string{char(v & 0xff), char(v >> 8)}; }
inline std::string U32(uint32_t v) {
  return std::string{char(v & 0xff), char(v >> 8 & 0xff), char(v >> 16 & 0xff), char(v >> 24)};
}
inline std::string U64(uint64_t v) { return U32(uint32_t(v)) + U32(uint32_t(v >> 32)); }
inline std::string Text(const std::string& s) { return U32(uint32_t(s.size())) + s; }

// The length field counts the body without the header. A claimed_len of 0 or more replaces the
// real size, so the header can disagree with the bytes that follow.
inline std::string Message(uint32_t mid, uint16_t cmd, uint16_t sub, const std::string& body,
                           int64_t claimed_len = -1) {
  uint32_t len = claimed_len < 0 ? uint32_t(body.size()) : uint32_t(claimed_len);
  return std::string("SFT\x01", 4) + U32(0) + U32(mid) + U32(len) + U16(cmd) + U16(sub) + U32(0) +
         body;
}

struct Endpoint {
  std::string addr;
  uint16_t port;
};

inline std::string ConnBody(const std::vector<Endpoint>& eps) {
  std::string b = U32(7) + Text("client") + Text("host") + Text("v1") + U32(uint32_t(eps.size()));
  for (const auto& e : eps) {
    // The address field is 16 bytes: a shorter address is zero-padded, a longer one cut. With the
    // port, an entry takes 18 bytes.
    std::string a = e.addr;
    a.resize(16, '\0');
    b += a + U16(e.port);
  }
  return b;
}

inline std::string XferBody(uint32_t fid, const std::string& name, uint64_t offset = 0,
                            const std::string& data = "", bool ext_flag = false,
                            int64_t chunk_len = -1) {
  // A non-negative chunk_len changes only the stated size; data is still appended whole. The 32
  // bytes added for ext_flag precede the data and are not counted in n.
  uint32_t n = chunk_len < 0 ? uint32_t(data.size()) : uint32_t(chunk_len);
  std::string b = U32(fid) + U32(0) + Text(name) + Text("src") + Text("dst") + U64(0) +
                  U64(offset) + U32(n) + std::string(1, '\0') + std::string(1, ext_flag ? 1 : 0);
  if (ext_flag) b += std::string(32, 'x');
  return b + data;
}

// Commands and sub-commands.
inline std::string ConnRequest(uint32_t mid, const std::vector<Endpoint>& eps) {
  return Message(mid, 0, 4, ConnBody(eps));
}
inline std::string ConnAck(uint32_t mid, const std::vector<Endpoint>& eps) {
  return Message(mid, 1, 9, ConnBody(eps));
}
inline std::string Disconnect(uint32_t mid) { return Message(mid, 0, 11, ""); }
inline std::string Upload(uint32_t mid, uint32_t fid, const std::string& name) {
  return Message(mid, 4, 0, XferBody(fid, name));
}
inline std::string Download(uint32_t mid, uint32_t fid, const std::string& name) {
  return Message(mid, 6, 0, XferBody(fid, name));
}
inline std::string UploadDone(uint32_t mid, uint32_t fid) {
  return Message(mid, 5, 82, XferBody(fid, ""));
}
// The name is empty, so only mid and fid can tie a chunk to an earlier Upload.
inline std::string Chunk(uint32_t mid, uint32_t fid, uint64_t offset, const std::string& data) {
  return Message(mid, 8, 0, XferBody(fid, "", offset, data));
}

}  // namespace sftgen
