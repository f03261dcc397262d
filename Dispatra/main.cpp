#include "Program.h"

int main(int argc, char** argv) { return Dispatra::run(argc, argv); }
