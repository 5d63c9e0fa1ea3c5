/*
 * Passes the command line to program_main and returns its status.
 */
#include <orbilune/main/program.hpp>

int main(int argc, char** argv) { return orbilune::program_main(argc, argv); }
