// A ps for Linux that answers "ps -axo pid=,ppid=,comm=" the way macOS does: one line per process
// with its id, its parent's id and the full path it was started as. Debian's ps cuts the command
// to the kernel's 15-character name, which would hide "dontstarve_steam" behind a long path.
#include <dirent.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>

namespace {

bool ReadSmallFile(const std::string& path, std::string* out) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  out->assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  if (out->size() > 1 << 20) out->resize(1 << 20);
  return true;
}

// Parent id from /proc/<pid>/stat; the command name there may hold spaces and parentheses, so
// the fields are read after the last ')'.
bool ParentOf(const std::string& dir, long* ppid, std::string* comm) {
  std::string stat;
  if (!ReadSmallFile(dir + "/stat", &stat)) return false;
  size_t open = stat.find('(');
  size_t close = stat.rfind(')');
  if (open == std::string::npos || close == std::string::npos || close < open) return false;
  *comm = stat.substr(open + 1, close - open - 1);
  char state = 0;
  if (std::sscanf(stat.c_str() + close + 1, " %c %ld", &state, ppid) != 2) return false;
  return true;
}

std::string NameOf(const std::string& dir, const std::string& comm) {
  std::string cmdline;
  std::string argv0;
  if (ReadSmallFile(dir + "/cmdline", &cmdline)) argv0 = cmdline.substr(0, cmdline.find('\0'));
  if (!argv0.empty() && argv0[0] == '/') return argv0;
  char buf[4096];
  ssize_t n = readlink((dir + "/exe").c_str(), buf, sizeof(buf) - 1);
  if (n > 0) {
    std::string exe(buf, static_cast<size_t>(n));
    const std::string deleted = " (deleted)";
    if (exe.size() > deleted.size() && exe.ends_with(deleted))
      exe.resize(exe.size() - deleted.size());
    return exe;
  }
  if (!argv0.empty()) return argv0;
  return comm;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3 || std::strcmp(argv[1], "-axo") != 0 ||
      std::strcmp(argv[2], "pid=,ppid=,comm=") != 0) {
    std::fprintf(stderr, "usage: ps -axo pid=,ppid=,comm=\n");
    return 1;
  }
  DIR* proc = opendir("/proc");
  if (proc == nullptr) {
    std::perror("ps: /proc");
    return 1;
  }
  std::string out;
  while (dirent* entry = readdir(proc)) {
    char* end = nullptr;
    long pid = std::strtol(entry->d_name, &end, 10);
    if (*entry->d_name == '\0' || *end != '\0' || pid <= 0) continue;
    std::string dir = std::string("/proc/") + entry->d_name;
    long ppid = 0;
    std::string comm;
    if (!ParentOf(dir, &ppid, &comm)) continue;  // the process ended meanwhile
    std::string name = NameOf(dir, comm);
    for (char& c : name) {
      if (c == '\n') c = ' ';
    }
    char head[48];
    std::snprintf(head, sizeof(head), "%5ld %5ld ", pid, ppid);
    out += head;
    out += name;
    out += '\n';
  }
  closedir(proc);
  std::fwrite(out.data(), 1, out.size(), stdout);
  return std::fflush(stdout) == 0 ? 0 : 1;
}
