// FTP analyser: control and data connection tracking with file checks.
#pragma once

#include <cstdint>

struct tcphdr;

// 0 pass, 1 block, anything else no decision. Addresses are in network order.
int CheckFTPProtocol(const unsigned char* payload, uint32_t len, const struct tcphdr* tcp,
                     uint32_t saddr, uint32_t daddr, uint16_t sport, uint16_t dport, int* reason);
// 0 when the packet belongs to an announced FTP data connection.
int CheckIfFTPDataProtocol(uint32_t saddr, uint32_t daddr, uint16_t sport, uint16_t dport);
int UnInitFtp();
