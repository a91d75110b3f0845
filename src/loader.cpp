// The entry of loader and of loader-check: runs the one main that the build names (KRO_MAIN) and
// ends the process with its result.
#include "davirezar/check.h"
#include "davirezar/main.h"

int main(int argc, char** argv) { return KRO_MAIN(argc, argv); }
