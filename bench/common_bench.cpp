// Cost of one file-type and one FTP-command verdict over a full table of 50
// rules (the verdict comes from the last rule, so every rule is walked), next
// to a one-rule table, and of the content-signature check per format.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstring>
#include <vector>

#include "fileformat_check.h"
#include "rules_check_uk.h"
#include "system_uk.h"

namespace {

const unsigned char kSrc[4] = {192, 168, 0, 5};
const unsigned char kDst[4] = {192, 168, 1, 9};

struct Table {
  std::vector<FileRulesInfo> rules;
  OtherMonitorParam param{};
  FileRulesView view() const { return {rules.data(), static_cast<int>(rules.size()), &param}; }
};

// n rules of the given kind, all in scope; only the last one lists the wanted
// type or command. with_time gives every rule a time segment to evaluate.
Table MakeTable(int n, int kind, bool with_time) {
  Table t;
  t.param.ftpcheckfiletype = 1;
  t.param.default_ftpfiletype_action = 1;
  t.param.default_ftpcmd_action = 1;
  for (int i = 0; i < n; ++i) {
    FileRulesInfo r{};
    r.rulestype = kind;
    r.control_dir = 2;
    const int32_t s[4] = {192, 168, 0, 0}, e[4] = {192, 168, 0, 255};
    const int32_t ds[4] = {192, 168, 1, 0}, de[4] = {192, 168, 1, 255};
    std::memcpy(r.src_ip_start, s, sizeof s);
    std::memcpy(r.src_ip_end, e, sizeof e);
    std::memcpy(r.dst_ip_start, ds, sizeof ds);
    std::memcpy(r.dst_ip_end, de, sizeof de);
    const bool last = i == n - 1;
    std::snprintf(r.filetypes, sizeof r.filetypes, "mpg;mpeg;mxf;wav;tga;t%02d;%s", i,
                  last ? "avi;" : "");
    std::snprintf(r.ftpcmds, sizeof r.ftpcmds, "C%02d;MKD;RMD;%s", i, last ? "RETR" : "");
    if (with_time) std::strcpy(r.timesegs, "00:00:00-12:00:00;12:00:00-23:59:59");
    t.rules.push_back(r);
  }
  return t;
}

void BM_CheckFileExtName(benchmark::State& state) {
  const Table t = MakeTable(static_cast<int>(state.range(0)), RULES_SMB_FILE, state.range(1) != 0);
  for (auto _ : state)
    benchmark::DoNotOptimize(CheckFileExtName(t.view(), "avi", kSrc, kDst, 0, RULES_SMB_FILE));
}
BENCHMARK(BM_CheckFileExtName)->ArgNames({"rules", "timesegs"})->Args({1, 0})->Args({50, 0})
    ->Args({50, 1});

void BM_CheckFtpCmd(benchmark::State& state) {
  const Table t = MakeTable(static_cast<int>(state.range(0)), RULES_FTP_CMD, state.range(1) != 0);
  for (auto _ : state) benchmark::DoNotOptimize(CheckFtpCmd(t.view(), "RETR", kSrc, kDst));
}
BENCHMARK(BM_CheckFtpCmd)->ArgNames({"rules", "timesegs"})->Args({1, 0})->Args({50, 0})
    ->Args({50, 1});

struct HeadCase {
  const char* ext;
  std::vector<unsigned char> data;
};

std::vector<unsigned char> Padded(std::vector<unsigned char> head) {
  head.resize(256, 0x20);
  return head;
}

const HeadCase kHeads[] = {
    {"mpg", Padded({0x00, 0x00, 0x01, 0xBA})},                      // signature table, first row
    {"pptx", Padded({0x50, 0x4b, 0x03, 0x04, 0x14, 0x00})},         // signature table, late row
    {"mxf", Padded({0x06, 0x0E, 0x2B, 0x34})},                      // format check
    {"mp4", Padded({0, 0, 0, 0x18, 0x6d, 0x6f, 0x6f, 0x76})},       // on the head text
    {"xml", Padded({'<', '?', 'x', 'm', 'l', ' ', 'v', 'e', 'r', 's', 'i', 'o', 'n', '?', '>'})},
    {"txt", std::vector<unsigned char>(256, 0xB0)},                 // GBK scan of 100 bytes
    {"mpg", Padded({'M', 'Z'})},                                     // executable refused at once
};

void BM_CheckFileHead(benchmark::State& state) {
  const HeadCase& c = kHeads[state.range(0)];
  state.SetLabel(c.ext);
  for (auto _ : state)
    benchmark::DoNotOptimize(CheckFileHead(c.ext, c.data.data(), static_cast<int>(c.data.size())));
}
BENCHMARK(BM_CheckFileHead)->DenseRange(0, sizeof kHeads / sizeof kHeads[0] - 1);

}  // namespace
