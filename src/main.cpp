// The velmaro executable: everything lives in the libraries.
#include "app/entry.h"

int main(int argc, char** argv) { return velmaro::run_main(argc, argv); }
