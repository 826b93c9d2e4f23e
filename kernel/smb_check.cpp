#include "smb_check.h"

// Not implemented yet: no decision.
int CheckSMBProtocol(const unsigned char*, uint32_t, const struct tcphdr*, uint32_t, uint32_t, int*) {
  return 2;
}
int UnInitSMB() { return 0; }
