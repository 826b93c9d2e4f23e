// SMB analysers (NetBIOS, SMB1, SMB2) entry points used by the pipeline.
#pragma once

#include <cstdint>

struct tcphdr;

// 0 pass, 1 block, anything else no decision. Addresses are in network order.
int CheckSMBProtocol(const unsigned char* payload, uint32_t len, const struct tcphdr* tcp,
                     uint32_t saddr, uint32_t daddr, int* reason);
int UnInitSMB();
