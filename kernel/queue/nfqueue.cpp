#include "nfqueue.h"

#include <arpa/inet.h>
#include <libnetfilter_queue/libnetfilter_queue.h>
#include <linux/netfilter.h>
#include <linux/netlink.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <thread>
#include <vector>

#include "flow_marks.h"
#include "main_k.h"
#include "verdict_batch.h"
#include "zel_conf.h"
#include "zel_proc.h"

namespace {

// Queue sizing: 4096 packets per queue hold about 50 ms of a 1 Gbit/s flow
// of full-size frames, far more than a queue thread falls behind by; the
// 16 MiB socket buffer holds such a full queue of MTU-sized packets (large
// offload packets fill it sooner). NETLINK_NO_ENOBUFS keeps the socket usable
// when it overflows. A full queue drops: no fail-open.
constexpr uint32_t kQueueMaxLen = 4096;
constexpr int kSocketBuffer = 16 << 20;
constexpr uint32_t kCopyRange = 0xffff;
// Packets taken per receive call; their verdicts go out together before the
// thread waits again. 16 full-size buffers are about 1 MiB per queue.
constexpr unsigned kReceiveBatch = 16;
constexpr size_t kReceiveBuffer = kCopyRange + 4096;

std::atomic<unsigned long long> g_Packets{0}, g_Dropped{0}, g_Overruns{0};
PacketHandler g_Handler = &ZEL_HookForward;

struct NfqHandleCloser {
  void operator()(nfq_handle* h) const { nfq_close(h); }
};
struct NfqQueueCloser {
  void operator()(nfq_q_handle* q) const { nfq_destroy_queue(q); }
};

struct Queue final : VerdictSender {
  int number = 0;
  std::unique_ptr<nfq_handle, NfqHandleCloser> handle;
  std::unique_ptr<nfq_q_handle, NfqQueueCloser> queue;
  std::thread thread;
  VerdictBatch verdicts{this};
  KernelFlowSets flow_sets;

  void Single(uint32_t id, bool accept) override {
    nfq_set_verdict(queue.get(), id, accept ? NF_ACCEPT : NF_DROP, 0, nullptr);
  }
  void AcceptUpTo(uint32_t last_id) override {
    nfq_set_verdict_batch(queue.get(), last_id, NF_ACCEPT);
  }
  void AcceptChanged(uint32_t id, const unsigned char* data, uint32_t len) override {
    nfq_set_verdict(queue.get(), id, NF_ACCEPT, len, data);
  }
};

int OnPacket(nfq_q_handle*, nfgenmsg*, nfq_data* nfa, void* data_arg) {
  auto* q = static_cast<Queue*>(data_arg);
  nfqnl_msg_packet_hdr* ph = nfq_get_msg_packet_hdr(nfa);
  if (ph == nullptr) return 0;
  uint32_t id = ntohl(ph->packet_id);
  unsigned char* data = nullptr;
  int len = nfq_get_payload(nfa, &data);
  ZelPacket skb;
  if (len > 0 && data != nullptr) {
    skb.network = data;
    skb.writable = data;
    skb.length = static_cast<uint32_t>(len);
    skb.buffer_size = len;
  }
  if (nfqnl_msg_packet_hw* hw = nfq_get_packet_hw(nfa);
      hw != nullptr && ntohs(hw->hw_addrlen) == sizeof(skb.src_mac))
    std::memcpy(skb.src_mac, hw->hw_addr, sizeof(skb.src_mac));
  FinalFlow final_flow;
  skb.final_flow = &final_flow;
  int verdict = g_Handler(NF_INET_FORWARD, &skb);
  if (final_flow.generation != 0) {
    final_flow.in_ifindex = nfq_get_indev(nfa);
    final_flow.out_ifindex = nfq_get_outdev(nfa);
  }
  g_Packets.fetch_add(1, std::memory_order_relaxed);
  // A changed packet never makes its flow final: its connection stays queued.
  if (skb.network != nullptr)
    UpdateFlowSets(q->flow_sets, skb.network, skb.length, verdict == 1 && !skb.rewritten,
                   final_flow);
  if (verdict == 1 && skb.rewritten) {
    q->verdicts.AcceptChanged(id, data, static_cast<uint32_t>(len));
  } else if (verdict == 1) {
    q->verdicts.Accept(id);
  } else {
    g_Dropped.fetch_add(1, std::memory_order_relaxed);
    q->verdicts.Drop(id);
  }
  return 0;
}

std::vector<std::unique_ptr<Queue>> g_Queues;
int g_StopPipe[2] = {-1, -1};
std::string g_HookRemove;
std::string g_Hook6Remove;
int g_First = 0, g_Last = 0;

// Several packets per receive call (recvmmsg), verdicts flushed once per
// call: a burst costs two system calls instead of two per packet.
void QueueLoop(Queue* q, int stop_fd) {
  int fd = nfq_fd(q->handle.get());
  std::vector<char> buf(kReceiveBatch * kReceiveBuffer);
  iovec iov[kReceiveBatch];
  mmsghdr msgs[kReceiveBatch];
  for (unsigned i = 0; i < kReceiveBatch; ++i) {
    iov[i] = {buf.data() + i * kReceiveBuffer, kReceiveBuffer};
    msgs[i] = {};
    msgs[i].msg_hdr.msg_iov = &iov[i];
    msgs[i].msg_hdr.msg_iovlen = 1;
  }
  for (;;) {
    pollfd fds[2] = {{fd, POLLIN, 0}, {stop_fd, POLLIN, 0}};
    if (poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (fds[1].revents != 0) return;
    // Drain what is queued before polling again: one poll per burst.
    for (int burst = 0; burst < 64; ++burst) {
      int n = recvmmsg(fd, msgs, kReceiveBatch, MSG_DONTWAIT, nullptr);
      if (n <= 0) {
        if (n < 0 && errno == ENOBUFS) g_Overruns.fetch_add(1, std::memory_order_relaxed);
        break;
      }
      for (int i = 0; i < n; ++i)
        nfq_handle_packet(q->handle.get(), static_cast<char*>(iov[i].iov_base),
                          static_cast<int>(msgs[i].msg_len));
      // The sets change before the packets that changed them go on: a
      // closing segment's keys are gone before its peer can answer.
      q->flow_sets.Send();
      q->verdicts.Flush();
      if (static_cast<unsigned>(n) < kReceiveBatch) break;
    }
  }
}

std::unique_ptr<Queue> OpenQueue(int number) {
  auto q = std::make_unique<Queue>();
  q->number = number;
  q->handle.reset(nfq_open());
  if (!q->handle) {
    std::fprintf(stderr, "zel_module: nfq_open: %s\n", std::strerror(errno));
    return nullptr;
  }
  q->queue.reset(nfq_create_queue(q->handle.get(), static_cast<uint16_t>(number), &OnPacket,
                                  q.get()));
  if (!q->queue) {
    std::fprintf(stderr, "zel_module: cannot bind queue %d: %s\n", number, std::strerror(errno));
    return nullptr;
  }
  if (nfq_set_mode(q->queue.get(), NFQNL_COPY_PACKET, kCopyRange) < 0) {
    std::fprintf(stderr, "zel_module: queue %d: copy mode refused\n", number);
    return nullptr;
  }
  nfq_set_queue_maxlen(q->queue.get(), kQueueMaxLen);
  nfq_set_queue_flags(q->queue.get(), NFQA_CFG_F_GSO, NFQA_CFG_F_GSO);
  int fd = nfq_fd(q->handle.get());
  int size = kSocketBuffer;
  if (setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &size, sizeof(size)) != 0)
    setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof(size));
  int on = 1;
  setsockopt(fd, SOL_NETLINK, NETLINK_NO_ENOBUFS, &on, sizeof(on));
  return q;
}

// iptables refuses a balance over one queue ("5:5"): that is --queue-num, and
// fan-out has nothing to spread.
void SingleQueueForm(std::vector<std::string>& argv) {
  for (size_t i = 0; i + 1 < argv.size(); ++i) {
    const std::string& range = argv[i + 1];
    auto colon = range.find(':');
    if (argv[i] == "--queue-balance" && colon != std::string::npos &&
        range.substr(0, colon) == range.substr(colon + 1)) {
      argv[i] = "--queue-num";
      argv[i + 1] = range.substr(0, colon);
    }
  }
  std::erase(argv, std::string("--queue-cpu-fanout"));
}

int RunHookCommand(const std::string& text, bool quiet = false) {
  std::vector<std::string> argv = zel::SplitCommand(ExpandQueueCommand(text, g_First, g_Last));
  if (argv.empty()) return 0;
  if (g_First == g_Last) SingleQueueForm(argv);
  zel::ProcOptions opts;
  opts.capture_limit = 4096;
  zel::ProcResult r = zel::RunProgram(argv, opts);
  if (r.status == 0) return 0;
  if (!quiet)
    std::fprintf(stderr, "zel_module: '%s' failed (%d): %s\n",
                 ExpandQueueCommand(text, g_First, g_Last).c_str(), r.status, r.output.c_str());
  return -1;
}

void StopThreads() {
  if (g_StopPipe[1] >= 0) {
    char c = 1;
    (void)!write(g_StopPipe[1], &c, 1);
  }
  for (auto& q : g_Queues)
    if (q->thread.joinable()) q->thread.join();
  g_Queues.clear();
  for (int& fd : g_StopPipe) {
    if (fd >= 0) close(fd);
    fd = -1;
  }
}

}  // namespace

void SetPacketHandler(PacketHandler handler) {
  g_Handler = handler != nullptr ? handler : &ZEL_HookForward;
}

std::string ExpandQueueCommand(const std::string& text, int first, int last) {
  std::string out = text;
  for (const auto& [key, value] : {std::pair<std::string, int>{"{first}", first}, {"{last}", last}}) {
    for (size_t pos; (pos = out.find(key)) != std::string::npos;)
      out.replace(pos, key.size(), std::to_string(value));
  }
  return out;
}

int AttachQueues(int first, int count, const std::string& hook_add, const std::string& hook_remove,
                 const std::string& hook6_add, const std::string& hook6_remove) {
  if (count < 1 || first < 0 || first + count - 1 > 65535) {
    std::fprintf(stderr, "zel_module: bad queue range %d+%d\n", first, count);
    return -1;
  }
  g_First = first;
  g_Last = first + count - 1;
  g_HookRemove = hook_remove;
  g_Hook6Remove = hook6_remove;
  if (pipe(g_StopPipe) != 0) return -1;
  for (int i = 0; i < count; ++i) {
    auto q = OpenQueue(first + i);
    if (!q) {
      StopThreads();
      return -1;
    }
    g_Queues.push_back(std::move(q));
  }
  for (auto& q : g_Queues) q->thread = std::thread(QueueLoop, q.get(), g_StopPipe[0]);
  // A rule left behind by an engine that died would outlive this one's stop.
  for (int i = 0; i < 8 && RunHookCommand(hook_remove, true) == 0; ++i) {
  }
  for (int i = 0; i < 8 && RunHookCommand(hook6_remove, true) == 0; ++i) {
  }
  if (RunHookCommand(hook_add) != 0) {
    StopThreads();
    return -1;
  }
  // Without its IPv6 rule the gateway would forward IPv6 unseen: no start.
  if (RunHookCommand(hook6_add) != 0) {
    RunHookCommand(hook_remove);
    StopThreads();
    return -1;
  }
  return 0;
}

void DetachQueues() {
  // The rules go first: packets already queued still get their verdicts.
  RunHookCommand(g_Hook6Remove);
  RunHookCommand(g_HookRemove);
  StopThreads();
}

QueueCounters GetQueueCounters() {
  return {g_Packets.load(), g_Dropped.load(), g_Overruns.load()};
}
