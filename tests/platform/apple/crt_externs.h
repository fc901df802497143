// Stand-in: the program's arguments and environment as macOS declares them.
#pragma once
extern "C" {
int* _NSGetArgc(void);
char*** _NSGetArgv(void);
char*** _NSGetEnviron(void);
}
