// Feeding the armed hardware watchdog from the feeder thread.
#pragma once

// Milliseconds between two feeds.
inline constexpr int kFeedDogIntervalMs = 200;

// One feed sequence, G41 board (re-enters configuration mode).
void feed_dog_g41();
// One feed sequence, Q67 board.
void feed_dog_q67();

// Raise the port privilege, then feed every 200 ms until StopFeedDog();
// 0 when the privilege cannot be raised or the loop was stopped.
int feed_dog_func_g41();
int feed_dog_func_q67();

// Makes a running feed loop return after its current sleep (shutdown, tests).
void StopFeedDog();
// Allows feed loops to run again after StopFeedDog (tests).
void ResetFeedDogStop();
