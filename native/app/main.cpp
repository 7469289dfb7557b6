#include "native/shell/quorvel_main.h"

int main(int argc, char** argv) { return qv::QuorvelMain::main(argc, argv); }
