/*
 * Reads and writes single INI entries by going through the file's lines in memory. A read returns
 * the first matching entry. A write loads the lines, changes or inserts one, writes them all to a
 * temporary file and renames that over the target. Nothing is cached between calls, so each call
 * sees the file as it is then.
 */
#include "platform/profile_file.h"

#include <unistd.h>

#include <fstream>
#include <system_error>
#include <vector>

namespace hadlex {
namespace {

std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) s.remove_suffix(1);
  return s;
}

// Folds ASCII letters only; bytes of other UTF-8 characters must match exactly.
bool SameName(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'a' && x <= 'z') x = static_cast<char>(x - 32);
    if (y >= 'a' && y <= 'z') y = static_cast<char>(y - 32);
    if (x != y) return false;
  }
  return true;
}

// "[NAME]" -> NAME; false for any other line.
bool SectionOf(std::string_view line, std::string_view& name) {
  line = Trim(line);
  if (line.size() < 2 || line.front() != '[') return false;
  // Text after the first closing bracket is ignored, so "[A] x" still opens section A.
  size_t close = line.find(']');
  if (close == std::string_view::npos) return false;
  name = Trim(line.substr(1, close - 1));
  return true;
}

bool EntryOf(std::string_view line, std::string_view& key, std::string_view& value) {
  std::string_view t = Trim(line);
  if (t.empty() || t.front() == ';' || t.front() == '#') return false;
  // Splits at the first equals sign, so a value may contain more of them: "k=a=b" gives key k and
  // value "a=b". Base64 fill at the end of a value relies on this.
  size_t eq = t.find('=');
  if (eq == std::string_view::npos) return false;
  key = Trim(t.substr(0, eq));
  value = Trim(t.substr(eq + 1));
  return !key.empty();
}

bool ReadLines(const std::filesystem::path& file, std::vector<std::string>& lines) {
  std::ifstream in(file, std::ios::binary);
  if (!in) return false;
  std::string line;
  while (std::getline(in, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    lines.push_back(line);
  }
  return true;
}

// The value as stored: one pair of double quotes around it is dropped.
std::string Unquote(std::string_view v) {
  if (v.size() >= 2 && v.front() == '"' && v.back() == '"') v = v.substr(1, v.size() - 2);
  return std::string(v);
}

}  // namespace

std::optional<std::string> ReadProfileString(const std::filesystem::path& file,
                                             std::string_view section, std::string_view key) {
  std::vector<std::string> lines;
  if (!ReadLines(file, lines)) return std::nullopt;
  bool inSection = false;
  for (const auto& line : lines) {
    std::string_view name;
    if (SectionOf(line, name)) {
      // Every header decides afresh, so a section that appears twice is searched in both places.
      inSection = SameName(name, section);
      continue;
    }
    std::string_view k, v;
    if (inSection && EntryOf(line, k, v) && SameName(k, key)) {
      // Read whole: a sealed password or a long folder must not be cut.
      return Unquote(v);
    }
  }
  return std::nullopt;
}

namespace {

// Sets section/key in the lines of a file, adding the entry or the section.
void SetEntry(std::vector<std::string>& lines, std::string_view section, std::string_view key,
              const std::string& entry) {
  // Both start at the end of the file; endOfSection keeps that value when the section is the last
  // one.
  size_t sectionAt = lines.size(), endOfSection = lines.size();
  bool found = false;
  for (size_t i = 0; i < lines.size(); ++i) {
    std::string_view name;
    if (SectionOf(lines[i], name)) {
      if (found) {
        endOfSection = i;
        break;
      }
      if (SameName(name, section)) {
        found = true;
        sectionAt = i;
      }
      continue;
    }
    std::string_view k, v;
    if (found && EntryOf(lines[i], k, v) && SameName(k, key)) {
      // The whole line is replaced, so the key takes the caller's spelling and spacing around it
      // is lost.
      lines[i] = entry;
      return;
    }
  }
  if (!found) {
    lines.push_back("[" + std::string(section) + "]");
    lines.push_back(entry);
    return;
  }
  // After the section's last non-blank line.
  size_t at = endOfSection;
  while (at > sectionAt + 1 && Trim(lines[at - 1]).empty()) --at;
  // With "[A]", "x=1", an empty line and "[B]", at starts at 3 and steps back to 2, so the new
  // entry follows "x=1" and the empty line stays before "[B]".
  lines.insert(lines.begin() + static_cast<long>(at), entry);
}

}  // namespace

bool WriteProfileString(const std::filesystem::path& file, std::string_view section,
                        std::string_view key, std::string_view value) {
  // A line break in the value would be read back as a separate line.
  if (value.find_first_of("\r\n") != std::string_view::npos) return false;
  std::vector<std::string> lines;
  ReadLines(file, lines);  // a missing file starts empty
  SetEntry(lines, section, key, std::string(key) + "=" + std::string(value));

  std::error_code ec;
  if (file.has_parent_path()) std::filesystem::create_directories(file.parent_path(), ec);
  std::filesystem::path tmp = file;
  // Process and thread number keep concurrent writers off each other's temporary file. It lies
  // beside the target, since a rename cannot cross file systems.
  tmp += ".tmp" + std::to_string(::getpid()) + "." + std::to_string(::gettid());
  {
    std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
    if (!out) return false;
    // Line ends were stripped on reading, so a CRLF file comes out with plain line feeds.
    for (const auto& l : lines) out << l << '\n';
    out.flush();
    if (!out) {
      out.close();
      std::filesystem::remove(tmp, ec);
      return false;
    }
  }
  // Readers find either the old file or the complete new one under this name.
  std::filesystem::rename(tmp, file, ec);
  if (ec) {
    std::filesystem::remove(tmp, ec);
    return false;
  }
  return true;
}

}  // namespace hadlex
