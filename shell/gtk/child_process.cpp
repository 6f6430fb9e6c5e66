#include "gtk/child_process.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <vector>

namespace shellgtk {

bool SpawnChild(const std::string& program, const std::string& dir,
                const shellcore::Environment& env, Child* child, std::string* error) {
  // Everything the child needs is built before fork: after it only async-signal-safe calls.
  std::vector<std::string> envStrings;
  envStrings.reserve(env.size());
  for (const auto& [k, v] : env) envStrings.push_back(k + "=" + v);
  std::vector<char*> envp;
  for (auto& s : envStrings) envp.push_back(s.data());
  envp.push_back(nullptr);
  std::string prog = program;
  char* argv[] = {prog.data(), nullptr};

  int out[2], status[2];
  if (pipe2(out, O_CLOEXEC) != 0) {
    *error = std::strerror(errno);
    return false;
  }
  if (pipe2(status, O_CLOEXEC) != 0) {
    *error = std::strerror(errno);
    close(out[0]);
    close(out[1]);
    return false;
  }
  pid_t parent = getpid();
  pid_t pid = fork();
  if (pid < 0) {
    *error = std::strerror(errno);
    for (int fd : {out[0], out[1], status[0], status[1]}) close(fd);
    return false;
  }
  if (pid == 0) {
    // SIGTERM, not SIGKILL: the service then shuts its audio down cleanly.
    prctl(PR_SET_PDEATHSIG, SIGTERM);
    if (getppid() != parent) _exit(1);  // the shell died before the line above took effect
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    int err = 0;
    if (dup2(out[1], STDOUT_FILENO) < 0 || dup2(out[1], STDERR_FILENO) < 0) err = errno;
    if (err == 0 && chdir(dir.c_str()) != 0) err = errno;
    if (err == 0) {
      execve(prog.c_str(), argv, envp.data());
      err = errno;
    }
    ssize_t ignored = write(status[1], &err, sizeof err);
    (void)ignored;
    _exit(127);
  }
  close(out[1]);
  close(status[1]);
  int err = 0;
  ssize_t n;
  do {
    n = read(status[0], &err, sizeof err);
  } while (n < 0 && errno == EINTR);
  close(status[0]);
  if (n == static_cast<ssize_t>(sizeof err)) {
    *error = std::strerror(err);
    close(out[0]);
    // The failed child has exited already (or is about to); reap it here, nothing else will.
    while (waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
    }
    return false;
  }
  child->pid = pid;
  child->output = out[0];
  return true;
}

std::string ExecutableDirectory() {
  char buf[PATH_MAX];
  ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n <= 0) return ".";
  std::string path(buf, static_cast<size_t>(n));
  size_t slash = path.rfind('/');
  return slash == std::string::npos ? "." : (slash == 0 ? "/" : path.substr(0, slash));
}

}  // namespace shellgtk
