#include "db/db_schema.h"

int OpenMysql() { return -1; }
int UpdateDataBase() { return -1; }
int GetVersion(char*, char*) { return 0; }
int WriteDBVersion(const char*) { return 0; }
int WriteSoftVersion(const char*) { return 0; }
int WriteHardwareVersion(const char*) { return 0; }
int SetDBConfiguretoFactory(int) { return -1; }
int SetDBAdminPwdtoFactory(int) { return -1; }
int CancelUpgradeState(int) { return -1; }
int repair_table(const char*) { return -1; }
long table_count(const char*) { return -1; }
int delete_table(const char*) { return -1; }
