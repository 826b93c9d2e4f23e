/*
 * Renders a finished replay as text and checks such text against a stored file. Transcript walks
 * the verdicts, then the event frames, then any resets, and the helpers in the unnamed namespace
 * each turn one record into one line. CompareTranscript takes the finished string and either
 * compares it or, when the environment asks for it, writes it out as the new expectation. Nothing
 * is kept between calls.
 */
#include "transcript.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

namespace zeltest {
namespace {

// Printable ASCII stays, everything else (and the quote and backslash) is \xNN.
std::string Quoted(const char* data, size_t n) {
  std::string out = "\"";
  for (size_t i = 0; i < n; ++i) {
    // Through a signed char, byte 0xe4 would widen to ffffffe4 in the %02x below and be cut short
    // by the buffer.
    unsigned char c = static_cast<unsigned char>(data[i]);
    if (c >= 0x20 && c < 0x7f && c != '"' && c != '\\') {
      out += static_cast<char>(c);
    } else {
      char hex[5];
      std::snprintf(hex, sizeof hex, "\\x%02x", c);
      out += hex;
    }
  }
  return out + "\"";
}

// The bound N keeps the read inside a field that is filled to its last byte without a terminator.
template <size_t N>
std::string Text(const char (&field)[N]) {
  return std::string(field, strnlen(field, N));
}

std::string Hex(const unsigned char* p, size_t n) {
  std::string out;
  char b[3];
  for (size_t i = 0; i < n; ++i) {
    std::snprintf(b, sizeof b, "%02x", p[i]);
    out += b;
  }
  return out;
}

// An end entry's hash; decision entries keep their lines as they were.
std::string EndFields(const FileTransLog& e) {
  if (e.entry_kind != FILE_ENTRY_END) return {};
  std::ostringstream s;
  s << " size=" << e.file_size << " hash=" << (e.hash_state == HASH_WHOLE ? "whole" : "partial")
    << " sha256=" << Hex(e.sha256, sizeof e.sha256);
  return s.str();
}

std::string FileLine(const FileTransLog& e) {
  static const char* const kProto[] = {"ftp", "smb", "sft"};
  // The name goes by its stored length, so a zero byte inside it shows as \x00. A negative length
  // counts as 0 and one beyond the field as the field's size.
  int n = e.file_name_len < 0 ? 0 : std::min<int>(e.file_name_len, sizeof e.ftp_file_name);
  std::ostringstream s;
  s << "file " << (e.entry_kind == FILE_ENTRY_END ? "end" : e.ftp_action == 0 ? "passed" : "refused");
  if (e.ftp_action != 0) s << " reason=" << Text(e.log_content);
  s << ' ' << (e.ftp_up_or_down == 0 ? "upload" : "download") << ' '
    << (e.file_protocol_type >= 0 && e.file_protocol_type < 3 ? kProto[e.file_protocol_type]
                                                                : "?")
    << ' ' << Text(e.ftp_src_ip) << " -> " << Text(e.ftp_dst_ip) << " code=" << e.file_name_code_type
    << " at=" << Quoted(e.log_datetime, strnlen(e.log_datetime, sizeof e.log_datetime))
    << " name=" << Quoted(e.ftp_file_name, static_cast<size_t>(n)) << EndFields(e);
  return s.str();
}

std::string PacketLine(const MonitorCase& m) {
  std::ostringstream s;
  s << "packet " << (m.action == 0 ? "passed" : "dropped") << " reason=" << m.stopreason << ' '
    << Text(m.packet_type) << ' ' << Text(m.srcip) << ':' << m.srcport << " -> " << Text(m.dstip)
    << ':' << m.dstport << " size=" << m.packet_size << " at=" << Quoted(m.time, strnlen(m.time, sizeof m.time));
  return s.str();
}

// Unset, empty and "0" mean off; any other value, even "no", means on.
bool Regenerating() {
  const char* v = std::getenv("ZEL_REGENERATE_TRANSCRIPTS");
  return v != nullptr && v[0] != '\0' && std::strcmp(v, "0") != 0;
}

}  // namespace

std::string Transcript(const ReplayRun& run) {
  std::ostringstream s;
  s << "== verdicts\n";
  // The held bytes sent again break the runs where they went.
  size_t next_resent = 0;
  // Relies on run.resent being ordered by its after value: next_resent only moves forward and
  // stops at the first entry that belongs to a later packet.
  auto resent_after = [&](size_t packets) {
    for (; next_resent < run.resent.size() && run.resent[next_resent].after == packets; ++next_resent)
      s << "resent " << run.resent[next_resent].records << ' ' << run.resent[next_resent].verdict
        << '\n';
  };
  auto joined = [&](size_t i) { return i < run.joined.size() ? run.joined[i] : std::string(); };
  // Only looks at the next entry without consuming it, so the run can end before that entry is
  // written.
  auto alone_after = [&](size_t packets) {
    return next_resent < run.resent.size() && run.resent[next_resent].after == packets;
  };
  resent_after(0);
  // Verdicts accept, accept, accept, drop give "1-3 accept" and "4 drop". With bytes sent again
  // after packet 2 they give "1-2 accept", the resent line, "3 accept", "4 drop".
  for (size_t i = 0; i < run.verdicts.size();) {
    size_t j = i;
    // A packet with joined records keeps a line to itself, since a range could not say which
    // packet they belong to.
    while (j + 1 < run.verdicts.size() && run.verdicts[j + 1] == run.verdicts[i] &&
           joined(i).empty() && joined(j + 1).empty() && !alone_after(j + 1))
      ++j;
    if (j == i)
      s << i + 1;
    else
      s << i + 1 << '-' << j + 1;
    s << ' ' << run.verdicts[i];
    if (!joined(i).empty()) s << " joined " << joined(i);
    s << '\n';
    resent_after(j + 1);
    i = j + 1;
  }
  s << "== events\n";
  for (const ChannelFrame& f : run.events) {
    const KernelMessage& m = f.payload;
    switch (m.type) {
      case MSG_FILE_LOG: {
        FileTransLog e;
        std::memcpy(&e, m.body, sizeof e);
        s << FileLine(e) << '\n';
        break;
      }
      case MSG_MONITOR_CASES:
        // A negative count prints nothing, and one above the limit is cut to it.
        for (int i = 0; i < m.count && i < kMaxMonitorCasesPerMsg; ++i) {
          MonitorCase c;
          std::memcpy(&c, m.body + i * sizeof c, sizeof c);
          s << PacketLine(c) << '\n';
        }
        break;
      case MSG_DEBUG_TEXT: {
        const char* text = reinterpret_cast<const char*>(m.body);
        s << "debug " << Quoted(text, strnlen(text, sizeof m.body)) << '\n';
        break;
      }
      // Other types still leave a line, so an unexpected frame shows up as a difference.
      default:
        s << "frame type=" << m.type << " count=" << m.count << '\n';
    }
  }
  // Only captures that refuse a transfer have resets; the others' transcripts stay as they were.
  if (!run.resets.empty()) {
    s << "== resets\n";
    for (const std::string& r : run.resets) s << r << '\n';
  }
  return s.str();
}

std::string TranscriptSection(const std::string& title, const std::vector<std::string>& lines) {
  std::string out = "== " + title + "\n";
  for (const auto& l : lines) out += l + "\n";
  return out;
}

std::string CompareTranscript(const std::string& path, const std::string& actual) {
  std::string full = std::string(ZEL_SOURCE_DIR) + "/" + path;
  if (Regenerating()) {
    std::ofstream out(full, std::ios::binary | std::ios::trunc);
    out << actual;
    return out ? "" : "cannot write " + full;
  }
  std::ifstream in(full, std::ios::binary);
  if (!in) return "no transcript " + path + " (regenerate: ZEL_REGENERATE_TRANSCRIPTS=1)";
  std::stringstream buf;
  buf << in.rdbuf();
  std::string want = buf.str();
  // The whole strings decide; the loop below only finds the line to report.
  if (want == actual) return "";
  std::istringstream a(actual), w(want);
  std::string la, lw;
  for (int line = 1;; ++line) {
    // Both sides are read in every round, even when one has ended, so the line numbers stay in
    // step.
    bool ha = static_cast<bool>(std::getline(a, la)), hw = static_cast<bool>(std::getline(w, lw));
    if (!ha && !hw) break;
    if (!ha || !hw || la != lw)
      return path + " line " + std::to_string(line) + ":\n  want: " + (hw ? lw : "(end)") +
             "\n  got:  " + (ha ? la : "(end)");
  }
  // Reached when only the final newline differs: getline yields the same lines for "a" with and
  // without it.
  return path + ": differs";
}

}  // namespace zeltest
