#include "sft_check.h"

// Not implemented yet: no decision.
int CheckSFTProtocol(const unsigned char*, uint32_t, uint32_t, uint32_t, int*) { return 2; }
int SFT_CheckIfSFTConnProtocol(const char*, const char*, uint16_t, uint16_t) { return -1; }
int UnInitSFT() { return 0; }
