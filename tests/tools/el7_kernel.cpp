// Runs a program as the kernel of an el7 node would: Linux 3.10, whatever kernel the machine runs.
// Usage: el7_kernel PROGRAM ARGS...
//
// Two things set in this process are kept across exec and inherited by every child the program starts:
// - a seccomp filter (installed with PR_SET_NO_NEW_PRIVS, so no privilege is needed for it) under which
//   every x86_64 system call that Linux numbered after 3.10 fails with ENOSYS, as on a kernel that does
//   not have it. The x86_64 table is numbered in the order the calls were added; 3.10's last two are
//   kcmp (312) and finit_module (313), so 314 (sched_setattr) and every number above it is newer:
//   sched_getattr, renameat2, seccomp, getrandom, memfd_create, kexec_file_load, bpf, execveat,
//   userfaultfd, membarrier, mlock2, copy_file_range, preadv2, pwritev2, pkey_*, statx, io_pgetevents,
//   rseq, the 424.. range (pidfd_send_signal, io_uring_setup/enter/register, open_tree, move_mount,
//   fsopen, fsconfig, fsmount, fspick, pidfd_open, clone3, close_range, openat2, pidfd_getfd,
//   faccessat2, process_madvise, epoll_pwait2, mount_setattr, quotactl_fd, landlock_*, memfd_secret,
//   process_mrelease, futex_waitv, set_mempolicy_home_node, cachestat, fchmodat2, ...), and the x32
//   numbers (which carry bit 30). Calls of other architectures (32-bit int 0x80) are left alone.
// - the UNAME26 personality: uname reports a 2.6.x release (2.6.6x on a 6.x kernel), below the 4.8 at
//   which OpenSSL stops trusting /dev/urandom and insists on getrandom.
// Exits 127 when the program cannot be started, 125 when the filter or personality cannot be set.
#include <errno.h>
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <stddef.h>
#include <sys/personality.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

namespace {

// The first x86_64 system call number that Linux 3.10 does not have.
constexpr unsigned kFirstAfter310 = 314;

bool InstallFilter() {
  sock_filter code[] = {
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, AUDIT_ARCH_X86_64, 0, 3),
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
      BPF_JUMP(BPF_JMP | BPF_JGE | BPF_K, kFirstAfter310, 0, 1),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | (ENOSYS & SECCOMP_RET_DATA)),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
  };
  sock_fprog prog{static_cast<unsigned short>(sizeof code / sizeof code[0]), code};
  if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) return false;
  // prctl rather than seccomp(2): the latter is itself one of the calls 3.10 lacks.
  return ::prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &prog, 0, 0) == 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fputs("usage: el7_kernel PROGRAM ARGS...\n", stderr);
    return 125;
  }
  if (::personality(static_cast<unsigned long>(PER_LINUX) | UNAME26) < 0) {
    std::fprintf(stderr, "el7_kernel: personality: %s\n", std::strerror(errno));
    return 125;
  }
  if (!InstallFilter()) {
    std::fprintf(stderr, "el7_kernel: seccomp filter: %s\n", std::strerror(errno));
    return 125;
  }
  ::execvp(argv[1], argv + 1);
  std::fprintf(stderr, "el7_kernel: %s: %s\n", argv[1], std::strerror(errno));
  return 127;
}
