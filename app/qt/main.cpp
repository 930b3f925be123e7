// SPDX-License-Identifier: MIT
#include "CorvaneMain.h"

// Passes the command line to RunCorvane; if it returns, main returns 0.
int main(int argc, char** argv) { RunCorvane(argc, argv); }
