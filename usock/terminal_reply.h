// Replies to the peers of the command port, shared by the server loop, the
// administrative commands and the file verification.
#pragma once

#include <cstddef>

// Sends all of data or gives up at once: false when the peer went away or stopped reading.
bool SendReply(int sock, const char* data, size_t len);
bool Reply(int sock, const char* text);
// "1" when ok, else "0".
void ReplyOk(int sock, bool ok);
