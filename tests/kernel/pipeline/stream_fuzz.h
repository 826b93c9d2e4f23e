// An SMB2 transfer through the whole pipeline, its segments cut, resent (the
// same or changed), sent ahead of a gap and reordered as the input says.
// What must hold whatever the cut (besides no crash or undefined behaviour):
//  - two passed copies of a byte the judge reads (a header, a body, a name;
//    not file data) never differ while the stream before it passed as sent:
//    the receiver may keep either;
//  - the message the in-order stream refuses (an .exe CREATE, or a WRITE or
//    a READ answer carrying an executable's head for an allowed name) never
//    reaches its receiver whole. The claim is made when every byte up to its
//    end passed unchanged, and the parts before it (the open and its answer,
//    the read request) passed unchanged before the next part began; a
//    changed copy that passed leaves the receiver reading another stream, of
//    which nothing is claimed.
//
// Input: [scenario byte][4-byte sequence base][ops of 4 bytes...]; make_stream_corpus.py
// writes the seed inputs.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace streamfuzz {

// How a breach of the first property begins.
inline constexpr const char* kChangedJudgedByte = "a changed copy of a judged byte passed";

// Empty when every property held, else the first one broken.
std::string JudgeCutTransfer(const uint8_t* data, size_t size);

}  // namespace streamfuzz
