// SPDX-License-Identifier: MIT
/* The system calls of one hook run with no JSON work: the floor the hook is
 * measured against. Ignores SIGXFSZ, reads standard input, creates
 * ~/.mothwatch, locks status.lock, defers SIGTERM, SIGINT and SIGHUP, reads
 * status.json, writes the same bytes to a temporary file (not flushed to the
 * disk, as the hook does not), renames it over status.json, lists the directory for
 * leftover temporary files, lets the signals through again, unlocks. */
#define _GNU_SOURCE
#include <dirent.h>
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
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
    signal(SIGXFSZ, SIG_IGN);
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
    mkdir(dir, 0700);
    int lfd = open(lock, O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600);
    if (lfd >= 0) flock(lfd, LOCK_EX);
    sigset_t ending, previous;
    sigemptyset(&ending);
    sigaddset(&ending, SIGTERM);
    sigaddset(&ending, SIGINT);
    sigaddset(&ending, SIGHUP);
    pthread_sigmask(SIG_BLOCK, &ending, &previous);
    size_t size = 0;
    char* bytes = NULL;
    int sfd = open(status, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (sfd >= 0) {
        bytes = readAll(sfd, &size);
        close(sfd);
    }
    int tfd = mkostemp(tmp, O_CLOEXEC);
    if (tfd >= 0) {
        fchmod(tfd, 0600);
        if (write(tfd, bytes ? bytes : "", size) == (ssize_t)size && close(tfd) == 0)
            rename(tmp, status);
        else
            unlink(tmp);
    }
    free(bytes);
    DIR* entries = opendir(dir);
    if (entries) {
        while (readdir(entries)) {
        }
        closedir(entries);
    }
    pthread_sigmask(SIG_SETMASK, &previous, NULL);
    if (lfd >= 0) {
        flock(lfd, LOCK_UN);
        close(lfd);
    }
    return 0;
}
