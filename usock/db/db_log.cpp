#include "db/db_log.h"

int WriteLog(FileTransLog*) { return -1; }
int WriteDataPacketLogArray(const MonitorCase*, int) { return -1; }
int WriteZELlog(const char*, int) { return -1; }
int AutoCleanlog() { return -1; }
void ResetCleanlogTime() {}
