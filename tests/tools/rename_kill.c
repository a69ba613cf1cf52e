/* Preloaded (LD_PRELOAD) into one run of a program on a lab node: the run dies with SIGKILL, as a power cut
 * ends it, at its N-th rename whose target lies under /etc/kubernetes/, before that rename happens. N is
 * KILL_AT_RENAME in the environment; without it, or with a value that is not a positive number, every rename
 * goes through. Before it dies the run appends "<pid> <n> <target>" to RENAME_KILL_LOG (set by the build),
 * so a test can tell where it stopped.
 * rename, renameat and renameat2 are counted when their target is an absolute path (the product names
 * kubeadm's files by absolute paths). A child the run starts inherits the environment and counts on its own.
 * Plain C with no library but the C library, like quick_pauses.c. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

static const char kWatched[] = "/etc/kubernetes/";

static long kill_at(void) {
  const char* text = getenv("KILL_AT_RENAME");
  if (text == NULL || *text == '\0') return 0;
  char* end = NULL;
  long n = strtol(text, &end, 10);
  return *end == '\0' && n > 0 ? n : 0;
}

static void note(long n, const char* target) {
  char line[4200];
  int len = snprintf(line, sizeof line, "%ld %ld %s\n", (long)getpid(), n, target);
  int fd = open(RENAME_KILL_LOG, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) return;
  if (len > 0 && write(fd, line, (size_t)len) < 0) {
    /* The run dies all the same. */
  }
  fsync(fd);
  close(fd);
}

/* Counts a rename to target; kills the process when it is the N-th under /etc/kubernetes/. */
static void count(const char* target) {
  static long seen = 0;
  const long n = kill_at();
  if (n == 0 || target == NULL || strncmp(target, kWatched, sizeof kWatched - 1) != 0) return;
  if (__atomic_add_fetch(&seen, 1, __ATOMIC_SEQ_CST) != n) return;
  note(n, target);
  kill(getpid(), SIGKILL);
  pause();
}

int rename(const char* from, const char* to) {
  int (*real)(const char*, const char*) = (int (*)(const char*, const char*))dlsym(RTLD_NEXT, "rename");
  count(to);
  return real(from, to);
}

int renameat(int from_dir, const char* from, int to_dir, const char* to) {
  int (*real)(int, const char*, int, const char*) =
      (int (*)(int, const char*, int, const char*))dlsym(RTLD_NEXT, "renameat");
  count(to);
  return real(from_dir, from, to_dir, to);
}

int renameat2(int from_dir, const char* from, int to_dir, const char* to, unsigned int flags) {
  int (*real)(int, const char*, int, const char*, unsigned int) =
      (int (*)(int, const char*, int, const char*, unsigned int))dlsym(RTLD_NEXT, "renameat2");
  count(to);
  return real(from_dir, from, to_dir, to, flags);
}
