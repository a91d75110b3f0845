// The entry of loader and of loader-check: takes the build's number, runs the one main that the
// build names (KRO_MAIN) and ends the process with its result.
#include "davirezar/check.h"
#include "davirezar/main.h"
#include "davirezar/version.h"
#include "kro_build_number.h"

int main(int argc, char** argv) {
  davirezar::set_build_number(KRO_BUILD_NUMBER);
  return KRO_MAIN(argc, argv);
}
