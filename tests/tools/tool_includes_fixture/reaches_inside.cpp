// A tool file that reaches past host_support.h: the include check must name it.
#include "core/keccak.h"
#include "host_support/host_support.h"
