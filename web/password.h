// Stored management passwords. The console writes only salted argon2id
// hashes into t_user_info.pwd; a value without the hash prefix is the plain
// factory password that a factory reset or the serial console's password
// reset put back, and must be changed at the next login.
#pragma once

#include <string>

namespace web {

bool IsPasswordHash(const std::string& stored);
// Empty on failure (out of memory).
std::string HashPassword(const std::string& plain);
bool VerifyPassword(const std::string& stored, const std::string& plain);
// A new password: 8..64 bytes, not only one class of characters. Empty: good;
// else a reason key of the language table.
std::string PasswordProblem(const std::string& plain);
// Random bytes as lower-case hex (tokens, session ids).
std::string RandomHex(size_t bytes);

}  // namespace web
