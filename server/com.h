// The serial console's port: opening, line settings and the read-answer loop.
#pragma once

namespace zel_server {

int OpenDev(const char* path);                                   // descriptor / -1
void set_speed(int fd, int speed);
int set_Parity(int fd, int databits, int stopbits, int parity);  // 1 / 0
// Writes a reply in pieces of at most 512 characters; 0 / -1.
int WriteReply(int fd, const char* reply, long len);
// The console loop on [network] console_device; -1 when the port cannot be opened or set up.
int open_zel_com();

}  // namespace zel_server
