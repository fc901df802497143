/* Preloaded into an uploader under test: replaces a file right after the
 * program opened it, the way the game rewrites a save while the uploader
 * reads it. VELLIK_TEST_REWRITE="TEXT:REPLACEMENT" renames the file
 * REPLACEMENT over the first path containing TEXT that the program opens;
 * the opened descriptor still reads the old content, and the path then holds
 * the replacement with its own content and modification time. Without the
 * variable the calls pass through. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <fcntl.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

static int done = 0;

static void opened(const char* path, int fd) {
    const char* rule = getenv("VELLIK_TEST_REWRITE");
    if (fd < 0 || rule == NULL) return;
    const char* colon = strchr(rule, ':');
    if (colon == NULL) return;
    char text[512];
    size_t n = (size_t)(colon - rule);
    if (n >= sizeof text) return;
    memcpy(text, rule, n);
    text[n] = '\0';
    if (strstr(path, text) == NULL || !__sync_bool_compare_and_swap(&done, 0, 1)) return;
    rename(colon + 1, path);
}

static mode_t modeOf(int flags, va_list args) {
    return (flags & (O_CREAT | O_TMPFILE)) ? (mode_t)va_arg(args, int) : 0;
}

#define OPEN(name)                                                                              \
    int name(const char* path, int flags, ...) {                                               \
        va_list args;                                                                           \
        va_start(args, flags);                                                                  \
        mode_t mode = modeOf(flags, args);                                                      \
        va_end(args);                                                                           \
        int (*real)(const char*, int, ...) = (int (*)(const char*, int, ...))dlsym(RTLD_NEXT, #name); \
        int fd = real(path, flags, mode);                                                       \
        opened(path, fd);                                                                       \
        return fd;                                                                              \
    }

#define OPENAT(name)                                                                                      \
    int name(int dir, const char* path, int flags, ...) {                                                \
        va_list args;                                                                                     \
        va_start(args, flags);                                                                            \
        mode_t mode = modeOf(flags, args);                                                                \
        va_end(args);                                                                                     \
        int (*real)(int, const char*, int, ...) = (int (*)(int, const char*, int, ...))dlsym(RTLD_NEXT, #name); \
        int fd = real(dir, path, flags, mode);                                                            \
        opened(path, fd);                                                                                 \
        return fd;                                                                                        \
    }

OPEN(open)
OPEN(open64)
OPENAT(openat)
OPENAT(openat64)
