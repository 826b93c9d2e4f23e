// A configuration that turns every check and analyser on, for the fuzzers.
#pragma once

#include <cstddef>
#include <cstdint>

void ApplyFullConfig();
// Feeds `data` as packets: each is a 2-byte little-endian length and its bytes.
void RunPackets(const uint8_t* data, size_t size);
