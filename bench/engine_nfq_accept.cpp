// The same NFQUEUE attachment as zel_module, accepting every packet unjudged:
// the reference the engine's live throughput is measured against.
//   engine_nfq_accept FIRST_QUEUE QUEUES [balance|fanout]   (until SIGTERM/SIGINT)
// balance (default): the queue by a hash of the address pair, as the engine's
// default hook; fanout: the queue by the CPU the packet arrives on; none: no
// hook, the caller installs its own rules.
#include <signal.h>

#include <cstdio>
#include <string>

#include "nfqueue.h"
#include "rules_check.h"

namespace {
int AcceptAll(unsigned int, const ZelPacket*) { return kVerdictAccept; }
}  // namespace

int main(int argc, char** argv) {
  const std::string mode = argc == 4 ? argv[3] : "balance";
  if ((argc != 3 && argc != 4) || (mode != "balance" && mode != "fanout" && mode != "none")) {
    std::fprintf(stderr, "usage: %s FIRST_QUEUE QUEUES [balance|fanout|none]\n", argv[0]);
    return 2;
  }
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGTERM);
  sigaddset(&stop, SIGINT);
  pthread_sigmask(SIG_BLOCK, &stop, nullptr);
  const std::string spread = mode == "fanout" ? " --queue-cpu-fanout" : "";
  std::string add = "iptables -w -I FORWARD -j NFQUEUE --queue-balance {first}:{last}" + spread;
  std::string remove = "iptables -w -D FORWARD -j NFQUEUE --queue-balance {first}:{last}" + spread;
  if (mode == "none") add = remove = "";
  SetPacketHandler(&AcceptAll);
  if (AttachQueues(std::stoi(argv[1]), std::stoi(argv[2]), add, remove) != 0) return 1;
  std::fprintf(stderr, "listening\n");
  int sig = 0;
  sigwait(&stop, &sig);
  DetachQueues();
  return 0;
}
