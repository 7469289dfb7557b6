/*
 * Passes the process arguments to QuorvelMain::main through runStoppingOnThreadFailure and returns
 * its result.
 */
#include "native/shell/quorvel_main.h"
#include "native/shell/thread_failure.h"

int main(int argc, char** argv) { return qv::runStoppingOnThreadFailure(qv::QuorvelMain::main, argc, argv); }
