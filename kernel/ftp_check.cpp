#include "ftp_check.h"

// Not implemented yet: no decision.
int CheckFTPProtocol(const unsigned char*, uint32_t, const struct tcphdr*, uint32_t, uint32_t,
                     uint16_t, uint16_t, int*) {
  return 2;
}
int CheckIfFTPDataProtocol(uint32_t, uint32_t, uint16_t, uint16_t) { return -1; }
int UnInitFtp() { return 0; }
