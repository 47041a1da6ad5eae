// The process entry: everything happens in korvane::run.
#include "shell/run.hpp"

int main(int argc, char** argv) { return korvane::run(argc, argv); }
