// run_as: runs a program as another user and group, by number, with no
// supplementary groups: the power-cut check's machine has no user database
// and its busybox no applet that switches users.
//
//   run_as UID GID PROGRAM ARGS...
#include <grp.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

int main(int argc, char** argv) {
  if (argc < 4) {
    fprintf(stderr, "usage: run_as UID GID PROGRAM [ARGS...]\n");
    return 2;
  }
  uid_t uid = (uid_t)strtoul(argv[1], NULL, 10);
  gid_t gid = (gid_t)strtoul(argv[2], NULL, 10);
  if (setgroups(0, NULL) != 0 || setgid(gid) != 0 || setuid(uid) != 0) {
    perror("run_as");
    return 2;
  }
  execv(argv[3], argv + 3);
  perror("run_as: execv");
  return 127;
}
