/*
 * Decides whether the first bytes of a file agree with its extension. CheckFileHead is the entry:
 * it refuses programs under other names, treats an empty extension apart, then uses the
 * extension's own check from kHeadChecks or, without one, the signature table. Some checks read
 * the raw bytes, while others and the table compare the lower-case hex text made by
 * BuildFileHeadText. An extension known to neither passes, and extensions are compared
 * case-sensitively.
 */
#include "fileformat_check.h"

#include <cstring>

#include "rules_check_uk.h"
#include "system_uk.h"

// Rows of one extension stand together; the walk relies on it.
const char* const g_szFileTypeExt[] = {
    "mpg", "mpg",  "mpeg", "m2p",  "vob", "m2v", "ts",  "rm",  "rmvb", "mkv", "flv",
    "mxf", "gxf",  "lxf",  "wmv",  "swf", "swf", "mp3", "mp3", "wma",  "s48", "bmp",
    "gif", "png",  "pcx",  "psd",  "doc", "doc", "docx", "docx", "xls", "xlsx", "rtf",
    "ppt", "pptx", "pdf",  "exe",  "dll", "zip", "rar", "ppn", "bim",  "ifo",
};
// Row i belongs to row i of g_szFileTypeExt, and an extension with several rows accepts any of
// them: "mpg" may begin 000001 or 47400010. The digits must be lower case, as BuildFileHeadText
// writes them.
const char* const g_szFileTypeHead[] = {
    "000001", "47400010", "000001", "000001", "000001", "000001", "47", "2e524d46", "2e524d46",
    "1a45dfa3", "464c56", "060e2b34", "0000000001", "4c45495443480000",
    "3026b2758e66cf11a6d900aa0062ce6c", "465753", "435753", "ff", "494433",
    "3026b2758e66cf11a6d900aa0062ce6c", "fffdc4", "424d", "47494638", "89504e470d0a1a0a", "0a",
    "384250530001", "d0cf11e0a1b11ae1", "7b5c727466", "504b0304", "7b5c727466",
    "d0cf11e0a1b11ae1", "504b0304", "7b5c727466", "d0cf11e0a1b11ae1", "504b030414", "25504446",
    "4d5a", "4d5a", "504b", "526172211a", "01", "001f", "445644564944454f",
};
// Both arrays hold pointers, so equal sizes mean equal row counts. This catches a row added to one
// table only, not rows in a different order.
static_assert(sizeof(g_szFileTypeExt) == sizeof(g_szFileTypeHead));
// Every row counts, ifo included: a real DVD information file begins DVDVIDEO,
// so the row refuses only files that merely carry the name.
const int g_nFileTypeCnt = sizeof(g_szFileTypeExt) / sizeof(g_szFileTypeExt[0]);

// The heads accepted for a file without an extension, as hex text.
const char* const g_szSpecialNullFileHead[] = {"5b434c4950494e464f5d"};
const int g_szSpecialNullFileCnt = 1;

// Types are four bytes written as eight hex digits, the length CheckBoxType compares. The counts
// are kept by hand and must change with the lists.
const char* const szMp4BoxType[] = {"66747970", "6d6f6f76", "66726565", "6d646174", "75756964"};
const int szMp4BoxTypeCnt = 5;
const char* const szMovFileAtomType[] = {"6d6f6f76", "6d646174", "66726565", "6a756e6b",
                                         "706e6f74", "736b6970", "77696465", "70696374",
                                         "66747970", "75756964"};
const int szMovFileAtomTypeCnt = 10;

// Values check_tga accepts in byte 2, the image type.
const int FileType[] = {0, 1, 2, 3, 9, 10, 11, 32, 33};
const int FileTypeCnt = 9;

namespace {

// Success is zero, so results have to be compared with kFit and not tested as true or false.
constexpr int kFit = 0;
constexpr int kNoFit = -1;

// A negative length comes back unchanged, so callers must rule it out before using the result as a
// size.
inline int Examined(int len) { return len < kFileHeadBytes ? len : kFileHeadBytes; }

inline bool BeginsWith(const char* text, const char* prefix) {
  return std::strncmp(text, prefix, std::strlen(prefix)) == 0;
}

// Does not know the length of data; the caller must first make sure that it reaches the end of
// text.
inline bool BytesAre(const unsigned char* data, const char* text) {
  return std::memcmp(data, text, std::strlen(text)) == 0;
}

// The box or atom type (bytes 4-7) of the head text is one of types.
int CheckBoxType(const char* head_text, const char* const* types, int count) {
  // Sixteen digits are the first eight bytes, and the type starts at digit 8. The head
  // 0000001866747970 therefore compares 66747970, and the four size bytes before it are not
  // judged.
  if (head_text == nullptr || strnlen(head_text, 16) < 16) return kNoFit;
  for (int i = 0; i < count; ++i)
    if (std::strncmp(head_text + 8, types[i], 8) == 0) return kFit;
  return kNoFit;
}

// Copies at most the first 100 bytes into a zeroed, terminated buffer.
void CopyHead(const unsigned char* data, int len, char (&buf)[kFileHeadBytes + 1]) {
  // The extra zero byte ends the string even when the head is full. A zero inside the data ends it
  // earlier for the string functions that follow.
  std::memset(buf, 0, sizeof buf);
  std::memcpy(buf, data, static_cast<size_t>(Examined(len)));
}

int CheckTxtHead(const unsigned char* data, int len) {
  // A fresh state on each call, so nothing carries over from another file.
  TextCheckState state{};
  return CheckTXTData(&state, data, Examined(len)) != 0 ? kNoFit : kFit;
}

// Fits when any row of ext is a prefix of the head, or when ext has no row at all. A head shorter
// than the signature does not match: three bytes of a png give 6 digits against the 16 needed.
int CheckSignatureTable(const char* ext, const char* head_text) {
  bool seen = false;
  const size_t have = std::strlen(head_text);
  for (int i = 0; i < g_nFileTypeCnt; ++i) {
    if (std::strcmp(g_szFileTypeExt[i], ext) != 0) {
      // The rows of ext are behind us, so none can follow.
      if (seen) break;
      continue;
    }
    seen = true;
    const char* sig = g_szFileTypeHead[i];
    const size_t n = std::strlen(sig);
    if (have >= n && std::strncmp(head_text, sig, n) == 0) return kFit;
  }
  return seen ? kNoFit : kFit;
}

using DataCheck = int (*)(const unsigned char*, int);
using TextCheck = int (*)(const char*);

// Exactly one of the two functions is set in a row; CheckFileHead calls on_text without a test
// when on_data is null.
struct HeadCheck {
  const char* ext;
  DataCheck on_data;
  TextCheck on_text;
};

constexpr HeadCheck kHeadChecks[] = {
    {"mxf", check_mxf, nullptr},      {"mp3", check_mp3, nullptr},
    {"mp4", nullptr, check_mp4},      {"mov", nullptr, check_mov},
    {"avi", check_avi, nullptr},      {"wav", check_wav, nullptr},
    {"jpg", check_jpg, nullptr},      {"jpeg", check_jpg, nullptr},
    {"tga", check_tga, nullptr},      {"fli", check_fli_flc, nullptr},
    {"flc", check_fli_flc, nullptr},  {"tif", check_tif, nullptr},
    {"xml", check_xml, nullptr},      {"smi", check_xml, nullptr},
    {"clp", check_dyclp, nullptr},    {"dbf", check_dbf, nullptr},
    {"txt", CheckTxtHead, nullptr},
};

}  // namespace

// Writes two digits per byte and returns their number. A small buffer shortens the text by whole
// bytes: text_size 10 leaves room for 4 bytes, 8 digits and the terminator. With a usable buffer
// the text is terminated even when data is null.
int BuildFileHeadText(const unsigned char* data, int len, char* text, int text_size) {
  if (text == nullptr || text_size <= 0) return 0;
  static constexpr char kHex[] = "0123456789abcdef";
  int n = data == nullptr ? 0 : Examined(len);
  if (n < 0) n = 0;
  if (n * 2 + 1 > text_size) n = (text_size - 1) / 2;
  for (int i = 0; i < n; ++i) {
    text[i * 2] = kHex[data[i] >> 4];
    text[i * 2 + 1] = kHex[data[i] & 0xF];
  }
  text[n * 2] = '\0';
  return n * 2;
}

int CheckFileHead(const char* ext, const unsigned char* data, int len) {
  // Nothing to judge counts as fitting, so an empty file passes under any extension although most
  // checks refuse empty input when called directly.
  if (ext == nullptr || data == nullptr || len <= 0) return kFit;
  // Comes before the other checks because an unknown extension would otherwise pass; a head of 4D
  // 5A is thus refused under every name except exe and dll.
  if (len >= 2 && data[0] == 0x4D && data[1] == 0x5A && std::strcmp(ext, "exe") != 0 &&
      std::strcmp(ext, "dll") != 0)
    return kNoFit;
  char head_text[kFileHeadTextSize];
  BuildFileHeadText(data, len, head_text, sizeof head_text);
  // Handled apart because the signature table has no row for an empty extension and would let it
  // pass; here an unrecognised head is refused.
  if (ext[0] == '\0') {
    for (int i = 0; i < g_szSpecialNullFileCnt; ++i)
      if (BeginsWith(head_text, g_szSpecialNullFileHead[i])) return kFit;
    return kNoFit;
  }
  for (const HeadCheck& c : kHeadChecks) {
    if (std::strcmp(c.ext, ext) != 0) continue;
    return c.on_data != nullptr ? c.on_data(data, len) : c.on_text(head_text);
  }
  return CheckSignatureTable(ext, head_text);
}

int check_exe(const unsigned char* data, int len) {
  if (data == nullptr || len <= 0) return kFit;
  return (len > 1 && data[0] == 0x4D && data[1] == 0x5A) ? kFit : kNoFit;
}

int check_mxf(const unsigned char* data, int len) {
  if (data == nullptr || len < 4) return kNoFit;
  const int n = Examined(len);
  int i = 0;
  while (i < n && data[i] == 0) ++i;
  // The label needs four bytes after the leading zeros: in a 20-byte head it may start at 16 at
  // the latest. A head of zeros only stops here too, before the compare could read past it.
  if (i > n - 4) return kNoFit;
  static constexpr unsigned char kLabel[] = {0x06, 0x0E, 0x2B, 0x34};
  return std::memcmp(data + i, kLabel, 4) == 0 ? kFit : kNoFit;
}

int check_mp3(const unsigned char* data, int len) {
  if (data == nullptr || len <= 0) return kNoFit;
  if (data[0] == 0xFF) {
    if (len < 4) return kNoFit;
    const unsigned char b1 = data[1];
    const unsigned char b2 = data[2];
    // Tests the frame header for the sync bits and for reserved version, layer, bitrate and
    // sample-rate values. FF FB 90 fits; FF EB is refused because EB & 18 is 08, the reserved
    // version.
    const bool ok = b1 >= 0xE0 && (b1 & 0x18) != 0x08 && (b1 & 0x06) != 0 && b2 < 0xF0 &&
                    (b2 & 0x0C) != 0x0C;
    return ok ? kFit : kNoFit;
  }
  if (len >= 10 && BytesAre(data, "ID3") && data[3] <= 4) {
    const bool bad_flags = (data[5] & 0x1F) != 0;
    const bool bad_size = ((data[6] | data[7] | data[8] | data[9]) & 0x80) != 0;
    // The flag and size tests apply to major versions 1 to 3; for 0 and 4 the low two bits are
    // zero and the tag is accepted without them. The size bytes must have their top bit clear.
    if ((data[3] & 3) != 0 && (bad_flags || bad_size)) return kNoFit;
    return kFit;
  }
  return kNoFit;
}

int check_avi(const unsigned char* data, int len) {
  // Eleven bytes are enough here, as the compare at offset 8 covers three; check_wav compares four
  // and needs twelve.
  if (data == nullptr || len < 11) return kNoFit;
  return (BytesAre(data, "RIFF") && BytesAre(data + 8, "AVI")) ? kFit : kNoFit;
}

int check_wav(const unsigned char* data, int len) {
  if (data == nullptr || len < 12) return kNoFit;
  return (BytesAre(data, "RIFF") && BytesAre(data + 8, "WAVE")) ? kFit : kNoFit;
}

int check_jpg(const unsigned char* data, int len) {
  if (data == nullptr || len < 4 || data[0] != 0xFF) return kNoFit;
  static constexpr unsigned char kMarkers[] = {0xD8, 0xD9, 0xC0, 0xC1, 0xC4,
                                               0xDA, 0xDB, 0xDD, 0xE0, 0xFE};
  for (unsigned char m : kMarkers)
    if (data[1] == m) return kFit;
  return kNoFit;
}

int check_tga(const unsigned char* data, int len) {
  if (data == nullptr || len < 8) return kNoFit;
  const unsigned char map_type = data[1];
  if (map_type > 1) return kNoFit;
  bool known = false;
  for (int i = 0; i < FileTypeCnt; ++i)
    if (data[2] == FileType[i]) known = true;
  if (!known) return kNoFit;
  // With a colour map, bytes 3 to 7 describe it and may hold anything. Without one they must be
  // zero, so 00 00 02 followed by five zeros fits.
  if (map_type == 1) return kFit;
  for (int i = 3; i <= 7; ++i)
    if (data[i] != 0) return kNoFit;
  return kFit;
}

int check_fli_flc(const unsigned char* data, int len) {
  if (data == nullptr || len < 6) return kNoFit;
  // The two bytes are a little-endian mark, AF11 or AF12. Both extensions share this check, so
  // either mark fits either name.
  return ((data[4] == 0x11 || data[4] == 0x12) && data[5] == 0xAF) ? kFit : kNoFit;
}

int check_tif(const unsigned char* data, int len) {
  if (data == nullptr || len < 8) return kNoFit;
  const bool order = BytesAre(data, "MM") || BytesAre(data, "II");
  return (order && data[2] == 0x2A) ? kFit : kNoFit;
}

int check_dbf(const unsigned char* data, int len) {
  if (data == nullptr || len < 32) return kNoFit;
  // Bytes 2 and 3 are the month and day of the last update and have only upper limits, so zero
  // passes. The length test above covers byte 31, the last one read.
  const bool ok = data[0] != 0 && data[2] <= 12 && data[3] < 32 && data[12] == 0 &&
                  data[13] == 0 && data[30] == 0 && data[31] == 0;
  return ok ? kFit : kNoFit;
}

int check_mp4(const char* head_text) { return CheckBoxType(head_text, szMp4BoxType, szMp4BoxTypeCnt); }

int check_mov(const char* head_text) {
  return CheckBoxType(head_text, szMovFileAtomType, szMovFileAtomTypeCnt);
}

int check_xml(const unsigned char* data, int len) {
  if (data == nullptr || len <= 0) return kNoFit;
  const int code = CheckTxtCodeType(data, len);
  // Code 2 is accepted on the strength of CheckTxtCodeType alone; code 3 drops three leading bytes
  // so that the text starts at its first character.
  if (code == 2) return kFit;
  if (code == 3) {
    data += 3;
    len -= 3;
    if (len <= 0) return kNoFit;
  }
  char head[kFileHeadBytes + 1];
  CopyHead(data, len, head);
  if (head[0] == '\0') return kNoFit;
  char text[kFileHeadBytes + 1];
  strrpl(text, head, "\r\n", "", sizeof text);
  MyTrimLeft(text, static_cast<int>(std::strlen(text)));
  Lowwer(text);
  // A declaration must be complete within the examined head: "<?xml?>" is refused for lack of a
  // version. Other text needs only to start with '<' after trimming, so "<smil>" fits.
  if (BeginsWith(text, "<?xml"))
    return (std::strstr(text, "version") != nullptr && std::strstr(text, "?>") != nullptr) ? kFit
                                                                                         : kNoFit;
  return text[0] == '<' ? kFit : kNoFit;
}

int check_dyclp_xml(const unsigned char* data, int len) {
  if (check_xml(data, len) != kFit) return kNoFit;
  char head[kFileHeadBytes + 1];
  CopyHead(data, len, head);
  if (head[0] == '\0') return kNoFit;
  // Lower-cased so that the tag is found in any mix of case.
  Lowwer(head);
  return std::strstr(head, "<dyclip") != nullptr ? kFit : kNoFit;
}

int check_dyclp_custom(const unsigned char* data, int len) {
  if (data == nullptr || len < 4) return kNoFit;
  static constexpr unsigned char kMagic[] = {0x18, 0x00, 0x00, 0x00};
  // Compared with memcmp because the zeros in the mark would end BytesAre's strlen after the first
  // byte.
  return std::memcmp(data, kMagic, 4) == 0 ? kFit : kNoFit;
}

// Either form is enough; the four-byte mark is tried only when the XML form does not fit.
int check_dyclp(const unsigned char* data, int len) {
  return (check_dyclp_xml(data, len) == kFit || check_dyclp_custom(data, len) == kFit) ? kFit
                                                                                      : kNoFit;
}
