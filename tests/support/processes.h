#pragma once

#include <sys/types.h>

// Whether the process is alive: neither gone nor a zombie waiting for its
// new parent to reap it.
bool running(pid_t pid);
