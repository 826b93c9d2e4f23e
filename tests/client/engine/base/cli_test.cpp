/*
 * Runs the HADLEX_VERIFY program as a child process against a TestGateway and checks its exit
 * status, its printed message and the request that reached the gateway. One gateway serves the
 * uploads and the download, then is stopped to show the outcome without it.
 */
#include <gtest/gtest.h>

#include "gateway_client.h"
#include "temp_dir.h"
#include "test_gateway.h"
#include "zel_proc.h"

namespace hadlex {
namespace {

using test::TempDir;
using test::TestGateway;
using test::WriteText;

zel::ProcResult Verify(std::vector<std::string> args) {
  args.insert(args.begin(), HADLEX_VERIFY);
  zel::ProcOptions o;
  o.capture_limit = 65536;
  return zel::RunProgram(args, o);
}

TEST(HadlexVerifyTest, PrintsTheGatewaysVerdict) {
  TempDir dir;
  WriteText(dir / "clip.mxf", std::string(1000, 'c'));
  std::string reason = "0";
  // The handler reads reason by reference, so the test switches the verdict between runs by
  // assigning to it: "0" is a pass, another value a refusal with that reason.
  TestGateway gw([&](const TerminalFrame& f) -> std::optional<std::string> {
    if (f.type != CMD_FILE_TRANS) return std::string("1");
    return "id=" + TestGateway::IdOf(f) + "\nresult=" + (reason == "0" ? "0" : "1") + "\nreason=" + reason;
  });
  std::vector<std::string> common = {"--data-dir", dir.Path().string(), "--gateway", "127.0.0.1",
                                     "--port",     std::to_string(gw.Port()), "--local", "10.1.2.3",
                                     "--id",       "77"};
  auto upload = common;
  upload.insert(upload.end(), {"--upload", (dir / "clip.mxf").string(), "\\\\127.0.0.1\\media\\in"});

  auto pass = Verify(upload);
  EXPECT_EQ(pass.status, 0) << pass.output;
  EXPECT_NE(pass.output.find("ZEL文件策略:验证通过,执行传输..."), std::string::npos);
  ASSERT_EQ(gw.Count(CMD_FILE_TRANS), 1);
  TerminalFrame f = gw.Frames().back();
  // The address given with --local goes into the frame header as four bytes as well as into srcip.
  EXPECT_EQ(std::vector<uint8_t>(f.sender_ip, f.sender_ip + 4), (std::vector<uint8_t>{10, 1, 2, 3}));
  std::string body(f.data, strnlen(f.data, sizeof f.data));
  EXPECT_NE(body.find("id=77\nsrcip=10.1.2.3\ndstip=127.0.0.1\n"), std::string::npos) << body;
  // The share's host is cut from the path and the file name appended; the host travels in dstip.
  EXPECT_NE(body.find("pathname=\\media\\in\\clip.mxf\nfilesize=1000\nheadlen=256"), std::string::npos);

  reason = "1";
  auto refused = Verify(upload);
  EXPECT_EQ(refused.status, 1);
  EXPECT_NE(refused.output.find("ZEL文件策略:文件类型阻止"), std::string::npos);

  auto download = common;
  download.insert(download.end(), {"--size", "5", "--download", "\\\\127.0.0.1\\media\\a.txt"});
  reason = "0";
  EXPECT_EQ(Verify(download).status, 0);
  body = std::string(gw.Frames().back().data);
  EXPECT_NE(body.find("upordown=1"), std::string::npos);

  gw.Stop();
  auto down = Verify(upload);
  // Status 3 keeps an unreachable gateway apart from a refusal, which ends with 1.
  EXPECT_EQ(down.status, 3);
  EXPECT_NE(down.output.find("与ZEL失去通信连接"), std::string::npos);
  // Entries of each run reach the activity log of the data folder.
  EXPECT_FALSE(std::filesystem::is_empty(dir / "log"));

  // --upload takes a file and a folder; with one of them missing the run ends as a usage error.
  EXPECT_EQ(Verify({"--upload", "only-one-arg"}).status, 64);
}

}  // namespace
}  // namespace hadlex
