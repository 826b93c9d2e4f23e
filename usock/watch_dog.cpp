/*
 * Writes a board's watchdog setup to the Super I/O ports and tells the board family from a
 * script's output. The watch_dog_func_ entry points hand their enter and arm steps to Arm, which
 * raises the port privilege around them. The steps do not raise it themselves, so a direct call
 * needs it already in place.
 */
#include "watch_dog.h"

#include <cctype>
#include <cstdio>
#include <cstring>
#include <string>

#include "port_writer.h"
#include "system.h"
#include "zel_proc.h"

namespace {

// The register number goes first, because the data port acts on the register selected last.
void Index(PortWriter& w, uint8_t reg, uint8_t value) {
  w.Outb(reg, kSioIndexPort);
  w.Outb(value, kSioDataPort);
}

// Arming happens once on the starting thread; the feeder thread raises its own privilege.
int Arm(void (*enter)(), void (*arm)()) {
  PortWriter& w = CurrentPortWriter();
  if (w.Iopl(3) != 0) {
    std::perror("iopl set error");
    return -1;
  }
  enter();
  arm();
  // The port writes are done by now, so a failed drop is printed but the result stays 0.
  if (w.Iopl(0) != 0) std::perror("iopl set error");
  return 0;
}

}  // namespace

void init_io_g41() {
  PortWriter& w = CurrentPortWriter();
  for (uint8_t v : {0x87, 0x01, 0x55, 0x55}) w.Outb(v, kSioIndexPort);
}

void wdt_g41() {
  PortWriter& w = CurrentPortWriter();
  Index(w, 0x07, 0x07);
  Index(w, 0x72, 0xC0);
  Index(w, 0x73, 0x0A);
  Index(w, 0x02, 0x02);
}

void init_io_q67() {
  PortWriter& w = CurrentPortWriter();
  w.Outb(0x87, kSioIndexPort);
  w.Outb(0x87, kSioIndexPort);
}

void wdt_q67() {
  PortWriter& w = CurrentPortWriter();
  Index(w, 0x2D, 0x20);
  Index(w, 0x07, 0x08);
  Index(w, 0x30, 0x01);
  Index(w, 0xF5, 0x06);
  Index(w, 0xF6, 0x0A);
  // Goes to the index port alone and ends the mode init_io_q67 entered, so register writes belong
  // above it.
  w.Outb(0xAA, kSioIndexPort);
}

int watch_dog_func_g41() { return Arm(init_io_g41, wdt_g41); }

int watch_dog_func_q67() { return Arm(init_io_q67, wdt_q67); }

int ParseHardwareVersion(const char* line) {
  if (!line) return HW_UNKNOWN;
  std::string low(line);
  for (char& c : low) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  // Only the start counts: "G41-A" gives HW_G41, "x-g41" gives HW_UNKNOWN.
  auto starts = [&](const char* p) { return low.rfind(p, 0) == 0; };
  if (starts("g41")) return HW_G41;
  if (starts("h61") || starts("c206")) return HW_Q67;
  return HW_UNKNOWN;
}

int CheckHardwareVersion(char* info, int len) {
  if (info && len >= 0) info[0] = '\0';
  zel::ProcOptions opts;
  opts.capture_limit = 4096;
  opts.stdout_only = true;
  zel::ProcResult r = zel::RunProgram({GetHostConf().Str("paths", "board_script")}, opts);
  if (r.status < 0) return HW_UNKNOWN;
  // First line, at most 50 characters, without its line feeds.
  std::string line = r.output.substr(0, r.output.find('\n'));
  if (line.size() > 50) line.resize(50);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
  if (info && len > 0) {
    // With len 4, "H61 rev2" is stored as "H61 " with the terminator at info[4]; the family still
    // comes from the longer line.
    size_t n = std::min(line.size(), static_cast<size_t>(len));
    std::memcpy(info, line.data(), n);
    info[n] = '\0';
  }
  return ParseHardwareVersion(line.c_str());
}
