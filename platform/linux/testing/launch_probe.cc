// Started by the launcher tests: writes what the process was given (arguments, identity,
// folder, environment, descriptors, signal state) as "key=value" lines into the FIFO
// "probe.fifo" of its current folder, where the test waits for them.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <string>

extern char** environ;

int main(int argc, char** argv) {
  std::string out;
  auto line = [&out](const std::string& key, const std::string& value) {
    out += key + "=" + value + "\n";
  };
  for (int i = 0; i < argc; ++i) line("arg", argv[i]);
  line("uid", std::to_string(getuid()));
  line("euid", std::to_string(geteuid()));
  line("gid", std::to_string(getgid()));
  line("egid", std::to_string(getegid()));
  gid_t groups[256];
  int count = getgroups(256, groups);
  for (int i = 0; i < count; ++i) line("group", std::to_string(groups[i]));
  char cwd[4096];
  if (getcwd(cwd, sizeof cwd) != nullptr) line("cwd", cwd);
  for (char** e = environ; *e != nullptr; ++e) line("env", *e);
  line("sid", std::to_string(getsid(0)));
  line("pgid", std::to_string(getpgid(0)));
  char mask[8];
  std::snprintf(mask, sizeof mask, "%03o", static_cast<unsigned>(umask(0)));
  line("umask", mask);

  // Open descriptors other than the one reading the list.
  if (DIR* dir = opendir("/proc/self/fd")) {
    while (dirent* entry = readdir(dir)) {
      if (entry->d_name[0] == '.' || std::stoi(entry->d_name) == dirfd(dir)) continue;
      char target[4096];
      std::string link = std::string("/proc/self/fd/") + entry->d_name;
      ssize_t n = readlink(link.c_str(), target, sizeof target - 1);
      line("fd", std::string(entry->d_name) + " " + std::string(target, n > 0 ? n : 0));
    }
    closedir(dir);
  }
  std::ifstream status("/proc/self/status");
  for (std::string s; std::getline(status, s);) {
    if (s.rfind("SigBlk:", 0) == 0 || s.rfind("SigIgn:", 0) == 0) {
      line(s.substr(0, 6), s.substr(s.find_first_not_of(" \t", 7)));
    }
  }

  int fifo = open("probe.fifo", O_WRONLY | O_CLOEXEC);
  if (fifo < 0) return 1;
  ssize_t written = write(fifo, out.data(), out.size());
  close(fifo);
  return written == static_cast<ssize_t>(out.size()) ? 0 : 1;
}
