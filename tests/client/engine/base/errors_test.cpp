// What the user reads when something fails: Chinese cause and remedy, the
// system's text only in the log line, and the name checks with their limits.
#include <gtest/gtest.h>

#include <cerrno>
#include <string>

#include "error_text.h"

namespace hadlex {
namespace {

bool HasAsciiLetters(const std::string& s) {
  for (unsigned char c : s)
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) return true;
  return false;
}

TEST(ErrorTexts, SayTheCauseInChineseAndKeepTheSystemTextForTheLog) {
  struct Case {
    int error;
    ErrorPeer peer;
    const char* starts;
  };
  const Case cases[] = {
      {EHOSTUNREACH, ErrorPeer::kHost, "无法访问主机:"},
      {ENETUNREACH, ErrorPeer::kHost, "无法访问主机:"},
      {ECONNRESET, ErrorPeer::kGateway, "网关断开连接:"},
      {EPIPE, ErrorPeer::kGateway, "网关断开连接:"},
      {ECONNRESET, ErrorPeer::kHost, "主机断开连接:"},
      {EHOSTUNREACH, ErrorPeer::kGateway, "无法访问网关:"},
      {EACCES, ErrorPeer::kGateway, "访问被拒绝:"},  // no gateway wording: as for a host
      {EINVAL, ErrorPeer::kHost, "名称或参数无效:"},
      {ENOSPC, ErrorPeer::kHost, "磁盘空间不足:"},
      {123456, ErrorPeer::kHost, "操作失败(错误码123456):"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.error);
    const std::string advice = ErrorAdvice(c.error, c.peer);
    EXPECT_EQ(advice.rfind(c.starts, 0), 0u) << advice;
    EXPECT_NE(advice.find("请"), std::string::npos) << "says what to do: " << advice;
    EXPECT_FALSE(HasAsciiLetters(advice)) << advice;
    const std::string logged = ErrorLogText(c.error, c.peer);
    EXPECT_EQ(logged.rfind(advice, 0), 0u);
    EXPECT_NE(logged.find("(系统: "), std::string::npos);
    EXPECT_NE(logged.find(", " + std::to_string(c.error) + ")"), std::string::npos) << logged;
  }
  EXPECT_NE(ErrorLogText(EHOSTUNREACH).find("No route to host"), std::string::npos);
}

TEST(NameChecks, NameTheLimitOrTheCharacters) {
  struct Case {
    std::string name;
    bool onShare;
    std::string problem;  // empty: the name is fine
  };
  const std::string han = "片";  // three bytes, one character
  std::string han85, han86;
  for (int i = 0; i < 85; ++i) han85 += han;
  han86 = han85 + han;
  const Case cases[] = {
      {"news.mxf", true, ""},
      {std::string(255, 'a'), true, ""},
      {std::string(300, 'a'), true, "名称过长:名称最多255个字符,现有300个,请缩短名称"},
      {han86, true, ""},  // 86 characters fit a share
      {han85, false, ""},  // 255 bytes fit this machine
      {han86, false, "名称过长:名称最多255字节(一个汉字占3字节),现有258字节,请缩短名称"},
      {"a:b?c:d", true, "名称含非法字符 : ?:请去掉这些字符后重试"},
      {"a:b?c", false, ""},  // this machine takes them
      {"x<y>|\"z*", true, "名称含非法字符 < > | \" *:请去掉这些字符后重试"},
      {"tab\there", true, "名称含非法字符 控制字符:请去掉这些字符后重试"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name.substr(0, 20));
    EXPECT_EQ(NameProblem(c.name, c.onShare), c.problem);
  }
}

}  // namespace
}  // namespace hadlex
