/* mbox_floor.c - the least an mbox delivery can do, as a static program for
 * bench/mbox_rows to time beside quillpost.
 *
 *   mbox_floor MAILBOX [dotlock]
 *
 * Reads standard input to its end, opens MAILBOX for appending (created when
 * missing, mode 0600), takes a whole-file fcntl write lock (waiting), with
 * "dotlock" also makes MAILBOX.lock exclusively (holding "pid:host"), writes
 * a "From " line, the message and one empty line, flushes the file, removes
 * the dot-lock and closes. No quoting, no line-end work, no log: what is left
 * is the cost of the system calls any mbox writer makes.
 *
 * Built by bench/mbox_rows with `cc -O2 -static`; not part of the project's
 * build.
 */
#define _GNU_SOURCE
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/utsname.h>
#include <unistd.h>

static void die(const char *what)
{
    fprintf(stderr, "mbox_floor: %s: %s\n", what, strerror(errno));
    exit(75);
}

static void write_all(int fd, const char *bytes, size_t size)
{
    while (size > 0) {
        ssize_t n = write(fd, bytes, size);
        if (n < 0) {
            if (errno == EINTR) continue;
            die("write");
        }
        bytes += n;
        size -= (size_t)n;
    }
}

int main(int argc, char **argv)
{
    if (argc < 2) {
        fprintf(stderr, "usage: mbox_floor MAILBOX [dotlock]\n");
        return 64;
    }
    const int dotlock = argc > 2 && strcmp(argv[2], "dotlock") == 0;
    int box = open(argv[1], O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (box < 0) die("open");
    struct flock whole = {.l_type = F_WRLCK, .l_whence = SEEK_SET};
    if (fcntl(box, F_OFD_SETLKW, &whole) != 0) die("lock");
    char lockName[4096];
    if (dotlock) {
        snprintf(lockName, sizeof lockName, "%s.lock", argv[1]);
        int lock = open(lockName, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (lock < 0) die("dot-lock");
        struct utsname host;
        uname(&host);
        char holder[128];
        int n = snprintf(holder, sizeof holder, "%d:%s", (int)getpid(), host.nodename);
        write_all(lock, holder, (size_t)n);
        close(lock);
    }
    static const char lead[] = "From floor@bench.invalid Thu Jan  1 00:00:00 2026\n";
    write_all(box, lead, sizeof lead - 1);
    static char block[65536];
    for (;;) {
        ssize_t got = read(0, block, sizeof block);
        if (got < 0) {
            if (errno == EINTR) continue;
            die("read");
        }
        if (got == 0) break;
        write_all(box, block, (size_t)got);
    }
    write_all(box, "\n", 1);
    if (fsync(box) != 0) die("fsync");
    if (dotlock && unlink(lockName) != 0) die("unlink");
    if (close(box) != 0) die("close");
    return 0;
}
