/*
 * Hands the command line to run_program and returns its exit code.
 */
#include "control/driver.h"

int main(int argc, char** argv) { return tranship::run_program(argc, argv); }
