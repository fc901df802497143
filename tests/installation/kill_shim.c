/* Preloaded into an uploader under test: ends the process with SIGKILL right
 * after a chosen call succeeded, the way a power cut or a crash would end it
 * between two steps. VELLIK_TEST_KILL="CALL:TEXT:N" kills after the Nth
 * successful CALL ("rename" counts rename and renameat2, or "mkdtemp") that
 * names a path containing TEXT. Without the variable the calls pass through. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

static int seen = 0;

static void after(const char* call, const char* a, const char* b) {
    const char* point = getenv("VELLIK_TEST_KILL");
    if (point == NULL) return;
    char want[32], text[512];
    int n = 0;
    if (sscanf(point, "%31[^:]:%511[^:]:%d", want, text, &n) != 3 || strcmp(want, call) != 0) return;
    if (strstr(a, text) == NULL && (b == NULL || strstr(b, text) == NULL)) return;
    if (++seen == n) kill(getpid(), SIGKILL);
}

int rename(const char* from, const char* to) {
    int (*real)(const char*, const char*) = (int (*)(const char*, const char*))dlsym(RTLD_NEXT, "rename");
    int result = real(from, to);
    if (result == 0) after("rename", from, to);
    return result;
}

int renameat2(int fromDir, const char* from, int toDir, const char* to, unsigned int flags) {
    int (*real)(int, const char*, int, const char*, unsigned int) =
        (int (*)(int, const char*, int, const char*, unsigned int))dlsym(RTLD_NEXT, "renameat2");
    int result = real(fromDir, from, toDir, to, flags);
    if (result == 0) after("rename", from, to);
    return result;
}

char* mkdtemp(char* pattern) {
    char* (*real)(char*) = (char* (*)(char*))dlsym(RTLD_NEXT, "mkdtemp");
    char* result = real(pattern);
    if (result != NULL) after("mkdtemp", result, NULL);
    return result;
}
