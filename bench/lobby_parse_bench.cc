// Parses a 32 MiB region listing of 20,000 records with the lobby parser and, for comparison,
// with a plain Boost.JSON parse of the same bytes; prints throughput and peak memory of each.
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <boost/json/parse.hpp>
#include <boost/json/value.hpp>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>

#include "internal/client/lobby/rooms.h"

namespace {

constexpr size_t kTarget = 32u << 20;
constexpr int kRecords = 20000;

// Builds the listing in memory from a fixed seed, so runs of one build parse the same bytes and
// their figures can be compared.
std::string Listing() {
  std::string out = "{\"GET\":[";
  // (33554432 - 16) / 20000 gives 1677 bytes per record, its comma included. The 16 bytes held
  // back cover the 10 of the opening and closing brackets, so the total stays just under 32 MiB.
  const size_t per_record = (kTarget - 16) / kRecords;
  uint32_t seed = 12345;
  auto rnd = [&seed] { return seed = seed * 1103515245 + 12345; };
  for (int i = 0; i < kRecords; ++i) {
    std::string ip = "198.51." + std::to_string(rnd() % 256) + "." + std::to_string(rnd() % 256);
    int port = 10000 + static_cast<int>(rnd() % 50000);
    // Field shapes vary with the index: each third record has the string "TRUE" as its password
    // instead of false, and odd records have a mods object instead of an empty array. The
    // secondaries value is a string that itself holds escaped JSON, with the port one below the
    // record's own.
    std::string rec = "{\"name\":\"Server " + std::to_string(i) +
                      " \\u4e16\\u754c Wilson's World\"" + ",\"__addr\":\"" + ip +
                      "\",\"port\":" + std::to_string(port) +
                      ",\"connected\":" + std::to_string(rnd() % 7) +
                      ",\"maxconnections\":\"6\",\"v\":580000,\"mode\":\"survival\"" +
                      ",\"password\":" + (i % 3 ? "false" : "\"TRUE\"") +
                      ",\"serverpaused\":0,\"mods\":" + (i % 2 ? "{\"workshop-1\":true}" : "[]") +
                      ",\"secondaries\":\"{\\\"c\\\":{\\\"__addr\\\":\\\"" + ip +
                      "\\\",\\\"port\\\":" + std::to_string(port - 1) + "}}\"" +
                      ",\"host\":\"KU_abcdefgh\",\"season\":\"autumn\",\"desc\":\"";
    const std::string tail = "\"}";
    size_t pad =
        per_record > rec.size() + tail.size() + 1 ? per_record - rec.size() - tail.size() - 1 : 0;
    // Plain letters need no JSON escaping, so each one adds exactly one byte.
    for (size_t k = 0; k < pad; ++k) rec.push_back(static_cast<char>('a' + k % 26));
    rec += tail;
    if (i) out.push_back(',');
    out += rec;
  }
  out += "]}";
  return out;
}

// Returns the number after the key, or -1 if no line starts with it. stol skips the blanks before
// the number and stops at the unit behind it.
long ProcStatusKiB(const char* key) {
  std::ifstream f("/proc/self/status");
  std::string line;
  while (std::getline(f, line)) {
    if (line.rfind(key, 0) == 0) return std::stol(line.substr(std::string(key).size()));
  }
  return -1;
}

// Runs fn in a child process, so each measurement starts from the same heap and its peak
// resident size is its own.
template <typename Fn>
void Measure(const char* label, const std::string& data, Fn&& fn) {
  // Text still buffered here would be copied into the child by fork and printed a second time when
  // the child flushes.
  std::fflush(stdout);
  pid_t pid = fork();
  if (pid == 0) {
    std::ofstream("/proc/self/clear_refs") << "5";  // reset the peak to the current size
    long base_kib = ProcStatusKiB("VmRSS:");
    auto start = std::chrono::steady_clock::now();
    std::string detail = fn();
    double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    // The high-water mark still includes memory that fn has already freed on its return, which a
    // reading of the current size would miss.
    long peak_kib = ProcStatusKiB("VmHWM:");
    std::printf("%-28s %8.1f MB/s  %7.1f ms  peak +%6.1f MiB  %s (fresh process)\n", label,
                data.size() / secs / 1e6, secs * 1e3, (peak_kib - base_kib) / 1024.0,
                detail.c_str());
    std::fflush(stdout);
    // _exit skips the stdio cleanup of a normal exit, hence the flush just before it.
    _exit(0);
  }
  int status = 0;
  // Waiting keeps the measurements from running side by side and their lines in order.
  waitpid(pid, &status, 0);
}

}  // namespace

// Best of five runs in this process, after the first has warmed the heap.
template <typename Fn>
void Warm(const char* label, const std::string& data, Fn&& fn) {
  // The minimum is kept because other load on the machine can only lengthen a run.
  double best = 1e9;
  for (int i = 0; i < 5; ++i) {
    auto start = std::chrono::steady_clock::now();
    fn();
    best = std::min(
        best, std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
  }
  std::printf("%-28s %8.1f MB/s  %7.1f ms  (warm, best of 5)\n", label, data.size() / best / 1e6,
              best * 1e3);
}

int main() {
  const std::string data = Listing();
  std::printf("listing: %.1f MiB, %d records\n", data.size() / 1048576.0, kRecords);
  // Both lambdas destroy their parse result before returning, so the time to free it is part of
  // each figure.
  auto lobby = [&] {
    auto r = pellmora::lobby::ParseRooms(pellmora::base::Context::Background(), data, "eu-west-1");
    return std::to_string(r.entries.size()) + " rooms, " + std::to_string(r.skipped) + " skipped" +
           (r.err ? ", error " + r.err.Message() : std::string());
  };
  auto tree = [&] {
    boost::json::value v = boost::json::parse(data);
    return std::to_string(v.at("GET").as_array().size()) + " records";
  };
  // The forked measurements come first, while the heap the children inherit has not yet been grown
  // by the warm runs.
  Measure("lobby parser (ParseRooms)", data, lobby);
  Measure("Boost.JSON parse (tree)", data, tree);
  Warm("lobby parser (ParseRooms)", data, lobby);
  Warm("Boost.JSON parse (tree)", data, tree);
  return 0;
}
