#include "native/shell/quorvel_main.h"

int main() { return qv::QuorvelMain::main(); }
