/* Starts a program as another account: drops the supplementary groups,
   then sets the group and the user, then execs. The bench runs as root and
   the Dovecot delivery agent refuses root without a user lookup; its time
   includes this one extra exec (timed on its own as "runas + exec floor").
   Usage: runas UID GID PROGRAM [ARG...] */
#define _GNU_SOURCE
#include <grp.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

int main(int argc, char **argv)
{
    if (argc < 4) {
        fputs("usage: runas UID GID PROGRAM [ARG...]\n", stderr);
        return 64;
    }
    const uid_t uid = (uid_t)strtoul(argv[1], NULL, 10);
    const gid_t gid = (gid_t)strtoul(argv[2], NULL, 10);
    if (setgroups(0, NULL) != 0 || setgid(gid) != 0 || setuid(uid) != 0) {
        perror("runas");
        return 71;
    }
    execv(argv[3], argv + 3);
    perror(argv[3]);
    return 127;
}
