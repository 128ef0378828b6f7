// Program entry: the command line of the velmaro executable.
#pragma once

namespace velmaro {

// Runs the action selected by argv[1] and returns the exit status.
int run_main(int argc, char** argv);

} // namespace velmaro
