#ifndef QK_HOST_H
#define QK_HOST_H

// The host runtime: drives one chip node of the model library through the
// library's exported interface only, as a host program does.
//
//   qk_host_open(0, 16 << 20);                 // model, firmware thread, ready word
//   qk_host_s2d(0, addr, in, len);             // inputs into global memory
//   int32_t r = qk_host_request(0, id, &rec, sizeof(rec));   // post + poll
//   qk_host_d2s(0, out, addr, len);            // results back
//   qk_host_close(0);                          // quit, end of the loop, deinit
//
// Requests may also be posted back to back (qk_host_post) and polled later
// (qk_host_poll, once per posted request, in order). Functions returning int
// give 0 on success and -1, after a message on standard error, on a refusal;
// nothing is posted or copied when they refuse. Refused are, among others, a
// node index outside the model's nodes, a second qk_host_open of an open node
// (or of a node whose firmware thread another caller started), and every
// post, poll, request or close of a node that is not open (never opened, or
// closed already). A node released by cmodel_deinit behind qk_host's back
// counts as closed: its next qk_host_open starts it afresh.
//
// Threads: several host threads may call qk_host_request on one node at the
// same time. Each node's posting (write pointer read, ring words, pointer
// publish), completion wait, copies, open and close are serialised by a lock
// of the node, and a request holds it from its post to its completion, so
// every caller gets the result of its own request; requests of different
// threads are served one after another. qk_host_post and qk_host_poll take
// the same lock each, but a completion is not tied to the thread that posted:
// posting back to back and polling later is for one thread per node. A close
// serves every request posted before it; a call that comes after it is
// refused. Not safe: calling the library's own node functions (cmodel_deinit,
// the share registers, the ring words) on a node that qk_host drives from
// another thread, and copying with qk_host_s2d / qk_host_d2s bytes that a
// request posted with qk_host_post and not yet polled reads or writes.

#include <stddef.h>
#include <stdint.h>

// Opens the node: cmodel_init with the global-memory size, the firmware
// thread, and the wait for its ready word.
int qk_host_open(int node_idx, uint64_t global_mem_size);

// Posts one request: the payload (a multiple of 4 bytes, at most 4084) is
// written into the ring behind the write pointer, waiting for room while
// unread messages occupy it, and then the write pointer is advanced. The quit
// id is refused (qk_host_close posts it).
int qk_host_post(int node_idx, uint32_t api_id, const void *payload, uint32_t bytes);

// Waits for the next completion and returns the router's result of the
// latest served request (0, or an error code such as 1008 or 1004); -1 when
// the node is not open.
int32_t qk_host_poll(int node_idx);

// The kept count that the latest served request reporting one left in share
// register 3 (detection requests); read after qk_host_poll.
uint32_t qk_host_result_count(int node_idx);

// qk_host_post and qk_host_poll; a refused post gives -1.
int32_t qk_host_request(int node_idx, uint32_t api_id, const void *payload, uint32_t bytes);

// True when the node is initialised and [addr, addr + len) lies inside its
// global memory.
bool qk_host_global_range_ok(int node_idx, uint64_t addr, uint64_t len);

// Copies into and out of global memory; a range outside it is refused.
int qk_host_s2d(int node_idx, uint64_t dst_addr, const void *src, uint64_t len);
int qk_host_d2s(int node_idx, void *dst, uint64_t src_addr, uint64_t len);

// Posts the quit message, waits until the firmware has read every message
// and its thread has ended, then releases the node (cmodel_deinit).
int qk_host_close(int node_idx);

#endif
