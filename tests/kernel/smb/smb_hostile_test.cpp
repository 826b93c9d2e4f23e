// Truncated, damaged and garbage SMB payloads never fault (run under
// ASan+UBSan): the fuzz corpus as regression inputs, then every captured
// session with each payload cut short and with bytes of its headers damaged.
#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "pcap_file.h"

// Feeds SMB byte streams to the fuzz entry point declared here and defined in the fuzz target.
// Corpus files go in unchanged; captures are reduced to TCP payloads by Session, altered by the
// test, and encoded by Feed into the records the entry point parses. Neither test compares
// verdicts: a failure shows as a sanitizer report or as the entry point's abort on a verdict
// outside -1 to 1.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

namespace {

namespace fs = std::filesystem;
const fs::path kHere = fs::path(ZEL_SOURCE_DIR) / "tests/kernel/smb";

struct Segment {
  bool from_server;
  std::string payload;
};

std::vector<Segment> Session(const fs::path& pcap) {
  PcapReader reader;
  std::string error;
  EXPECT_TRUE(reader.Open(pcap.string(), &error)) << error;
  std::vector<Segment> out;
  PcapRecord rec;
  while (reader.Next(&rec)) {
    unsigned char mac[6];
    int off = LocateNetworkHeader(reader.LinkType(), rec.data.data(), rec.data.size(), mac);
    if (off < 0 || (rec.data[off] >> 4) != 4) continue;
    const unsigned char* ip = rec.data.data() + off;
    // The IP total length drops link padding after a short packet; the minimum keeps a capture cut
    // short from being read past its end.
    size_t total = std::min<size_t>((ip[2] << 8) | ip[3], rec.data.size() - off);
    size_t ihl = (ip[0] & 0x0F) * 4u;
    if (ip[9] != 6 || total < ihl + 20) continue;
    const unsigned char* tcp = ip + ihl;
    size_t doff = (tcp[12] >> 4) * 4u;
    // Skips segments without data, and keeps the unsigned subtraction below from wrapping when the
    // TCP header length is too large.
    if (total <= ihl + doff) continue;
    bool from_server = ((tcp[0] << 8) | tcp[1]) == 445;
    out.push_back({from_server, std::string(reinterpret_cast<const char*>(tcp + doff),
                                            total - ihl - doff)});
  }
  return out;
}

void Feed(uint8_t switches, const std::vector<Segment>& segments) {
  std::string input(1, static_cast<char>(switches));
  for (const Segment& s : segments) {
    // The record length has two bytes, low byte first: 300 is written as 2C 01. Longer payloads
    // are cut to 65535.
    size_t len = std::min<size_t>(s.payload.size(), 0xFFFF);
    input += static_cast<char>(len & 0xFF);
    input += static_cast<char>(len >> 8);
    input += static_cast<char>(s.from_server ? 1 : 0);
    input.append(s.payload, 0, len);
  }
  LLVMFuzzerTestOneInput(reinterpret_cast<const uint8_t*>(input.data()), input.size());
}

TEST(SmbHostileInput, FuzzCorpusRunsClean) {
  int seeds = 0;
  for (const auto& entry : fs::directory_iterator(kHere / "corpus")) {
    std::ifstream in(entry.path(), std::ios::binary);
    std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    LLVMFuzzerTestOneInput(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
    ++seeds;
  }
  EXPECT_GT(seeds, 0);
}

TEST(SmbHostileInput, CutAndDamagedSessions) {
  for (const auto& entry : fs::directory_iterator(kHere / "captures")) {
    SCOPED_TRACE(entry.path().filename().string());
    const std::vector<Segment> session = Session(entry.path());
    ASSERT_FALSE(session.empty());
    for (size_t i = 0; i < session.size(); ++i) {
      // The session up to this segment, then the segment cut short at many
      // lengths, then with single header and body bytes set to extremes.
      const Segment& seg = session[i];
      std::vector<Segment> run(session.begin(), session.begin() + i);
      for (size_t len = 0; len < seg.payload.size(); len += (len < 200 ? 1 : 61))
        run.push_back({seg.from_server, seg.payload.substr(0, len)});
      // Damage starts after the four-byte transport header and stops before offset 132. Each
      // altered copy joins the same run, so it meets the state left by the earlier ones.
      for (size_t at = 4; at < std::min<size_t>(seg.payload.size(), 4 + 64 + 64); ++at) {
        for (char v : {'\x00', '\xff', '\x80'}) {
          run.push_back(seg);
          run.back().payload[at] = v;
        }
      }
      Feed(0x07, run);
    }
  }
}

}  // namespace
