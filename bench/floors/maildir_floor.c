/* The Maildir floor: the least a durable Maildir delivery does. Standard
   input goes into a new file in DIR/tmp/ (64 KiB at a time), the file is
   flushed, moved into DIR/new/ and DIR/new/ is flushed.
   Usage: maildir_floor DIR  (DIR/tmp and DIR/new must exist) */
#define _GNU_SOURCE
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <sys/time.h>
#include <unistd.h>

static char buffer[65536];

static int fail(const char *what, const char *path)
{
    fprintf(stderr, "maildir_floor: %s %s: %s\n", what, path, strerror(errno));
    return 75;
}

int main(int argc, char **argv)
{
    if (argc != 2) {
        fputs("usage: maildir_floor DIR\n", stderr);
        return 64;
    }
    struct timeval now;
    gettimeofday(&now, NULL);
    char host[64] = "localhost";
    gethostname(host, sizeof host - 1);
    char name[128], tmp[4096], dst[4096], dir[4096];
    snprintf(name, sizeof name, "%lld.M%06ldP%ld.%s", (long long)now.tv_sec, (long)now.tv_usec,
             (long)getpid(), host);
    snprintf(tmp, sizeof tmp, "%s/tmp/%s", argv[1], name);
    snprintf(dst, sizeof dst, "%s/new/%s", argv[1], name);
    snprintf(dir, sizeof dir, "%s/new", argv[1]);

    int fd = open(tmp, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0) return fail("open", tmp);
    for (;;) {
        ssize_t got = read(0, buffer, sizeof buffer);
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) return fail("read", "stdin");
        if (got == 0) break;
        for (ssize_t done = 0; done < got;) {
            ssize_t put = write(fd, buffer + done, (size_t)(got - done));
            if (put < 0 && errno == EINTR) continue;
            if (put < 0) return fail("write", tmp);
            done += put;
        }
    }
    if (fsync(fd) != 0) return fail("fsync", tmp);
    if (close(fd) != 0) return fail("close", tmp);
    if (rename(tmp, dst) != 0) return fail("rename", tmp);
    int dfd = open(dir, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dfd < 0) return fail("open", dir);
    if (fsync(dfd) != 0) return fail("fsync", dir);
    close(dfd);
    return 0;
}
