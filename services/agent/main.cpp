/*
 * Passes the command line to runMain, whose result becomes the exit status.
 */
#include "startup/run.h"

int main(int argc, char** argv) { return halvestra::runMain(argc, argv); }
