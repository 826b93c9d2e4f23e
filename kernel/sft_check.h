// SFT analyser entry points used by the pipeline.
#pragma once

#include <cstdint>

// 0 pass, 1 block, anything else no decision. Addresses are in network order.
int CheckSFTProtocol(const unsigned char* payload, uint32_t len, uint32_t saddr, uint32_t daddr,
                     int* reason);
// 0 when the packet belongs to a tracked SFT connection.
int SFT_CheckIfSFTConnProtocol(const char* saddr_text, const char* daddr_text, uint16_t sport,
                               uint16_t dport);
int UnInitSFT();
