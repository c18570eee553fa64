#ifndef QK_RUNNER_NET_H
#define QK_RUNNER_NET_H

// The network part of `qk_runner demo`: a small CNN run as one compiled
// dynamic stream through the dynamic-network request, checked against a
// plain reference computed here.

namespace qk_runner {

// Runs the demo network on node 0 (open, at least 16 MiB of global memory)
// and reports each check through check().
void demo_network(void (*check)(bool ok, const char *what));

}  // namespace qk_runner

#endif
