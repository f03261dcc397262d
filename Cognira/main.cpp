/*
 * Hands the command line to Cognira::run and returns its result as exit status.
 */
#include "Program.h"

int main(int argc, char** argv) { return Cognira::run(argc, argv); }
