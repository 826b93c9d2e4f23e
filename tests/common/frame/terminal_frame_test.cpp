// The command port's and the supervisor port's requests, byte for byte as the
// daemon, the supervisor, the console, zelctl and the client put them on the wire.
#include <gtest/gtest.h>

#include <string>

#include "terminal_frame.h"

namespace {

// Each byte becomes two digits, high half first, so 0x1f gives "1f" and the text is twice as long
// as the bytes. Case.head relies on this when its length is halved.
std::string Hex(const std::string& bytes) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  // Read as unsigned, since a plain char of 0x80 or more may be negative and would index before
  // the digits.
  for (unsigned char c : bytes) {
    out += digits[c >> 4];
    out += digits[c & 15];
  }
  return out;
}

// Every request type a peer sends: the frame's first 12 + len bytes; the rest is zero.
TEST(TerminalFrame, GoldenBytesOfEachRequest) {
  struct Case {
    uint32_t type;
    std::string data;
    const char* head;  // type, sender, len, data
  };
  const Case cases[] = {
      {CMD_TERMINAL_CON, "", "01000000" "00000000" "00000000"},
      {CMD_PAUSE, EncodeTerminalInt(1), "03000000" "00000000" "04000000" "01000000"},
      {CMD_PAUSE, EncodeTerminalInt(0), "03000000" "00000000" "04000000" "00000000"},
      {CMD_REFRESH_RULES, "", "05000000" "00000000" "00000000"},
      {CMD_SET_TIME, "2027-01-03 09:30:00",
       "06000000" "00000000" "13000000" "323032372d30312d30332030393a33303a3030"},
      {CMD_MODIFY_NET, std::string("\x0a\x00\x00\x01", 4), "07000000" "00000000" "04000000" "0a000001"},
      {CMD_RESET_FACTORY, "", "0c000000" "00000000" "00000000"},
      {CMD_NTP_TIME, "ntp", "0f000000" "00000000" "03000000" "6e7470"},
      {CMD_FILE_TRANS, "id=1", "10000000" "00000000" "04000000" "69643d31"},
      {CMD_ROUTE_ADD, "a", "11000000" "00000000" "01000000" "61"},
      {CMD_ROUTE_DEL, "a", "12000000" "00000000" "01000000" "61"},
      {CMD_ROUTE_LIST, "", "13000000" "00000000" "00000000"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.type);
    const std::string wire = EncodeTerminalFrame(c.type, c.data);
    ASSERT_EQ(wire.size(), static_cast<size_t>(kTerminalFrameSize));
    const std::string head(c.head);
    // Two digits make one byte: the CMD_SET_TIME head has 62 digits, so 31 bytes are compared, 12
    // of header and 19 (0x13) of text.
    EXPECT_EQ(Hex(wire.substr(0, head.size() / 2)), head);
    EXPECT_EQ(wire.find_first_not_of('\0', head.size() / 2), std::string::npos);

    const TerminalFrame back = DecodeTerminalFrame(wire.data());
    EXPECT_EQ(back.type, c.type);
    EXPECT_EQ(back.len, static_cast<int32_t>(c.data.size()));
    // The length is given because data may hold zero bytes: EncodeTerminalInt(1) is 01 00 00 00
    // and would end after one byte if read as a C string.
    EXPECT_EQ(std::string(back.data, c.data.size()), c.data);
  }
}

// The client's verification carries its adapter's address and a len of its own.
TEST(TerminalFrame, SenderAddressAndLengthAsSet) {
  TerminalFrame f = MakeTerminalFrame(CMD_FILE_TRANS, "id=7");
  const uint8_t ip[4] = {192, 168, 1, 20};
  std::memcpy(f.sender_ip, ip, 4);
  // Only four bytes of data are set, yet 260 (0x0104, sent as 04 01 00 00) must survive encoding:
  // the encoder keeps len as it stands.
  f.len = 260;
  const std::string wire = EncodeTerminalFrame(f);
  EXPECT_EQ(Hex(wire.substr(0, 16)), "10000000" "c0a80114" "04010000" "69643d37");
  const TerminalFrame back = DecodeTerminalFrame(wire.data());
  EXPECT_EQ(std::memcmp(back.sender_ip, ip, 4), 0);
  EXPECT_EQ(back.len, 260);
  EXPECT_EQ(DecodeTerminalInt(DecodeTerminalFrame(EncodeTerminalFrame(CMD_PAUSE, EncodeTerminalInt(-2)).data())), -2);
}

TEST(TerminalFrame, DataBeyondTheFieldIsCut) {
  const std::string wire = EncodeTerminalFrame(CMD_FILE_TRANS, std::string(kTerminalDataSize + 10, 'x'));
  ASSERT_EQ(wire.size(), static_cast<size_t>(kTerminalFrameSize));
  // Bytes 8 to 11 hold len, low byte first: 00 04 00 00 is 1024, so the ten bytes cut off are not
  // counted.
  EXPECT_EQ(Hex(wire.substr(8, 4)), "00040000");
  // A full data field runs to the last byte of the frame, with no terminator put there.
  EXPECT_EQ(wire.back(), 'x');
}

TEST(TerminalFrame, SupervisorRequests) {
  EXPECT_EQ(Hex(EncodeSupervisorRequest(kSupervisorTest)), "09000000");
  EXPECT_EQ(Hex(EncodeSupervisorRequest(kSupervisorRestart)), "0a000000");
  EXPECT_EQ(DecodeSupervisorRequest("\x0a\x00\x00\x00"), kSupervisorRestart);
}

}  // namespace
