/*
 * Hands the arguments to Featrix::run and exits with its result.
 */
#include "Program.h"

int main(int argc, char** argv) { return Featrix::run(argc, argv); }
