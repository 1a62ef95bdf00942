// SPDX-License-Identifier: Apache-2.0
// The io_uring ring of one loop thread, spoken to through the raw system
// calls: its queues shared with the kernel, the provided buffers, the
// connections' slots and the operations a turn queues (uring_ring.cpp). The
// loop's turns and natives are in uring_loop.cpp.
#pragma once
#include <linux/io_uring.h>
#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>
#include <sys/types.h>

#include <vector>

namespace halverin::uring {

// What a completion's user_data names: the operation's kind in the low byte,
// the slot (or a listener's tag) above it.
enum op_kind : uint64_t {
  kOpAccept = 1,
  kOpRecv = 2,
  kOpSend = 3,
  kOpFilePoll = 4,
  kOpWake = 5,
  kOpCancel = 6,
};
constexpr uint64_t user_data(op_kind kind, uint32_t id) { return (uint64_t{id} << 8) | kind; }

constexpr uint16_t kBufferGroup = 0;
// What one turn sends of a file before the other connections have theirs.
constexpr size_t kFileTurn = size_t{1} << 20;
constexpr uint32_t kMaxSlots = 1u << 24;

// Bytes waiting to be sent: the part in the kernel's hands (`flight`, not
// touched until its completion) and what the turns queued behind it.
struct out_buffer {
  char* data = nullptr;
  size_t len = 0;
  size_t cap = 0;

  // Room for `n` more bytes; false when memory ran out.
  bool grow(size_t n) {
    if (len + n <= cap) return true;
    size_t want = cap ? cap : 4096;
    while (want < len + n) want *= 2;
    void* grown = realloc(data, want);
    if (!grown) return false;
    data = static_cast<char*>(grown);
    cap = want;
    return true;
  }
  void release() {
    free(data);
    *this = out_buffer{};
  }
};

// One connection. Owned by the ring's thread; `inflight` counts the
// operations the kernel still holds, and a closed slot is given back for
// reuse only when it drops to zero.
struct slot_t {
  int fd = -1;
  bool open = false;
  bool receiving = false;  // a multishot receive is armed
  bool recv_wanted = false;
  bool sending = false;  // `flight` is in the kernel
  bool polling = false;  // a poll for room is armed for the file
  int inflight = 0;
  out_buffer flight;
  size_t flight_off = 0;
  out_buffer queued;
  int file_fd = -1;
  off_t file_at = 0;
  size_t file_left = 0;
};

struct ring_t {
  int fd = -1;
  void* sq_map = nullptr;
  size_t sq_map_len = 0;
  void* cq_map = nullptr;
  size_t cq_map_len = 0;
  io_uring_sqe* sqes = nullptr;
  size_t sqes_len = 0;
  unsigned* sq_head = nullptr;
  unsigned* sq_tail = nullptr;
  unsigned* sq_array = nullptr;
  unsigned sq_mask = 0;
  unsigned sq_entries = 0;
  unsigned* cq_head = nullptr;
  unsigned* cq_tail = nullptr;
  unsigned cq_mask = 0;
  io_uring_cqe* cqes = nullptr;
  unsigned sq_local_tail = 0;  // entries prepared, not yet published
  unsigned to_submit = 0;
  bool defer_taskrun = false;

  io_uring_buf_ring* bufs = nullptr;
  size_t bufs_len = 0;
  char* buf_mem = nullptr;
  unsigned buf_count = 0;
  unsigned buf_size = 0;
  uint16_t buf_tail = 0;

  int wake_fd = -1;
  uint64_t wake_value = 0;

  std::vector<slot_t> slots;
  std::vector<uint32_t> free_slots;
  // Descriptors of closed connections that entries not yet submitted still
  // name. Descriptor numbers are the process's: closed at once, a number could
  // go to another loop's accept before this ring submits, and a receive or
  // send meant for the closed connection would take or write the bytes of
  // that other one. They are closed once everything queued is submitted.
  std::vector<int> closing_fds;
  int listeners[64];
  int listener_count = 0;
  int used_slots = 0;
};

// The queues' indexes are shared with the kernel: it reads the tails we
// publish and we read the heads (and completion tail) it moves.
template <typename T>
T load_acquire(const T* p) {
  return __atomic_load_n(p, __ATOMIC_ACQUIRE);
}
template <typename T>
void store_release(T* p, T v) {
  __atomic_store_n(p, v, __ATOMIC_RELEASE);
}

int sys_enter(int fd, unsigned submit, unsigned min_complete, unsigned flags, const void* arg, size_t argsz);

// The submission queue: entries are prepared, published, and submitted by the next wait.
io_uring_sqe* next_sqe(ring_t* r);
void publish(ring_t* r);
// Closes the descriptors that waited for their entries to be submitted.
void close_submitted(ring_t* r);
// Enters the kernel to submit what is queued now, when the queue is full.
void flush_submissions(ring_t* r);

// The provided buffers: one given back, and the ring's tail published.
void give_buffer(ring_t* r, unsigned id);
void publish_buffers(ring_t* r);

// The operations a turn queues; false when the submission queue is full.
bool arm_accept(ring_t* r, int tag);
bool arm_recv(ring_t* r, uint32_t id);
bool arm_poll(ring_t* r, uint32_t id, int fd, op_kind kind, unsigned events);
void cancel(ring_t* r, uint64_t target);
bool submit_flight(ring_t* r, uint32_t id);

// Makes the ring; 0, or a negated errno. ring_unmap undoes it.
int ring_setup(ring_t* r, unsigned entries, unsigned buffers, unsigned buffer_size);
void ring_unmap(ring_t* r);

}  // namespace halverin::uring
