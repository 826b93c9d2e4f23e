// The file verification behind the type 16 entry points: the decision from a
// rules view and the reach to the share and the event log passed in, and the
// handler as the server's workers run it.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "hash_list.h"
#include "file_scan.h"
#include "rules_check_uk.h"
#include "usr_to_terminal.h"

struct VerifyContext {
  FileRulesView rules;  // the file rules and monitor settings to judge by
  // A download's first bytes from its share into buf (size bytes at most); -1 when unreadable.
  std::function<int(const FileTransRequest&, unsigned char* buf, int size)> read_head;
  // One file transfer entry for the event log (a passed SFT check).
  std::function<void(const FileTransRequest&, int action, int reason, int protocol_type)> log;
  // A download's whole file from its share: its SHA-256 into digest (32
  // bytes) and its first bytes into buf; -1 when it cannot be read whole.
  std::function<int(const FileTransRequest&, unsigned char* buf, int size, unsigned char* digest)> read_whole;
  // The hash lists, and whether an allowed hash passes a file that only its
  // type or its head would refuse.
  HashLists hashes;
  bool allow_overrides = false;
  // A download's whole file through the virus scanner; empty while scanning is off.
  std::function<ScanVerdict(const FileTransRequest&)> scan_file;
};

// The decision as CheckFileTransRules(req, reason, protocol_type) makes it,
// from ctx; *signature (when given) gets what the scanner named. An SMB
// download (the one file the daemon reads itself) is read whole and hashed
// while a list could decide it: a denied hash is refused (FILE_HASH_DENIED)
// whatever its name or head; then it is scanned whole while scanning is on.
int CheckFileTransRules(FileTransRequest* req, const VerifyContext& ctx, int* reason, int* protocol_type,
                        std::string* signature = nullptr);

// Process_FileTrans for a peer (IPv4, network order): its share reads count
// against that peer's limit.
int VerifyFileTrans(const TerminalFrame* req, int sock, uint32_t peer);
// Answers a type 16 request at once unless its check would read a share:
// false then, with nothing sent or logged (the request goes to a worker).
bool VerifyFileTransWithoutShare(const TerminalFrame* req, int sock);
