#include "core/report_lock.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

int LockReport(const std::string& annotationPath) {
    // O_NONBLOCK: a FIFO planted under the name must not hold the run.
    int fd = open(annotationPath.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
    if (fd < 0) return -1;
    int locked;
    do {
        locked = flock(fd, LOCK_EX | LOCK_NB);
    } while (locked != 0 && errno == EINTR);
    struct stat opened, named;
    // The holder before us may have deleted or replaced the report: a lock on
    // a file no longer at that path protects nothing.
    if (locked != 0 || fstat(fd, &opened) != 0 || !S_ISREG(opened.st_mode) ||
        opened.st_nlink == 0 || stat(annotationPath.c_str(), &named) != 0 ||
        named.st_dev != opened.st_dev || named.st_ino != opened.st_ino) {
        close(fd);
        return -1;
    }
    return fd;
}

void UnlockReport(int fd) {
    if (fd >= 0) close(fd);
}
