// The client's one link to the gateway's command server: a pool of three
// connections for file verifications, a heartbeat that tells the windows
// whether the gateway is reachable, and the verdict of each file.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "platform/adapters.h"
#include "terminal_frame.h"

namespace hadlex {

class ActivityLog;
class NoticeSink;
struct ClientSettings;

inline constexpr int kGatewayPort = kCommandPortDefault;
inline constexpr int kPoolSize = 3;
inline constexpr int kHeadBytes = 256;

// Directions of a task.
inline constexpr int kDirectionUpload = 12;
inline constexpr int kDirectionDownload = 13;
// Task states VerifyFile sets.
inline constexpr int kStateError = 6;
inline constexpr int kStateRetry = 7;

enum SlotState : int { kSlotTaken = 0, kSlotFree = 1, kSlotBroken = 2 };

// Verdict message and short label (the label of -1 is empty).
const char* VerdictMessage(int verdict);
const char* VerdictLabel(int verdict);

// What VerifyFile needs of a task.
struct VerifyRequest {
  int id = 0;                 // the worker thread's id, echoed by the reply
  int direction = kDirectionUpload;
  std::string fileName;
  std::string sourcePath;     // the file's full path (local for an upload)
  std::string destFolder;     // the destination folder (UNC for an upload)
  std::string sourceHost, destHost;  // "localhost" for this machine
  std::string sourceUser, sourcePassword;  // "NULL" stands for empty
  std::string destUser, destPassword;
  int64_t fileSize = 0;
};

// The body and length field of a type 16 request, as built by VerifyFile.
struct VerifyBody {
  std::string text;  // the whole body text (may exceed the 1024-byte field)
  int len = 0;       // the frame's length field
  bool fits = true;  // false: the fields do not fit the frame, nothing is sent
};

// How a verification ended, beyond pass / refuse.
enum class VerifyOutcome {
  kAsked,           // the gateway answered (or the exchange failed)
  kNotCrossing,     // both ends on one network: nothing to ask
  kNoGateway,       // no live contact with the gateway: passed unverified
  kNoHead,          // the head of the file could not be read: passed unverified
  kPathTooLong,     // the request does not fit the frame: refused, not retried
};

// Verdict of a request that could not be built: the path is too long.
inline constexpr int kVerdictPathTooLong = -2;
inline constexpr const char* kMsgPathTooLong = "路径过长,网关无法验证";
inline constexpr const char* kMsgUnverified = "未经网关验证";
inline constexpr const char* kMsgVerifyFailed = "网关验证失败";

class CGatewayClient {
 public:
  // settings gives ZELIP and LOCALIP; log receives every line; the main
  // window's sink gets the heartbeat notices.
  CGatewayClient(ClientSettings& settings, ActivityLog& log, NoticeSink* mainWindow = nullptr);
  ~CGatewayClient();  // ends the heartbeat, closes the slots
  CGatewayClient(const CGatewayClient&) = delete;
  CGatewayClient& operator=(const CGatewayClient&) = delete;

  // Where the adapter list comes from (tests replace it).
  void SetAdapterSource(std::function<std::vector<AdapterAddress>()> source);
  // The port of the command server (6060 unless a test moves it).
  void SetGatewayPort(int port);
  void SetMainWindow(NoticeSink* mainWindow);
  // The heartbeat's run limit (60 s) and rest between beats (1 s); tests shorten them.
  void SetHeartbeatTiming(std::chrono::milliseconds limit, std::chrono::milliseconds rest);

  void SelectLocalAddress(int index);
  void InitLocalAddress();
  // The settings dialog's choice of adapter: logs it, makes it the local
  // address and records it in the settings (LOCALIP). False for a bad index.
  bool ChooseAdapter(int index);
  // Fills `sock` (left unchanged on failure or with no address). 1 / 0.
  int Connect(int& sock, std::string_view address = {});
  void FillPool();
  void StartHeartbeat(std::string_view address, int port, NoticeSink* window);
  // The settings dialog's one-beat test. The thread holds `window` until it
  // ends (the dialog may close first) and the pool's notices stay where they
  // were, so nothing is left pointing at the dialog.
  void StartTestHeartbeat(std::string_view address, int port, std::shared_ptr<NoticeSink> window);
  int AcquireSlot();
  int CleanPool();
  // Sends `frame` and returns the verdict; `slot` receives the slot used.
  int Exchange(const TerminalFrame& frame, int requestId, char (&reply)[256], int& slot);
  int ParseReply(int requestId, std::string_view reply, int slot);
  // 1 the transfer may go ahead, 0 it may not; sets taskState (6 or 7) and
  // taskVerdict as a verification outcome demands.
  int VerifyFile(const VerifyRequest& task, int& taskState, int& taskVerdict,
                 VerifyOutcome* outcome = nullptr);
  // Sets both events so a running heartbeat ends within one wait; joins it.
  void Shutdown();

  // The type 16 body for a task (after localhost substitution), and the
  // frame holding it.
  VerifyBody BuildVerifyBody(const VerifyRequest& task, const std::string& headHex) const;
  TerminalFrame BuildFrame(const VerifyBody& body) const;
  // The hex head of an upload: false when the file cannot be opened or reads
  // short (the file then passes).
  bool ReadHead(const VerifyRequest& task, std::string& hex);

  bool Connected() const { return connected_.load() != 0; }
  void SetConnected(bool on) { connected_ = on ? 1 : 0; }
  bool HeartbeatArmed() const { return heartbeatArmed_.load() != 0; }
  void ArmHeartbeat() { heartbeatArmed_ = 1; }
  bool HeartbeatRunning() const;
  std::string LocalAddress() const;
  std::array<uint8_t, 4> RequestAddress() const;
  std::vector<AdapterAddress> Adapters() const;
  std::array<int, kPoolSize> SlotStates() const;
  std::string LastReply() const;
  int FillCount() const;

 private:
  void StartHeartbeatRun(std::string_view address, int port, NoticeSink* window,
                         std::shared_ptr<NoticeSink> keep);
  void HeartbeatThread(NoticeSink* window, std::string address, int port);
  // quiet: a failure the heartbeat has already logged is not logged again.
  int ConnectTo(int& sock, std::string_view address, int port, NoticeSink* window, int timeoutMs,
                bool quiet = false);
  void PostNotice(int code, NoticeSink* window);
  void LogLine(std::string_view text, int level);
  void RepairSlot(int slot);
  bool WaitEvent(const bool& flag, std::chrono::milliseconds wait);
  void ReapHeartbeats(bool all);
  bool WaitForTakenSlot(std::chrono::steady_clock::time_point until);

  ClientSettings& settings_;
  ActivityLog& log_;
  NoticeSink* mainWindow_;
  int port_ = kGatewayPort;
  std::function<std::vector<AdapterAddress>()> adapterSource_;

  std::array<int, kPoolSize> slotSocket_;
  std::array<int, kPoolSize> slotState_;
  std::atomic<int> connected_{0};
  int fillCount_ = 0;
  std::string localAddress_ = "localhost";
  TerminalFrame request_{};
  NoticeSink* notifyWindow_ = nullptr;
  std::string heartbeatAddress_;
  int heartbeatPort_ = kGatewayPort;
  std::vector<AdapterAddress> adapters_;
  std::atomic<int> heartbeatArmed_{1};
  std::atomic<int> beatState_{-1};  // the main heartbeat's last state: -1 none, 0 lost, 1 reached
  std::atomic<bool> heartbeatLogged_{false};
  mutable std::mutex lock_;  // slots, fill count, last reply
  std::condition_variable slotFreed_;  // with lock_: a taken slot came back
  std::string lastReply_;

  mutable std::mutex stateMu_;  // local address, adapters, heartbeat fields
  std::mutex eventMu_;
  std::condition_variable eventCv_;
  bool heartbeatWake_ = false;
  bool connectWait_ = false;
  struct HeartbeatRun {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> done;
  };
  std::mutex threadsMu_;
  std::vector<HeartbeatRun> heartbeatThreads_;
  std::atomic<bool> heartbeatRunning_{false};  // the main window's heartbeat
  std::chrono::milliseconds heartbeatLimit_{60000};
  std::chrono::milliseconds heartbeatRest_{1000};
};

}  // namespace hadlex
