// Byte writes to the board's I/O ports, behind an interface so that tests can
// record the sequences instead of touching hardware.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <utility>
#include <vector>

class PortWriter {
 public:
  virtual ~PortWriter() = default;
  // Level 3 grants this thread the watchdog's two ports, 0 drops them; 0 or -1.
  virtual int Iopl(int level) = 0;
  // One byte to one port; nothing is read back.
  virtual void Outb(uint8_t value, uint16_t port) = 0;
};

// ioperm/outb on the host.
PortWriter& HostPortWriter();

// The writer the watchdog uses; nullptr restores the host writer.
void SetPortWriter(PortWriter* writer);
PortWriter& CurrentPortWriter();

// Remembers every write in order (tests).
class RecordingPortWriter : public PortWriter {
 public:
  struct Write {
    uint16_t port;
    uint8_t value;
    bool operator==(const Write&) const = default;
  };
  int Iopl(int level) override;
  void Outb(uint8_t value, uint16_t port) override;
  std::vector<Write> Writes() const;
  std::vector<int> IoplCalls() const;
  void Clear();
  std::atomic<int> fail_iopl{0};  // non-zero: raising the privilege fails

 private:
  mutable std::mutex mu_;
  std::vector<Write> writes_;
  std::vector<int> iopl_;
};
