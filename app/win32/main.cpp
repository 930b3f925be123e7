// SPDX-License-Identifier: MIT
#include "CorvaneMain.h"

// RunCorvane is [[noreturn]] and sets the exit code itself, so no return statement follows.
int WINAPI wWinMain(HINSTANCE, HINSTANCE, PWSTR, int) { RunCorvane(); }
