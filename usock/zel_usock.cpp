/*
 * Hands the process arguments to UsockMain and returns its result as the exit status.
 */
#include "main_u.h"

int main(int argc, char** argv) { return UsockMain(argc, argv); }
