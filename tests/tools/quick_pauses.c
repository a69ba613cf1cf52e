/* Loaded into every program of a lab node (through the node's /etc/ld.so.preload): makes the product's
 * fixed pauses, which wait for nothing a lab can observe, one second long. They are
 *   - the gap between a member's two status answers in the etcd health check, 35 seconds (or a multiple),
 *   - the pause between the kubelet's daemon-reload and its restart in an upgrade, 15 seconds,
 * and are asked of nanosleep (the C++ library's sleep_for, coreutils' sleep) as whole seconds. Every
 * other pause (the product's polls and retries, whose number of attempts sets a deadline) is left as it
 * is. Each shortened pause appends "<pid> <program> <seconds>" to QUICK_PAUSES_LOG (set by the build), so
 * a lab can tell that it happened.
 * Plain C with no library but the C library, as it is loaded into every process the node starts. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <fcntl.h>
#include <stddef.h>
#include <stdio.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

static int fixed_pause(const struct timespec* req) {
  if (req == NULL || req->tv_nsec != 0 || req->tv_sec <= 0) return 0;
  return req->tv_sec == 15 || req->tv_sec % 35 == 0;
}

static void note(long seconds) {
  char program[64] = "?";
  int fd = open("/proc/self/comm", O_RDONLY | O_CLOEXEC);
  if (fd >= 0) {
    ssize_t n = read(fd, program, sizeof program - 1);
    program[n > 0 ? n : 0] = '\0';
    char* end = strchr(program, '\n');
    if (end != NULL) *end = '\0';
    close(fd);
  }
  char line[128];
  int len = snprintf(line, sizeof line, "%ld %s %ld\n", (long)getpid(), program, seconds);
  fd = open(QUICK_PAUSES_LOG, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) return;
  if (len > 0 && write(fd, line, (size_t)len) < 0) {
    /* The pause is shortened all the same. */
  }
  close(fd);
}

static const struct timespec* shortened(const struct timespec* req) {
  static const struct timespec one = {1, 0};
  if (!fixed_pause(req)) return req;
  note((long)req->tv_sec);
  return &one;
}

int nanosleep(const struct timespec* req, struct timespec* rem) {
  int (*real)(const struct timespec*, struct timespec*) =
      (int (*)(const struct timespec*, struct timespec*))dlsym(RTLD_NEXT, "nanosleep");
  return real(shortened(req), rem);
}

int clock_nanosleep(clockid_t clock, int flags, const struct timespec* req, struct timespec* rem) {
  int (*real)(clockid_t, int, const struct timespec*, struct timespec*) =
      (int (*)(clockid_t, int, const struct timespec*, struct timespec*))dlsym(RTLD_NEXT, "clock_nanosleep");
  /* A deadline (TIMER_ABSTIME) is not a pause of a length. */
  return real(clock, flags, (flags & TIMER_ABSTIME) ? req : shortened(req), rem);
}
