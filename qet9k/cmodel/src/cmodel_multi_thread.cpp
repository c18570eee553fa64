// Engine context of a node. The engine threads are not running yet: these
// start and stop nothing.
#include "cmodel_memory.h"

void cmodel_multi_thread_cxt_init(int) {}

void cmodel_multi_thread_cxt_deinit(int) {}
