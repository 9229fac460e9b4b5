// refuse: runs a program with some of its system calls answered by the
// kernel's seccomp filter instead of carried out, for the power-cut check,
// whose tool is linked statically (a preloaded library would not reach it).
//
//   refuse tmpfile PROGRAM ARGS...   opens asking for an unnamed file
//                                    (O_TMPFILE) fail with EOPNOTSUPP, as on
//                                    a file system without unnamed files
//   refuse flush PROGRAM ARGS...     fsync and fdatasync return success
//                                    without flushing anything: a tool that
//                                    forgot its flushes, which the check
//                                    must catch
//
// The filter is inherited across execve, so PROGRAM runs with it from its
// first instruction. Only x86-64 is handled: the check boots an x86-64
// kernel.
#define _GNU_SOURCE
#include <errno.h>
#include <fcntl.h>
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <stddef.h>
#include <stdio.h>
#include <string.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#define LOAD_NR BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(struct seccomp_data, nr))
#define LOAD_ARG_LOW(n) BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(struct seccomp_data, args[n]))
#define ALLOW BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW)
#define ANSWER(err) BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | (err))

// O_TMPFILE includes O_DIRECTORY; only the bit of its own tells it apart.
#define TMPFILE_BIT (O_TMPFILE & ~O_DIRECTORY)

static int install(struct sock_filter* code, unsigned short length) {
  struct sock_fprog program = {length, code};
  if (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) return -1;
  return prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program);
}

static int refuseUnnamedFiles(void) {
  struct sock_filter code[] = {
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(struct seccomp_data, arch)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, AUDIT_ARCH_X86_64, 1, 0),
      ALLOW,
      LOAD_NR,
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_open, 0, 2),
      LOAD_ARG_LOW(1),
      BPF_JUMP(BPF_JMP | BPF_JSET | BPF_K, TMPFILE_BIT, 4, 3),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_openat, 0, 2),
      LOAD_ARG_LOW(2),
      BPF_JUMP(BPF_JMP | BPF_JSET | BPF_K, TMPFILE_BIT, 1, 0),
      ALLOW,
      ANSWER(EOPNOTSUPP),
  };
  return install(code, sizeof code / sizeof code[0]);
}

static int skipFlushes(void) {
  struct sock_filter code[] = {
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(struct seccomp_data, arch)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, AUDIT_ARCH_X86_64, 1, 0),
      ALLOW,
      LOAD_NR,
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_fsync, 2, 0),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_fdatasync, 1, 0),
      ALLOW,
      ANSWER(0),
  };
  return install(code, sizeof code / sizeof code[0]);
}

int main(int argc, char** argv) {
  if (argc < 3) {
    fprintf(stderr, "usage: refuse tmpfile|flush PROGRAM [ARGS...]\n");
    return 2;
  }
  int status;
  if (strcmp(argv[1], "tmpfile") == 0) {
    status = refuseUnnamedFiles();
  } else if (strcmp(argv[1], "flush") == 0) {
    status = skipFlushes();
  } else {
    fprintf(stderr, "refuse: unknown call set %s\n", argv[1]);
    return 2;
  }
  if (status != 0) {
    perror("refuse: seccomp");
    return 2;
  }
  execv(argv[2], argv + 2);
  perror("refuse: execv");
  return 127;
}
