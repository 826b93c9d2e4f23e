// Arming the board's hardware watchdog, and telling the board family.
#pragma once

// Board families (g_HardwareVersion).
enum HardwareVersion : int { HW_UNKNOWN = 0, HW_G41 = 1, HW_Q67 = 2 };

// Super I/O configuration ports.
inline constexpr unsigned short kSioIndexPort = 0x2E;
inline constexpr unsigned short kSioDataPort = 0x2F;

// Enter configuration mode, G41 board.
void init_io_g41();
// Arm the counter, G41 board (leaves configuration mode).
void wdt_g41();
// Enter configuration mode, Q67 board.
void init_io_q67();
// Arm the counter, Q67 board (leaves configuration mode).
void wdt_q67();

// Raise the port privilege, enter and arm, drop the privilege; 0 (-1 when the privilege cannot be raised).
int watch_dog_func_g41();
int watch_dog_func_q67();

// Board family of a board script's first line: "g41" 1, "h61"/"c206" 2, else 0 (any letter case).
int ParseHardwareVersion(const char* line);

// Runs the board script ([paths] board_script), copies at most len characters of its first
// output line into info (always terminated; info holds len + 1 bytes), returns the family.
int CheckHardwareVersion(char* info, int len);
