#include "smb_head.h"

int ReadSmbFileHead(const char*, const char*, const char*, const char*, const char*, const char*,
                    unsigned char*, int, int) {
  return -1;
}
