#include "Program.h"

int main(int argc, char** argv) { return Analyra::run(argc, argv); }
