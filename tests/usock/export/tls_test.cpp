// Syslog over TLS against a real TLS server (openssl s_server): delivered
// when the certificate chains to the configured CA and names the receiver,
// refused otherwise.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include "free_port.h"
#include "syslog_sender.h"

namespace {


// Tells whether something accepts connections on the loopback port. Each successful probe is a
// real connection that is closed at once, without a TLS handshake.
bool Listening(int port) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<uint16_t>(port));
  bool ok = connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  close(fd);
  return ok;
}

// A file that cannot be opened gives an empty string, so callers can poll a path before anything
// has been written to it.
std::string Slurp(const std::string& path) {
  std::ifstream in(path);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// Holds one server process for the whole suite. The members are static because SetUpTestSuite and
// TearDownTestSuite run once, without a fixture object.
class Tls : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    char tmpl[] = "/tmp/zel-tls.XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    const std::string d = dir_;
    // Two CAs; the server's certificate comes from the first and names 127.0.0.1.
    std::string cmd =
        "cd " + d + " && { "
        "openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj /CN=ca -keyout ca.key -out ca.pem && "
        "openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj /CN=other -keyout other.key -out other.pem && "
        "openssl req -newkey rsa:2048 -nodes -subj /CN=receiver -keyout server.key -out server.csr && "
        "printf 'subjectAltName=IP:127.0.0.1,DNS:receiver.test\\nextendedKeyUsage=serverAuth\\n' > ext && "
        "openssl x509 -req -in server.csr -CA ca.pem -CAkey ca.key -CAcreateserial -days 2 -extfile ext "
        "-out server.pem; } > openssl.out 2>&1";
    // The commands are chained with &&, so the first one that fails makes the status non-zero, and
    // its output is shown from openssl.out.
    ASSERT_EQ(std::system(cmd.c_str()), 0) << Slurp(d + "/openssl.out");
    port_ = ztest::FreePort();
    // s_server ends a connection when its standard input ends: give it one that stays open.
    ASSERT_EQ(pipe(stdin_pipe_), 0);
    server_ = fork();
    if (server_ == 0) {
      dup2(stdin_pipe_[0], STDIN_FILENO);
      // The child gives up its copy of the write end. The parent keeps the other one open until
      // teardown, which is what keeps the server's input from ending.
      close(stdin_pipe_[1]);
      std::string out = d + "/received";
      freopen(out.c_str(), "w", stdout);
      freopen((d + "/server.err").c_str(), "w", stderr);
      std::string accept = "127.0.0.1:" + std::to_string(port_);
      // Unbuffered, so that what arrived is in the file at once.
      execlp("stdbuf", "stdbuf", "-o0", "openssl", "s_server", "-accept", accept.c_str(), "-cert", (d + "/server.pem").c_str(),
             "-key", (d + "/server.key").c_str(), "-quiet", static_cast<char*>(nullptr));
      // Reached only when execlp fails. _exit ends the child without running the parent's exit
      // handlers or going on with the tests in a second process.
      _exit(127);
    }
    // Waits up to about 5 seconds (100 times 50 ms) for the server to accept; the assertion after
    // it prints the server's error output if it never does.
    for (int i = 0; i < 100 && !Listening(port_); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    ASSERT_TRUE(Listening(port_)) << Slurp(d + "/server.err");
  }
  static void TearDownTestSuite() {
    // server_ is still -1 when setup stopped before the fork or the fork failed, and kill(-1, ...)
    // would signal every process this user may signal.
    if (server_ > 0) {
      kill(server_, SIGTERM);
      waitpid(server_, nullptr, 0);
    }
    close(stdin_pipe_[0]);
    close(stdin_pipe_[1]);
    std::filesystem::remove_all(dir_);
  }
  static std::string dir_;
  static int port_;
  static pid_t server_;
  static int stdin_pipe_[2];
};
// With -1, a teardown after an early setup failure closes no real descriptor; zeros would close
// standard input.
int Tls::stdin_pipe_[2] = {-1, -1};
std::string Tls::dir_;
int Tls::port_ = 0;
pid_t Tls::server_ = -1;

TEST_F(Tls, DeliveredOnlyToACertifiedReceiverOfTheRightName) {
  struct Case {
    const char* what;
    std::string ca, name;
    bool delivered;
  } cases[] = {
      {"the right CA and the address", dir_ + "/ca.pem", "", true},
      {"the right CA and the DNS name", dir_ + "/ca.pem", "receiver.test", true},
      {"another name", dir_ + "/ca.pem", "elsewhere.test", false},
      {"another CA", dir_ + "/other.pem", "", false},
      {"no CA file", dir_ + "/missing.pem", "", false},
  };
  int n = 0;
  for (const auto& c : cases) {
    SyslogTls tls;
    tls.ca_file = c.ca;
    tls.server_name = c.name;
    SyslogSender sender("127.0.0.1", port_, SyslogSender::Transport::kTls, tls);
    // The number follows the order of the table, and the check after the loop names the refused
    // cases by it, so reordering the table means changing that list too.
    std::string tag = "case " + std::to_string(++n);
    EXPECT_EQ(sender.Send("<134>1 - - zel - file - " + tag), c.delivered) << c.what;
    if (!c.delivered) continue;
    // The connection stays until the server has shown what it read (s_server
    // prints received data; frames are octet-counted).
    std::string got;
    for (int i = 0; i < 100 && got.find(tag) == std::string::npos; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      got = Slurp(dir_ + "/received");
    }
    // 30 is the octet count of the message: 24 characters up to and including the last space, plus
    // 6 for a tag such as "case 1". It holds while the case number has one digit.
    EXPECT_NE(got.find("30 <134>1 - - zel - file - " + tag), std::string::npos) << c.what << ": " << got;
  }
  std::string got = Slurp(dir_ + "/received");
  // A false result from Send is not enough: the text of a refused case must not have reached the
  // server before the certificate was rejected.
  for (const char* refused : {"case 3", "case 4", "case 5"}) EXPECT_EQ(got.find(refused), std::string::npos) << got;
}

}  // namespace
