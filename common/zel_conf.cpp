#include "zel_conf.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>

namespace zel {
namespace {

struct KeyDefault {
  const char* section;
  const char* key;
  const char* value;
  bool numeric;
};

// Every key the programs know, with its default. Add rows; keep sections together.
constexpr KeyDefault kKeys[] = {
    {"database", "host", "localhost", false},
    {"database", "port", "0", true},
    {"database", "socket", "", false},
    {"database", "user", "root", false},
    {"database", "password", "sorbu", false},
    {"database", "name", "qmgateway", false},
    {"database", "factory_password", "sorbu", false},
    // Rows zel_usock cannot write while the database is away wait here, in
    // order, up to the limit (empty: they are lost and counted).
    {"database", "spool_file", "/var/spool/zel/rows.spool", false},
    {"database", "spool_limit_mb", "64", true},

    {"paths", "debug_log_dir", "/var/log", false},
    {"paths", "interfaces_file", "/etc/network/interfaces", false},
    {"paths", "upgrade_dir", "/var/www/zel", false},
    {"paths", "bin_dir", "/bin", false},
    {"paths", "etc_dir", "/etc", false},
    {"paths", "board_script", "/bin/pf2.sh", false},
    {"paths", "channel_socket", "/run/zel/engine.sock", false},
    {"paths", "engine_pid_file", "/run/zel/zel_module.pid", false},
    // zel_usock writes its process id here once it holds its port; the supervisor watches it.
    {"paths", "daemon_pid_file", "/run/zel/zel_usock.pid", false},
    {"paths", "web_root", "/var/www", false},
    {"paths", "php_ini", "/etc/php5/apache2/php.ini", false},
    {"paths", "web_error_log", "/var/log/apache2/error.log", false},

    // 1: zel_server starts the engine and zel_usock and starts either again
    // when it ends (at once, then after 1, 2, 4 ... up to 30 s while it keeps
    // ending within a minute); 0: only on a restart request or an upgrade.
    {"supervisor", "watch", "1", true},

    {"network", "command_port", "6060", true},
    {"network", "supervisor_port", "6061", true},
    {"network", "console_device", "/dev/ttyS0", false},
    // How long a download check waits for the remote share at each step.
    {"network", "smb_timeout_ms", "2000", true},
    // How long one download check may wait for the share in all (below the client's 5 s).
    {"network", "verify_timeout_ms", "4000", true},
    // Share reads one peer address may have running at once.
    {"network", "share_reads_per_peer", "3", true},
    // Seconds a share host that did not answer a check is passed over without a read (0: never).
    {"network", "unreachable_hold_s", "10", true},
    // Seconds a command port connection may stay without a request (0: no limit).
    {"network", "command_idle_timeout_s", "60", true},
    // Command port connections one address may hold; the gateway host's own are not counted.
    {"network", "command_per_address", "128", true},

    // The management console zel_web (HTTPS only). Empty cert/key: a
    // self-signed pair is made at first start under cert_dir.
    {"web", "listen_address", "0.0.0.0", false},
    {"web", "port", "443", true},
    {"web", "cert_file", "", false},
    {"web", "key_file", "", false},
    {"web", "cert_dir", "/etc/zel/web", false},
    {"web", "static_dir", "/usr/share/zel/web", false},
    {"web", "chartjs_file", "/usr/share/javascript/chart.js/chart.min.js", false},
    {"web", "session_idle_seconds", "900", true},
    {"web", "max_sessions", "64", true},
    // Where the counters of zel_usock are read (Prometheus text); empty: its
    // [metrics] endpoint when this build has one.
    {"web", "metrics_url", "", false},
    {"web", "command_host", "127.0.0.1", false},
    {"web", "threads", "8", true},
    // While t_terminal_man_list is empty only this interface (its number as in
    // enable_man_lans) may manage; the first login's address is then listed.
    {"web", "management_interface", "1", true},
    // Connections the console holds in all, and of one address; when all are
    // taken, the address holding most gives up its oldest waiting one.
    {"web", "max_connections", "512", true},
    {"web", "connections_per_address", "16", true},

    // How often the daemon asks the engine whether it holds a configuration.
    {"engine", "probe_interval_ms", "1000", true},
    {"engine", "first_queue", "0", true},
    // Log entries kept while no daemon takes them (about 2 KiB each).
    {"engine", "held_log_frames", "16384", true},
    // Every followed file's SHA-256 in its log row (its size is counted either way).
    {"engine", "file_hash", "1", true},
    // A refused file transfer ends with a TCP reset to both ends.
    {"engine", "reset_refused", "1", true},
    {"engine", "queues", "0", true},
    // {first} and {last} are replaced by the queue numbers. The queue is
    // chosen by a hash of the address pair, the same both ways: a flow and
    // its reverse stay on one queue thread whatever CPU the packets arrive on
    // (spreading by CPU splits one flow over threads in a veth lab, and the
    // two directions over threads on real NICs).
    {"engine", "hook_add", "iptables -w -I FORWARD -j NFQUEUE --queue-balance {first}:{last}",
     false},
    {"engine", "hook_remove", "iptables -w -D FORWARD -j NFQUEUE --queue-balance {first}:{last}",
     false},
    // Flows whose verdict is final are passed by the kernel; 0 queues every
    // packet. Through the engine's tc program ("bpf", where it loads) or the
    // nftables table zel and an accept rule in FORWARD ("sets").
    {"engine", "final_flow_marks", "1", true},
    {"engine", "final_flow_path", "bpf", false},
    // The program on links that end with the engine ("link", where the
    // kernel has them) or as tc filters that `tc filter show` lists ("filter").
    {"engine", "final_flow_attach", "link", false},
    {"engine", "marks_iptables", "iptables -w", false},
    {"engine", "marks_nft", "nft", false},
    // The same for IPv6, so that it is refused (or passed, logged) rather
    // than forwarded unseen; empty only on a host without IPv6.
    {"engine", "hook6_add",
     "ip6tables -w -I FORWARD -j NFQUEUE --queue-balance {first}:{last}", false},
    {"engine", "hook6_remove",
     "ip6tables -w -D FORWARD -j NFQUEUE --queue-balance {first}:{last}", false},
    // 1: what cannot be judged passes and is logged with its reason instead
    // of being refused (allow_other_ports: found by content, passed unjudged).
    {"engine", "allow_sealed_smb", "0", true},
    {"engine", "allow_ftp_tls", "0", true},
    {"engine", "allow_ipv6", "0", true},
    {"engine", "allow_other_ports", "0", true},

    {"commands", "module_insert", "/bin/zel_module --daemon", false},
    {"commands", "module_remove", "/bin/zel_module --stop", false},
    {"commands", "daemon_kill", "killall -9 zel_usock", false},
    {"commands", "daemon_start", "/bin/zel_usock", false},
    {"commands", "networking_restart", "/etc/init.d/networking restart", false},
    {"commands", "route", "route", false},
    {"commands", "ntpdate", "ntpdate", false},
    {"commands", "hwclock", "hwclock -w", false},
    {"commands", "shutdown", "shutdown -h now", false},
    {"commands", "reboot", "shutdown -r now", false},
    {"commands", "mv", "mv -f", false},
    {"commands", "mariadb_client", "mariadb", false},

    // zel_usock's metrics endpoint (GET /metrics, Prometheus text format).
    {"metrics", "enabled", "1", true},
    {"metrics", "listen", "127.0.0.1", false},
    {"metrics", "port", "9464", true},

    // Event export of the log rows; every sink is off by default.
    {"export", "syslog", "off", false},  // off, udp, tcp or tls
    {"export", "syslog_host", "127.0.0.1", false},
    {"export", "syslog_port", "514", true},
    // tls: the receiver's certificate must chain to syslog_tls_ca and name
    // syslog_tls_name (empty: syslog_host); our own certificate is optional.
    {"export", "syslog_tls_ca", "/etc/ssl/certs/ca-certificates.crt", false},
    {"export", "syslog_tls_name", "", false},
    {"export", "syslog_tls_cert", "", false},
    {"export", "syslog_tls_key", "", false},
    {"export", "syslog_facility", "local0", false},
    {"export", "app_name", "zel", false},
    {"export", "json_file", "", false},  // empty: no file
    // Rotation by size into json_file.1 .. .N; 0 bytes: never (logrotate copytruncate).
    {"export", "json_max_bytes", "10485760", true},
    {"export", "json_files", "5", true},
    {"export", "queue_size", "4096", true},
    {"export", "packets", "1", true},  // 0: file and system events only

    // Whole-file virus scanning by clamd (ScannerSettings reads these).
    // mode: off or clamd; empty: clamd when the socket exists at start.
    {"scanner", "mode", "", false},
    {"scanner", "socket", "/run/clamav/clamd.ctl", false},
    {"scanner", "fail_closed", "1", true},
    {"scanner", "timeout_ms", "5000", true},
    {"scanner", "max_bytes", "104857600", true},
};

std::string Trim(std::string_view s) {
  size_t b = s.find_first_not_of(" \t\r");
  if (b == std::string_view::npos) return {};
  size_t e = s.find_last_not_of(" \t\r");
  return std::string(s.substr(b, e - b + 1));
}

bool ParseLong(const std::string& text, long* out) {
  if (text.empty()) return false;
  errno = 0;
  char* end = nullptr;
  long v = std::strtol(text.c_str(), &end, 10);
  if (errno != 0 || *end != '\0') return false;
  *out = v;
  return true;
}

}  // namespace

Conf::Conf() {
  for (const auto& k : kKeys) entries_.push_back({k.section, k.key, k.value, k.numeric});
}

Conf::Entry* Conf::Find(std::string_view section, std::string_view key) {
  for (auto& e : entries_)
    if (e.section == section && e.key == key) return &e;
  return nullptr;
}

const Conf::Entry* Conf::Find(std::string_view section, std::string_view key) const {
  return const_cast<Conf*>(this)->Find(section, key);
}

Conf Conf::Load(const std::string& path) {
  Conf conf;
  conf.path_ = path;
  std::ifstream in(path);
  if (!in) {
    if (errno == ENOENT) return conf;
    throw ConfError(path + ": cannot read: " + std::strerror(errno));
  }
  std::string line, section;
  int lineno = 0;
  auto fail = [&](const std::string& what) {
    throw ConfError(path + ":" + std::to_string(lineno) + ": " + what);
  };
  while (std::getline(in, line)) {
    ++lineno;
    std::string t = Trim(line);
    if (t.empty() || t[0] == '#' || t[0] == ';') continue;
    if (t[0] == '[') {
      if (t.back() != ']') fail("malformed section header '" + t + "'");
      section = Trim(std::string_view(t).substr(1, t.size() - 2));
      bool known = false;
      for (const auto& k : kKeys) known = known || section == k.section;
      if (!known) fail("unknown section [" + section + "]");
      continue;
    }
    size_t eq = t.find('=');
    if (eq == std::string::npos) fail("expected 'key = value', got '" + t + "'");
    std::string key = Trim(std::string_view(t).substr(0, eq));
    std::string value = Trim(std::string_view(t).substr(eq + 1));
    if (section.empty()) fail("key '" + key + "' outside any section");
    Entry* e = conf.Find(section, key);
    if (!e) fail("unknown key '" + key + "' in [" + section + "]");
    long n;
    if (e->numeric && !ParseLong(value, &n))
      fail("key '" + key + "' in [" + section + "] needs a number, got '" + value + "'");
    e->value = value;
  }
  return conf;
}

const std::string& Conf::Str(std::string_view section, std::string_view key) const {
  const Entry* e = Find(section, key);
  if (!e) throw std::out_of_range("unknown zel.conf key " + std::string(section) + "." + std::string(key));
  return e->value;
}

long Conf::Num(std::string_view section, std::string_view key) const {
  long n = 0;
  ParseLong(Str(section, key), &n);
  return n;
}

std::vector<std::string> Conf::Argv(std::string_view section, std::string_view key) const {
  return SplitCommand(Str(section, key));
}

void Conf::Set(std::string_view section, std::string_view key, std::string value) {
  Entry* e = Find(section, key);
  if (!e) throw std::out_of_range("unknown zel.conf key " + std::string(section) + "." + std::string(key));
  e->value = std::move(value);
}

std::vector<std::string> SplitCommand(std::string_view text) {
  std::vector<std::string> words;
  std::string cur;
  bool in_word = false;
  char quote = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (quote) {
      if (c == quote) quote = 0;
      else cur += c;
    } else if (c == '\'' || c == '"') {
      quote = c;
      in_word = true;
    } else if (c == '\\' && i + 1 < text.size()) {
      cur += text[++i];
      in_word = true;
    } else if (c == ' ' || c == '\t') {
      if (in_word) words.push_back(std::move(cur));
      cur.clear();
      in_word = false;
    } else {
      cur += c;
      in_word = true;
    }
  }
  if (in_word) words.push_back(std::move(cur));
  return words;
}

}  // namespace zel
