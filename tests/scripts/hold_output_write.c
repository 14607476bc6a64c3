/* Preloaded into the host by signal_cleanup.sh: holds the command at its first
 * write to a temporary output file (".NAME.quarrytone-XXXXXX") until a signal
 * has been handled, so that a signal lands in the middle of a decode that
 * would otherwise finish before the script could send it.
 *
 * On that first write it creates the file named by $QT_HOLD_MARKER, then
 * waits in pause(), which returns once a signal handler has run; the write
 * then goes on as asked. Every other write passes straight through. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

static int held = 0;

static int isTemporaryOutput(int fd) {
    char link[64];
    char path[4096];
    snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
    const ssize_t n = readlink(link, path, sizeof path - 1);
    if (n <= 0) return 0;
    path[n] = '\0';
    return strstr(path, ".quarrytone-") != NULL;
}

ssize_t write(int fd, const void* data, size_t size) {
    static ssize_t (*next)(int, const void*, size_t) = NULL;
    if (next == NULL) next = (ssize_t(*)(int, const void*, size_t))dlsym(RTLD_NEXT, "write");
    if (!held && fd > 2 && isTemporaryOutput(fd)) {
        held = 1;
        const char* marker = getenv("QT_HOLD_MARKER");
        if (marker != NULL) {
            const int m = open(marker, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
            if (m >= 0) close(m);
        }
        pause();
    }
    return next(fd, data, size);
}
