// Keeps every frame the in-process engine sends, for the analyser fixtures.
// StartRecording() in SetUp, StopRecording() in TearDown; needs zel_engine linked.
#pragma once

#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "kernel_to_usr.h"
#include "zel_records.h"

namespace zeltest {

class FrameRecorder {
 public:
  void StartRecording() {
    SetFrameSink([this](const ChannelFrame& f) {
      std::lock_guard<std::mutex> g(lock_);
      frames_.push_back(f);
    });
  }
  void StopRecording() { SetFrameSink({}); }

  // The decision entries; FileEnds() the end entries of passed files.
  std::vector<FileTransLog> FileLog() { return FileEntries(FILE_ENTRY_DECISION); }
  std::vector<FileTransLog> FileEnds() { return FileEntries(FILE_ENTRY_END); }
  std::vector<std::string> DebugTexts() {
    std::lock_guard<std::mutex> g(lock_);
    std::vector<std::string> out;
    for (const auto& f : frames_)
      if (f.payload.type == MSG_DEBUG_TEXT)
        out.emplace_back(reinterpret_cast<const char*>(f.payload.body),
                         strnlen(reinterpret_cast<const char*>(f.payload.body), 256));
    return out;
  }
  static std::string Name(const FileTransLog& e) {
    return std::string(e.ftp_file_name, static_cast<size_t>(e.file_name_len));
  }

 private:
  std::vector<FileTransLog> FileEntries(int32_t kind) {
    std::lock_guard<std::mutex> g(lock_);
    std::vector<FileTransLog> out;
    for (const auto& f : frames_) {
      if (f.payload.type != MSG_FILE_LOG) continue;
      FileTransLog e;
      std::memcpy(&e, f.payload.body, sizeof e);
      if (e.entry_kind == kind) out.push_back(e);
    }
    return out;
  }

  std::mutex lock_;
  std::vector<ChannelFrame> frames_;
};

}  // namespace zeltest
