// What the user reads when something fails: the cause in Chinese and what to
// do about it. The system's own text goes to the log only, behind it.
#pragma once

#include <string>

namespace hadlex {

// Where a failed call was talking to, for the texts that name the peer.
enum class ErrorPeer { kHost, kGateway };

// The cause and what to do, e.g. "无法访问主机:网络不通,请检查网络连接和主机地址".
std::string ErrorAdvice(int error, ErrorPeer peer = ErrorPeer::kHost);
// The advice followed by the system's text and code, for a log line.
std::string ErrorLogText(int error, ErrorPeer peer = ErrorPeer::kHost);

// Longest file or folder name: bytes on this machine, characters on a share.
inline constexpr int kMaxNameLength = 255;
// Characters a share does not take in a name.
inline constexpr const char* kShareIllegalChars = "\\/:*?\"<>|";

// Why a new file or folder name cannot be used, or empty when it can:
// "名称过长..." with the limit, "名称含非法字符..." with the characters.
std::string NameProblem(const std::string& name, bool onShare);

}  // namespace hadlex
