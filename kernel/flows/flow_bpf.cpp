#include "flow_bpf.h"

#include <bpf/bpf.h>
#include <bpf/libbpf.h>
#include <net/if.h>
#include <net/if_arp.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <map>
#include <mutex>

// The program's object, built with clang -target bpf, kept in the engine so
// that what runs is what was built with it.
asm(".pushsection .rodata\n"
    ".balign 8\n"
    "zel_final_flows_object:\n"
    ".incbin \"" ZEL_FINAL_FLOWS_OBJECT "\"\n"
    "zel_final_flows_object_end:\n"
    ".popsection\n");
extern "C" const unsigned char zel_final_flows_object[];
extern "C" const unsigned char zel_final_flows_object_end[];

namespace {

// Not in the UAPI headers of every system the engine is built on.
constexpr int kTcxIngress = 46;
// The tc filter of a kernel without tcx: ours by handle and priority (late,
// so that an administrator's own filters come first).
constexpr uint32_t kTcHandle = 0x7a656c;
constexpr uint32_t kTcPriority = 0xc000;

// All defaults: an interface not taken (not Ethernet, or refused), not tried again.
struct Attachment {
  int link_fd = -1;        // tcx: the attachment ends when this closes
  bool tc_filter = false;  // otherwise the tc filter (and whether we made the qdisc)
  bool made_qdisc = false;
};

std::mutex g_Lock;  // loading, attaching, detaching
bpf_object* g_Object = nullptr;
int g_ProgramFd = -1;
bool g_Links = true;  // tcx links where the kernel has them; else tc filters
std::map<int, Attachment> g_Attached;  // by interface index
std::atomic<int> g_FlowsFd{-1}, g_GenerationFd{-1};
// The interfaces the program runs on, read by the queue threads without a
// lock: a flow passes through the program only between two of them.
constexpr size_t kMaxPorts = 64;
std::atomic<uint32_t> g_Ports[kMaxPorts];
std::atomic<bool> g_BatchRefused{false};  // the kernel has no batched update for the map
// Looking for what is normally not there (a left filter) warns of nothing.
std::atomic<bool> g_Silent{false};

int QuietPrint(libbpf_print_level level, const char* format, va_list args) {
  if (level != LIBBPF_WARN || g_Silent) return 0;
  std::fputs("zel_module: bpf: ", stderr);
  return std::vfprintf(stderr, format, args);
}

bpf_tc_hook IngressHook(int ifindex) {
  bpf_tc_hook hook{};
  hook.sz = sizeof hook;
  hook.ifindex = ifindex;
  hook.attach_point = BPF_TC_INGRESS;
  return hook;
}
bpf_tc_opts OurFilter(int prog_fd) {
  bpf_tc_opts opts{};
  opts.sz = sizeof opts;
  opts.handle = kTcHandle;
  opts.priority = kTcPriority;
  opts.prog_fd = prog_fd;
  return opts;
}

// A filter left by an engine that died: its members must not outlive it.
void RemoveLeftFilter(int ifindex) {
  bpf_tc_hook hook = IngressHook(ifindex);
  bpf_tc_opts opts = OurFilter(0);
  g_Silent = true;
  bpf_tc_detach(&hook, &opts);
  g_Silent = false;
}

// The program reads an Ethernet header; other links (tunnels, loopback) carry none.
bool Ethernet(const char* name) {
  int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  ifreq req{};
  std::snprintf(req.ifr_name, sizeof req.ifr_name, "%s", name);
  bool ethernet = ioctl(fd, SIOCGIFHWADDR, &req) == 0 && req.ifr_hwaddr.sa_family == ARPHRD_ETHER;
  close(fd);
  return ethernet;
}

void PublishPort(uint32_t ifindex) {
  for (auto& port : g_Ports) {
    uint32_t empty = 0;
    if (port.load() == ifindex || port.compare_exchange_strong(empty, ifindex)) return;
  }
}

bool AttachLocked(int ifindex, const char* name) {
  RemoveLeftFilter(ifindex);
  Attachment a;
  if (g_Links)
    a.link_fd = bpf_link_create(g_ProgramFd, ifindex, static_cast<bpf_attach_type>(kTcxIngress),
                                nullptr);
  if (a.link_fd < 0) {
    bpf_tc_hook hook = IngressHook(ifindex);
    int made = bpf_tc_hook_create(&hook);
    if (made != 0 && made != -EEXIST) {
      std::fprintf(stderr, "zel_module: bpf: no ingress hook on %s: %s\n", name, std::strerror(-made));
      return false;
    }
    bpf_tc_opts opts = OurFilter(g_ProgramFd);
    opts.flags = BPF_TC_F_REPLACE;
    if (int err = bpf_tc_attach(&hook, &opts); err != 0) {
      std::fprintf(stderr, "zel_module: bpf: cannot attach to %s: %s\n", name, std::strerror(-err));
      if (made == 0) {
        hook.attach_point = static_cast<bpf_tc_attach_point>(BPF_TC_INGRESS | BPF_TC_EGRESS);
        bpf_tc_hook_destroy(&hook);
      }
      return false;
    }
    a.tc_filter = true;
    a.made_qdisc = made == 0;
  }
  g_Attached[ifindex] = a;
  PublishPort(static_cast<uint32_t>(ifindex));
  return true;
}

void DetachLocked() {
  for (auto& port : g_Ports) port = 0;
  for (auto& [ifindex, a] : g_Attached) {
    if (a.link_fd >= 0) close(a.link_fd);
    if (!a.tc_filter) continue;
    bpf_tc_hook hook = IngressHook(ifindex);
    bpf_tc_opts opts = OurFilter(0);
    bpf_tc_detach(&hook, &opts);
    if (a.made_qdisc) {
      hook.attach_point = static_cast<bpf_tc_attach_point>(BPF_TC_INGRESS | BPF_TC_EGRESS);
      bpf_tc_hook_destroy(&hook);
    }
  }
  g_Attached.clear();
}

// Calls `each(index, name)` for every interface of this namespace.
template <typename Each>
void ForEachInterface(Each each) {
  struct if_nameindex* all = if_nameindex();
  if (all == nullptr) return;
  for (struct if_nameindex* i = all; i->if_index != 0; ++i) each(static_cast<int>(i->if_index), i->if_name);
  if_freenameindex(all);
}

// Every Ethernet interface not seen yet gets the program; how many did.
int AttachNewLocked() {
  int attached = 0;
  ForEachInterface([&](int ifindex, const char* name) {
    if (g_Attached.count(ifindex) != 0) return;
    if (Ethernet(name) && AttachLocked(ifindex, name))
      ++attached;
    else
      g_Attached[ifindex] = Attachment{};
  });
  return attached;
}

void UnloadLocked() {
  DetachLocked();
  g_FlowsFd = g_GenerationFd = -1;
  g_ProgramFd = -1;
  if (g_Object != nullptr) bpf_object__close(g_Object);
  g_Object = nullptr;
}

int MapFd(const char* name) {
  bpf_map* map = bpf_object__find_map_by_name(g_Object, name);
  return map != nullptr ? bpf_map__fd(map) : -1;
}

}  // namespace

int StartBpfFlows(bool links) {
  std::lock_guard<std::mutex> lock(g_Lock);
  if (g_Object != nullptr) return 0;
  g_Links = links;
  libbpf_set_print(&QuietPrint);
  bpf_object_open_opts opts{};
  opts.sz = sizeof opts;
  opts.object_name = "zel_final_flows";
  g_Object = bpf_object__open_mem(zel_final_flows_object,
                                  static_cast<size_t>(zel_final_flows_object_end - zel_final_flows_object),
                                  &opts);
  if (g_Object == nullptr || bpf_object__load(g_Object) != 0) {
    std::fprintf(stderr, "zel_module: bpf: the final-flow program does not load: %s\n",
                 std::strerror(errno));
    UnloadLocked();
    return -1;
  }
  bpf_program* program = bpf_object__find_program_by_name(g_Object, "zel_final_flows");
  g_ProgramFd = program != nullptr ? bpf_program__fd(program) : -1;
  g_FlowsFd = MapFd("zel_flows");
  g_GenerationFd = MapFd("zel_generation");
  int attached = g_ProgramFd >= 0 && g_FlowsFd >= 0 && g_GenerationFd >= 0 ? AttachNewLocked() : 0;
  if (attached == 0) {
    std::fprintf(stderr, "zel_module: bpf: the final-flow program is attached nowhere\n");
    UnloadLocked();
    return -1;
  }
  bpf_prog_info info{};
  uint32_t size = sizeof info;
  bpf_obj_get_info_by_fd(g_ProgramFd, &info, &size);
  bool tc_filters = false;
  for (const auto& [ifindex, a] : g_Attached) tc_filters = tc_filters || a.tc_filter;
  std::fprintf(stderr, "zel_module: final flows through BPF program %u on %d interfaces (%s)\n",
               info.id, attached, tc_filters ? "tc filters" : "tcx links");
  return 0;
}

void RemoveLeftBpfFilters() {
  libbpf_set_print(&QuietPrint);
  ForEachInterface([](int ifindex, const char*) { RemoveLeftFilter(ifindex); });
}

void AttachBpfToNewInterfaces() {
  std::lock_guard<std::mutex> lock(g_Lock);
  if (g_ProgramFd >= 0) AttachNewLocked();
}

bool BpfForwards(uint32_t ifindex) {
  if (ifindex == 0) return false;
  for (const auto& port : g_Ports)
    if (port.load(std::memory_order_relaxed) == ifindex) return true;
  return false;
}

bool SetBpfGeneration(uint32_t generation) {
  uint32_t zero = 0;
  int fd = g_GenerationFd.load();
  return fd >= 0 && bpf_map_update_elem(fd, &zero, &generation, BPF_ANY) == 0;
}

int BpfProgramFd() {
  std::lock_guard<std::mutex> lock(g_Lock);
  return g_ProgramFd;
}

void DetachBpfFlows() {
  std::lock_guard<std::mutex> lock(g_Lock);
  SetBpfGeneration(0);
  DetachLocked();
  g_ProgramFd = -1;
}

void ReleaseBpfFlows() {
  std::lock_guard<std::mutex> lock(g_Lock);
  UnloadLocked();
}

bool WriteBpfFlows(const std::vector<zel_flow_key>& keys, const std::vector<zel_flow_value>& values) {
  int fd = g_FlowsFd.load(std::memory_order_acquire);
  if (fd < 0 || keys.size() != values.size()) return false;
  if (keys.empty()) return true;
  if (!g_BatchRefused.load(std::memory_order_relaxed)) {
    // One system call for the lot, applied in order.
    auto count = static_cast<uint32_t>(keys.size());
    if (bpf_map_update_batch(fd, keys.data(), values.data(), &count, nullptr) == 0) return true;
    if (errno != EINVAL && errno != ENOTSUP && errno != EOPNOTSUPP) return false;
    g_BatchRefused = true;
  }
  bool taken = true;
  for (size_t i = 0; i < keys.size(); ++i)
    if (bpf_map_update_elem(fd, &keys[i], &values[i], BPF_ANY) != 0) taken = false;
  return taken;
}
