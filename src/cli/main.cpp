/*
 * Hands the command line and the real mode entries to DispatchCommandLine.
 */
#include "cli/dispatch.h"

int main(int argc, char** argv) {
    return DispatchCommandLine(argc, argv, kToolModes);
}
