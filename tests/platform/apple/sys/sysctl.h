// Stand-in: the one sysctl call of macOS's <sys/sysctl.h>.
#pragma once
#include <stddef.h>

int sysctlbyname(const char* name, void* oldp, size_t* oldlenp, void* newp, size_t newlen);
