// Free TCP ports for tests that start servers.
#pragma once

namespace ztest {

// True when nothing is bound to the port on any address right now.
bool PortFree(int port);

// A port below the ephemeral range: a port the kernel hands out there can be
// taken again at once as the local port of some other test's connection.
int FreePort();

}  // namespace ztest
