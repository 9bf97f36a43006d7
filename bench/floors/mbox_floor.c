/* The mbox floor: the least a locked, durable mbox delivery does. The
   mailbox is opened for appending and locked with fcntl (waiting for the
   lock), the envelope line, standard input (64 KiB at a time) and the
   blank line that ends a message are appended, the file is flushed and
   unlocked. No From quoting and no dot-lock: a floor, not a delivery agent.
   Usage: mbox_floor MBOX SENDER */
#define _GNU_SOURCE
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

static char buffer[65536];

static int fail(const char *what, const char *path)
{
    fprintf(stderr, "mbox_floor: %s %s: %s\n", what, path, strerror(errno));
    return 75;
}

static int put(int fd, const char *data, size_t size, const char *path)
{
    for (size_t done = 0; done < size;) {
        ssize_t n = write(fd, data + done, size - done);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return fail("write", path);
        done += (size_t)n;
    }
    return 0;
}

static const char *const kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
static const char *const kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                      "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

int main(int argc, char **argv)
{
    if (argc != 3) {
        fputs("usage: mbox_floor MBOX SENDER\n", stderr);
        return 64;
    }
    const char *path = argv[1];
    int fd = open(path, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) return fail("open", path);
    struct flock lock = {.l_type = F_WRLCK, .l_whence = SEEK_SET};
    while (fcntl(fd, F_SETLKW, &lock) != 0) {
        if (errno != EINTR) return fail("lock", path);
    }
    /* the envelope date in UTC, computed here: glibc's gmtime reads the
       time-zone file, which a floor has no need of */
    const long long now = (long long)time(NULL);
    const long long days = now / 86400, secs = now % 86400;
    const long long z = days + 719468, era = z / 146097, doe = z - era * 146097;
    const long long yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const long long doy = doe - (365 * yoe + yoe / 4 - yoe / 100), mp = (5 * doy + 2) / 153;
    const int mday = (int)(doy - (153 * mp + 2) / 5 + 1), mon = (int)(mp < 10 ? mp + 2 : mp - 10);
    const long long year = yoe + era * 400 + (mon < 2);
    size_t used = (size_t)snprintf(buffer, sizeof buffer, "From %s %s %s %2d %02d:%02d:%02d %lld\n", argv[2],
                                   kDays[(days + 4) % 7], kMonths[mon], mday, (int)(secs / 3600),
                                   (int)(secs / 60 % 60), (int)(secs % 60), year);
    /* one byte stays free for the blank line that ends the message */
    for (;;) {
        ssize_t got = read(0, buffer + used, sizeof buffer - 1 - used);
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) return fail("read", "stdin");
        if (got == 0) break;
        used += (size_t)got;
        if (used == sizeof buffer - 1) {
            if (put(fd, buffer, used, path)) return 75;
            used = 0;
        }
    }
    buffer[used++] = '\n';
    if (put(fd, buffer, used, path)) return 75;
    if (fsync(fd) != 0) return fail("fsync", path);
    lock.l_type = F_UNLCK;
    fcntl(fd, F_SETLK, &lock);
    if (close(fd) != 0) return fail("close", path);
    return 0;
}
