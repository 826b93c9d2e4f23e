#include "error_text.h"

#include <cerrno>
#include <system_error>

namespace hadlex {

namespace {

struct Advice {
  int error;
  const char* host;     // talking to a share's host (or this machine)
  const char* gateway;  // talking to the gateway; null: as for a host
};

constexpr Advice kAdvice[] = {
    {EHOSTUNREACH, "无法访问主机:网络不通,请检查网络连接和主机地址", "无法访问网关:网络不通,请检查网络连接和网关地址"},
    {ENETUNREACH, "无法访问主机:网络不通,请检查网络连接和主机地址", "无法访问网关:网络不通,请检查网络连接和网关地址"},
    {EHOSTDOWN, "无法访问主机:主机未开机或不在网络中,请确认主机已开启", "无法访问网关:网关未开机或不在网络中,请确认网关已开启"},
    {ECONNREFUSED, "主机拒绝连接:主机上没有运行文件共享服务,请确认主机已开启文件共享",
     "网关拒绝连接:网关服务未运行,请联系网关管理员"},
    {ETIMEDOUT, "连接主机超时:主机没有响应,请检查网络连接后重试", "网关响应超时:网关没有响应,请检查网络连接后重试"},
    {EAGAIN, "主机响应超时:请检查网络连接后重试", "网关响应超时:网关没有响应,请检查网络连接后重试"},
    {ECONNRESET, "主机断开连接:请检查网络连接后重试", "网关断开连接:请确认网关运行正常后重试"},
    {ECONNABORTED, "主机断开连接:请检查网络连接后重试", "网关断开连接:请确认网关运行正常后重试"},
    {EPIPE, "主机断开连接:请检查网络连接后重试", "网关断开连接:请确认网关运行正常后重试"},
    {ENOTCONN, "与主机的连接已断开:请重新连接后重试", "与网关的连接已断开:请确认网关运行正常后重试"},
    {EACCES, "访问被拒绝:用户名、密码或权限不正确,请检查站点的用户名和密码", nullptr},
    {EPERM, "访问被拒绝:用户名、密码或权限不正确,请检查站点的用户名和密码", nullptr},
    {ENOENT, "找不到文件、目录或共享:它可能已被删除或改名,请刷新后重试", nullptr},
    {ENODEV, "找不到共享:请检查主机上的共享名称", nullptr},
    {ENOTDIR, "路径不是目录:请检查路径", nullptr},
    {EISDIR, "这是一个目录:请选择文件", nullptr},
    {EEXIST, "名称已存在:请换一个名称", nullptr},
    {ENOTEMPTY, "目录不为空:请先删除其中的文件", nullptr},
    {ENOSPC, "磁盘空间不足:请清理目标磁盘后重试", nullptr},
    {EDQUOT, "超出磁盘配额:请清理目标磁盘或联系管理员", nullptr},
    {EROFS, "目标只读:请选择可以写入的目录", nullptr},
    {ENAMETOOLONG, "名称或路径过长:请缩短名称或选择较短的目录", nullptr},
    {EINVAL, "名称或参数无效:名称中可能有目标系统不接受的字符,请修改名称后重试", nullptr},
    {EBUSY, "文件正在使用:请关闭使用它的程序后重试", nullptr},
    {ETXTBSY, "文件正在使用:请关闭使用它的程序后重试", nullptr},
    {EIO, "读写出错:请检查磁盘或网络连接后重试", nullptr},
    {ENOMEM, "内存不足:请关闭一些程序后重试", nullptr},
    {EMFILE, "打开的文件过多:请减少并发任务数后重试", nullptr},
    {EBADF, "连接不可用:请重新连接后重试", "与网关的连接不可用:请确认网关运行正常后重试"},
};

// Counts UTF-8 characters (continuation bytes do not start one).
int CharCount(const std::string& s) {
  int n = 0;
  for (unsigned char c : s) n += (c & 0xC0) != 0x80;
  return n;
}

}  // namespace

std::string ErrorAdvice(int error, ErrorPeer peer) {
  for (const Advice& a : kAdvice)
    if (a.error == error) return peer == ErrorPeer::kGateway && a.gateway ? a.gateway : a.host;
  return "操作失败(错误码" + std::to_string(error) + "):请重试,仍然失败时请查看日志";
}

std::string ErrorLogText(int error, ErrorPeer peer) {
  return ErrorAdvice(error, peer) + " (系统: " + std::system_category().message(error) + ", " +
         std::to_string(error) + ")";
}

std::string NameProblem(const std::string& name, bool onShare) {
  if (onShare) {
    const int chars = CharCount(name);
    if (chars > kMaxNameLength)
      return "名称过长:名称最多" + std::to_string(kMaxNameLength) + "个字符,现有" + std::to_string(chars) +
             "个,请缩短名称";
  } else if (name.size() > static_cast<size_t>(kMaxNameLength)) {
    return "名称过长:名称最多" + std::to_string(kMaxNameLength) + "字节(一个汉字占3字节),现有" +
           std::to_string(name.size()) + "字节,请缩短名称";
  }
  // Each character shown once, in the order met; control characters by name.
  const std::string illegal = onShare ? kShareIllegalChars : "/";
  std::string found;
  bool control = false;
  for (char c : name) {
    if (static_cast<unsigned char>(c) < 0x20 && onShare) {
      control = true;
    } else if (c != '\0' && illegal.find(c) != std::string::npos && found.find(c) == std::string::npos) {
      if (!found.empty()) found += ' ';
      found += c;
    }
  }
  if (found.empty() && !control) return {};
  std::string shown = found;
  if (control) shown += std::string(shown.empty() ? "" : " ") + "控制字符";
  return "名称含非法字符 " + shown + ":请去掉这些字符后重试";
}

}  // namespace hadlex
