// Plays the daemon's side of the channel for the live test:
//   zel_live_daemon ENGINE_SOCKET OWN_SOCKET stop-tcp-to ADDR | pause N |
//                   full-tables [packet-log-off] |
//                   lab-nets [ban|stop-tcp-to ADDR|stop-udp-to ADDR]
// lab-nets: the lab's two networks, packet log off; "ban" bans traffic
// between them, "stop-tcp-to"/"stop-udp-to" add a firewall stop rule.
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "zel_test_frames.h"

using namespace zeltest;

namespace {
// A path longer than sun_path holds is cut to fit, with room kept for the closing zero.
sockaddr_un Address(const char* path) {
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  std::snprintf(a.sun_path, sizeof(a.sun_path), "%s", path);
  return a;
}
}  // namespace

// The frames are built in full before a socket is opened, so a bad command line sends nothing. The
// exit code is 2 for bad usage, 1 for a socket error and 0 once each frame was handed over whole;
// no answer from the engine is read.
int main(int argc, char** argv) {
  if (argc < 4) {
    std::fprintf(stderr,
                 "usage: %s ENGINE_SOCKET OWN_SOCKET stop-tcp-to ADDR | pause N | full-tables\n",
                 argv[0]);
    return 2;
  }
  Frames frames;
  std::string cmd = argv[3];
  // The argument count is part of the match: "stop-tcp-to" without an address ends as an unknown
  // command.
  if (cmd == "stop-tcp-to" && argc == 5) {
    // The pause comes before the reset so that no packet is judged by half-loaded tables. A reset
    // turns the logs off, so their settings have to follow it.
    frames.Add(FramePause(1)).Add(FrameReset()).Add(FrameLogParam(LogsOn()));
    frames.Add(FrameFirewallRule(MakeFirewallRule(1, "TCP", "", "", argv[4])));
    frames.Add(FramePause(0));
  } else if (cmd == "full-tables" && (argc == 4 || std::string(argv[4]) == "packet-log-off")) {
    // 16 interfaces (the lab's two first), 30 bound terminals, 10 bans, 50
    // firewall rules, logs on (the packet log too unless told); none refuses
    // the lab's traffic.
    LogParam logs = LogsOn();
    if (argc == 5) logs.save_packetlog = 0;
    frames.Add(FramePause(1)).Add(FrameReset()).Add(FrameLogParam(logs));
    // Bans name interfaces by their place in this order, so the lab's two must come first, as
    // numbers 1 and 2.
    frames.Add(FrameLocalNet(MakeLocalNet("192.168.0.98"))).Add(FrameLocalNet(MakeLocalNet("192.168.1.98")));
    for (int i = 3; i <= 16; ++i)
      frames.Add(FrameLocalNet(MakeLocalNet("192.168." + std::to_string(i + 10) + ".1")));
    std::vector<TerminalInfo> terms;
    for (int i = 0; i < 30; ++i)
      terms.push_back(MakeTerminal("192.168.20." + std::to_string(i + 10),
                                   "00-16-3e-00-01-" + std::to_string(10 + i), 1, 2000 + i, 3000 + i));
    frames.AddTerminals(terms);
    std::vector<NetSegForbidInfo> bans;
    // The pairs run from 3-4 up to 12-13, which leaves interfaces 1 and 2 out of every ban.
    for (int i = 0; i < 10; ++i) bans.push_back({i, 3 + i, 4 + i});
    frames.Add(FrameNetSegBans(bans));
    // The leading 1 refuses traffic that no rule passes, so the lab depends on the pass rule added
    // last.
    frames.Add(FrameMonitorParam({1, 0, 0, 1, 1, 0, 1}));
    for (int i = 0; i < 49; ++i)
      frames.Add(FrameFirewallRule(MakeFirewallRule(1, "UDP", "10.9." + std::to_string(i) + ".1",
                                                    "10.9." + std::to_string(i) + ".9", "", "", "",
                                                    "7000-7100")));
    frames.Add(FrameFirewallRule(MakeFirewallRule(0, "")));
    frames.Add(FramePause(0));
  } else if (cmd == "lab-nets" &&
             (argc == 4 || std::string(argv[4]) == "ban" ||
              (argc == 6 && (std::string(argv[4]) == "stop-tcp-to" || std::string(argv[4]) == "stop-udp-to")))) {
    LogParam logs = LogsOn();
    logs.save_packetlog = 0;
    frames.Add(FramePause(1)).Add(FrameReset()).Add(FrameLogParam(logs));
    frames.Add(FrameLocalNet(MakeLocalNet("192.168.0.98"))).Add(FrameLocalNet(MakeLocalNet("192.168.1.98")));
    // The record's last two numbers are the banned pair: the first and second network added above.
    if (argc == 5) frames.Add(FrameNetSegBans({{1, 1, 2}}));
    if (argc == 6)
      frames.Add(FrameFirewallRule(
          MakeFirewallRule(1, std::string(argv[4]) == "stop-udp-to" ? "UDP" : "TCP", "", "", argv[5])));
    frames.Add(FramePause(0));
  } else if (cmd == "pause" && argc == 5) {
    frames.Add(FramePause(std::stoi(argv[4])));
  } else {
    std::fprintf(stderr, "unknown command %s\n", cmd.c_str());
    return 2;
  }
  int fd = socket(AF_UNIX, SOCK_DGRAM, 0);
  sockaddr_un own = Address(argv[2]), engine = Address(argv[1]);
  // A socket file left by an earlier run would make bind fail.
  unlink(argv[2]);
  if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&own), sizeof(own)) != 0) {
    std::perror("bind");
    return 1;
  }
  // One datagram carries one frame, in the order added, so the closing unpause arrives after the
  // tables.
  for (auto& f : frames.frames) {
    f.header.nlmsg_pid = static_cast<uint32_t>(getpid());
    if (sendto(fd, &f, sizeof(f), 0, reinterpret_cast<sockaddr*>(&engine), sizeof(engine)) !=
        static_cast<ssize_t>(sizeof(f))) {
      std::perror("sendto");
      return 1;
    }
  }
  close(fd);
  // Closing the socket leaves its name in the file system.
  unlink(argv[2]);
  return 0;
}
