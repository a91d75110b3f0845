// The supervisor's entry: runs main and ends the process with its result.
#include "davirezar/main.h"

int main(int argc, char** argv) { return davirezar::main(argc, argv); }
