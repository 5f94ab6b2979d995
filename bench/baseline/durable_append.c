/* A reference for stored messages: the least a program can do to keep a message through a
 * power cut. It appends one line to FILE and waits for the disk (fdatasync).
 * Usage: durable_append FILE TEXT */
#include <fcntl.h>
#include <string.h>
#include <unistd.h>

int main(int argc, char** argv) {
    if (argc != 3) return 64;
    int fd = open(argv[1], O_WRONLY | O_CREAT | O_APPEND, 0600);
    if (fd < 0) return 1;
    size_t n = strlen(argv[2]);
    int ok = write(fd, argv[2], n) == (ssize_t)n && write(fd, "\n", 1) == 1 && fdatasync(fd) == 0;
    return close(fd) == 0 && ok ? 0 : 1;
}
