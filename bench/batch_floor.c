/* batch_floor.c - the Maildir floor of bench/batch_rows: standard input
 * written into DIR/tmp/, flushed, moved into DIR/new/ and new/ flushed;
 * nothing else. Built static by the bench, run once per message. */
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/time.h>
#include <unistd.h>

int main(int argc, char** argv)
{
    if (argc != 2) return 2;
    char name[128], tmp[4096], fin[4096], buf[65536];
    struct timeval tv;
    gettimeofday(&tv, NULL);
    snprintf(name, sizeof name, "%ld.M%ldP%d.floor", (long)tv.tv_sec, (long)tv.tv_usec, (int)getpid());
    snprintf(tmp, sizeof tmp, "%s/tmp/%s", argv[1], name);
    snprintf(fin, sizeof fin, "%s/new/%s", argv[1], name);
    int fd = open(tmp, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0) return 1;
    for (;;) {
        ssize_t n = read(0, buf, sizeof buf);
        if (n < 0) return 1;
        if (n == 0) break;
        for (ssize_t off = 0; off < n;) {
            ssize_t w = write(fd, buf + off, (size_t)(n - off));
            if (w <= 0) return 1;
            off += w;
        }
    }
    if (fsync(fd) != 0 || close(fd) != 0) return 1;
    if (rename(tmp, fin) != 0) return 1;
    snprintf(tmp, sizeof tmp, "%s/new", argv[1]);
    int dir = open(tmp, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir < 0 || fsync(dir) != 0) return 1;
    return 0;
}
