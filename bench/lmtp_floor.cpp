// The Maildir floor for bench/lmtp_bench: what any durable Maildir delivery
// must do per message, and nothing else. For each message: create a new file
// in tmp/, write the message, fsync it, rename it into new/, fsync new/.
//
//   lmtp_floor MAILDIR MESSAGE-FILE COUNT
//
// Prints the wall time of the COUNT deliveries in seconds.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

int main(int argc, char** argv)
{
    if (argc != 4) {
        std::fprintf(stderr, "usage: lmtp_floor MAILDIR MESSAGE-FILE COUNT\n");
        return 64;
    }
    const std::string maildir = argv[1];
    const long count = std::atol(argv[3]);
    std::string message;
    {
        const int in = ::open(argv[2], O_RDONLY);
        char buffer[65536];
        ssize_t n = 0;
        while (in >= 0 && (n = ::read(in, buffer, sizeof buffer)) > 0) message.append(buffer, static_cast<std::size_t>(n));
        if (in >= 0) ::close(in);
    }
    const int newDir = ::open((maildir + "/new").c_str(), O_RDONLY | O_DIRECTORY);
    if (newDir < 0) return 1;
    const auto start = std::chrono::steady_clock::now();
    for (long i = 0; i < count; ++i) {
        const std::string name = "floor." + std::to_string(::getpid()) + "." + std::to_string(i);
        const std::string tmp = maildir + "/tmp/" + name;
        const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0600);
        if (fd < 0 || ::write(fd, message.data(), message.size()) != static_cast<ssize_t>(message.size()) ||
            ::fsync(fd) != 0 || ::close(fd) != 0) {
            return 1;
        }
        if (::rename(tmp.c_str(), (maildir + "/new/" + name).c_str()) != 0 || ::fsync(newDir) != 0) return 1;
    }
    const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
    std::printf("%.6f\n", took.count());
    return 0;
}
