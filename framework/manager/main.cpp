// The package's SMUX peer manager; built once per package.
#include "framework/manager/manager.h"

int main() { return manager_main(); }
