/*
 * Repeats a board-specific sequence of port writes at a fixed interval, on the calling thread,
 * until another thread raises a stop flag. Both public loops run through FeedLoop and differ in
 * the sequence they pass in. The flag is shared by the whole process and stays raised, so a loop
 * started later ends before its first feed unless the flag has been reset.
 */
#include "feed_dog.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <mutex>

#include "port_writer.h"
#include "watch_dog.h"

namespace {

std::mutex stop_mu;
std::condition_variable stop_cv;
bool stopping = false;

void Index(PortWriter& w, uint8_t reg, uint8_t value) {
  w.Outb(reg, kSioIndexPort);
  w.Outb(value, kSioDataPort);
}

// Sleeps one feed interval; false once the loop has been told to stop.
bool WaitInterval() {
  std::unique_lock<std::mutex> lock(stop_mu);
  // The predicate ignores spurious wake-ups and also catches a stop raised before the wait began.
  stop_cv.wait_for(lock, std::chrono::milliseconds(kFeedDogIntervalMs), [] { return stopping; });
  return !stopping;
}

int FeedLoop(void (*feed)()) {
  if (CurrentPortWriter().Iopl(3) != 0) {
    std::perror("iopl set error");
    return 0;
  }
  while (WaitInterval()) feed();
  return 0;
}

}  // namespace

void feed_dog_g41() {
  PortWriter& w = CurrentPortWriter();
  for (uint8_t v : {0x87, 0x01, 0x55, 0x55}) w.Outb(v, kSioIndexPort);
  Index(w, 0x07, 0x07);
  Index(w, 0x73, 0x06);
  Index(w, 0x02, 0x02);
}

void feed_dog_q67() {
  PortWriter& w = CurrentPortWriter();
  w.Outb(0x87, kSioIndexPort);
  w.Outb(0x87, kSioIndexPort);
  Index(w, 0x07, 0x08);
  Index(w, 0xF6, 0x05);
  Index(w, 0xF7, 0x00);
  w.Outb(0xAA, kSioIndexPort);
}

int feed_dog_func_g41() { return FeedLoop(feed_dog_g41); }

int feed_dog_func_q67() { return FeedLoop(feed_dog_q67); }

void StopFeedDog() {
  {
    std::lock_guard<std::mutex> lock(stop_mu);
    stopping = true;
  }
  stop_cv.notify_all();
}

void ResetFeedDogStop() {
  std::lock_guard<std::mutex> lock(stop_mu);
  stopping = false;
}
