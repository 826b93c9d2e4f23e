/*
 * Drives the serial console. open_zel_com takes the device path from the configuration, opens it,
 * sets 9600 baud with 8 data bits, one stop bit and no parity, and then loops without end: each
 * read goes to AnswerLine as one line, and the reply goes back through WriteReply. A failed open
 * or set_Parity ends it before the loop with -1.
 */
#include "com.h"

#include <fcntl.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <string>

#include "ProcessComInfo.h"
#include "main_server.h"

namespace zel_server {
namespace {

// Pairs with kNameArr by position, so both tables must keep the same order and length; the loop in
// set_speed is bounded by this one alone.
constexpr int kSpeedArr[] = {B38400, B19200, B9600, B4800, B2400, B1200, B300,
                             B38400, B19200, B9600, B4800, B2400, B1200, B300};
constexpr int kNameArr[] = {38400, 19200, 9600, 4800, 2400, 1200, 300,
                            38400, 19200, 9600, 4800, 2400, 1200, 300};
constexpr int kReadMax = 513;
constexpr long kWritePiece = 512;

}  // namespace

int OpenDev(const char* path) {
  int fd = ::open(path, O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) {
    std::perror("Can't Open Serial Port");
    return -1;
  }
  return fd;
}

// A speed that is not in kNameArr matches no entry and leaves the port as it was.
void set_speed(int fd, int speed) {
  termios opt;
  if (tcgetattr(fd, &opt) != 0) return;
  for (size_t i = 0; i < sizeof kSpeedArr / sizeof kSpeedArr[0]; ++i) {
    if (speed != kNameArr[i]) continue;
    tcflush(fd, TCIOFLUSH);
    cfsetispeed(&opt, kSpeedArr[i]);
    cfsetospeed(&opt, kSpeedArr[i]);
    if (tcsetattr(fd, TCSANOW, &opt) != 0) std::perror("tcsetattr fd1");
    tcflush(fd, TCIOFLUSH);
  }
}

// Changes only the local copy until the final tcsetattr, so an unsupported argument returns 0 with
// the port untouched.
int set_Parity(int fd, int databits, int stopbits, int parity) {
  termios opt;
  if (tcgetattr(fd, &opt) != 0) {
    std::perror("SetupSerial 1");
    return 0;
  }
  opt.c_cflag &= ~CSIZE;
  switch (databits) {
    case 7: opt.c_cflag |= CS7; break;
    case 8: opt.c_cflag |= CS8; break;
    default: std::fprintf(stderr, "Unsupported data size\n"); return 0;
  }
  switch (parity) {
    case 'n': case 'N':
      opt.c_cflag &= ~PARENB;
      opt.c_iflag &= ~INPCK;
      break;
    case 'o': case 'O':
      opt.c_cflag |= (PARODD | PARENB);
      opt.c_iflag |= INPCK;
      break;
    case 'e': case 'E':
      opt.c_cflag |= PARENB;
      opt.c_cflag &= ~PARODD;
      opt.c_iflag |= INPCK;
      break;
    case 's': case 'S':
      opt.c_cflag &= ~PARENB;
      opt.c_cflag &= ~CSTOPB;
      opt.c_iflag |= INPCK;
      break;
    default: std::fprintf(stderr, "un_supported parity\n"); return 0;
  }
  switch (stopbits) {
    case 1: opt.c_cflag &= ~CSTOPB; break;
    case 2: opt.c_cflag |= CSTOPB; break;
    default: std::fprintf(stderr, "Unsupported stop bits\n"); return 0;
  }
  opt.c_cc[VTIME] = 150;
  tcflush(fd, TCIFLUSH);
  if (tcsetattr(fd, TCSANOW, &opt) != 0) {
    std::perror("Setup Serial 3");
    return 0;
  }
  return 1;
}

// Advances by what write really took, so a short write resumes at the right byte. A reply of 1200
// bytes goes out as 512, 512 and 176 when no write is cut short.
int WriteReply(int fd, const char* reply, long len) {
  while (len > 0) {
    long piece = len < kWritePiece ? len : kWritePiece;
    ssize_t n = ::write(fd, reply, static_cast<size_t>(piece));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return -1;
    reply += n;
    len -= n;
  }
  return 0;
}

int open_zel_com() {
  const std::string& path = ServerConf().Str("network", "console_device");
  int fd = OpenDev(path.c_str());
  if (fd <= 0) return -1;
  set_speed(fd, 9600);
  if (set_Parity(fd, 8, 1, 'N') == 0) {
    ::close(fd);
    return -1;
  }
  // Lives outside the loop, so what AnswerLine records for one line is still there for the next.
  ConsoleState state;
  char line[kReadMax + 1];
  for (;;) {
    ssize_t n = ::read(fd, line, kReadMax);
    if (n <= 0) {
      // A hung-up line reads 0 at once; wait a little rather than spin.
      if (n == 0 || errno != EINTR) usleep(100000);
      continue;
    }
    line[n] = '\0';
    // Drops one trailing newline: "help\n" arrives as 5 bytes and is answered as "help".
    if (n > 0 && line[n - 1] == '\n') line[--n] = '\0';
    std::string reply = AnswerLine(&state, line);
    WriteReply(fd, reply.data(), static_cast<long>(reply.size()));
  }
}

}  // namespace zel_server
