// Schema: version ladder, version row, factory reset, event log repair.
#pragma once

inline constexpr const char* kSoftVersion = "3.0.07.180125";
inline constexpr const char* kLastDbVersion = "1.27";

int OpenMysql();              // 0; -1 connect failed; -2 schema update failed
int UpdateDataBase();         // 0 / -1: the ladder 1.01 .. 1.27
int GetVersion(char* version, char* soft_version);  // 1 / 0; buffers of 11 bytes
int WriteDBVersion(const char* v);        // 1 / 0
int WriteSoftVersion(const char* v);      // 1 / 0
int WriteHardwareVersion(const char* v);  // 1 / 0
int SetDBConfiguretoFactory(int who);     // 1 / -1
int SetDBAdminPwdtoFactory(int who);      // 1 / -1
int CancelUpgradeState(int watchdog);     // 0 / -1
int repair_table(const char* name);       // 0; -1 failed
long table_count(const char* name);       // rows, -1 when the count fails
int delete_table(const char* name);       // 0 / -1
