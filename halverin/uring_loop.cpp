// SPDX-License-Identifier: Apache-2.0
// The loops' io_uring backend (Linux): one ring per loop thread, spoken to
// through the raw system calls. A turn of the loop queues its sends as
// submission entries and enters the kernel once, to submit them and to wait
// for the completions: accepts (multishot, per listener), receives (multishot,
// into a ring of provided buffers that are given back as soon as their bytes
// are copied out) and sends. Large files go out with sendfile from the ring's
// thread whenever a poll of the ring says the socket has room.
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

#include "com_quendo_jni_UringLoopJni.h"
#include "halverin_os.h"

namespace {

constexpr jint kAccepted = com_quendo_jni_UringLoopJni_ACCEPTED;
constexpr jint kReceived = com_quendo_jni_UringLoopJni_RECEIVED;
constexpr jint kSent = com_quendo_jni_UringLoopJni_SENT;
constexpr jint kAcceptStopped = com_quendo_jni_UringLoopJni_ACCEPT_STOPPED;
static_assert(com_quendo_jni_UringLoopJni_UNAVAILABLE == -ENOSYS, "unavailable is -ENOSYS");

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

int sys_setup(unsigned entries, io_uring_params* p) {
  return static_cast<int>(syscall(__NR_io_uring_setup, entries, p));
}
int sys_enter(int fd, unsigned submit, unsigned min_complete, unsigned flags, const void* arg, size_t argsz) {
  return static_cast<int>(syscall(__NR_io_uring_enter, fd, submit, min_complete, flags, arg, argsz));
}
int sys_register(int fd, unsigned op, const void* arg, unsigned n) {
  return static_cast<int>(syscall(__NR_io_uring_register, fd, op, arg, n));
}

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

ring_t* as_ring(jlong h) { return reinterpret_cast<ring_t*>(h); }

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

void close_file(slot_t& s) {
  if (s.file_fd >= 0) close(s.file_fd);
  s.file_fd = -1;
  s.file_left = 0;
}

// The outcome of moving a slot's output along.
enum class out_state { kBusy, kDone, kFailed };

// Sends the file's next bytes with sendfile, up to one turn's share; true
// while it goes on (a poll for room armed), false when it failed.
out_state send_file_part(ring_t* r, uint32_t id, int* err) {
  slot_t& s = r->slots[id];
  size_t budget = kFileTurn;
  while (s.file_left > 0 && budget > 0) {
    size_t want = s.file_left < budget ? s.file_left : budget;
    ssize_t n = sendfile(s.fd, s.file_fd, &s.file_at, want);
    if (n > 0) {
      s.file_left -= static_cast<size_t>(n);
      budget -= static_cast<size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno == EAGAIN) break;
    // The file ended before the announced length, or the socket failed.
    *err = n == 0 ? -EIO : -errno;
    close_file(s);
    return out_state::kFailed;
  }
  if (s.file_left == 0) {
    close_file(s);
    return out_state::kDone;
  }
  // Room is short, or this turn's share is out: the poll answers at once when
  // the socket already has room, after the other completions of this turn.
  if (!arm_poll(r, id, s.fd, kOpFilePoll, POLLOUT)) {
    *err = -EBUSY;
    close_file(s);
    return out_state::kFailed;
  }
  s.polling = true;
  s.inflight++;
  return out_state::kBusy;
}

// Starts the next part of the slot's output when nothing is in the kernel.
out_state advance_output(ring_t* r, uint32_t id, int* err) {
  slot_t& s = r->slots[id];
  if (s.sending || s.polling) return out_state::kBusy;
  if (s.queued.len > 0) {
    out_buffer spent = s.flight;
    s.flight = s.queued;
    s.flight_off = 0;
    s.queued = spent;
    s.queued.len = 0;
    if (!submit_flight(r, id)) {
      *err = -EBUSY;
      return out_state::kFailed;
    }
    return out_state::kBusy;
  }
  if (s.file_fd >= 0) return send_file_part(r, id, err);
  return out_state::kDone;
}

void free_slot_if_done(ring_t* r, uint32_t id) {
  slot_t& s = r->slots[id];
  if (s.open || s.inflight > 0 || s.fd == -2) return;
  s.flight.release();
  s.queued.release();
  s.fd = -2;  // in the free list
  r->free_slots.push_back(id);
  r->used_slots--;
}

void close_slot(ring_t* r, uint32_t id) {
  slot_t& s = r->slots[id];
  if (!s.open) return;
  s.open = false;
  // The kernel keeps the socket while an operation holds it: cancel the
  // receive and the poll, so the close below ends the connection at the next
  // submission. A send in flight ends on its own.
  if (s.receiving) cancel(r, user_data(kOpRecv, id));
  if (s.polling) cancel(r, user_data(kOpFilePoll, id));
  close_file(s);
  if (r->to_submit > 0) {
    r->closing_fds.push_back(s.fd);
  } else {
    close(s.fd);
  }
  s.fd = -1;
  free_slot_if_done(r, id);
}

int open_slot(ring_t* r, int fd) {
  uint32_t id;
  if (!r->free_slots.empty()) {
    id = r->free_slots.back();
    r->free_slots.pop_back();
  } else {
    if (r->slots.size() >= kMaxSlots) return -EMFILE;
    id = static_cast<uint32_t>(r->slots.size());
    r->slots.emplace_back();
  }
  slot_t& s = r->slots[id];
  s = slot_t{};
  s.fd = fd;
  s.open = true;
  s.recv_wanted = true;
  r->used_slots++;
  int on = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof(on));
  if (!arm_recv(r, id)) {
    close_slot(r, id);
    return -EBUSY;
  }
  return static_cast<int>(id);
}

slot_t* open_slot_at(ring_t* r, jint id) {
  if (id < 0 || static_cast<size_t>(id) >= r->slots.size()) return nullptr;
  slot_t* s = &r->slots[static_cast<size_t>(id)];
  return s->open ? s : nullptr;
}

constexpr jlong event(jint kind, uint32_t slot, int32_t value) {
  return static_cast<jlong>((static_cast<uint64_t>(kind) << 56) | (uint64_t{slot & 0xffffff} << 32) |
                            static_cast<uint32_t>(value));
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

// ---- one turn's completions

struct harvest_t {
  JNIEnv* env;
  jlong* events;
  jint event_cap;
  jint count = 0;
  jbyteArray data;
  jint data_cap;
  jint data_len = 0;
};

void report(harvest_t& h, jint kind, uint32_t slot, int32_t value) { h.events[h.count++] = event(kind, slot, value); }

// Reports where the slot's output stands: all out (0), failed (negative), or
// still going after a part went out (1), which keeps a slow reader's long
// answer from looking idle.
void sent_or_failed(ring_t* r, harvest_t& h, uint32_t id) {
  int err = 0;
  out_state st = advance_output(r, id, &err);
  report(h, kSent, id, st == out_state::kDone ? 0 : st == out_state::kFailed ? err : 1);
}

// Takes one completion; false when the caller's arrays have no room for
// what it reports, in which case it stays in the queue for the next turn.
bool take(ring_t* r, harvest_t& h, const io_uring_cqe* cqe) {
  // An accept reports up to two entries, everything else one.
  if (h.count + 2 > h.event_cap) return false;
  uint64_t ud = cqe->user_data;
  auto kind = static_cast<op_kind>(ud & 0xff);
  auto id = static_cast<uint32_t>(ud >> 8);
  bool more = cqe->flags & IORING_CQE_F_MORE;
  int res = cqe->res;
  switch (kind) {
    case kOpAccept: {
      if (res >= 0) {
        int slot = open_slot(r, res);
        if (slot >= 0) {
          report(h, kAccepted, static_cast<uint32_t>(slot), static_cast<int32_t>(id));
        } else {
          close(res);
        }
      }
      if (!more) {
        // Running out of descriptors repeats at once: the loop starts it again after a pause.
        if (res < 0 && res != -EINTR && res != -ECONNABORTED) {
          report(h, kAcceptStopped, id, res);
        } else if (!arm_accept(r, static_cast<int>(id))) {
          report(h, kAcceptStopped, id, -EBUSY);
        }
      }
      return true;
    }
    case kOpRecv: {
      slot_t& s = r->slots[id];
      bool has_buffer = cqe->flags & IORING_CQE_F_BUFFER;
      unsigned bid = cqe->flags >> IORING_CQE_BUFFER_SHIFT;
      if (res > 0 && s.open && h.data_len + res > h.data_cap) return false;
      if (!more) {
        s.receiving = false;
        s.inflight--;
      }
      if (res > 0 && s.open) {
        h.env->SetByteArrayRegion(h.data, h.data_len, res,
                                  reinterpret_cast<const jbyte*>(r->buf_mem + size_t{bid} * r->buf_size));
        h.data_len += res;
        report(h, kReceived, id, res);
      }
      if (has_buffer) give_buffer(r, bid);
      if (!s.open) {
        free_slot_if_done(r, id);
        return true;
      }
      if (res == 0 || (res < 0 && res != -ENOBUFS && res != -ECANCELED)) {
        s.recv_wanted = false;
        report(h, kReceived, id, res);
        return true;
      }
      // Out of buffers, or the kernel ended the multishot: receive again.
      if (!more && s.recv_wanted && !arm_recv(r, id)) {
        s.recv_wanted = false;
        report(h, kReceived, id, -EBUSY);
      }
      return true;
    }
    case kOpSend: {
      slot_t& s = r->slots[id];
      s.sending = false;
      s.inflight--;
      if (!s.open) {
        free_slot_if_done(r, id);
        return true;
      }
      if (res < 0) {
        if (res == -EINTR || res == -EAGAIN) {
          if (!submit_flight(r, id)) report(h, kSent, id, -EBUSY);
          return true;
        }
        report(h, kSent, id, res);
        return true;
      }
      s.flight_off += static_cast<size_t>(res);
      if (s.flight_off < s.flight.len) {
        report(h, kSent, id, submit_flight(r, id) ? 1 : -EBUSY);
        return true;
      }
      s.flight.len = 0;
      s.flight_off = 0;
      sent_or_failed(r, h, id);
      return true;
    }
    case kOpFilePoll: {
      slot_t& s = r->slots[id];
      s.polling = false;
      s.inflight--;
      if (!s.open) {
        free_slot_if_done(r, id);
        return true;
      }
      if (res < 0 && res != -ECANCELED) {
        close_file(s);
        report(h, kSent, id, res);
        return true;
      }
      sent_or_failed(r, h, id);
      return true;
    }
    case kOpWake: {
      uint64_t v;
      while (read(r->wake_fd, &v, sizeof(v)) < 0 && errno == EINTR) {
      }
      if (res != -ECANCELED) arm_poll(r, 0, r->wake_fd, kOpWake, POLLIN);
      return true;
    }
    case kOpCancel:
      return true;
  }
  return true;
}

}  // namespace

extern "C" {

JNIEXPORT jint JNICALL Java_com_quendo_jni_UringLoopJni_probeNative(JNIEnv*, jclass) {
  // A small ring made the way the loops make theirs: the sysctl, a seccomp
  // filter and a kernel without provided-buffer rings all refuse it here.
  ring_t r;
  int rc = ring_setup(&r, 8, 1, 4096);
  ring_unmap(&r);
  return rc;
}

JNIEXPORT jlong JNICALL Java_com_quendo_jni_UringLoopJni_createNative(JNIEnv*, jclass, jint entries, jint buffers,
                                                                       jint buffer_size) {
  if (entries < 8 || entries > 32768 || buffers < 1 || buffers > 32768 || buffer_size < 512 ||
      buffer_size > (1 << 20)) {
    return 0;
  }
  ring_t* r = new (std::nothrow) ring_t;
  if (!r) return 0;
  int rc = ring_setup(r, static_cast<unsigned>(entries), static_cast<unsigned>(buffers),
                      static_cast<unsigned>(buffer_size));
  if (rc < 0) {
    ring_unmap(r);
    delete r;
    errno = -rc;
    return 0;
  }
  return reinterpret_cast<jlong>(r);
}

JNIEXPORT jint JNICALL Java_com_quendo_jni_UringLoopJni_listenNative(JNIEnv*, jclass, jlong ring, jint listen_fd,
                                                                      jint tag) {
  ring_t* r = as_ring(ring);
  if (!r || listen_fd < 0 || tag < 0 || tag >= 64) return -EINVAL;
  if (tag >= r->listener_count) r->listener_count = tag + 1;
  r->listeners[tag] = listen_fd;
  return arm_accept(r, tag) ? 0 : -EBUSY;
}

JNIEXPORT jlong JNICALL Java_com_quendo_jni_UringLoopJni_sendNative(JNIEnv* env, jclass, jlong ring, jint slot,
                                                                     jbyteArray buf, jint off, jint len) {
  ring_t* r = as_ring(ring);
  if (!r) return -EINVAL;
  slot_t* s = open_slot_at(r, slot);
  if (!s) return -EBADF;
  if (!buf || off < 0 || len < 0 || off > env->GetArrayLength(buf) - len) return -EINVAL;
  // The caller queues nothing behind a file until the file is out.
  if (s->file_fd >= 0) return -EINVAL;
  if (len > 0) {
    // While a send is in the kernel its bytes stay put: new ones go behind it.
    out_buffer& into = s->sending ? s->queued : s->flight;
    if (!into.grow(static_cast<size_t>(len))) return -ENOMEM;
    env->GetByteArrayRegion(buf, off, len, reinterpret_cast<jbyte*>(into.data + into.len));
    into.len += static_cast<size_t>(len);
    if (!s->sending && !submit_flight(r, static_cast<uint32_t>(slot))) return -EBUSY;
  }
  return static_cast<jlong>(s->flight.len - s->flight_off + s->queued.len);
}

JNIEXPORT jint JNICALL Java_com_quendo_jni_UringLoopJni_sendFileNative(JNIEnv* env, jclass, jlong ring, jint slot,
                                                                        jbyteArray head, jint head_off,
                                                                        jint head_len, jint file_fd, jlong offset,
                                                                        jlong count) {
  ring_t* r = as_ring(ring);
  slot_t* s = r ? open_slot_at(r, slot) : nullptr;
  bool head_ok = head && head_off >= 0 && head_len >= 0 && head_off <= env->GetArrayLength(head) - head_len;
  if (!s || s->file_fd >= 0 || offset < 0 || count < 0 || !head_ok) {
    if (file_fd >= 0) close(file_fd);
    return s ? -EINVAL : -EBADF;
  }
  auto id = static_cast<uint32_t>(slot);
  s->file_fd = file_fd;
  s->file_at = static_cast<off_t>(offset);
  s->file_left = static_cast<size_t>(count);
  bool idle = !s->sending && !s->polling && s->queued.len == 0;
  if (!idle) {
    // Behind the output in the kernel: the head joins what is queued, the file follows.
    out_buffer& into = s->sending ? s->queued : s->flight;
    if (!into.grow(static_cast<size_t>(head_len))) return -ENOMEM;
    env->GetByteArrayRegion(head, head_off, head_len, reinterpret_cast<jbyte*>(into.data + into.len));
    into.len += static_cast<size_t>(head_len);
    return 0;
  }
  // Nothing waits before it: the head and the file's first part go at once,
  // as the epoll loops send them, and only what the socket does not take
  // waits in the ring.
  jbyte stack_head[4096];
  if (head_len > 0) {
    if (!s->flight.grow(static_cast<size_t>(head_len))) return -ENOMEM;
    jbyte* at = head_len <= static_cast<jint>(sizeof(stack_head)) ? stack_head
                                                                   : reinterpret_cast<jbyte*>(s->flight.data);
    env->GetByteArrayRegion(head, head_off, head_len, at);
    ssize_t n;
    do {
      n = send(s->fd, at, static_cast<size_t>(head_len), MSG_NOSIGNAL | MSG_MORE);
    } while (n < 0 && errno == EINTR);
    if (n < 0 && errno != EAGAIN) return -errno;
    size_t sent = n < 0 ? 0 : static_cast<size_t>(n);
    if (sent < static_cast<size_t>(head_len)) {
      if (at != reinterpret_cast<jbyte*>(s->flight.data)) memcpy(s->flight.data, at, static_cast<size_t>(head_len));
      s->flight.len = static_cast<size_t>(head_len);
      s->flight_off = sent;
      return submit_flight(r, id) ? 0 : -EBUSY;
    }
  }
  int err = 0;
  switch (send_file_part(r, id, &err)) {
    case out_state::kDone:
      return 1;
    case out_state::kBusy:
      return 0;
    case out_state::kFailed:
      break;
  }
  return err;
}

JNIEXPORT jint JNICALL Java_com_quendo_jni_UringLoopJni_receiveNative(JNIEnv*, jclass, jlong ring, jint slot,
                                                                       jboolean on) {
  ring_t* r = as_ring(ring);
  slot_t* s = r ? open_slot_at(r, slot) : nullptr;
  if (!s) return -EBADF;
  s->recv_wanted = on;
  if (on && !s->receiving) return arm_recv(r, static_cast<uint32_t>(slot)) ? 0 : -EBUSY;
  if (!on && s->receiving) cancel(r, user_data(kOpRecv, static_cast<uint32_t>(slot)));
  return 0;
}

JNIEXPORT jint JNICALL Java_com_quendo_jni_UringLoopJni_closeWriteNative(JNIEnv*, jclass, jlong ring, jint slot) {
  ring_t* r = as_ring(ring);
  slot_t* s = r ? open_slot_at(r, slot) : nullptr;
  if (!s) return -EBADF;
  return shutdown(s->fd, SHUT_WR) == 0 ? 0 : -errno;
}

JNIEXPORT void JNICALL Java_com_quendo_jni_UringLoopJni_closeNative(JNIEnv*, jclass, jlong ring, jint slot) {
  ring_t* r = as_ring(ring);
  if (r && open_slot_at(r, slot)) close_slot(r, static_cast<uint32_t>(slot));
}

JNIEXPORT jint JNICALL Java_com_quendo_jni_UringLoopJni_waitNative(JNIEnv* env, jclass, jlong ring, jint timeout_ms,
                                                                    jlongArray events, jbyteArray data) {
  ring_t* r = as_ring(ring);
  if (!r || !events || !data) return -1;
  jint event_cap = env->GetArrayLength(events);
  if (event_cap > 4096) event_cap = 4096;
  jlong out[4096];
  harvest_t h{env, out, event_cap, 0, data, env->GetArrayLength(data), 0};

  publish(r);
  unsigned cq_head = *r->cq_head;
  bool ready = load_acquire(r->cq_tail) != cq_head;
  unsigned wait_for = ready || timeout_ms <= 0 ? 0 : 1;
  if (r->to_submit > 0 || wait_for > 0 || r->defer_taskrun) {
    __kernel_timespec ts{timeout_ms / 1000, (timeout_ms % 1000) * 1000000L};
    io_uring_getevents_arg arg;
    memset(&arg, 0, sizeof(arg));
    arg.sigmask_sz = _NSIG / 8;
    arg.ts = reinterpret_cast<uint64_t>(&ts);
    unsigned flags = IORING_ENTER_EXT_ARG | (wait_for || r->defer_taskrun ? IORING_ENTER_GETEVENTS : 0);
    int n = sys_enter(r->fd, r->to_submit, wait_for, flags, &arg, sizeof(arg));
    if (n >= 0) {
      r->to_submit -= static_cast<unsigned>(n) < r->to_submit ? static_cast<unsigned>(n) : r->to_submit;
    } else if (errno == ETIME || errno == EINTR || errno == EAGAIN || errno == EBUSY) {
      // Nothing came in time, or the completions must be reaped before more can be submitted.
    } else {
      return -1;
    }
  }
  close_submitted(r);
  unsigned tail = load_acquire(r->cq_tail);
  while (cq_head != tail) {
    if (!take(r, h, &r->cqes[cq_head & r->cq_mask])) break;
    cq_head++;
  }
  store_release(r->cq_head, cq_head);
  publish_buffers(r);
  if (h.count > 0) env->SetLongArrayRegion(events, 0, h.count, out);
  return h.count;
}

JNIEXPORT void JNICALL Java_com_quendo_jni_UringLoopJni_wakeNative(JNIEnv*, jclass, jlong ring) {
  ring_t* r = as_ring(ring);
  if (!r) return;
  uint64_t one = 1;
  while (write(r->wake_fd, &one, sizeof(one)) < 0 && errno == EINTR) {
  }
}

JNIEXPORT jint JNICALL Java_com_quendo_jni_UringLoopJni_slotsNative(JNIEnv*, jclass, jlong ring) {
  ring_t* r = as_ring(ring);
  return r ? r->used_slots : -1;
}

JNIEXPORT void JNICALL Java_com_quendo_jni_UringLoopJni_freeNative(JNIEnv*, jclass, jlong ring) {
  ring_t* r = as_ring(ring);
  if (!r) return;
  for (size_t id = 0; id < r->slots.size(); id++) close_slot(r, static_cast<uint32_t>(id));
  // The kernel may still hold sends from the slots' buffers and receives
  // bound to the provided ones: cancel everything and reap, bounded, before
  // any of that memory goes.
  io_uring_sqe* sqe = next_sqe(r);
  if (sqe) {
    sqe->opcode = IORING_OP_ASYNC_CANCEL;
    sqe->fd = -1;
    sqe->cancel_flags = IORING_ASYNC_CANCEL_ANY;
    sqe->user_data = user_data(kOpCancel, 0);
  }
  jlong sink[64];
  for (int round = 0; round < 50 && r->used_slots > 0; round++) {
    for (size_t id = 0; id < r->slots.size(); id++) close_slot(r, static_cast<uint32_t>(id));
    publish(r);
    __kernel_timespec ts{0, 20 * 1000000L};
    io_uring_getevents_arg arg;
    memset(&arg, 0, sizeof(arg));
    arg.sigmask_sz = _NSIG / 8;
    arg.ts = reinterpret_cast<uint64_t>(&ts);
    int n = sys_enter(r->fd, r->to_submit, 1, IORING_ENTER_GETEVENTS | IORING_ENTER_EXT_ARG, &arg, sizeof(arg));
    if (n > 0) r->to_submit -= static_cast<unsigned>(n) < r->to_submit ? static_cast<unsigned>(n) : r->to_submit;
    unsigned head = *r->cq_head;
    unsigned tail = load_acquire(r->cq_tail);
    for (; head != tail; head++) {
      harvest_t h{nullptr, sink, 64, 0, nullptr, 0, 0};
      take(r, h, &r->cqes[head & r->cq_mask]);
    }
    store_release(r->cq_head, head);
  }
  for (slot_t& s : r->slots) {
    s.flight.release();
    s.queued.release();
  }
  for (int fd : r->closing_fds) close(fd);
  r->closing_fds.clear();
  ring_unmap(r);
  delete r;
}

}  // extern "C"
