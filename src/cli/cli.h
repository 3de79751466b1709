// chenglan-cli: the conversion and LIVP engines driven from the command line.
#pragma once

namespace chenglan::cli {

// Parses the arguments, runs the command and returns the process's exit status.
int run(int argc, char** argv);

} // namespace chenglan::cli
