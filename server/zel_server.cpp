/*
 * Hands the command line to ServerMain and returns its exit code.
 */
#include "main_server.h"

int main(int argc, char** argv) { return zel_server::ServerMain(argc, argv); }
