/*
 * Starts the core first, then returns the run's result as exit code.
 */
#include "cli/cli.h"
#include "convert/capability_probe.h"

int main(int argc, char** argv) {
    chenglan::start_core_or_exit(argv[0]);
    return chenglan::cli::run(argc, argv);
}
