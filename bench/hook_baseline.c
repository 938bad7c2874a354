// SPDX-License-Identifier: MIT
/* The system calls of one hook run with no JSON work: the floor the hook is
 * measured against. Reads standard input, creates ~/.mothwatch, locks
 * status.lock, reads status.json, writes the same bytes to a temporary file
 * (flushed to disk, as the hook does), renames it over status.json, unlocks. */
#define _GNU_SOURCE
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

static char* readAll(int fd, size_t* size) {
    size_t cap = 65536, len = 0;
    char* buf = malloc(cap);
    for (;;) {
        if (len == cap) buf = realloc(buf, cap *= 2);
        ssize_t n = read(fd, buf + len, cap - len);
        if (n <= 0) break;
        len += (size_t)n;
    }
    *size = len;
    return buf;
}

int main(void) {
    size_t inSize = 0;
    free(readAll(0, &inSize));
    const char* home = getenv("HOME");
    if (!home) return 0;
    char dir[3100], lock[3200], status[3200], tmp[3200];
    if (strlen(home) > 3000) return 0;
    if (snprintf(dir, sizeof dir, "%s/.mothwatch", home) < 0 ||
        snprintf(lock, sizeof lock, "%s/status.lock", dir) < 0 ||
        snprintf(status, sizeof status, "%s/status.json", dir) < 0 ||
        snprintf(tmp, sizeof tmp, "%s/.status.json.XXXXXX", dir) < 0)
        return 0;
    mkdir(dir, 0755);
    int lfd = open(lock, O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    if (lfd >= 0) flock(lfd, LOCK_EX);
    size_t size = 0;
    char* bytes = NULL;
    int sfd = open(status, O_RDONLY | O_CLOEXEC);
    if (sfd >= 0) {
        bytes = readAll(sfd, &size);
        close(sfd);
    }
    int tfd = mkostemp(tmp, O_CLOEXEC);
    if (tfd >= 0) {
        fchmod(tfd, 0644);
        if (write(tfd, bytes ? bytes : "", size) == (ssize_t)size && fsync(tfd) == 0 &&
            close(tfd) == 0)
            rename(tmp, status);
        else
            unlink(tmp);
    }
    free(bytes);
    if (lfd >= 0) {
        flock(lfd, LOCK_UN);
        close(lfd);
    }
    return 0;
}
