/* The floor for message figures: a static program that does the least a sender must do.
 * It connects to 127.0.0.1:PORT, writes one frame (a 32-bit big-endian length, then
 * "__REPLY_TO__:FROM\nBODY\n"), and waits for the listener to close the connection, which is
 * how a listener acknowledges a frame it has taken.
 * Usage: frame_send PORT FROM BODY */
#include <arpa/inet.h>
#include <netinet/in.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

static int write_all(int fd, const char* p, size_t n) {
    while (n > 0) {
        ssize_t w = write(fd, p, n);
        if (w <= 0) return -1;
        p += w;
        n -= (size_t)w;
    }
    return 0;
}

int main(int argc, char** argv) {
    if (argc != 4) {
        fputs("usage: frame_send PORT FROM BODY\n", stderr);
        return 64;
    }
    char text[4096];
    int len = snprintf(text, sizeof text, "__REPLY_TO__:%s\n%s\n", argv[2], argv[3]);
    if (len < 0 || (size_t)len >= sizeof text) return 1;

    int fd = socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0) return 1;
    struct sockaddr_in addr;
    memset(&addr, 0, sizeof addr);
    addr.sin_family = AF_INET;
    addr.sin_port = htons((uint16_t)atoi(argv[1]));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(fd, (struct sockaddr*)&addr, sizeof addr) != 0) return 1;

    uint32_t be = htonl((uint32_t)len);
    if (write_all(fd, (const char*)&be, 4) != 0 || write_all(fd, text, (size_t)len) != 0) return 1;
    shutdown(fd, SHUT_WR);
    char sink[64];
    ssize_t r;
    while ((r = read(fd, sink, sizeof sink)) > 0) {
    }
    close(fd);
    return r == 0 ? 0 : 1;
}
