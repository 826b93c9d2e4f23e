/*
 * Directs port access to the hardware or to a recorder. CurrentPortWriter returns the writer
 * stored by SetPortWriter, or the one static HostWriter when none is set. Off x86, HostWriter
 * fails in Iopl and its Outb does nothing. RecordingPortWriter guards its two lists with a mutex
 * and hands out copies.
 */
#include "port_writer.h"

#include <atomic>

#if defined(__i386__) || defined(__x86_64__)
#include <sys/io.h>
#define ZEL_HAVE_PORT_IO 1
#else
#define ZEL_HAVE_PORT_IO 0
#endif

#include "watch_dog.h"

namespace {

class HostWriter : public PortWriter {
 public:
  // ioperm, not iopl: only the two configuration ports, and only for the calling thread.
  int Iopl(int level) override {
#if ZEL_HAVE_PORT_IO
    return ioperm(kSioIndexPort, 2, level != 0 ? 1 : 0) == 0 ? 0 : -1;
#else
    (void)level;
    return -1;
#endif
  }
  void Outb(uint8_t value, uint16_t port) override {
#if ZEL_HAVE_PORT_IO
    outb(value, port);
#else
    (void)value;
    (void)port;
#endif
  }
};

// Not owned: a writer set here must live until it is replaced and no caller still uses the
// reference.
std::atomic<PortWriter*> port_writer{nullptr};

}  // namespace

PortWriter& HostPortWriter() {
  static HostWriter writer;
  return writer;
}

void SetPortWriter(PortWriter* writer) { port_writer.store(writer); }

PortWriter& CurrentPortWriter() {
  PortWriter* w = port_writer.load();
  return w ? *w : HostPortWriter();
}

int RecordingPortWriter::Iopl(int level) {
  std::lock_guard<std::mutex> lock(mu_);
  iopl_.push_back(level);
  // The call is recorded even when it is made to fail; level 0 succeeds regardless of fail_iopl.
  return (level != 0 && fail_iopl) ? -1 : 0;
}

void RecordingPortWriter::Outb(uint8_t value, uint16_t port) {
  std::lock_guard<std::mutex> lock(mu_);
  writes_.push_back({port, value});
}

std::vector<RecordingPortWriter::Write> RecordingPortWriter::Writes() const {
  std::lock_guard<std::mutex> lock(mu_);
  return writes_;
}

std::vector<int> RecordingPortWriter::IoplCalls() const {
  std::lock_guard<std::mutex> lock(mu_);
  return iopl_;
}

void RecordingPortWriter::Clear() {
  std::lock_guard<std::mutex> lock(mu_);
  writes_.clear();
  iopl_.clear();
}
