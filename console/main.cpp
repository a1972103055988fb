/*
 * Passes the arguments to main_program and returns its result as exit status.
 */
#include "console/console.h"

int main(int argc, char** argv) { return quoll::console::main_program(argc, argv); }
