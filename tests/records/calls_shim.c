/* Preloaded into an uploader under test: appends every fsync, fdatasync and
 * rename the program makes to the file named by VELLIK_TEST_CALLS, one line
 * each in the order they were made: "fsync PATH" with the path behind the
 * descriptor, "rename FROM TO" with the paths as given. Without the variable
 * the calls pass through unrecorded. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <fcntl.h>
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

static pthread_mutex_t lock = PTHREAD_MUTEX_INITIALIZER;

static void record(const char* call, const char* a, const char* b) {
    const char* file = getenv("VELLIK_TEST_CALLS");
    if (file == NULL) return;
    char line[8192];
    int n = b ? snprintf(line, sizeof line, "%s %s %s\n", call, a, b) : snprintf(line, sizeof line, "%s %s\n", call, a);
    if (n < 0 || (size_t)n >= sizeof line) return;
    pthread_mutex_lock(&lock);
    int fd = open(file, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
    if (fd >= 0) {
        if (write(fd, line, (size_t)n) != n) { /* the test sees the line missing */ }
        close(fd);
    }
    pthread_mutex_unlock(&lock);
}

static void recordDescriptor(const char* call, int fd) {
    char link[64], path[4096];
    snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
    ssize_t n = readlink(link, path, sizeof path - 1);
    if (n < 0) return;
    path[n] = '\0';
    record(call, path, NULL);
}

int fsync(int fd) {
    int (*real)(int) = (int (*)(int))dlsym(RTLD_NEXT, "fsync");
    recordDescriptor("fsync", fd);
    return real(fd);
}

int fdatasync(int fd) {
    int (*real)(int) = (int (*)(int))dlsym(RTLD_NEXT, "fdatasync");
    recordDescriptor("fsync", fd);
    return real(fd);
}

int rename(const char* from, const char* to) {
    int (*real)(const char*, const char*) = (int (*)(const char*, const char*))dlsym(RTLD_NEXT, "rename");
    int result = real(from, to);
    if (result == 0) record("rename", from, to);
    return result;
}

int renameat(int fromDir, const char* from, int toDir, const char* to) {
    int (*real)(int, const char*, int, const char*) = (int (*)(int, const char*, int, const char*))dlsym(RTLD_NEXT, "renameat");
    int result = real(fromDir, from, toDir, to);
    if (result == 0) record("rename", from, to);
    return result;
}

int renameat2(int fromDir, const char* from, int toDir, const char* to, unsigned int flags) {
    int (*real)(int, const char*, int, const char*, unsigned int) =
        (int (*)(int, const char*, int, const char*, unsigned int))dlsym(RTLD_NEXT, "renameat2");
    int result = real(fromDir, from, toDir, to, flags);
    if (result == 0) record("rename", from, to);
    return result;
}
