// SPDX-License-Identifier: Apache-2.0
// The ring itself: its system calls, the queues, the provided buffers, the
// operations and the set-up.
#include <errno.h>
#include <fcntl.h>
#include <linux/io_uring.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <sys/eventfd.h>
#include <sys/mman.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <new>
#include <vector>

#include "uring_ring.h"

namespace halverin::uring {

namespace {

int sys_setup(unsigned entries, io_uring_params* p) {
  return static_cast<int>(syscall(__NR_io_uring_setup, entries, p));
}
int sys_register(int fd, unsigned op, const void* arg, unsigned n) {
  return static_cast<int>(syscall(__NR_io_uring_register, fd, op, arg, n));
}

}  // namespace

int sys_enter(int fd, unsigned submit, unsigned min_complete, unsigned flags, const void* arg, size_t argsz) {
  return static_cast<int>(syscall(__NR_io_uring_enter, fd, submit, min_complete, flags, arg, argsz));
}

// ---- the submission and completion queues

io_uring_sqe* next_sqe(ring_t* r);

void publish(ring_t* r) {
  store_release(r->sq_tail, r->sq_local_tail);
}

// Closes the descriptors that waited for their entries to be submitted.
void close_submitted(ring_t* r) {
  if (r->to_submit > 0 || r->closing_fds.empty()) return;
  for (int fd : r->closing_fds) close(fd);
  r->closing_fds.clear();
}

// Enters the kernel to submit what is queued now, when the queue is full.
void flush_submissions(ring_t* r) {
  publish(r);
  unsigned flags = r->defer_taskrun ? IORING_ENTER_GETEVENTS : 0;
  while (r->to_submit > 0) {
    int n = sys_enter(r->fd, r->to_submit, 0, flags, nullptr, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EBUSY) break;  // completions first: the next wait submits
      break;
    }
    r->to_submit -= static_cast<unsigned>(n) < r->to_submit ? static_cast<unsigned>(n) : r->to_submit;
  }
}

io_uring_sqe* next_sqe(ring_t* r) {
  unsigned head = load_acquire(r->sq_head);
  if (r->sq_local_tail - head >= r->sq_entries) {
    flush_submissions(r);
    head = load_acquire(r->sq_head);
    if (r->sq_local_tail - head >= r->sq_entries) return nullptr;
  }
  unsigned index = r->sq_local_tail & r->sq_mask;
  io_uring_sqe* sqe = &r->sqes[index];
  memset(sqe, 0, sizeof(*sqe));
  r->sq_array[index] = index;
  r->sq_local_tail++;
  r->to_submit++;
  return sqe;
}

// ---- the provided buffers

// The entries are read as a plain array: in C++ the header's flexible array
// member sits behind an empty struct, 8 bytes off where the kernel reads it.
// The ring's tail overlays the first entry's last two bytes.
static_assert(sizeof(io_uring_buf) == 16 && offsetof(io_uring_buf_ring, tail) == 14, "the kernel's layout");

void give_buffer(ring_t* r, unsigned id) {
  io_uring_buf* b = reinterpret_cast<io_uring_buf*>(r->bufs) + (r->buf_tail & (r->buf_count - 1));
  b->addr = reinterpret_cast<uint64_t>(r->buf_mem + size_t{id} * r->buf_size);
  b->len = r->buf_size;
  b->bid = static_cast<uint16_t>(id);
  r->buf_tail++;
}

void publish_buffers(ring_t* r) {
  store_release(&r->bufs->tail, r->buf_tail);
}

// ---- operations

bool arm_accept(ring_t* r, int tag) {
  io_uring_sqe* sqe = next_sqe(r);
  if (!sqe) return false;
  sqe->opcode = IORING_OP_ACCEPT;
  sqe->fd = r->listeners[tag];
  sqe->ioprio = IORING_ACCEPT_MULTISHOT;
  sqe->accept_flags = SOCK_NONBLOCK | SOCK_CLOEXEC;
  sqe->user_data = user_data(kOpAccept, static_cast<uint32_t>(tag));
  return true;
}

bool arm_recv(ring_t* r, uint32_t id) {
  slot_t& s = r->slots[id];
  io_uring_sqe* sqe = next_sqe(r);
  if (!sqe) return false;
  sqe->opcode = IORING_OP_RECV;
  sqe->fd = s.fd;
  sqe->ioprio = IORING_RECV_MULTISHOT;
  sqe->flags = IOSQE_BUFFER_SELECT;
  sqe->buf_group = kBufferGroup;
  sqe->user_data = user_data(kOpRecv, id);
  s.receiving = true;
  s.inflight++;
  return true;
}

bool arm_poll(ring_t* r, uint32_t id, int fd, op_kind kind, unsigned events) {
  io_uring_sqe* sqe = next_sqe(r);
  if (!sqe) return false;
  sqe->opcode = IORING_OP_POLL_ADD;
  sqe->fd = fd;
  sqe->poll32_events = events;
  sqe->user_data = user_data(kind, id);
  return true;
}

void cancel(ring_t* r, uint64_t target) {
  io_uring_sqe* sqe = next_sqe(r);
  if (!sqe) return;
  sqe->opcode = IORING_OP_ASYNC_CANCEL;
  sqe->fd = -1;
  sqe->addr = target;
  sqe->user_data = user_data(kOpCancel, 0);
}

bool submit_flight(ring_t* r, uint32_t id) {
  slot_t& s = r->slots[id];
  io_uring_sqe* sqe = next_sqe(r);
  if (!sqe) return false;
  sqe->opcode = IORING_OP_SEND;
  sqe->fd = s.fd;
  sqe->addr = reinterpret_cast<uint64_t>(s.flight.data + s.flight_off);
  sqe->len = static_cast<uint32_t>(s.flight.len - s.flight_off);
  sqe->msg_flags = MSG_NOSIGNAL;
  sqe->user_data = user_data(kOpSend, id);
  s.sending = true;
  s.inflight++;
  return true;
}

// ---- set-up and tear-down

void ring_unmap(ring_t* r) {
  // The ring first: its requests end with it, and only then does the memory they used go.
  if (r->fd >= 0) close(r->fd);
  r->fd = -1;
  if (r->bufs) munmap(r->bufs, r->bufs_len);
  if (r->buf_mem) munmap(r->buf_mem, size_t{r->buf_count} * r->buf_size);
  if (r->sqes) munmap(r->sqes, r->sqes_len);
  if (r->cq_map && r->cq_map != r->sq_map) munmap(r->cq_map, r->cq_map_len);
  if (r->sq_map) munmap(r->sq_map, r->sq_map_len);
  if (r->wake_fd >= 0) close(r->wake_fd);
}

// Makes the ring; 0, or a negated errno.
int ring_setup(ring_t* r, unsigned entries, unsigned buffers, unsigned buffer_size) {
  io_uring_params p;
  memset(&p, 0, sizeof(p));
  // One thread submits and reaps: the kernel runs completion work only when
  // that thread asks for events, instead of interrupting it.
  p.flags = IORING_SETUP_SINGLE_ISSUER | IORING_SETUP_DEFER_TASKRUN | IORING_SETUP_CQSIZE | IORING_SETUP_CLAMP;
  p.cq_entries = entries * 4;
  r->fd = sys_setup(entries, &p);
  if (r->fd < 0 && errno == EINVAL) {
    memset(&p, 0, sizeof(p));
    p.flags = IORING_SETUP_CQSIZE | IORING_SETUP_CLAMP;
    p.cq_entries = entries * 4;
    r->fd = sys_setup(entries, &p);
  } else if (r->fd >= 0) {
    r->defer_taskrun = true;
  }
  if (r->fd < 0) return -errno;
  if (!(p.features & IORING_FEAT_SINGLE_MMAP) || !(p.features & IORING_FEAT_EXT_ARG) ||
      !(p.features & IORING_FEAT_NODROP)) {
    return -ENOSYS;
  }
  r->sq_map_len = p.sq_off.array + p.sq_entries * sizeof(unsigned);
  size_t cq_len = p.cq_off.cqes + p.cq_entries * sizeof(io_uring_cqe);
  if (cq_len > r->sq_map_len) r->sq_map_len = cq_len;
  void* map = mmap(nullptr, r->sq_map_len, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_POPULATE, r->fd, IORING_OFF_SQ_RING);
  if (map == MAP_FAILED) return -errno;
  r->sq_map = r->cq_map = map;
  char* base = static_cast<char*>(map);
  r->sq_head = reinterpret_cast<unsigned*>(base + p.sq_off.head);
  r->sq_tail = reinterpret_cast<unsigned*>(base + p.sq_off.tail);
  r->sq_mask = *reinterpret_cast<unsigned*>(base + p.sq_off.ring_mask);
  r->sq_entries = p.sq_entries;
  r->sq_array = reinterpret_cast<unsigned*>(base + p.sq_off.array);
  r->cq_head = reinterpret_cast<unsigned*>(base + p.cq_off.head);
  r->cq_tail = reinterpret_cast<unsigned*>(base + p.cq_off.tail);
  r->cq_mask = *reinterpret_cast<unsigned*>(base + p.cq_off.ring_mask);
  r->cqes = reinterpret_cast<io_uring_cqe*>(base + p.cq_off.cqes);
  r->sq_local_tail = *r->sq_tail;
  r->sqes_len = p.sq_entries * sizeof(io_uring_sqe);
  void* sqes = mmap(nullptr, r->sqes_len, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_POPULATE, r->fd, IORING_OFF_SQES);
  if (sqes == MAP_FAILED) return -errno;
  r->sqes = static_cast<io_uring_sqe*>(sqes);

  // The provided buffers: a power of two of them, as the buffer ring wants.
  unsigned count = 1;
  while (count < buffers && count < 32768) count <<= 1;
  r->buf_count = count;
  r->buf_size = buffer_size;
  r->bufs_len = count * sizeof(io_uring_buf);
  void* ring_mem = mmap(nullptr, r->bufs_len, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (ring_mem == MAP_FAILED) return -errno;
  r->bufs = static_cast<io_uring_buf_ring*>(ring_mem);
  void* mem = mmap(nullptr, size_t{count} * buffer_size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (mem == MAP_FAILED) {
    r->buf_mem = nullptr;
    return -errno;
  }
  r->buf_mem = static_cast<char*>(mem);
  io_uring_buf_reg reg;
  memset(&reg, 0, sizeof(reg));
  reg.ring_addr = reinterpret_cast<uint64_t>(r->bufs);
  reg.ring_entries = count;
  reg.bgid = kBufferGroup;
  if (sys_register(r->fd, IORING_REGISTER_PBUF_RING, &reg, 1) < 0) return -errno;
  for (unsigned i = 0; i < count; i++) give_buffer(r, i);
  publish_buffers(r);

  r->wake_fd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (r->wake_fd < 0) return -errno;
  if (!arm_poll(r, 0, r->wake_fd, kOpWake, POLLIN)) return -EBUSY;
  return 0;
}
}  // namespace halverin::uring
